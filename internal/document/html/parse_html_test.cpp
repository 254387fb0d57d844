/*
 * Checks ParseHTML from HTML string to paragraphs, and the tree helpers beneath it. The
 * table-driven tests pass literal HTML through RunCases, which reads it and compares the compact
 * text from DescribeParas with the expected text. Larger inputs are built in loops, to test limits
 * on list level, spans, cell count and nesting depth. The HtmlTreeTest group calls the tag
 * scanner, void-tag closer, integer reader and fragment parser directly, so a failure there points
 * below the paragraph reader.
 */
#include "internal/document/html/parse_html.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/document/html/html_tree.h"
#include "internal/document/testing/describe_paras.h"

namespace quorel::document {
namespace {

// Both members are views, so the text must outlive the case. The strings joined in the Pictures
// test are temporaries that last until the RunCases call ends, which is just long enough.
struct Case {
  std::string_view html;
  std::string_view want;
};

// The trace adds the input HTML to a failure message, and EXPECT lets the remaining cases run
// after one fails.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(DescribeParas(ParseHTML(c.html)), c.want);
  }
}

// Blank input gives no paragraph, while an empty p gives one. A text-align style wins over the
// align attribute even when it says left. Block ids that are not positive integers are dropped, so
// '-4' leaves no id and ' +7 ' gives 7.
TEST(ParseHTMLTest, Blocks) {
  RunCases({
      {" \n\t \n", ""},
      {"", ""},
      {"just text", "p{'just text'}"},
      {"<p>a</p>x<p>b</p>", "pf0{'a'} p{'x'} pf0{'b'}"},
      {"<p>a</p> \n <p>b</p>", "pf0{'a'} pf0{'b'}"},
      {"<div><p>a</p><p>b</p></div>", "pf0{'ab'}"},
      {"<p>a<br>b</p>", "pf0{'a\\nb'}"},
      {"<h6>T</h6>", "h4f0{'T'}"},
      {"<h1 data-dx-b=\"3\">T</h1>", "h1#3f0{'T'}"},
      {"<p style='text-align: Center' align='right'>x</p>", "pcf0{'x'}"},
      {"<p align=' RIGHT '>x</p>", "prf0{'x'}"},
      {"<p style='text-align:justify'>x</p>", "pjf0{'x'}"},
      {"<p style='text-align:left' align='center'>x</p>", "pf0{'x'}"},
      {"<p></p>", "pf0{''}"},
      {"<p data-dx-b='x'>a</p><p data-dx-b='-4'>b</p><p data-dx-b=' +7 '>c</p>",
       "pf0{'a'} pf0{'b'} p#7f0{'c'}"},
      {"<hr>", "hr"},
      {"<strong>x</strong>", "p{'x'}"},
      {"<br>", "p{}"},
      {"<span data-dx-raw=\"raw1\" class=\"dx-raw\"></span>", "p{}"},
      {"<P>x</P>", "p{'x'}"},
      {"a<!-- note --><p>b</p><?pi x?>c", "p{'a'} pf0{'b'} p{'c'}"},
      {"<p><![CDATA[<x>]]></p>", "pf0{'<x>'}"},
  });
}

// Only li children of a list count: loose text, a p or a list placed directly in ul is dropped. A
// table or hr inside an item splits it, and the text after it continues as a new item at the same
// level.
TEST(ParseHTMLTest, Lists) {
  RunCases({
      {"<ul><li><p>a</p><ul><li><p>b</p></li></ul></li></ul>", "n1.0f0{'a'} n1.1f0{'b'}"},
      {"<ol><li>x</li></ol>", "n2.0{'x'}"},
      {"<li>y</li>", "n1.0{'y'}"},
      {"<ul><li> </li></ul>", ""},
      {"<ul><li><h2>t</h2></li></ul>", "n1.0f0{'t'}"},
      {"<ul>text<p>dropped</p><ul><li>also dropped</li></ul><li>kept</li></ul>", "n1.0{'kept'}"},
      {"<ol><li>a<table><tr><td>c</td></tr></table>b<hr>z</li></ol>",
       "n2.0{'a'} T[(p{'c'})] n2.0{'b'} hr n2.0{'z'}"},
      {"<ul><li><img src='x.png'></li></ul>", ""},
  });
  // Twelve nested lists would reach level 11, but levels stop at 9, so L9, L10 and L11 all come
  // out as n1.9.
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += "<ul><li>L" + std::to_string(i);
  for (int i = 0; i < 12; ++i) deep += "</li></ul>";
  EXPECT_EQ(DescribeParas(ParseHTML(deep)),
            "n1.0{'L0'} n1.1{'L1'} n1.2{'L2'} n1.3{'L3'} n1.4{'L4'} n1.5{'L5'} n1.6{'L6'} n1.7{'L7'} "
            "n1.8{'L8'} n1.9{'L9'} n1.9{'L10'} n1.9{'L11'}");
}

