/*
 * Reads small HTML strings as trees, collects their blocks, and compares blocks and runs in short
 * printed forms. The checks against a source index are not run, so a case may hold loose text,
 * missing ids or a lone table without a matching source document. The cases cover how a paragraph
 * is cut into runs, which elements become blocks and in what order, and which text the strict
 * reader refuses.
 */
#include "internal/docedit/client_html.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::docedit {
namespace {

// The blocks collected from `html` without the structural checks.
std::vector<SpliceBlock> Collect(const std::string& html) {
  auto root = ParseSpliceTree(html);
  // An ASSERT cannot be used in a function that returns a value. A failed read is recorded here,
  // and the caller then gets an empty list.
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().What());
  std::vector<SpliceBlock> out;
  if (root) CollectSpliceBlocks(**root, out);
  return out;
}

// A run as "text|marks", marks as letters b i u s and _ or ^ for sub- or
// superscript; placeholders as "raw:<id>" or "img:<id>".
std::string Show(const SpliceRun& r) {
  // Placeholders return early because the walk sets just their id, with no text or marks. Letters
  // come in a fixed order whatever the nesting, so x inside strong and sub prints as "x|b_".
  if (!r.raw_id.empty()) return "raw:" + r.raw_id;
  if (!r.img_id.empty()) return "img:" + r.img_id;
  std::string m;
  if (r.bold) m += 'b';
  if (r.italic) m += 'i';
  if (r.underline) m += 'u';
  if (r.strike) m += 's';
  // Any value other than "subscript" prints as ^, so RunsByFormat also checks the stored word
  // directly.
  if (!r.vert_align.empty()) m += r.vert_align == "subscript" ? '_' : '^';
  return r.text + "|" + m;
}

std::vector<std::string> Runs(const SpliceBlock& b) {
  std::vector<std::string> out;
  for (const SpliceRun& r : b.runs) out.push_back(Show(r));
  return out;
}

// Each child works on its own copy of the marks, so bold and italic end with their tags and d
// comes out plain. The br becomes a separate newline run, and the paragraph id keeps its blanks.
TEST(ClientHtmlTest, RunsByFormat) {
  auto blocks =
      Collect("<p data-dx-b=\"3\" data-dx-pid=\" 1A \">a<strong>b<em>c</em></strong><br>d</p>");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].id, 3);
  EXPECT_EQ(blocks[0].kind, BlockKind::kPara);
  EXPECT_EQ(blocks[0].heading, 0);
  EXPECT_EQ(blocks[0].pid, " 1A ");
  EXPECT_FALSE(blocks[0].atom);
  EXPECT_EQ(Runs(blocks[0]), (std::vector<std::string>{"a|", "b|b", "c|bi", "\n|", "d|"}));

  struct Case {
    std::string html;
    std::vector<std::string> runs;
  };
  // The three strike tags give the same mark, and a span without placeholder data passes the outer
  // marks on to its text. Text typed inside a placeholder is not read, and an empty data-dx-raw
  // falls through to the image id. An empty paragraph is still a block, with no runs.
  const std::vector<Case> cases = {
      {"<p data-dx-b=\"1\"><sup>x<sub>y</sub></sup></p>", {"x|^", "y|_"}},
      {"<p data-dx-b=\"1\"><u><s>a</s><del>b</del><strike>c</strike></u><b><i>d</i></b></p>",
       {"a|us", "b|us", "c|us", "d|bi"}},
      {"<p data-dx-b=\"1\"><strong><sub>x</sub></strong><sup><span>y</span></sup></p>",
       {"x|b_", "y|^"}},
      {"<p data-dx-b=\"1\">a<span data-dx-raw=\"raw1\">typed</span><span "
       "data-dx-img=\"img1\"></span>"
       "<span data-dx-raw=\"\" data-dx-img=\"img2\"></span></p>",
       {"a|", "raw:raw1", "img:img1", "img:img2"}},
      {"<p data-dx-b=\"1\"> <em> </em>&nbsp;&amp;</p>", {" |", " |i", "\u00a0&|"}},
      {"<p data-dx-b=\"1\"></p>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    auto got = Collect(c.html);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Runs(got[0]), c.runs);
  }
  // Inside sup, a sub wins.
  auto sub = Collect("<p data-dx-b=\"1\"><sup><sub>x</sub></sup></p>");
  ASSERT_EQ(sub.size(), 1u);
  ASSERT_EQ(sub[0].runs.size(), 1u);
  EXPECT_EQ(sub[0].runs[0].vert_align, "subscript");
}

