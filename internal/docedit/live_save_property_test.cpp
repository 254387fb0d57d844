// Random edit scripts on the live editor HTML of the fixture corpus: every
// save either is refused with a splice error, or gives a file whose other
// parts keep their bytes, whose main part differs only inside the changed
// paragraphs, that xmllint and python-docx read, and that opens again with
// exactly the edited text and marks. QUOREL_FUZZ_ITERATIONS raises the count
// for longer runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/live_save.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/testing/round_trip.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/docx/read/images.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::docedit {
namespace {

namespace fs = std::filesystem;

const fs::path kHere = QUOREL_DOCEDIT_TESTDATA;
const fs::path kReaderCorpus = QUOREL_DOCUMENT_TESTDATA "/docx_read";

// Binary mode keeps the bytes of a .docx as they are. A file that can't be opened gives an empty
// string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An unset variable, text that atoi reads as 0 and a negative number all fall back to 25.
int Iterations() {
  const char* env = std::getenv("QUOREL_FUZZ_ITERATIONS");
  int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 25;
}

// A text node of the HTML: [start, end) between a ">" and a "<".
struct TextNode {
  size_t start;
  size_t end;
};
// Reports only non-empty stretches: "<p>ab</p>" gives the single node {3, 5}. Text after the last
// ">" is left out, as a node is closed by the next "<". The offsets hold only until the string is
// edited.
std::vector<TextNode> TextNodes(const std::string& html) {
  std::vector<TextNode> out;
  bool in_tag = false;
  size_t start = 0;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      if (!in_tag && i > start) out.push_back({start, i});
      in_tag = true;
    } else if (html[i] == '>') {
      in_tag = false;
      start = i + 1;
    }
  }
  return out;
}

// A position in the node that splits neither a character nor a reference.
size_t SafePos(const std::string& html, const TextNode& n, size_t want) {
  // The wanted position may lie past the node, so it is clamped first; the steps below then only
  // move it back, never before the node's start.
  size_t k = std::min(std::max(want, n.start), n.end);
  while (k > n.start && (static_cast<unsigned char>(html[k]) & 0xC0) == 0x80) --k;
  // Looks for a reference that begins before k and has not ended by then. In "a&amp;b" a wanted 3
  // finds "&" at 1 and ";" at 5, so k goes back to 1; a wanted 6 lies past the ";" and stays.
  size_t amp = html.rfind('&', k == 0 ? 0 : k - 1);
  if (amp != std::string::npos && amp >= n.start && amp < k) {
    size_t semi = html.find(';', amp);
    if (semi == std::string::npos || semi >= k) k = amp;
  }
  return k;
}

// Makes one random edit in place. Of the ten values of op, 0 to 3 insert a word, 4 and 5 delete a
// few bytes, 6 to 8 wrap a stretch in a mark, and 9 adds a line break or drops a placeholder. The
// nodes are collected anew on each call because the previous edit moved the offsets.
void EditOnce(std::string& html, std::mt19937_64& rng) {
  std::vector<TextNode> nodes = TextNodes(html);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  static const char* kWords[] = {"x", " new ", "ёж", "&amp;", "a b", " ", "Ω", "&lt;tag&gt;"};
  static const char* kMarks[] = {"strong", "em", "u", "s", "sub", "sup"};
  const int op = static_cast<int>(rng() % 10);
  if (op == 9) {
    // Rarely: a line break or a placeholder lost (refused).
    size_t at = html.find("<span data-dx-");
    if (at != std::string::npos && rng() % 2 == 0) {
      // The first placeholder goes with its closing tag, whose length is the 7 added to the end.
      size_t end = html.find("</span>", at);
      if (end != std::string::npos) html.erase(at, end + 7 - at);
    } else if (!nodes.empty()) {
      const TextNode& n = nodes[pick(nodes.size())];
      html.insert(SafePos(html, n, n.start + pick(n.end - n.start + 1)), "<br/>");
    }
    return;
  }
  if (nodes.empty()) return;
  const TextNode& n = nodes[pick(nodes.size())];
  size_t a = SafePos(html, n, n.start + pick(n.end - n.start + 1));
  // Reaches one to six bytes past a, then back to a safe position. At the node's end, or when that
  // lands inside a longer character or reference, b equals a; the b > a tests below then leave the
  // HTML as it is.
  size_t b = SafePos(html, n, a + 1 + pick(6));
  if (op < 4) {
    html.insert(a, kWords[pick(std::size(kWords))]);
  } else if (op < 6) {
    if (b > a) html.erase(a, b - a);
  } else if (b > a) {
    const std::string tag = kMarks[pick(std::size(kMarks))];
    // The closing tag goes in first: an insertion at b leaves the earlier offset a valid, while
    // the other order would shift b.
    html.insert(b, "</" + tag + ">");
    html.insert(a, "<" + tag + ">");
  }
}

