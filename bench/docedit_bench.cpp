// Opening a large .docx for live editing (byte-exact package, model, source
// index, alignment and the live editor HTML) next to the document reader
// alone on the same package in the same run, and the extra memory the open
// takes at its peak, measured in a forked child so the benchmark's own
// buffers do not count. Saving a one-word edit of the same document, next
// to writing the package unchanged, with the share of each stage and the
// save's peak memory; and the peak of reading and opening a small package
// whose main part, styles, numbering or relationships inflate to megabytes
// of empty paragraphs or tiny elements.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/docedit/client_html.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/live_save.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_checks.h"
#include "internal/docedit/splice_pass.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/images.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

// Words for the generated text: varied enough that the package compresses
// about as a real document does, not like one sentence repeated.
constexpr const char* kWords[] = {
    "выручка", "компании", "в", "отчётном", "периоде", "выросла", "по", "сравнению", "с", "прошлым",
    "годом", "и", "это", "важный", "результат", "для", "всей", "команды", "который", "мы", "обсудим",
    "на", "встрече", "договор", "поставки", "сторона", "обязуется", "передать", "товар", "срок",
    "revenue", "grew", "quarter", "report", "table", "contract", "delivery", "party", "shall", "within"};

std::string Sentence(uint64_t& seed, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i) s += ' ';
    s += kWords[(seed >> 33) % std::size(kWords)];
    if ((seed >> 20) % 7 == 0) s += std::to_string((seed >> 40) % 1000);
  }
  return s;
}

// 20,000 paragraphs of a few formatted runs (with paragraph ids, styles,
// bookmarks and a page field now and then) and 200 tables of 4 x 3 cells:
// a document.xml of about 8 MB.
const std::string& BigPackage() {
  static const std::string package = [] {
    uint64_t seed = 20261215;
    std::string body;
    body.reserve(10 << 20);
    int table = 0;
    for (int i = 0; i < 20000; ++i) {
      char pid[16];
      std::snprintf(pid, sizeof pid, "%08X", 0x10000000 + i);
      body += "<w:p w14:paraId=\"";
      body += pid;
      body += "\" w:rsidR=\"00A1B2C3\"><w:pPr>";
      body += i % 50 == 0 ? "<w:pStyle w:val=\"Heading1\"/>" : "<w:jc w:val=\"both\"/>";
      body += "</w:pPr><w:r><w:t xml:space=\"preserve\">" + Sentence(seed, 12) + " </w:t></w:r>";
      body += "<w:r><w:rPr><w:b/><w:i/></w:rPr><w:t>" + Sentence(seed, 2) + "</w:t></w:r>";
      if (i % 10 == 0) {
        body += "<w:bookmarkStart w:id=\"" + std::to_string(i) + "\" w:name=\"_b" + std::to_string(i) +
                "\"/><w:r><w:t>" + Sentence(seed, 1) + "</w:t></w:r><w:bookmarkEnd w:id=\"" +
                std::to_string(i) + "\"/>";
      }
      if (i % 100 == 0) {
        body += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE "
                "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
                "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
      }
      body += "<w:r><w:t xml:space=\"preserve\"> " + Sentence(seed, 10) + ".</w:t></w:r></w:p>";
      if (i % 100 == 99 && table < 200) {
        ++table;
        body += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>"
                "<w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>";
        for (int r = 0; r < 4; ++r) {
          body += r == 0 ? "<w:tr><w:trPr><w:tblHeader/></w:trPr>" : "<w:tr>";
          for (int c = 0; c < 3; ++c) {
            body += "<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p><w:r><w:t>" +
                    Sentence(seed, 2) + "</w:t></w:r></w:p></w:tc>";
          }
          body += "</w:tr>";
        }
        body += "</w:tbl>";
      }
    }
    body += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
    return document::testing::MiniDocx(body);
  }();
  return package;
}

size_t DocumentXmlSize() {
  auto parts = document::ReadDocxParts(BigPackage());
  return parts ? parts->at("word/document.xml").size() : 0;
}

