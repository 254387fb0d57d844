// Exporting a long answer: chat text to DOCX and PDF next to pandoc turning the
// same text into a DOCX in the same run, a one-paragraph PDF with the fonts
// already loaded, the inline parser on a hostile 1 MB line, reading 5 MB of
// the editor's HTML back next to expat alone reading the same bytes, reading a
// 10 MB DOCX next to python-docx opening it, and the XML tree next to expat
// alone and `xmllint --stream` on a 50 MB document.xml.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <expat.h>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/html/render_html.h"
#include "internal/document/export.h"
#include "internal/document/html/parse_html.h"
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

// ---- reading DOCX ----

// The file's bytes in a string of their size (the package a caller holds).
std::string SlurpFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return bytes;
  bytes.resize(static_cast<size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The 10 MB python-docx document (10,000 paragraphs, 100 tables, pictures),
// written once per run by the generator kept with the reader's fixtures.
const std::filesystem::path& BigDocxPath() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "quorel-bench-big.docx";
    if (!std::filesystem::exists(p)) {
      base::ProcessOptions options;
      options.argv = {"/usr/bin/python3",
                      std::string(QUOREL_SOURCE_DIR) +
                          "/internal/document/testdata/docx_read/make_big_docx.py",
                      p.string()};
      auto run = base::RunProcess(base::Context::Background(), options);
      if (!run || run->exit_code != 0) return std::filesystem::path();
    }
    return p;
  }();
  return path;
}

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's resident size now, before a benchmark holds anything.
double CurrentRssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What the process holds before any benchmark runs.
const double kStartRssMb = CurrentRssMb();

// Peak RSS over what the process held before the benchmarks ran, as a
// multiple of the package's size (goal: at most 3). Meaningful for a
// benchmark run alone (--benchmark_filter).
void ReportRss(benchmark::State& state, size_t package_bytes) {
  const double package_mb = static_cast<double>(package_bytes) / (1 << 20);
  state.counters["peak_rss_MB"] = PeakRssMb();
  state.counters["rss_growth_x_package"] = (PeakRssMb() - kStartRssMb) / package_mb;
}