// Each block's text as code points with the marks each one carries, and
// the placeholders in their places.
std::vector<std::string> Shape(const std::vector<SpliceBlock>& blocks) {
  std::vector<std::string> out;
  for (const SpliceBlock& b : blocks) {
    std::string s = std::to_string(b.id) + ":";
    for (const SpliceRun& r : b.runs) {
      if (!r.raw_id.empty() || !r.img_id.empty()) {
        s += r.img_id.empty() ? "[raw]" : "[img]";
        continue;
      }
      // Marks are written after each character, so the way text is divided into runs does not
      // show: a bold "Hi" in block 2 gives "2:H{b}i{b}" from one run or from two.
      std::string marks = std::string(r.bold ? "b" : "") + (r.italic ? "i" : "") +
                          (r.underline ? "u" : "") + (r.strike ? "s" : "") + r.vert_align;
      std::string_view t = r.text;
      while (!t.empty()) {
        base::DecodedRune d = base::DecodeRune(t);
        size_t len = d.size == 0 ? 1 : d.size;
        s += std::string(t.substr(0, len));
        if (!marks.empty()) s += "{" + marks + "}";
        t.remove_prefix(len);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The blocks of `html` read against the index of `data`'s main part.
std::optional<std::vector<SpliceBlock>> Blocks(const std::string& data, const std::string& html) {
  auto pkg = LoadDocxFidelity(data);
  if (!pkg) return std::nullopt;
  std::string name = pkg->MainDocumentName();
  auto idx = BuildSourceIndex(*pkg->Part(name));
  if (!idx) return std::nullopt;
  // The index gets the same resolver and styles that LiveSave gives its own before the HTML is
  // read against it.
  idx->part = name;
  idx->img_ref = document::ImageResolverFor(&pkg->Parts(), name);
  if (const std::string* st = pkg->Part("word/styles.xml")) idx->styles = document::ParseDocStyles(*st);
  auto blocks = ParseSpliceHTML(html, &*idx);
  if (!blocks) return std::nullopt;
  return std::move(*blocks);
}

// The skip and the ASSERTs return from this function only, so a caller's loop still goes on to the
// next document. The fixed seed makes the scripts repeatable, and the trace shows the HTML of a
// failing one.
void RunCorpus(const std::string& data, const std::string& label, uint64_t seed) {
  SCOPED_TRACE(label);
  auto live = PrepareLiveEdit(data);
  if (!live) GTEST_SKIP() << label << ": " << live.error().What();
  base::testing::TempDir tmp;
  std::mt19937_64 rng(seed);
  int saved = 0;
  int refused = 0;
  for (int it = 0; it < Iterations(); ++it) {
    // Each round starts again from the opened HTML and, below, from a newly loaded package,
    // because a save can leave the new main part in the package it was given.
    std::string html = live->html;
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) EditOnce(html, rng);
    SCOPED_TRACE(html);
    auto pkg = LoadDocxFidelity(data);
    ASSERT_TRUE(pkg.has_value());
    SpliceReport report;
    auto out = LiveSave(&*pkg, html, {}, report);
    if (!out) {
      // A refusal counts as a good outcome only if it carries a SpliceError with one of these two
      // codes; another kind of error fails the test.
      const SpliceError* se = FindSpliceError(out.error());
      ASSERT_NE(se, nullptr) << "not a splice error: " << out.error().What();
      EXPECT_TRUE(se->code == 400 || se->code == 409) << se->code;
      ++refused;
      continue;
    }
    // Unchanged saves count too, so the outside tools run for at most the first three saves, and
    // for fewer if one of those changed nothing.
    ++saved;
    testing::ExpectOnlyChangedParagraphsDiffer(data, *out, report.changed);
    auto reopened = PrepareLiveEdit(*out);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().What();
    // The edited HTML is read against the old file's index and the reopened HTML against the new
    // file's. Shape includes the block ids, so these must agree as well as text and marks.
    auto want = Blocks(data, html);
    auto got = Blocks(*out, reopened->html);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(Shape(*got), Shape(*want));
    if (report.no_change) continue;
    // Outside readers, for the first few saves of each document.
    if (saved > 3) continue;
    auto file = document::testing::WriteFile(tmp.path() / "saved.docx", *out);
    auto xml = document::testing::WriteFile(
        tmp.path() / "main.xml",
        document::testing::ZipMember(file, LoadDocxFidelity(*out)->MainDocumentName()));
    auto lint = document::testing::RunTool({"xmllint", "--noout", xml.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
    auto py = document::testing::RunTool(
        {"/usr/bin/python3", "-c",
         "import sys, docx\nd = docx.Document(sys.argv[1])\nprint(len(d.paragraphs))\n",
         file.string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
  }
  // Without this, a run in which every script was refused would pass having compared nothing.
  EXPECT_GT(saved, 0);
  ::testing::Test::RecordProperty("saved", saved);
  ::testing::Test::RecordProperty("refused", refused);
}

TEST(LiveSavePropertyTest, ReaderFixtures) {
  uint64_t seed = 1;
  for (const char* name : {"python_docx.docx", "pandoc.docx", "libreoffice.docx",
                           "libreoffice_html.docx"}) {
    RunCorpus(Slurp(kReaderCorpus / name), name, seed++);
  }
}

TEST(LiveSavePropertyTest, PythonDocxEditingCorpus) {
  base::testing::TempDir work;
  std::string error;
  // An empty package means the script failed, with the reason in error.
  std::string package =
      testing::PythonDocx(work.path(), Slurp(kHere / "make_python_docx.py"), error);
  ASSERT_FALSE(package.empty()) << error;
  RunCorpus(package, "python-docx corpus", 7);
}

}  // namespace
}  // namespace quorel::docedit
