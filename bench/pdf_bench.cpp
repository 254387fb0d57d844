// Extraction of a 100-page text PDF through our PDF module (the layout engine
// and the text-layer engine), reported as pages per second and the share of a
// run that is the module's start-up (a one-page run), next to the baseline of
// poppler's pdftotext on the same file. Debian's pypdf cannot read the font
// streams PyMuPDF writes, so "text_layer" here measures the module's fallback
// to PyMuPDF's plain text.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/app/pdf_module_run.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace {

using quorel::base::Context;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kPages = 100;

struct Fixture {
  quorel::base::testing::TempDir dir;
  std::filesystem::path many;
  std::filesystem::path one;
  bool ok = false;
};

bool RunOk(std::vector<std::string> argv) {
  quorel::base::ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = std::chrono::minutes(5);
  auto r = quorel::base::RunProcess(Context::Background(), options);
  return r && r->end == quorel::base::ProcessEnd::kExited && r->exit_code == 0;
}

// PDFs of text pages drawn by PyMuPDF: a heading and 40 lines of Cyrillic
// and Latin text per page.
const Fixture& PDFs() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->many = fx->dir / "many.pdf";
    fx->one = fx->dir / "one.pdf";
    const char* script =
        "import fitz, sys\n"
        "font = dict(fontname='dejavu', fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')\n"
        "def make(path, pages):\n"
        "    d = fitz.open()\n"
        "    for p in range(pages):\n"
        "        page = d.new_page()\n"
        "        page.insert_text((72, 60), f'Раздел {p + 1}', fontsize=16, **font)\n"
        "        for i in range(40):\n"
        "            page.insert_text((72, 90 + i * 17), f'Строка {i} text line of page {p}'"
        " ' with enough words to fill it', fontsize=10, **font)\n"
        "    d.save(path)\n"
        "make(sys.argv[1], int(sys.argv[2]))\n"
        "make(sys.argv[3], 1)\n";
    fx->ok = RunOk({kPython, "-c", script, fx->many.string(), std::to_string(kPages),
                    fx->one.string()});
    return fx;
  }();
  return *f;
}

quorel::app::PDFModuleCall Call(const std::filesystem::path& input, const char* engine) {
  quorel::app::PDFModuleCall call;
  call.python = kPython;
  call.module = std::filesystem::path(QUOREL_SOURCE_DIR) / "pdf_module/pdf_module.py";
  call.input = input;
  call.engine = engine;
  call.timeout = std::chrono::minutes(5);
  return call;
}

double RunSeconds(const quorel::app::PDFModuleCall& call, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  quorel::app::PDFModuleOutcome out = quorel::app::RunPDFModule(Context::Background(), call);
  if (!out.ok) state.SkipWithError(("module: " + out.error).c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PDFModule100Pages(benchmark::State& state, const char* engine) {
  const Fixture& f = PDFs();
  if (!f.ok) return state.SkipWithError("cannot make the PDFs (python3-fitz)");
  // The start-up: the mean of a few one-page runs (the first one also warms
  // the file cache).
  double startup = 0;
  for (int i = 0; i < 4; ++i) {
    const double t = RunSeconds(Call(f.one, engine), state);
    if (i > 0) startup += t / 3;
  }
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    total += RunSeconds(Call(f.many, engine), state);
    ++runs;
  }
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(kPages) * runs, benchmark::Counter::kIsRate);
  if (runs > 0) state.counters["startup_share"] = startup / (total / runs);
}
BENCHMARK_CAPTURE(BM_PDFModule100Pages, layout, "surya")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_PDFModule100Pages, text_layer, "pypdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_PdftotextBaseline100Pages(benchmark::State& state) {
  const Fixture& f = PDFs();
  if (!f.ok) return state.SkipWithError("cannot make the PDFs (python3-fitz)");
  for (auto _ : state) {
    if (!RunOk({"pdftotext", "-enc", "UTF-8", f.many.string(), "-"})) {
      state.SkipWithError("pdftotext failed");
    }
  }
  state.counters["pages_per_s"] = benchmark::Counter(
      static_cast<double>(kPages) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdftotextBaseline100Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