// In the expected text, v marks a merge start, ^ a continuation and x2 a span of two columns. A
// cell with colspan 2 and rowspan 2 is therefore vx2, with ^x2 under it in the next row. The
// header count after T covers the leading rows of th cells; an empty tr yields no row but still
// ends that count.
TEST(ParseHTMLTest, Tables) {
  RunCases({
      {"<table><tr><th>a</th><th>b</th></tr><tr><td rowspan='2'>c</td><td>d</td></tr><tr><td>e</td></tr></table>",
       "T h1[(p{'a'}),(p{'b'})|v(p{'c'}),(p{'d'})|^(p{}),(p{'e'})]"},
      {"<table><tbody><tr><td colspan='2' rowspan='2'>a</td><td>b</td></tr><tr><td>c</td></tr></tbody></table>",
       "T[vx2(p{'a'}),(p{'b'})|^x2(p{}),(p{'c'})]"},
      {"<table><tr><th>a</th></tr><tr><th>b</th></tr></table>", "T h2[(p{'a'})|(p{'b'})]"},
      {"<table><tr><th>a</th></tr><tr></tr><tr><th>b</th></tr></table>", "T h1[(p{'a'})|(p{'b'})]"},
      {"<table><tr><td colspan='x'>a</td></tr></table>", "T[(p{'a'})]"},
      {"<table data-dx-b='5'><tr><td data-dx-tc='0'>a</td><td data-dx-tc='1'>b</td></tr></table>",
       "T#5[(p{'a'}),#1(p{'b'})]"},
      {"<table data-dx-tbl='6'><tr><td>a</td></tr></table>", "T#6[(p{'a'})]"},
      {"<table data-dx-b='0' data-dx-tbl='6'><tr><td>a</td></tr></table>", "T#6[(p{'a'})]"},
      // Two merges above with the same remaining count make one continuation.
      {"<table><tr><td rowspan='2'>a</td><td rowspan='2'>b</td><td>c</td></tr><tr><td>d</td></tr></table>",
       "T[v(p{'a'}),v(p{'b'}),(p{'c'})|^x2(p{}),(p{'d'})]"},
      // Continuations after the row's last cell.
      {"<table><tr><td>a</td><td rowspan='3'>b</td></tr><tr><td>c</td></tr><tr><td>d</td></tr></table>",
       "T[(p{'a'}),v(p{'b'})|(p{'c'}),^(p{})|(p{'d'}),^(p{})]"},
      {"<table><colgroup><col><col></colgroup><tbody><tr>junk<td><h2>h</h2><p>p</p>t<ul><li>l</li></ul>"
       "<li>m</li><hr></td><td></td></tr></tbody></table>",
       "T[(h2f0{'h'} pf0{'p'} p{'t'} n1.0{'l'} n1.0{'m'} hr),(p{})]"},
      {"<table><tr><td><table><tr><td>in</td></tr></table></td></tr></table>", "T[(T[(p{'in'})])]"},
      {"<table><tr><td><div><tr><td>deep</td></tr></div></td></tr></table>", "T[(pf0{'deep'})]"},
      {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>b</td></tr></tbody></table>",
       "T h1[(p{'h'})|(p{'b'})]"},
  });
}

// The oversized values fit in an int64, so they are read and then capped. The second row's first
// cell is the continuation of the merge, and it must carry the capped width too.
TEST(ParseHTMLTest, SpansAreCapped) {
  const auto paras = ParseHTML("<table><tr><td colspan='99999999' rowspan='99999999999'>a</td></tr>"
                               "<tr><td>b</td></tr></table>");
  ASSERT_EQ(paras.size(), 1u);
  const DocTable& t = *paras[0].table;
  EXPECT_EQ(t.rows[0][0].grid_span, kMaxHtmlColspan);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1][0].grid_span, kMaxHtmlColspan);
  EXPECT_TRUE(t.rows[1][0].v_merge_cont);
}

