// Exporting a long chat answer through the service (typography, writing the
// document, the synced file in the exports folder) as DOCX and as PDF, each
// next to the baseline of the document writer alone on the same text.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/app/export_request.h"
#include "internal/app/service.h"
#include "internal/base/context.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/document/export.h"
#include "internal/document/typography/typograph.h"

namespace quorel::app {
namespace {

// A long answer of about ten pages: headings, paragraphs with emphasis and
// quotes, a list, a table and a code block in each section.
const std::string& LongAnswer() {
  static const std::string text = [] {
    std::string md = "# Итоги квартала\n\n";
    for (int s = 1; s <= 10; ++s) {
      md += "## Раздел " + std::to_string(s) + "\n\n";
      for (int p = 0; p < 3; ++p) {
        md += "Выручка в отчётном периоде выросла на " + std::to_string(s * 3 + p) +
              " % - это \"важный\" результат для **всей** команды; подробности *ниже*, а "
              "вопросы обсудим на встрече в понедельник и в среду.\n\n";
      }
      md += "- первый пункт\n- второй пункт с \"кавычками\"\n- третий пункт\n\n";
      md += "| Показатель | Значение | Изменение |\n|---|---|---|\n| Выручка | 100 | +5 |\n"
            "| Расходы | 60 | -2 |\n\n";
      md += "```\nfor (int i = 0; i < n; ++i) total += rows[i];\n```\n\n";
    }
    return md;
  }();
  return text;
}

void ServiceExport(benchmark::State& state, const std::string& format) {
  base::testing::TempDir ws;
  base::testing::FakeClock clock;
  Service service(ServiceConfig{.state_dir = ws / ".quorel", .clock = &clock});
  const ExportRequest request{.format = format, .text = LongAnswer(), .title = "Итоги квартала"};
  const base::Context ctx = base::Context::Background();
  int64_t size = 0;
  for (auto _ : state) {
    base::Result<ExportResult> r = service.Export(ctx, request);
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    size = r->size;
    state.PauseTiming();
    std::filesystem::remove(r->path);
    state.ResumeTiming();
  }
  (void)service.Close();
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["text_KB"] = static_cast<double>(LongAnswer().size()) / 1024;
}

// Baseline: the document writer alone on the same text, nothing written to disk.
void RawWriter(benchmark::State& state, const std::string& format) {
  for (auto _ : state) {
    auto bytes = document::Generate(format, document::typograph::Text(LongAnswer()), "");
    if (!bytes) {
      state.SkipWithError(bytes.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ServiceExportDocx(benchmark::State& state) { ServiceExport(state, "docx"); }
BENCHMARK(BM_ServiceExportDocx)->Unit(benchmark::kMillisecond);
void BM_ServiceExportDocxBaselineWriter(benchmark::State& state) { RawWriter(state, "docx"); }
BENCHMARK(BM_ServiceExportDocxBaselineWriter)->Unit(benchmark::kMillisecond);

void BM_ServiceExportPdf(benchmark::State& state) { ServiceExport(state, "pdf"); }
BENCHMARK(BM_ServiceExportPdf)->Unit(benchmark::kMillisecond);
void BM_ServiceExportPdfBaselineWriter(benchmark::State& state) { RawWriter(state, "pdf"); }
BENCHMARK(BM_ServiceExportPdfBaselineWriter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::app