// Goal: 400 ms.
void BM_DocxLiveOpen20kParagraphs(benchmark::State& state) {
  const std::string& package = BigPackage();
  int64_t blocks = 0;
  size_t html = 0;
  for (auto _ : state) {
    auto doc = PrepareLiveEdit(package);
    if (!doc) {
      state.SkipWithError(doc.error().What().c_str());
      return;
    }
    blocks = doc->blocks;
    html = doc->html.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["package_MB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["document_xml_MB"] = static_cast<double>(DocumentXmlSize()) / (1 << 20);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["html_MB"] = static_cast<double>(html) / (1 << 20);
}
BENCHMARK(BM_DocxLiveOpen20kParagraphs)->Unit(benchmark::kMillisecond);

// Baseline: the document reader alone (model only) on the same package.
void BM_DocxReaderOnly20kParagraphs(benchmark::State& state) {
  const std::string& package = BigPackage();
  for (auto _ : state) {
    auto doc = document::ParseDocx(package, true);
    if (!doc) {
      state.SkipWithError(doc.error().What().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DocxReaderOnly20kParagraphs)->Unit(benchmark::kMillisecond);

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

// The peak extra memory of one open (goal: at most 3x the package), in a
// forked child: freed heap is given back first and the kernel's peak mark
// reset, so only what the open itself holds at its peak counts.
double PeakExtraMb(bool live) {
  const std::string& package = BigPackage();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = ProcStatusKb("VmRSS:");
    bool ok = live ? static_cast<bool>(PrepareLiveEdit(package))
                   : static_cast<bool>(document::ParseDocx(package, true));
    long peak = ProcStatusKb("VmHWM:");
    long delta = ok && before >= 0 && peak >= 0 ? peak - before : -1;
    (void)!write(fds[1], &delta, sizeof delta);
    _exit(0);
  }
  close(fds[1]);
  long delta = -1;
  (void)!read(fds[0], &delta, sizeof delta);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return delta < 0 ? -1 : static_cast<double>(delta) / 1024.0;
}

void BM_DocxLiveOpenPeakMemory(benchmark::State& state) {
  double live = 0, reader = 0;
  for (auto _ : state) {
    live = PeakExtraMb(true);
    reader = PeakExtraMb(false);
  }
  double package_mb = static_cast<double>(BigPackage().size()) / (1 << 20);
  state.counters["package_MB"] = package_mb;
  state.counters["open_peak_extra_MB"] = live;
  state.counters["reader_peak_extra_MB"] = reader;
  state.counters["open_peak_per_package"] = live / package_mb;
  state.counters["document_xml_MB"] = static_cast<double>(DocumentXmlSize()) / (1 << 20);
}
BENCHMARK(BM_DocxLiveOpenPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A package whose main part inflates to about `mib` MiB of empty paragraphs:
// a few kilobytes on disk.
std::string EmptyParagraphsPackage(int64_t mib) {
  std::string body;
  size_t want = (static_cast<size_t>(mib) << 20) - 4096;
  body.reserve(want);
  while (body.size() + 6 <= want) body += "<w:p/>";
  return document::testing::MiniDocx(body);
}

struct ForkedPeak {
  double mb = -1;  // the peak over what the child held before, in MB
  bool ok = false;
};

// The peak extra memory of `run` in a forked child, as PeakExtraMb measures.
template <class Run>
ForkedPeak PeakInChild(const Run& run) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = ProcStatusKb("VmRSS:");
    long report[2] = {0, run() ? 1 : 0};
    long peak = ProcStatusKb("VmHWM:");
    report[0] = before >= 0 && peak >= 0 ? peak - before : -1;
    (void)!write(fds[1], report, sizeof report);
    _exit(0);
  }
  close(fds[1]);
  long report[2] = {-1, 0};
  (void)!read(fds[0], report, sizeof report);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {report[0] < 0 ? -1 : static_cast<double>(report[0]) / 1024.0, report[1] != 0};
}

// Reads `package` and opens it for live editing, each in a child of its
// own: the peak extra memory of each against the bound of 8 times the
// inflated parts plus 64 MB ("*_per_bound" at most 1), and whether it was
// refused.
void ReadAndOpenPeaks(benchmark::State& state, const std::string& package) {
  auto parts = document::ReadDocxParts(package);
  double inflated_mb = 0;
  if (parts) {
    for (const auto& [name, bytes] : *parts) inflated_mb += static_cast<double>(bytes.size()) / (1 << 20);
  }
  ForkedPeak reader, open;
  for (auto _ : state) {
    reader = PeakInChild([&] { return static_cast<bool>(document::ParseDocx(package, false)); });
    open = PeakInChild([&] { return static_cast<bool>(PrepareLiveEdit(package)); });
  }
  double bound = 8 * inflated_mb + 64;
  state.counters["package_KB"] = static_cast<double>(package.size()) / 1024;
  state.counters["inflated_MB"] = inflated_mb;
  state.counters["bound_MB"] = bound;
  state.counters["reader_peak_MB"] = reader.mb;
  state.counters["reader_per_bound"] = reader.mb / bound;
  state.counters["reader_refused"] = reader.ok ? 0 : 1;
  state.counters["open_peak_MB"] = open.mb;
  state.counters["open_per_bound"] = open.mb / bound;
  state.counters["open_refused"] = open.ok ? 0 : 1;
}

// Reading and opening for live editing a package of a few kilobytes whose
// main part inflates to 1, 4, 16 and 63 MiB of empty paragraphs: the peak
// extra memory of each against the bound of 8 times the inflated parts plus
// 64 MB ("*_per_bound" at most 1), and whether it was refused.
void BM_DocxEmptyParagraphsPeakMemory(benchmark::State& state) {
  const std::string package = EmptyParagraphsPackage(state.range(0));
  ReadAndOpenPeaks(state, package);
}
BENCHMARK(BM_DocxEmptyParagraphsPeakMemory)
    ->Arg(1)->Arg(4)->Arg(16)->Arg(63)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A package of one empty paragraph whose part `part` (0 styles, 1 numbering,
// 2 the main part's relationships, 3 the package's) inflates to about `mib`
// MiB of tiny elements, each a child of the root (`shape` 0), all inside one
// child (1), or each an entry of its own with a distinct id (2): a few
// kilobytes on disk, a few hundred for distinct ids.
std::string TinyElementsPartPackage(int64_t part, int64_t mib, int64_t shape) {
  static constexpr const char* kParts[][4] = {
      {"word/styles.xml",
       "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">",
       "</w:styles>", "<w:style w:styleId=\"s{}\"/>"},
      {"word/numbering.xml",
       "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">",
       "</w:numbering>", "<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"1\"/></w:num>"},
      {"word/_rels/document.xml.rels", "<Relationships>", "</Relationships>",
       "<Relationship Id=\"r{}\" Type=\"t\" Target=\"x\"/>"},
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/"
       "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>",
       "</Relationships>", "<Relationship Id=\"r{}\" Type=\"t\" Target=\"x\"/>"},
  };
  const auto& [name, open, close, entry] = kParts[part];
  std::string data = open;
  size_t want = (static_cast<size_t>(mib) << 20) - 4096;
  data.reserve(want + 64);
  if (shape == 1) data += "<x>";
  for (int64_t i = 0; data.size() + 64 <= want; ++i) {
    if (shape == 2) {
      data += fmt::format(fmt::runtime(entry), i);
    } else {
      data += "<a/>";
    }
  }
  if (shape == 1) data += "</x>";
  data += close;
  std::vector<document::testing::RawZipEntry> entries = {
      {"word/document.xml",
       std::string("<w:document ") + document::testing::kWordNs +
           "><w:body><w:p/></w:body></w:document>",
       {},
       8},
      {name, std::move(data), {}, 8}};
  return document::testing::BuildRawZip(entries);
}

// Reading and opening for live editing a package whose styles, numbering
// or relationships part inflates to 16 and 63 MiB of tiny elements (in the
// shapes above: streamed, refused by the budget, or stores): the
// peak extra memory of each against the bound of 8 times the inflated parts
// plus 64 MB ("*_per_bound" at most 1), and whether it was refused.
void BM_DocxTinyElementsPartPeakMemory(benchmark::State& state) {
  const std::string package =
      TinyElementsPartPackage(state.range(0), state.range(1), state.range(2));
  ReadAndOpenPeaks(state, package);
}
BENCHMARK(BM_DocxTinyElementsPartPeakMemory)
    ->ArgsProduct({{0, 1, 2, 3}, {16, 63}, {0, 1, 2}})
    ->ArgNames({"part", "MiB", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The HTML of the big document with one word typed into paragraph 10001.
const std::string& OneWordEditHtml() {
  static const std::string html = [] {
    auto doc = PrepareLiveEdit(BigPackage());
    if (!doc) return std::string();
    std::string h = std::move(doc->html);
    size_t at = h.find("data-dx-b=\"10001\"");
    if (at == std::string::npos) return std::string();
    at = h.find('>', at);
    h.insert(at + 1, "слово ");
    return h;
  }();
  return html;
}

// Goal: 300 ms end to end for a one-word edit (parse, validate, splice,
// checks, zip); the package is loaded outside the timing.
void BM_DocxLiveSaveOneWord20kParagraphs(benchmark::State& state) {
  const std::string& html = OneWordEditHtml();
  size_t out_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pkg = LoadDocxFidelity(BigPackage());
    state.ResumeTiming();
    SpliceReport report;
    auto out = LiveSave(pkg ? &*pkg : nullptr, html, {}, report);
    if (!out || report.changed.size() != 1) {
      state.SkipWithError(out ? "the edit did not change one block" : out.error().What().c_str());
      return;
    }
    out_size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["package_MB"] = static_cast<double>(BigPackage().size()) / (1 << 20);
  state.counters["saved_MB"] = static_cast<double>(out_size) / (1 << 20);
}
BENCHMARK(BM_DocxLiveSaveOneWord20kParagraphs)->Unit(benchmark::kMillisecond);

// Baseline: writing the same package unchanged (the zip stage alone).
void BM_DocxFidelityWrite20kParagraphs(benchmark::State& state) {
  auto pkg = LoadDocxFidelity(BigPackage());
  if (!pkg) {
    state.SkipWithError(pkg.error().What().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = SaveDocxFidelity(*pkg);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DocxFidelityWrite20kParagraphs)->Unit(benchmark::kMillisecond);

// The share of each stage of the same save, in milliseconds per save: the
// source index, reading the HTML, the edit checks with the splice (one
// pass), applying the edits, the checks of the result, and the zip; and
// the checks' pass over the source part, which the save runs on another
// thread beside the first three (and the main part's deflating, here part
// of the zip, once the checks pass).
void BM_DocxLiveSaveStages(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& html = OneWordEditHtml();
  double ms[7] = {};
  auto lap = [](Clock::time_point& t) {
    auto now = Clock::now();
    double d = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return d;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto pkg = LoadDocxFidelity(BigPackage());
    state.ResumeTiming();
    if (!pkg) {
      state.SkipWithError(pkg.error().What().c_str());
      return;
    }
    const std::string name = pkg->MainDocumentName();
    std::string_view main = *pkg->Part(name);
    auto t = Clock::now();
    SourcePartScanPtr source = ScanSourcePart(main, name, &*pkg);
    ms[6] += lap(t);
    auto idx = BuildSourceIndex(main);
    if (!idx) {
      state.SkipWithError(idx.error().What().c_str());
      return;
    }
    idx->part = name;
    idx->img_ref = document::ImageResolverFor(&pkg->Parts(), name);
    if (const std::string* st = pkg->Part("word/styles.xml")) idx->styles = document::ParseDocStyles(*st);
    ms[0] += lap(t);
    auto blocks = ParseSpliceHTML(html, &*idx);
    ms[1] += lap(t);
    SpliceReport report;
    auto edits = blocks ? ValidateAndSplice(main, &*idx, *blocks, report)
                        : base::Result<std::vector<ByteEdit>>(blocks.error());
    ms[2] += lap(t);
    auto out = edits ? ApplyByteEdits(main, *edits) : base::Result<std::string>(edits.error());
    ms[3] += lap(t);
    auto checked = out ? CheckSplicedDocument(*out, main, name, &*pkg, &*idx, &*edits, source.get())
                       : base::Result<>(out.error());
    ms[4] += lap(t);
    if (!checked) {
      state.SkipWithError(checked.error().What().c_str());
      return;
    }
    pkg->SetPart(name, std::move(*out));
    auto zip = SaveDocxFidelity(*pkg);
    ms[5] += lap(t);
    benchmark::DoNotOptimize(zip);
  }
  const char* names[] = {"index_ms",  "parse_html_ms", "validate_splice_ms", "apply_ms",
                         "checks_ms", "zip_ms",        "source_scan_ms"};
  for (int i = 0; i < 7; ++i) {
    state.counters[names[i]] = ms[i] / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_DocxLiveSaveStages)->Unit(benchmark::kMillisecond);

// The peak extra memory of one save (goal: at most 3x the package), in a
// forked child as for the open; beside it the sizes of the edited HTML and
// of the main part, which the save must hold (the new main part is built
// whole before it is written).
void BM_DocxLiveSavePeakMemory(benchmark::State& state) {
  const std::string& html = OneWordEditHtml();
  double extra = -1;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      auto pkg = LoadDocxFidelity(BigPackage());
      malloc_trim(0);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      long before = ProcStatusKb("VmRSS:");
      SpliceReport report;
      bool ok = pkg && static_cast<bool>(LiveSave(&*pkg, html, {}, report));
      long peak = ProcStatusKb("VmHWM:");
      long delta = ok && before >= 0 && peak >= 0 ? peak - before : -1;
      (void)!write(fds[1], &delta, sizeof delta);
      _exit(0);
    }
    close(fds[1]);
    long delta = -1;
    (void)!read(fds[0], &delta, sizeof delta);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    extra = delta < 0 ? -1 : static_cast<double>(delta) / 1024.0;
  }
  double package_mb = static_cast<double>(BigPackage().size()) / (1 << 20);
  double html_mb = static_cast<double>(html.size()) / (1 << 20);
  state.counters["package_MB"] = package_mb;
  state.counters["html_MB"] = html_mb;
  state.counters["document_xml_MB"] = static_cast<double>(DocumentXmlSize()) / (1 << 20);
  state.counters["save_peak_extra_MB"] = extra;
  state.counters["save_peak_per_package"] = extra / package_mb;
  // The HTML the editor sends is itself several times the package.
  state.counters["save_peak_per_html_and_package"] = extra / (html_mb + package_mb);
}
BENCHMARK(BM_DocxLiveSavePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorel::docedit
