// The contacts registry as the `registry` tool reads it: a mailing folder of
// 90 regions with a base file and six wave files (about 40 MB of JSON). A
// list and a search per tool call, and, as the baseline, a merge that must
// parse every file again (each file's time is touched before it).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "bench/shared_fixture.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/contacts/mailing.h"
#include "internal/contacts/registry_tool.h"
#include "internal/contacts/store.h"

namespace quorel::contacts {
namespace {

constexpr int kRegions = 90;
constexpr int kWaves = 6;

std::string Region(int i) { return "Регион номер " + std::to_string(i); }

// Generates the mailing folder on disk when constructed. The files live in a temporary folder
// owned by the object, so the paths it hands out are good only while it exists.
class Folder {
 public:
  // Writes registry.json with one entry per region in each of its three sections, then the wave
  // files under data/. Each output stream is a temporary that closes at the end of its statement,
  // so the files are complete before a benchmark reads them.
  Folder() {
    const auto dir = tmp_ / "mailing";
    std::filesystem::create_directories(dir / "data");
    nlohmann::json base = {{"recipients", nlohmann::json::object()},
                           {"ministries", nlohmann::json::object()},
                           {"tourism", nlohmann::json::object()}};
    for (int r = 0; r < kRegions; ++r) {
      for (const char* m : {"recipients", "ministries", "tourism"}) {
        base[m][Region(r)] = {{"title", "Должность"}, {"fio", "Иванов Иван"},
                              {"greeting", "Уважаемый"}, {"ministry", "Министерство"},
                              {"email", "x@region.ru"}, {"verified", r % 2}};
      }
    }
    std::ofstream(dir / "registry.json") << base.dump(2);
    // Sets the size of the wave files: an item carries it five times, for the governor, three
    // ministries and one extra, which makes 3,000 bytes.
    const std::string note(600, 'n');
    for (int w = 0; w < kWaves; ++w) {
      nlohmann::json items = nlohmann::json::array();
      // Each region appears many times, as wave files gathered from the web do.
      for (int rep = 0; rep < 30; ++rep) {
        // 30 rounds over 90 regions give 2,700 items per wave file, and a region turns up 30 times
        // in each, so a merge has many repeats to bring together.
        for (int r = 0; r < kRegions; ++r) {
          nlohmann::json item = {{"region", Region(r)},
                                 {"governor", {{"title", "Губернатор"}, {"fio", "Петров"},
                                               {"email", "gov@r.ru"}, {"verified", 1},
                                               {"note", note}}},
                                 {"ministries", nlohmann::json::array()},
                                 {"extra", nlohmann::json::array()}};
          for (const char* role : {"экономика", "туризм", "транспорт"}) {
            item["ministries"].push_back({{"role", role}, {"title", "Министерство"},
                                          {"email", "m@r.ru"}, {"note", note}});
          }
          item["extra"].push_back({{"role", ""}, {"title", "Дума"}, {"note", note}});
          items.push_back(std::move(item));
        }
      }
      std::ofstream(dir / "data" / ("contacts_wave" + std::to_string(w) + ".json"))
          << items.dump(2);
    }
  }
  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path dir() const { return tmp_ / "mailing"; }
  // Sums the sizes on disk, so it follows any change to the generator.
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }

 private:
  base::testing::TempDir tmp_;
};

Folder& SharedFolder() {
  return quorel::bench::SharedFixture<Folder>();
}

void ToolCall(benchmark::State& state, std::string_view args) {
  Folder& f = SharedFolder();
  // Must be declared before the context and outlive it, as the context is given a pointer to it.
  Store store(f.root());
  const base::Context ctx = WithStore(base::Context::Background(), &store);
  (void)RegistryToolHandler(ctx, args);  // the first call fills the parse cache
  for (auto _ : state) {
    tools::ToolOutput out = RegistryToolHandler(ctx, args);
    if (!out.ok()) state.SkipWithError(out.error->What().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Counted after the loop, so walking the folder isn't timed. A megabyte is 1,048,576 bytes here.
  state.counters["MB"] = static_cast<double>(f.Bytes()) / (1 << 20);
}

void BM_RegistryToolList(benchmark::State& state) { ToolCall(state, R"({"action":"list"})"); }
BENCHMARK(BM_RegistryToolList)->Unit(benchmark::kMillisecond);

void BM_RegistryToolSearch(benchmark::State& state) {
  // The query text occurs in 11 of the 90 region names: number 4 and numbers 40 to 49.
  ToolCall(state, R"({"action":"search","query":"номер 4","role":"туризм"})");
}
BENCHMARK(BM_RegistryToolSearch)->Unit(benchmark::kMillisecond);

// Baseline: every file parsed again on each merge.
void BM_ContactsMergeUncached(benchmark::State& state) {
  Folder& f = SharedFolder();
  // Used as the files' time in seconds since the epoch: 1 in the first iteration, 2 in the next.
  int64_t tick = 1;
  for (auto _ : state) {
    // Touching the files is preparation and stays out of the measured time.
    state.PauseTiming();
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir())) {
      if (!e.is_regular_file()) continue;
      const timespec times[2] = {{tick, 0}, {tick, 0}};
      ::utimensat(AT_FDCWD, e.path().c_str(), times, 0);
    }
    // Without this step the files would get the same time in each iteration, and a cache that goes
    // by file time would see no change.
    ++tick;
    state.ResumeTiming();
    auto list = Merge(f.dir());
    benchmark::DoNotOptimize(list);
  }
  state.counters["MB"] = static_cast<double>(f.Bytes()) / (1 << 20);
}
BENCHMARK(BM_ContactsMergeUncached)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorel::contacts
