// Assembly of the system prompt and the per-turn tail with every context file
// of a workspace at its limit (rules, decisions note and plan beyond their
// cuts, full memory stores, a long finding registry, 60 installed skills, a
// task list, open module windows): the time per turn, and whether 1,000
// repeats give byte-identical texts (the provider's prompt cache depends on
// it). Baseline of the same run: reading the same files whole and joining
// them, with no filtering or cutting.

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/agent/context_file_cache.h"
#include "internal/agent/context_filter.h"
#include "internal/agent/system_prompt.h"
#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/memory/memory.h"
#include "internal/skills/skills.h"

namespace quorel::agent {
namespace {

using base::testing::TempDir;

std::string Lines(std::string_view stem, int n, size_t width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = fmt::format("{} {} ", stem, i);
    while (line.size() < width) line += "текст ";
    out += line + "\n";
  }
  return out;
}

struct Workspace {
  Workspace() {
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    dir.Write(".quorel/preferences.json",
              R"({"language":"ru","verbosity":"detailed","no_emoji":true})");
    dir.Write(".quorel/rules.md",
              Lines("Правило: собирать через make и проверять тесты", 200, 100));
    dir.Write(".quorel/context/decisions.md", Lines("Решение", 80, 90));
    dir.Write(".quorel/plan.md", Lines("Шаг плана", 80, 90));
    std::string registry = "[";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) registry += ",";
      registry += fmt::format(
          R"({{"code":"E{}","symptom":"{}","fix":"{}","status":"{}","priority":"high","score":{}}})",
          i, std::string(120, 's'), std::string(120, 'f'), i % 3 == 0 ? "fixed" : "open", i % 50);
    }
    dir.Write(".quorel/registry.json", registry + "]");
    std::string todo = R"({"items":[)";
    for (int i = 1; i <= 30; ++i) {
      if (i > 1) todo += ",";
      todo += fmt::format(R"({{"id":"{}","text":"задача номер {}","status":"{}"}})", i, i,
                          i % 2 == 0 ? "done" : "open");
    }
    dir.Write(".quorel/todo.json", todo + "]}");
    dir.Write(".quorel/modules-active.md", Lines("- Окно модуля", 10, 60));
    for (int i = 0; i < 60; ++i) {
      dir.Write(fmt::format(".quorel/skills/skill{:02}/SKILL.md", i),
                fmt::format("---\nname: skill{:02}\ndescription: {}\n---\nbody\n", i,
                            std::string(200, 'd')));
    }
    memory::Manager memory(dir.path());
    for (int i = 0; memory.Project().TotalRunes() + 60 <= memory::kBoundProject; ++i) {
      (void)memory.Add("project", fmt::format("проектный факт {} {}", i, std::string(40, 'p')),
                       "tool", 0.5);
    }
    for (int i = 0; memory.User().TotalRunes() + 60 <= memory::kBoundUser; ++i) {
      (void)memory.Add("user", fmt::format("факт о пользователе {} {}", i, std::string(30, 'u')),
                       "tool", 0.5);
    }
  }

  PromptSources Sources(skills::Store& skill_store) const {
    return PromptSources{.state_dir = dir / ".quorel",
                         .memory_dir = dir / ".quorel/memory",
                         .todo_file = dir / ".quorel/todo.json",
                         .skills = [&skill_store] { return skill_store.List(); },
                         .skill_roots = [root = dir.path()] { return skills::Roots(root); }};
  }

  TempDir dir;
};

void BM_PromptAssemblyPerTurn(benchmark::State& state) {
  Workspace ws;
  skills::Store skill_store(ws.dir.path());
  ContextFileCache cache;
  WorkspacePromptBuilder builder(ws.Sources(skill_store), cache);
  const std::string base = DefaultSystemPrompt(ws.dir.path().string());
  const std::string first_system = builder.SystemPrompt(base);
  const std::string first_tail = TurnTail("code", "creative", builder.VolatileTail());
  int differing = 0;
  for (int i = 0; i < 1000; ++i) {
    if (builder.SystemPrompt(base) != first_system ||
        TurnTail("code", "creative", builder.VolatileTail()) != first_tail) {
      ++differing;
    }
  }
  if (differing > 0) state.SkipWithError("prompt differs between repeats");
  for (auto _ : state) {
    std::string system = builder.SystemPrompt(base);
    std::string tail = TurnTail("code", "creative", builder.VolatileTail());
    benchmark::DoNotOptimize(system);
    benchmark::DoNotOptimize(tail);
  }
  state.counters["system_bytes"] = static_cast<double>(first_system.size());
  state.counters["tail_bytes"] = static_cast<double>(first_tail.size());
  state.counters["differing_of_1000"] = differing;
}
BENCHMARK(BM_PromptAssemblyPerTurn)->Unit(benchmark::kMicrosecond);

// Baseline: the same files read whole and joined.
void BM_PromptFilesReadBaseline(benchmark::State& state) {
  Workspace ws;
  std::vector<std::filesystem::path> files = {
      ".quorel/preferences.json", ".quorel/rules.md",       ".quorel/context/decisions.md",
      ".quorel/memory/MEMORY.md", ".quorel/memory/USER.md", ".quorel/plan.md",
      ".quorel/registry.json",    ".quorel/todo.json",      ".quorel/modules-active.md"};
  for (int i = 0; i < 60; ++i)
    files.push_back(fmt::format(".quorel/skills/skill{:02}/SKILL.md", i));
  for (auto _ : state) {
    std::string joined;
    for (const auto& f : files) {
      base::Result<std::string> content = base::ReadFile(ws.dir / f.string(), 8 << 20);
      if (content) joined += *content;
    }
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_PromptFilesReadBaseline)->Unit(benchmark::kMicrosecond);

// Text of many distinct characters (every CJK ideograph in turn, in lines of
// 80), the worst case for the injection filter's folding.
std::string ManyCharacters(size_t bytes) {
  std::string out;
  out.reserve(bytes + 8);
  char32_t c = 0x4E00;
  for (int column = 0; out.size() < bytes; ++column) {
    base::AppendRune(out, c);
    c = c == 0x9FFF ? 0x4E00 : c + 1;
    if (column % 80 == 79) out += '\n';
  }
  return out;
}

// The filter over 1 MiB of many distinct characters: what the first model
// call after a change of a file costs per MiB.
void BM_ContextFilterPerMiB(benchmark::State& state) {
  const std::string text = ManyCharacters(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(SanitizeContextFile(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ContextFilterPerMiB)->Unit(benchmark::kMillisecond);

// Every model call after the first with an 8 MiB rules file and 8 MiB
// memory notes that did not change: each is filtered once per content, so a
// call costs reading the files' state, not filtering them again. Compare
// with BM_PromptFilesReadBaseline and BM_ContextFilterPerMiB.
void BM_PromptAssemblyLargeUnchangedFiles(benchmark::State& state) {
  TempDir dir;
  dir.Write(".quorel/rules.md", ManyCharacters((8 << 20) - 16));
  dir.Write(".quorel/memory/USER.md", ManyCharacters((8 << 20) - 16));
  ContextFileCache cache;
  WorkspacePromptBuilder builder(
      PromptSources{.state_dir = dir / ".quorel", .memory_dir = dir / ".quorel/memory"}, cache);
  benchmark::DoNotOptimize(builder.SystemPrompt("B"));
  for (auto _ : state) benchmark::DoNotOptimize(builder.SystemPrompt("B"));
}
BENCHMARK(BM_PromptAssemblyLargeUnchangedFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::agent