TEST(ParseHTMLTest, ManyDistinctRowspansStayWithinABudget) {
  // Each row starts a merge of its own length: without a budget the rows
  // would hold n²/2 continuation cells.
  std::string html = "<table>";
  // The span is 2 * (3000 - r) + 5, so row 0 asks for 6005 rows and row 2999 for 7, and each merge
  // outlasts the table. In row r, the merge begun in row s has 6005 - s - r rows left, which
  // differs for every s, so neighbouring continuations can't be joined into one wide cell.
  constexpr int kRows = 3000;
  for (int r = 0; r < kRows; ++r) html += "<tr><td rowspan='" + std::to_string(2 * (kRows - r) + 5) + "'>x</td></tr>";
  html += "</table>";
  const auto paras = ParseHTML(html);
  ASSERT_EQ(paras.size(), 1u);
  size_t cells = 0;
  for (const auto& row : paras[0].table->rows) cells += row.size();
  EXPECT_EQ(paras[0].table->rows.size(), static_cast<size_t>(kRows));
  // The bound is one real cell per row, a fixed allowance and a share of the input length: about
  // 94,000 here, against some 4.5 million without a budget.
  EXPECT_LE(cells, static_cast<size_t>(kRows + 65536 + html.size() / 4));
}

// Sizes come out in half-points: 16px is 12pt, so 24, and 7.25pt is 14.5, rounded up to 15. A
// number with an unknown unit counts as points, so 1.5em gives 3. The last color declaration
// decides even when it can't be read, and the inner of nested sub and sup wins.
TEST(ParseHTMLTest, Inline) {
  RunCases({
      {"<p><span style='font-size:16px'>a</span></p>", "pf0{z24'a'}"},
      {"<p><span style='font-size:12pt'>a</span></p>", "pf0{z24'a'}"},
      {"<p><span style='font-size:10.5pt'>a</span></p>", "pf0{z21'a'}"},
      {"<p><span style='font-size:1.5em'>a</span></p>", "pf0{z3'a'}"},
      {"<p><span style='font-size:large'>a</span></p>", "pf0{'a'}"},
      {"<p><span style='font-size:-.5PX'>a</span></p>", "pf0{z1'a'}"},
      {"<p><span style='font-size:x1.pt'>a</span></p>", "pf0{z2'a'}"},
      {"<p><span style='font-size:a.b 7.25.5pt'>a</span></p>", "pf0{z15'a'}"},
      {"<p><span style='font-size:99999999999999999999999999pt'>a</span></p>", "pf0{z3276'a'}"},
      {"<p><span style=\"font-family: 'PT Astra Serif'\">a</span></p>", "pf0{f=PT Astra Serif;'a'}"},
      {"<p><span style='font-family: Arial, sans-serif'>a</span></p>", "pf0{'a'}"},
      {"<p><span style='color: #F0A'>a</span></p>", "pf0{#FF00AA'a'}"},
      {"<p><span style='color: red'>a</span></p>", "pf0{'a'}"},
      {"<p><span style='color:#abc;color:red'>a</span></p>", "pf0{'a'}"},
      {"<p><span style='COLOR : #abcdef ; junk; :x'>a</span></p>", "pf0{#abcdef'a'}"},
      {"<p><b>a</b><strong>b</strong><i>c</i><em>d</em><u>e</u><s>f</s><strike>g</strike><del>h</del></p>",
       "pf0{b'ab'|i'cd'|u'e'|s'fgh'}"},
      {"<p><sub>a<sup>b</sup></sub></p>", "pf0{_'a'|^'b'}"},
      {"<p><a href='https://e.org'>x<b>y</b></a><a href=''>z</a></p>", "pf0{@https://e.org;'x'|b@https://e.org;'y'|'z'}"},
      {"<p><code>c</code><mark>m</mark><font>f</font></p>", "pf0{'cmf'}"},
      {"<p>a<span data-dx-raw='raw3' class='dx-raw'>ignored</span>b</p>", "pf0{'a'|raw=raw3|'b'}"},
      {"<p><span data-dx-raw=''>t</span></p>", "pf0{'t'}"},
      {"<p>a&nbsp;b&hellip;&amp;&#8212;&#xA0;</p>", "pf0{'a\u00a0b\u2026&\u2014\u00a0'}"},
      {"<p title='&laquo;'>&laquo;x&raquo;</p>", "pf0{'\u00abx\u00bb'}"},
      {"<p>a\r\nb</p>", "pf0{'a\\nb'}"},
  });
}

