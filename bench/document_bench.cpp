// Exporting a long answer: chat text to DOCX and PDF next to pandoc turning the
// same text into a DOCX in the same run, a one-paragraph PDF with the fonts
// already loaded, and the inline parser on a hostile 1 MB line.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/export.h"
#include "internal/document/typography/typograph.h"

namespace quorel::document {
namespace {

// About a hundred A4 pages of headings, paragraphs, bullets and tables.
const std::string& HundredPages() {
  static const std::string text = [] {
    std::string md;
    for (int page = 1; page <= 100; ++page) {
      md += "## Раздел " + std::to_string(page) + "\n\n";
      for (int p = 0; p < 3; ++p) {
        md += "Выручка компании в отчётном периоде выросла на " + std::to_string(page + p) +
              " % по сравнению с прошлым годом, и это — **важный** результат для *всей* команды, "
              "который мы обсудим на встрече в понедельник и в среду.\n\n";
      }
      md += "- первый пункт списка\n- второй пункт с \"кавычками\"\n- третий пункт\n\n";
      md += "| Показатель | Значение | Изменение |\n|---|---|---|\n| Выручка | 100 | +5 |\n"
            "| Расходы | 60 | -2 |\n\n";
    }
    return md;
  }();
  return text;
}

void BM_ExportDocx100Pages(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = Generate("docx", typograph::Text(HundredPages()), "");
    benchmark::DoNotOptimize(bytes);
    state.counters["bytes"] = static_cast<double>(bytes->size());
  }
}
BENCHMARK(BM_ExportDocx100Pages)->Unit(benchmark::kMillisecond);

// Baseline: pandoc from Debian on the same text.
void BM_PandocDocx100Pages(benchmark::State& state) {
  base::ProcessOptions options;
  options.argv = {"pandoc", "-f", "markdown", "-t", "docx", "-o", "/dev/null"};
  options.stdin_data = HundredPages();
  for (auto _ : state) {
    auto run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError("pandoc is not installed");
      return;
    }
  }
}
BENCHMARK(BM_PandocDocx100Pages)->Unit(benchmark::kMillisecond);

void BM_ExportPdf100Pages(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = Generate("pdf", typograph::Text(HundredPages()), "");
    benchmark::DoNotOptimize(bytes);
    state.counters["bytes"] = static_cast<double>(bytes->size());
  }
}
BENCHMARK(BM_ExportPdf100Pages)->Unit(benchmark::kMillisecond);

// One paragraph once the faces are loaded (goal 20 ms, at most 100 KB).
void BM_ExportPdfOneParagraph(benchmark::State& state) {
  (void)Generate("pdf", "прогрев", "");
  for (auto _ : state) {
    auto bytes = Generate("pdf", "Короткий ответ модели одним абзацем, на русском и English.", "");
    benchmark::DoNotOptimize(bytes);
    state.counters["bytes"] = static_cast<double>(bytes->size());
  }
}
BENCHMARK(BM_ExportPdfOneParagraph)->Unit(benchmark::kMillisecond);

// A 1 MB line of marks that never close (goal 100 ms): every opener's closer
// search comes back empty.
void BM_ParseInlineUnmatchedMarks(benchmark::State& state) {
  std::string line = "** *** ";
  while (line.size() < (1u << 20)) line += "x*y a_b * _ *z a_ ";
  for (auto _ : state) benchmark::DoNotOptimize(ParseInline(line));
}
BENCHMARK(BM_ParseInlineUnmatchedMarks)->Unit(benchmark::kMillisecond);

// A 1 MB line whose marks all pair up: some 300,000 segments, so the cost is
// the segments themselves, not the search.
void BM_ParseInlineMatchedMarks(benchmark::State& state) {
  std::string line;
  while (line.size() < (1u << 20)) line += "*a _b ** ***c ";
  for (auto _ : state) benchmark::DoNotOptimize(ParseInline(line));
}
BENCHMARK(BM_ParseInlineMatchedMarks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::document