// Goal: 300 ms, at least 10 times python-docx's open below; peak RSS (of the
// whole process, run alone with --benchmark_filter) at most 3x the package.
void BM_ReadDocx10MB(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  std::string package = SlurpFile(BigDocxPath());
  size_t paras = 0;
  for (auto _ : state) {
    auto doc = ParseDocx(package, false);
    if (!doc) {
      state.SkipWithError(doc.error().What().c_str());
      return;
    }
    paras = doc->paras.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["package_MB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["paragraphs"] = static_cast<double>(paras);
  ReportRss(state, package.size());
}
BENCHMARK(BM_ReadDocx10MB)->Unit(benchmark::kMillisecond);

// The preview: read without styles, then the editor's HTML (goal 300 ms).
void BM_PreviewDocx10MB(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  std::string package = SlurpFile(BigDocxPath());
  size_t html_bytes = 0;
  for (auto _ : state) {
    auto doc = ParseDocx(package, false);
    if (!doc) {
      state.SkipWithError(doc.error().What().c_str());
      return;
    }
    std::string html = RenderHTML(doc->paras);
    html_bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["html_MB"] = static_cast<double>(html_bytes) / (1 << 20);
  ReportRss(state, package.size());
}
BENCHMARK(BM_PreviewDocx10MB)->Unit(benchmark::kMillisecond);

// What the preview cannot go below: the package's parts inflated and
// checked (libzip and zlib, no XML read at all).
void BM_DocxPartsOnly10MB(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  std::string package = SlurpFile(BigDocxPath());
  for (auto _ : state) {
    auto parts = ReadDocxParts(package);
    if (!parts) {
      state.SkipWithError(parts.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_DocxPartsOnly10MB)->Unit(benchmark::kMillisecond);

// The 10 MB document's main part; empty (and the benchmark skipped) when
// it cannot be had.
std::string MainPartOfBigDocx(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return {};
  }
  auto parts = ReadDocxParts(SlurpFile(BigDocxPath()));
  if (!parts || !parts->contains("word/document.xml")) {
    state.SkipWithError("no document.xml");
    return {};
  }
  return std::move(parts->at("word/document.xml"));
}

// Nor below expat alone, no handlers, on the same document's main part.
void BM_ExpatOnlyDocx10MBBody(benchmark::State& state) {
  const std::string xml = MainPartOfBigDocx(state);
  if (xml.empty()) return;
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ExpatOnlyDocx10MBBody)->Unit(benchmark::kMillisecond);

// The XML tree of the same main part.
void BM_XmlTreeDocx10MBBody(benchmark::State& state) {
  const std::string xml = MainPartOfBigDocx(state);
  if (xml.empty()) return;
  for (auto _ : state) benchmark::DoNotOptimize(ParseXmlTree(xml));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlTreeDocx10MBBody)->Unit(benchmark::kMillisecond);

// The editor's HTML alone, of the document read once.
void BM_RenderHtmlDocx10MB(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  auto doc = ParseDocx(SlurpFile(BigDocxPath()), false);
  if (!doc) {
    state.SkipWithError(doc.error().What().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RenderHTML(doc->paras));
}
BENCHMARK(BM_RenderHtmlDocx10MB)->Unit(benchmark::kMillisecond);

// One open and preview, as the program does it, for its peak memory: a loop
// of them measures the allocator's caches too. Run alone.
void BM_PreviewDocx10MBOnce(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  std::string package = SlurpFile(BigDocxPath());
  for (auto _ : state) {
    auto doc = ParseDocx(package, false);
    if (!doc) {
      state.SkipWithError(doc.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(RenderHTML(doc->paras));
  }
  ReportRss(state, package.size());
}
BENCHMARK(BM_PreviewDocx10MBOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: python-docx opening the same file, timed inside Python (the
// interpreter's start is left out).
void BM_PythonDocxOpen10MB(benchmark::State& state) {
  if (BigDocxPath().empty()) {
    state.SkipWithError("python-docx is not installed");
    return;
  }
  base::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c",
                  "import sys, time, docx\n"
                  "t = time.perf_counter(); d = docx.Document(sys.argv[1]); n = len(d.paragraphs)\n"
                  "print(time.perf_counter() - t)",
                  BigDocxPath().string()};
  for (auto _ : state) {
    auto run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError("python-docx failed");
      return;
    }
    state.SetIterationTime(std::stod(run->out));
  }
}
BENCHMARK(BM_PythonDocxOpen10MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A 50 MB document.xml of ordinary paragraphs, runs, properties and tables.
const std::string& FiftyMbDocumentXml() {
  static const std::string xml = [] {
    std::string body;
    const std::string para =
        "<w:p w:rsidR=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Normal\"/><w:jc w:val=\"both\"/></w:pPr>"
        "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Выручка компании "
        "выросла &amp; это важно, </w:t></w:r><w:r><w:t>which we discuss on Monday.</w:t></w:r></w:p>";
    const std::string table =
        "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\"/></w:tblBorders></w:tblPr><w:tr>"
        "<w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p>"
        "</w:tc></w:tr></w:tbl>";
    size_t i = 0;
    while (body.size() < (size_t{50} << 20)) body += (++i % 20 == 0) ? table : para;
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                       "<w:body>") +
           body + "</w:body></w:document>";
  }();
  return xml;
}

// Goal: at least 200 MB/s.
void BM_XmlTree50MB(benchmark::State& state) {
  const std::string& xml = FiftyMbDocumentXml();
  for (auto _ : state) {
    auto tree = ParseXmlTree(xml);
    if (!tree) {
      state.SkipWithError(tree.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlTree50MB)->Unit(benchmark::kMillisecond);

// Baseline: expat alone, no handlers (the tokenizer under the tree).
void BM_XmlExpatOnly50MB(benchmark::State& state) {
  const std::string& xml = FiftyMbDocumentXml();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlExpatOnly50MB)->Unit(benchmark::kMillisecond);

// Baseline: libxml2's streaming reader through `xmllint --stream`.
void BM_XmllintStream50MB(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "quorel-bench-document.xml";
  {
    std::ofstream out(path, std::ios::binary);
    out << FiftyMbDocumentXml();
  }
  base::ProcessOptions options;
  options.argv = {"xmllint", "--stream", "--noout", path.string()};
  for (auto _ : state) {
    auto run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError("xmllint is not installed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FiftyMbDocumentXml().size()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_XmllintStream50MB)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// About 5 MB of the editor's HTML as the editor hands it over: headings,
// formatted paragraphs, lists, a table every few blocks, and pictures as
// base64 data URLs (about 3 MB of them).
const std::string& EditorHtml5MB() {
  static const std::string html = [] {
    std::string picture = "<img src=\"data:image/png;base64,";
    for (int i = 0; picture.size() < 300000; ++i) picture += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
    picture += "\" width=\"640\" height=\"480\" alt=\"\">";
    std::string out;
    for (int block = 0; out.size() < (5u << 20); ++block) {
      out += "<h2 data-dx-b=\"" + std::to_string(block) + "\">Раздел " + std::to_string(block) + "</h2>";
      for (int p = 0; p < 6; ++p) {
        out += "<p>Выручка компании выросла на <strong>" + std::to_string(p) +
               " %</strong> по сравнению с <em>прошлым</em> годом&nbsp;— это <a target=\"_blank\" "
               "rel=\"noopener noreferrer nofollow\" href=\"https://example.org/r\">важный</a> "
               "<span style=\"color: #aa3300; font-size: 12pt;\">результат</span><br>для всей команды.</p>";
      }
      out += "<ul><li><p>первый пункт</p></li><li><p>второй пункт</p><ul><li><p>вложенный</p></li></ul>"
             "</li></ul>";
      out += "<table style=\"min-width: 75px;\"><colgroup><col><col><col></colgroup><tbody><tr><th colspan=\"1\" "
             "rowspan=\"1\"><p>Показатель</p></th><th><p>Значение</p></th><th><p>Изм.</p></th></tr>"
             "<tr><td rowspan=\"2\"><p>Выручка</p></td><td><p>100</p></td><td><p>+5</p></td></tr>"
             "<tr><td><p>60</p></td><td><p>-2</p></td></tr></tbody></table>";
      if (block % 3 == 0) out += "<p>" + picture + "</p>";
    }
    return out;
  }();
  return html;
}

// Goal: 100 ms.
void BM_ParseEditorHtml5MB(benchmark::State& state) {
  const std::string& html = EditorHtml5MB();
  for (auto _ : state) benchmark::DoNotOptimize(ParseHTML(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParseEditorHtml5MB)->Unit(benchmark::kMillisecond);

// The baseline: expat reading the same bytes (void tags closed, the one
// named reference spelled as a character) with no handlers at all.
void BM_ExpatOnlyEditorHtml5MB(benchmark::State& state) {
  std::string xml = "<root>" + EditorHtml5MB() + "</root>";
  for (std::string_view tag : {"<br>", "<col>"}) {
    std::string closed = std::string(tag.substr(0, tag.size() - 1)) + "/>";
    for (size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at)) xml.replace(at, tag.size(), closed);
  }
  for (size_t at = xml.find("alt=\"\">"); at != std::string::npos; at = xml.find("alt=\"\">", at)) {
    xml.replace(at, 7, "alt=\"\"/>");
  }
  for (size_t at = xml.find("&nbsp;"); at != std::string::npos; at = xml.find("&nbsp;", at)) xml.replace(at, 6, "\u00a0");
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok) state.SkipWithError("expat refused the baseline");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ExpatOnlyEditorHtml5MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::document