TEST(ParseHTMLTest, Pictures) {
  // Twelve bytes starting with the PNG signature. The webp case therefore comes out as png, while
  // the JPG label is kept as jpeg over the same bytes.
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  const std::string b64 = base::EncodeBase64(png);
  // Pixels become EMU at 9525 each, so width 100 gives 952500. The huge width is cut to the
  // largest multiple of 9525 that fits in an int64.
  RunCases({
      {"<p><img src=\"data:image/png;base64," + b64 + "\" width=\"100\"></p>", "pf0{img(png,952500,0,12B)}"},
      {"<p><img src=\"data:image/webp;base64," + b64 + "\"/></p>", "pf0{img(png,0,0,12B)}"},
      {"<p><img src=\"data:image/JPG;base64," + b64 + "\" height='2'/></p>", "pf0{img(jpeg,0,19050,12B)}"},
      {"<p><img src=\"data:image/gif;base64,\n" + b64.substr(0, 8) + " \n" + b64.substr(8) + "\"/></p>",
       "pf0{img(gif,0,0,12B)}"},
      {"<p><img src=\"x.png\" width=\"100\"></p>", "pf0{''}"},
      {"<p><img src=\"data:image/png;base64,!!!\"></p>", "pf0{''}"},
      {"<p><img src=\"data:image/png;base64,\"></p>", "pf0{''}"},
      {"<p><img src=\"data:image/png,abc\"></p>", "pf0{''}"},
      {"<p><img src=\"data:image/png;base64," + b64 + "\" width=\"99999999999999999\"></p>",
       "pf0{img(png,9223372036854773775,0,12B)}"},
  });
}

// Each input breaks an XML rule or uses something the tree parser refuses, such as a bare
// ampersand, mismatched case, an unquoted attribute or a DOCTYPE. The entity declared in the
// DOCTYPE must stay as the literal &e; and a stray </root> must not close the wrapper early and
// lose the text after it.
TEST(ParseHTMLTest, FallsBackToPlainText) {
  RunCases({
      {"<p>a & b</p>", "p{'a & b'}"},
      {"<p>x</P>", "p{'x'}"},
      {"<b>unclosed", "p{'unclosed'}"},
      {"<p>&alpha; one</p><p>two</p>", "p{'\u03b1 one'} p{'two'}"},
      {"<p a=b>x</p>", "p{'x'}"},
      {"<p hidden>x</p>", "p{'x'}"},
      {"<p>a<br/>b</br></p>", "p{'a'} p{'b'}"},
      {"<p>a\r\nb<div\nclass=x>c</DIV >d<Hr>e<li>f</li></p><x", "p{'a'} p{'b'} p{'c'} p{'d'} p{'e'} p{'f'} p{'<x'}"},
      {"<!DOCTYPE x [<!ENTITY e 'boom'>]><p>&e;</p>", "p{']>'} p{'&e;'}"},
      {"<p>bad \xff byte</p>", "p{'bad \xff byte'}"},
      {"<p>ctl \x01</p>", "p{'ctl \x01'}"},
      {"<p>&notin; &copy &#128;</p>", "p{'\u2209 \u00a9 \u20ac'}"},
      {"<  >", "p{'<  >'}"},
      {"<p>x</p></root><p>y</p>", "p{'x'} p{'y'}"},
  });
}

// The depth limit must turn this input away before recursion over the tree can exhaust the stack.
TEST(ParseHTMLTest, DeepNestingFallsBack) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<span>";
  html += "deep";
  for (int i = 0; i < 100000; ++i) html += "</span>";
  EXPECT_EQ(DescribeParas(ParseHTML(html)), "p{'deep'}");
  std::string ok;
  for (int i = 0; i < kMaxHtmlDepth; ++i) ok += "<span>";
  ok += "d";
  for (int i = 0; i < kMaxHtmlDepth; ++i) ok += "</span>";
  // Cutting 6 characters from the front and 7 from the back removes one span pair, and the p takes
  // its place, so the nesting is exactly kMaxHtmlDepth. The f0 in the result shows that the tree
  // was read, since the fallback's paragraphs have no such mark.
  EXPECT_EQ(DescribeParas(ParseHTML("<p>" + ok.substr(6, ok.size() - 13) + "</p>")), "pf0{'d'}");
}

