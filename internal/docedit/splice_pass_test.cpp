#include "internal/docedit/splice_pass.h"

#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/docedit/client_html.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_validate.h"

namespace quorel::docedit {
namespace {

const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:a=\"urn:a\" xmlns:r=\"urn:r\"><w:body>";
const std::string kClose = "<w:sectPr/></w:body></w:document>";
const std::string kText = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
const std::string kLink =
    "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>";
const std::string kPicture =
    "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:drawing><a:blip "
    "r:embed=\"rId5\"/></w:drawing></w:r></w:p>";
const std::string kTable =
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";

SpliceRun T(std::string text, bool bold = false) {
  SpliceRun r;
  r.text = std::move(text);
  r.bold = bold;
  return r;
}
SpliceRun Img() {
  SpliceRun r;
  r.img_id = "img1";
  return r;
}
SpliceBlock Para(int64_t id, std::vector<SpliceRun> runs) {
  SpliceBlock b;
  b.id = id;
  b.runs = std::move(runs);
  return b;
}
SpliceBlock Table(int64_t id) {
  SpliceBlock b;
  b.id = id;
  b.kind = BlockKind::kTable;
  return b;
}

// The edits and the report, or the refusal with its blocks and the report.
std::string Show(const base::Result<std::vector<ByteEdit>>& r, const SpliceReport& report) {
  std::string s;
  if (r) {
    for (const ByteEdit& e : *r) s += fmt::format("[{},{})={} ", e.start, e.end, e.repl);
  } else {
    s = r.error().What();
    if (const SpliceError* se = FindSpliceError(r.error())) s += fmt::format(" {}", se->blocks);
  }
  return s + fmt::format(" changed={} gear2={} none={}", report.changed, report.gear2,
                         report.no_change);
}

// The pass gives what the checks and then the splice give, one after the
// other, whichever of them refuses first and wherever.
TEST(SplicePassTest, SameOutcomeAsTheChecksFollowedByTheSplice) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<SpliceBlock> blocks;
    std::string want;  // the start of what the pass shows
  };
  const Case cases[] = {
      {"no change", kText + kTable, {Para(1, {T("a")}), Table(2), Para(3, {T("c")})}, " changed="},
      {"two edits", kText + kTable, {Para(1, {T("b")}), Table(2), Para(3, {T("d", true)})}, "["},
      {"conflict in the third paragraph",
       kText + kText + kLink,
       {Para(1, {T("b")}), Para(2, {T("c")}), Para(3, {T("lin")})},
       "Блок 3: правка"},
      // The splice would refuse the link first; the checks refuse the
      // picture's paragraph, and they come first.
      {"checks win over an earlier splice refusal",
       kLink + kText + kPicture,
       {Para(1, {T("link", true)}), Para(2, {T("b")}), Para(3, {T("a")})},
       "Блок 3: нередактируемые"},
      {"splice refusal alone",
       kLink + kText + kPicture,
       {Para(1, {T("link", true)}), Para(2, {T("b")}), Para(3, {T("a"), Img()})},
       "Блок 1: правка"},
      {"kind differs",
       kText + kTable,
       {Para(1, {T("a")}), Para(2, {}), Para(3, {T("c")})},
       "Блок 2: несовпадение"},
      {"missing paragraph: out of order", kText + kText, {Para(2, {T("a")})}, "Блок 1 отсутствует"},
      {"blocks swapped: out of order", kText + kText, {Para(2, {T("b")}), Para(1, {T("a")})}, "["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string main = kOpen + c.body + kClose;
    auto idx = BuildSourceIndex(main);
    ASSERT_TRUE(idx.has_value());
    SpliceReport stepwise;
    base::Result<std::vector<ByteEdit>> want = [&]() -> base::Result<std::vector<ByteEdit>> {
      QUOREL_RETURN_IF_ERROR(ValidateSplice(main, &*idx, c.blocks));
      return SpliceDocumentEdits(main, &*idx, c.blocks, stepwise);
    }();
    SpliceReport report;
    report.changed = {99};  // replaced, never added to
    auto got = ValidateAndSplice(main, &*idx, c.blocks, report);
    const std::string shown = Show(got, report);
    EXPECT_EQ(shown, Show(want, stepwise));
    EXPECT_TRUE(shown.starts_with(c.want)) << shown;
  }
}

// A document long enough to be shared out among threads: the outcomes are
// still taken in block order.
TEST(SplicePassTest, LongDocumentSharedOutAmongThreads) {
  std::string body;
  for (int i = 0; i < 2100; ++i) body += i % 700 == 699 ? kLink : kText;
  const std::string main = kOpen + body + kClose;
  auto idx = BuildSourceIndex(main);
  ASSERT_TRUE(idx.has_value());
  auto blocks_with = [](std::vector<std::pair<int64_t, SpliceRun>> changes) {
    std::vector<SpliceBlock> blocks;
    for (int64_t id = 1; id <= 2100; ++id) {
      blocks.push_back(Para(id, {T(id % 700 == 0 ? "link" : "a")}));
    }
    for (auto& [id, run] : changes) blocks[static_cast<size_t>(id - 1)].runs = {run};
    return blocks;
  };
  const std::vector<SpliceBlock> cases[] = {
      blocks_with({{3, T("b")}, {1000, T("c")}, {2099, T("d", true)}}),
      // A conflict in the second run and a refusal of the checks in the
      // fourth: the refusal.
      blocks_with({{3, T("b")}, {700, T("link", true)}, {1900, Img()}}),
      blocks_with({{3, T("b")}, {1200, T("b")}, {1400, T("link", true)}, {2000, T("e")}}),
  };
  for (const std::vector<SpliceBlock>& blocks : cases) {
    SpliceReport stepwise;
    base::Result<std::vector<ByteEdit>> want = [&]() -> base::Result<std::vector<ByteEdit>> {
      QUOREL_RETURN_IF_ERROR(ValidateSplice(main, &*idx, blocks));
      return SpliceDocumentEdits(main, &*idx, blocks, stepwise);
    }();
    SpliceReport report;
    auto got = ValidateAndSplice(main, &*idx, blocks, report);
    EXPECT_EQ(Show(got, report), Show(want, stepwise));
  }
  SpliceReport report;
  auto refused = ValidateAndSplice(main, &*idx, cases[1], report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().What().starts_with("Блок 1900:")) << refused.error().What();
  EXPECT_TRUE(report.changed.empty());
}

// Reading the page and examining its blocks as they are read gives what
// reading the whole page first and then the pass give, the page's own
// refusals first, over a page long enough to be handed over in parts.
TEST(SplicePassTest, PageReadAndExaminedTogetherAsOneAfterTheOther) {
  std::string body;
  for (int i = 0; i < 2600; ++i) body += i % 700 == 699 ? kLink : kText;
  const std::string main = kOpen + body + kClose;
  auto idx = BuildSourceIndex(main);
  ASSERT_TRUE(idx.has_value());
  auto page = [](std::vector<std::pair<int64_t, std::string>> changes, std::string tail = "") {
    std::vector<std::string> inner(2600);
    for (int64_t id = 1; id <= 2600; ++id) inner[id - 1] = id % 700 == 0 ? "link" : "a";
    for (auto& [id, html] : changes) inner[static_cast<size_t>(id - 1)] = html;
    std::string html;
    for (int64_t id = 1; id <= 2600; ++id) {
      if (!inner[id - 1].empty() || id != 5) {
        html += fmt::format("<p data-dx-b=\"{}\">{}</p>", id, inner[id - 1]);
      }
    }
    return html + tail;
  };
  const std::string cases[] = {
      page({}),
      page({{3, "b"}, {1000, "c"}, {2599, "<b>d</b>"}}),
      // A conflict before the handing over, a refusal of the checks after it.
      page({{3, "b"}, {700, "<b>link</b>"}, {2500, "a<span data-dx-img=\"img1\"></span>"}}),
      page({{3, "b"}, {1400, "<b>link</b>"}, {2400, "e"}}),
      // The page's own refusals come before any found in its blocks.
      page({{3, "<b>b</b>"}, {2100, "<b>link</b>"}}, "<p>added</p>"),
      page({{1400, "<b>link</b>"}, {5, ""}}),
      page({{2500, "<a href=\"x\">a</a>"}, {700, "<b>link</b>"}}),
      page({{2200, "<b>a"}}),
  };
  for (const std::string& html : cases) {
    SpliceReport stepwise;
    base::Result<std::vector<ByteEdit>> want = [&]() -> base::Result<std::vector<ByteEdit>> {
      QUOREL_ASSIGN_OR_RETURN(std::vector<SpliceBlock> blocks, ParseSpliceHTML(html, &*idx));
      return ValidateAndSplice(main, &*idx, blocks, stepwise);
    }();
    SpliceReport report;
    report.changed = {99};  // replaced, never added to
    auto got = ParseValidateAndSplice(main, &*idx, html, report);
    EXPECT_EQ(Show(got, report), Show(want, stepwise));
  }
}

}  // namespace
}  // namespace quorel::docedit
