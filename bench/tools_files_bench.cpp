// The workspace tools on big inputs: grep over a 50,000-file tree next to
// ripgrep run directly on the same tree, edit of a 5,000-line file with a
// 50-line pattern that only matches loosely, and the repository map of a
// 20,000-file tree.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/edit_tool.h"
#include "internal/tools/files/repo_map.h"
#include "internal/tools/files/search_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Replaces whatever the path held. Binary mode keeps line ends as given, and the stream is flushed
// and closed on return, so the tool under test reads the complete file.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// 500 folders of 100 small text files; one file in 50 holds the needle.
const fs::path& GrepTree() {
  // Built on the first call and shared by later ones. The object is never deleted, so the returned
  // reference stays valid for the whole run.
  static base::testing::TempDir* dir = [] {
    auto* d = new base::testing::TempDir();
    for (int folder = 0; folder < 500; ++folder) {
      fs::path sub = d->path() / fmt::format("pkg{:03}", folder) / "src";
      fs::create_directories(sub);
      for (int file = 0; file < 100; ++file) {
        std::string body;
        for (int line = 0; line < 20; ++line) {
          body += fmt::format("line {} of file {} in folder {}: some ordinary text\n", line, file,
                              folder);
        }
        // Files 7 and 57 of each folder match, which makes 2 * 500 = 1,000 hits in the tree. The
        // needle follows 20 ordinary lines, so each of these files is read to its last line before
        // it matches.
        if (file % 50 == 7) body += "the needle_marker sits here\n";
        WriteFile(sub / fmt::format("f{:03}.txt", file), body);
      }
    }
    return d;
  }();
  return dir->path();
}

// Runs rg and the tool once each per iteration on the same tree. Only the tool's time is reported
// as the benchmark's time; rg's goes into the counters.
void BM_GrepToolVsRipgrep(benchmark::State& state) {
  const std::string root = fs::canonical(GrepTree()).string();
  base::Context ctx = WithWorkspace(base::Context::Background(), root);
  const std::string args = R"({"pattern":"needle_marker"})";
  base::ProcessOptions rg;
  // The "--" ends rg's options, so what follows is taken as pattern and path whatever it begins
  // with.
  rg.argv = {"rg", "-n", "--no-heading", "--", "needle_marker", root};
  // 5 << 20 is 5 MiB, far more than 1,000 short match lines need.
  rg.stdout_cap = 5 << 20;
  double tool_seconds = 0;
  double rg_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto direct = base::RunProcess(ctx, rg);
    auto t1 = Clock::now();
    auto out = GrepTool(ctx, args);
    auto t2 = Clock::now();
    // A search that found next to nothing would look very fast. With 1,000 hits a real answer is
    // well above 1,000 bytes, so a shorter one ends the run as an error.
    if (!direct || !out || out->size() < 1000) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    rg_seconds += std::chrono::duration<double>(t1 - t0).count();
    tool_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  // The sums are in seconds. Times 1000 and divided by the iteration count, a total of 2 s over 10
  // iterations shows as 200 ms.
  state.counters["rg_ms"] =
      benchmark::Counter(rg_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["tool_ms"] =
      benchmark::Counter(tool_seconds * 1000, benchmark::Counter::kAvgIterations);
  // Both sums cover the same iterations, so the count cancels out. The guard covers a run that
  // broke off before any rg time was added.
  state.counters["ratio_to_rg"] = rg_seconds > 0 ? tool_seconds / rg_seconds : 0;  // goal <= 1.3
}
BENCHMARK(BM_GrepToolVsRipgrep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EditFuzzy50Lines(benchmark::State& state) {
  base::testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  base::Context ctx = WithWorkspace(base::Context::Background(), root);
  std::string file;
  for (int i = 0; i < 5000; ++i) {
    file += fmt::format("    value_{} = compute({}, {}) + offset;  // line {}\n", i, i, i * 7, i);
  }
  // Lines 2000..2049 with other indentation, one inner line changed.
  std::string pattern;
  for (int i = 2000; i < 2050; ++i) {
    pattern += i == 2025 ? "changed line\n"
                         : fmt::format("  value_{} =  compute({}, {}) + offset;  // line {}\n", i,
                                       i, i * 7, i);
  }
  std::string replacement = "replaced_block();\n";
  const std::string path = root + "/big.py";
  // dump() adds the quotes and escapes the pattern's line breaks; pasted in raw they would make
  // the arguments invalid JSON.
  std::string args =
      fmt::format(R"({{"path":{},"old":{},"new":{}}})", nlohmann::json(path).dump(),
                  nlohmann::json(pattern).dump(), nlohmann::json(replacement).dump());
  for (auto _ : state) {
    // A successful edit removes the block from the file, so each iteration needs a fresh copy. The
    // rewrite is kept out of the measured time.
    state.PauseTiming();
    WriteFile(path, file);
    state.ResumeTiming();
    auto out = EditTool(ctx, args);
    if (!out) {
      state.SkipWithError(out.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EditFuzzy50Lines)->Unit(benchmark::kMillisecond);  // goal < 50 ms

// 20,000 files, of which only 120 are sources (Go, TypeScript, C++): the walk
// sees the whole tree before it has its candidates.
const fs::path& MapTree() {
  static base::testing::TempDir* dir = [] {
    auto* d = new base::testing::TempDir();
    int written = 0;
    // At 50 files a folder the limit is reached after 400 folders, spread over 40 areas of 10
    // modules each.
    for (int folder = 0; written < 20000; ++folder) {
      fs::path sub = d->path() / fmt::format("area{:02}", folder % 40) /
                     fmt::format("module{:03}", folder) / "src";
      fs::create_directories(sub);
      for (int file = 0; file < 50 && written < 20000; ++file, ++written) {
        // Only each tenth folder switches on the file number, so 40 folders give three sources
        // each, 120 in all. The constant 9 stands for any value without a case of its own and
        // sends the other folders' files to the JSON default.
        switch (folder % 10 == 0 ? file : 9) {
          case 0:
            WriteFile(sub / fmt::format("svc{}.go", file),
                      fmt::format("package m{0}\n\ntype Service{1} struct{{}}\n\nfunc (s "
                                  "*Service{1}) Run(ctx context.Context, n int) error {{ return "
                                  "nil }}\n",
                                  folder, file));
            break;
          case 1:
            WriteFile(sub / fmt::format("view{}.ts", file),
                      fmt::format("export class View{0} {{\n}}\nexport function render{0}(el: "
                                  "HTMLElement) {{\n}}\n",
                                  file));
            break;
          case 2:
            WriteFile(sub / fmt::format("core{}.cpp", file),
                      fmt::format("struct Core{0} {{\n}};\nstatic int helper{0}(int a, int b) "
                                  "{{\n  return a + b;\n}}\n",
                                  file));
            break;
          default:
            WriteFile(sub / fmt::format("asset{}.json", file), "{\"k\": 1}\n");
            break;
        }
      }
    }
    return d;
  }();
  return dir->path();
}

void BM_RepoMap20kFiles(benchmark::State& state) {
  const std::string root = fs::canonical(MapTree()).string();
  base::Context ctx = WithWorkspace(base::Context::Background(), root);
  for (auto _ : state) {
    // An empty argument object leaves the tool on its defaults. As with grep, a very short answer
    // counts as a failure, not as a fast run.
    auto out = RepoMapTool(ctx, "{}");
    if (!out || out->size() < 1000) {
      state.SkipWithError("repo map failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RepoMap20kFiles)->Unit(benchmark::kMillisecond);  // goal < 1 s

}  // namespace
}  // namespace quorel::tools