// Only complete br and img start tags gain a slash. Quoted ">" characters don't end a tag, and
// comments, closing tags and unfinished tags pass through unchanged.
TEST(HtmlTreeTest, NormalizeVoidTags) {
  struct VCase {
    std::string_view in;
    std::string_view want;
  };
  const VCase kCases[] = {
      {"<br>", "<br/>"},
      {"<BR >x", "<BR/>x"},
      {"<img src='a.png'>", "<img src='a.png'/>"},
      {"<img src='a>b.png' alt=\"x>y\">", "<img src='a>b.png' alt=\"x>y\"/>"},
      {"<br/><br />", "<br/><br />"},
      {"<p>a</p></br>", "<p>a</p></br>"},
      {"<!-- <br> --><br>", "<!-- <br> --><br/>"},
      {"<br", "<br"},
      {"<!-- open <br>", "<!-- open <br>"},
      {"a < b <br> c", "a < b <br> c"},  // the first "<" runs to the first ">"
      {"a < b> <br> c", "a < b> <br/> c"},
      {"<brx>", "<brx>"},
  };
  for (const VCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeVoidTags(c.in), c.want);
  }
}

// The end is one past the closing ">": that is at index 13 in the first input, so end is 14. A tag
// that never closes reports ok as false and the end of the input.
TEST(HtmlTreeTest, ScanHTMLTag) {
  auto t = ScanHTMLTag("x<IMG\tsrc='>'>y", 1);
  EXPECT_EQ(t.name, "img");
  EXPECT_EQ(t.end, 14u);
  EXPECT_TRUE(t.ok);
  t = ScanHTMLTag("</p>", 0);
  EXPECT_EQ(t.name, "");
  EXPECT_TRUE(t.ok);
  t = ScanHTMLTag("<!---->", 0);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.end, 7u);
  t = ScanHTMLTag("<a href=\"x", 0);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.end, 10u);
}

// The whole value must be one integer apart from outer spaces. A number too large for int64 gives
// nullopt rather than a clamped value.
TEST(HtmlTreeTest, IntAttr) {
  EXPECT_EQ(HtmlIntAttr(" 12 "), 12);
  EXPECT_EQ(HtmlIntAttr("+3"), 3);
  EXPECT_EQ(HtmlIntAttr("-3"), -3);
  EXPECT_EQ(HtmlIntAttr(""), std::nullopt);
  EXPECT_EQ(HtmlIntAttr("1.5"), std::nullopt);
  EXPECT_EQ(HtmlIntAttr("99999999999999999999"), std::nullopt);
}

// The root wrapper stays even around a single element, so callers can go through its kids in every
// case. When both a:x and x are present, looking up x must give the plain attribute's value.
TEST(HtmlTreeTest, FragmentKeepsTheWrapper) {
  auto root = ParseHTMLFrag("<p a:x='1' x='2' y='3'>t</p>tail");
  ASSERT_TRUE(root.has_value()) << root.error().What();
  const HtmlNode& r = **root;
  EXPECT_EQ(r.name, "root");
  ASSERT_EQ(r.kids.size(), 2u);
  ASSERT_TRUE(r.kids[0].node);
  EXPECT_EQ(r.kids[0].node->name, "p");
  EXPECT_EQ(r.kids[0].node->AttrOr("x"), "2");
  EXPECT_EQ(r.kids[1].text, "tail");
  auto single = ParseHTMLFrag("<table/>");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->name, "root");
  EXPECT_FALSE(ParseHTMLFrag("<!DOCTYPE p><p/>").has_value());
  EXPECT_FALSE(ParseHTMLFrag("<p>&e;</p>").has_value());
}

// Rows are found in document order through caption and tbody, but not inside another row, so
// neither the nested table's x nor the misplaced y appears.
TEST(HtmlTreeTest, TableRows) {
  auto root = ParseHTMLFrag(
      "<table><caption><tr id='1'/></caption><tbody><tr id='2'><td><table><tr id='x'/></table></td></tr>"
      "</tbody><tr id='3'><tr id='y'/></tr></table>");
  ASSERT_TRUE(root.has_value());
  std::string ids;
  for (const HtmlNode* tr : HtmlTableRows(*(*root)->kids[0].node)) ids += tr->AttrOr("id");
  EXPECT_EQ(ids, "123");
}

}  // namespace
}  // namespace quorel::document