TEST(ClientHtmlTest, BlocksAndIds) {
  struct Case {
    std::string name, html;
    std::vector<std::string> want;  // "id kind heading atom"
  };
  // A non-empty data-dx-block stops the descent whether or not its id is usable, so paragraph 10
  // does not appear. A table without an id gives no block of its own, yet its cells are still
  // walked. Cells are read recursively, so nested table 2 and its paragraph 3 come before
  // paragraph 4, which follows them in the same cell.
  const std::vector<Case> cases = {
      {"headings",
       "<h1 data-dx-b=\"1\"></h1><h4 data-dx-b=\"2\"></h4><h5 data-dx-b=\"3\"></h5><h6 "
       "data-dx-b=\"4\"></h6>",
       {"1 p 1 0", "2 p 4 0", "3 p 4 0", "4 p 4 0"}},
      {"ids trimmed on blocks, not on read-only blocks",
       "<p data-dx-b=\" 7 \"></p><div data-dx-block=\" 8 \"></div><div data-dx-block=\"9\"><p "
       "data-dx-b=\"10\"></p></div>",
       {"7 p 0 0", "9 tbl 0 1"}},
      {"paragraphs without a usable id are dropped with their text",
       "<p>a</p><p data-dx-b=\"0\">b</p><p data-dx-b=\"x\">c</p><p data-dx-b=\"-2\">d</p><p "
       "data-dx-b=\"\">e</p>",
       {}},
      {"read-only blocks need a positive id",
       "<div data-dx-block=\"0\"></div><div data-dx-block=\"x\"></div>",
       {}},
      {"table without an id still gives its cells",
       "<table><tbody><tr><td><p data-dx-b=\"2\"></p></td></tr></tbody></table>",
       {"2 p 0 0"}},
      {"two by two table in row order",
       "<table data-dx-b=\"1\"><tbody><tr><td><p data-dx-b=\"2\"></p></td><th><p "
       "data-dx-b=\"3\"></p></th></tr>"
       "<tr><td><p data-dx-b=\"4\"></p></td><td><p data-dx-b=\"5\"></p></td></tr></tbody></table>",
       {"1 tbl 0 0", "2 p 0 0", "3 p 0 0", "4 p 0 0", "5 p 0 0"}},
      {"a nested table takes its place",
       "<table data-dx-b=\"1\"><tr><td><table data-dx-b=\"2\"><tr><td><p "
       "data-dx-b=\"3\"></p></td></tr></table>"
       "<p data-dx-b=\"4\"></p></td><td><p data-dx-b=\"5\"></p></td></tr></table>",
       {"1 tbl 0 0", "2 tbl 0 0", "3 p 0 0", "4 p 0 0", "5 p 0 0"}},
      {"loose text gives nothing",
       "text<table data-dx-b=\"1\"><tr><td>cell text</td></tr></table><div>more<p "
       "data-dx-b=\"2\">x</p></div>",
       {"1 tbl 0 0", "2 p 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const SpliceBlock& b : Collect(c.html)) {
      got.push_back(std::to_string(b.id) + " " + std::string(BlockKindName(b.kind)) + " " +
                    std::to_string(b.heading) + " " + (b.atom ? "1" : "0"));
      // Read-only blocks share this kind with tables and differ by the atom flag; neither carries
      // runs.
      if (b.kind == BlockKind::kTable) {
        EXPECT_TRUE(b.runs.empty());
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// Refused are an unclosed paragraph, an unquoted attribute, an unknown entity, and a bare < or &.
// The last input passes because br is closed and named entities are expanded before the strict
// read.
TEST(ClientHtmlTest, TextThatDoesNotReadAsATree) {
  for (const std::string html :
       {"<p data-dx-b=\"1\">a", "<p data-dx-b=1>a</p>", "<p data-dx-b=\"1\">&bogus;</p>",
        "<p data-dx-b=\"1\">a < b</p>", "<p data-dx-b=\"1\">a & b</p>"}) {
    SCOPED_TRACE(html);
    EXPECT_FALSE(ParseSpliceTree(html).has_value());
  }
  EXPECT_TRUE(ParseSpliceTree("<p data-dx-b=\"1\">a<br>b&laquo;&quot;</p>").has_value());
}

}  // namespace
}  // namespace quorel::docedit
