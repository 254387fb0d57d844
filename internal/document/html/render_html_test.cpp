/*
 * Compares the editor HTML of blocks, inline segments, pictures, lists and tables with exact
 * strings, and checks the entity map, void tag names and UnescapeHtml from html_vocabulary.h.
 * Small builders make the paragraphs, items, cells and tables, and the table-driven tests loop
 * over cases, with SCOPED_TRACE naming the one that fails. Since whole strings are compared,
 * attribute order and tag nesting are part of the contract: a renderer change that looks the same
 * in a browser still fails here.
 */
#include "internal/document/html/render_html.h"

#include <gtest/gtest.h>

#include "internal/document/html/html_vocabulary.h"

namespace quorel::document {
namespace {

Segment Text(std::string t) {
  Segment s;
  s.text = std::move(t);
  return s;
}

Paragraph Para(std::string t) {
  Paragraph p;
  p.segs.push_back(Text(std::move(t)));
  return p;
}

// The cases below expect num_id 1 to give a bulleted list and 2 or 3 a numbered one; ilvl is the
// nesting level, counted from 0.
Paragraph Item(std::string t, int64_t num_id, int64_t ilvl) {
  Paragraph p = Para(std::move(t));
  p.num_id = num_id;
  p.ilvl = ilvl;
  return p;
}

// Cell("") still holds one paragraph with one empty segment, unlike DocCell{}, which the nested
// table case fills by hand.
DocCell Cell(std::string t) {
  DocCell c;
  c.paras.push_back(Para(std::move(t)));
  return c;
}

// The table moves into shared ownership, so copies of the paragraph point at the same table. Pass
// a copy when the table is needed afterwards, as the Tables test does.
Paragraph TablePara(DocTable t) {
  Paragraph p;
  p.table = std::make_shared<DocTable>(std::move(t));
  return p;
}

// Section properties suppress the block only when the paragraph has nothing else: Blocks expects
// "<p></p>" for a bare paragraph and keeps a section paragraph that has text.
TEST(RenderHTMLTest, EmptyAndSectionOnlyGiveNothing) {
  EXPECT_EQ(RenderHTML({}), "");
  Paragraph sect;
  sect.sect_pr = std::make_shared<SectProps>();
  EXPECT_EQ(RenderHTML({sect, sect}), "");
}

TEST(RenderHTMLTest, Blocks) {
  struct Case {
    std::string name;
    std::vector<Paragraph> paras;
    std::string want;
  };
  // Level 5 lies beyond h1-h4, so the block falls back to p but keeps its alignment.
  Paragraph h5 = Para("T");
  h5.heading = 5;
  h5.center = true;
  Paragraph h2 = Para("H");
  h2.heading = 2;
  h2.src_id = 12;
  h2.right = true;
  // Both alignment flags are set at once to fix which one wins.
  Paragraph both = Para("c");
  both.center = true;
  both.right = true;
  Paragraph just = Para("j");
  just.justify = true;
  // The rule carries a segment to show that its text is dropped in favour of the bare hr.
  Paragraph rule;
  rule.rule = true;
  rule.segs.push_back(Text("ignored"));
  Paragraph empty;
  // strong on the paragraph wraps the content in a strong tag, whereas bold_from_style on a
  // segment leaves no trace in the HTML.
  Paragraph strong = Para("b");
  strong.strong = true;
  Paragraph styled_bold = Para("s");
  styled_bold.segs[0].bold_from_style = true;
  Paragraph styled_sect = Para("x");
  styled_sect.sect_pr = std::make_shared<SectProps>();
  const Case kCases[] = {
      {"level 5 heading is a centred p", {h5}, R"(<p style="text-align:center">T</p>)"},
      {"heading with id and right", {h2}, R"(<h2 data-dx-b="12" style="text-align:right">H</h2>)"},
      {"centre wins over right", {both}, R"(<p style="text-align:center">c</p>)"},
      {"justify", {just}, R"(<p style="text-align:justify">j</p>)"},
      {"rule", {rule}, "<hr/>"},
      {"empty paragraph", {empty}, "<p></p>"},
      {"strong paragraph", {strong}, "<p><strong>b</strong></p>"},
      {"bold from style is not written", {styled_bold}, "<p>s</p>"},
      {"a paragraph that also ends a section is kept", {styled_sect}, "<p>x</p>"},
      {"escapes", {Para("a<b & c\n\"q\" 'a'")},
       "<p>a&lt;b &amp; c<br/>&#34;q&#34; &#39;a&#39;</p>"},
      {"non-ASCII as UTF-8", {Para("Привет — «мир»")}, "<p>Привет — «мир»</p>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderHTML(c.paras), c.want);
  }
}

TEST(RenderHTMLTest, Segments) {
  struct Case {
    std::string name;
    Segment seg;
    std::string want;
  };
  // One segment with every inline format fixes the nesting from the outside in: a, sup, strong,
  // em, u, s, span. The short colour is doubled to #aabbcc, 21 half-points become 10.5pt, and the
  // ampersand in the address is escaped.
  Segment all = Text("x");
  all.href = "https://e.org/?a=1&b=2";
  all.vert_align = "superscript";
  all.bold = all.italic = all.underline = all.strike = true;
  all.color = "#abc";
  all.size_half = 21;
  // "auto" is not hexadecimal and the comma fails the font check, so with no property left the
  // span itself must go.
  Segment rejected = Text("y");
  rejected.color = "auto";
  rejected.font = "Times New Roman, serif";
  Segment font = Text("z");
  font.font = "PT Astra Serif";
  font.vert_align = "subscript";
  // The text and bold are set to show that neither gets out: the placeholder stands in for the
  // whole segment.
  Segment raw = Text("hidden");
  raw.raw_id = "raw7";
  raw.bold = true;
  // With no extension given, the type comes from the leading "GIF89a" bytes; sizes of 0 write no
  // width or height.
  Segment pic = Text("hidden");
  pic.image = std::make_shared<SegImage>(SegImage{"GIF89a...", "", 0, 0});
  // Bold on an empty segment must not leave an empty strong tag behind.
  Segment empty;
  empty.bold = true;
  // A refused address costs only the a tag: the link text stays, and in the next case so does its
  // italic.
  Segment js = Text("click");
  js.href = "javascript:alert(1)";
  Segment data = Text("d");
  data.href = "data:text/html,<script>";
  data.italic = true;
  Segment anchor = Text("up");
  anchor.href = "#top";
  // The stored result "3" is written, not the field name.
  Segment field = Text("3");
  field.field = "PAGE";
  Segment shadow = Text("s");
  shadow.shadow_text = true;
  const Case kCases[] = {
      {"nesting order", all,
       R"(<a href="https://e.org/?a=1&amp;b=2"><sup><strong><em><u><s><span style="color:#aabbcc;font-size:10.5pt">x</span></s></u></em></strong></sup></a>)"},
      {"rejected values give no span", rejected, "y"},
      {"accepted font", font, R"(<sub><span style="font-family:PT Astra Serif">z</span></sub>)"},
      {"raw placeholder only", raw, R"(<span data-dx-raw="raw7" class="dx-raw"></span>)"},
      {"picture only", pic, R"(<img src="data:image/gif;base64,R0lGODlhLi4u" alt=""/>)"},
      {"empty text writes nothing", empty, ""},
      {"javascript link is plain text", js, "click"},
      {"data link is plain text", data, "<em>d</em>"},
      {"anchor link", anchor, R"(<a href="#top">up</a>)"},
      {"field shows its text", field, "3"},
      {"shadow text is shown", shadow, "s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Paragraph p;
    p.segs.push_back(c.seg);
    // The wrapping p is added here, so the cases above hold inline HTML only.
    EXPECT_EQ(RenderHTML({p}), "<p>" + c.want + "</p>");
  }
}

// INT64_MAX is odd, so it halves to 4611686018427387903 with a remainder written as ".5".
// Arithmetic in double could not hold that many digits, so this case demands integer arithmetic.
TEST(RenderHTMLTest, HalfPoints) {
  EXPECT_EQ(HalfPointsPt(21), "10.5pt");
  EXPECT_EQ(HalfPointsPt(1), "0.5pt");
  EXPECT_EQ(HalfPointsPt(24), "12pt");
  EXPECT_EQ(HalfPointsPt(0), "0pt");
  EXPECT_EQ(HalfPointsPt(INT64_MAX), "4611686018427387903.5pt");
}

TEST(RenderHTMLTest, Pictures) {
  struct Case {
    std::string name;
    SegImage img;
    std::string want;
  };
  // These eight bytes are the PNG signature, enough to recognise the type without an extension.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // 952500 / 9525 gives 100 pixels. Half a pixel is 4762.5 EMU, so 4763 rounds to 1 while 4762
  // rounds to 0 and its attribute is left out, as is a negative size. An unknown extension gives
  // application/octet-stream, but a missing one with unknown bytes gives png.
  const Case kCases[] = {
      {"JPG extension, width only", {"abc", "JPG", 952500, 0},
       R"(<img src="data:image/jpeg;base64,YWJj" width="100" alt=""/>)"},
      {"unknown bytes are png", {"abc", "", 0, 0}, R"(<img src="data:image/png;base64,YWJj" alt=""/>)"},
      {"sniffed png", {png, "", 4763, 4762}, R"(<img src="data:image/png;base64,iVBORw0KGgo=" width="1" alt=""/>)"},
      {"unknown extension", {"abc", "xyz", -5, 9525},
       R"(<img src="data:application/octet-stream;base64,YWJj" height="1" alt=""/>)"},
      {"no data", {"", "png", 9525, 9525}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Segment s;
    s.image = std::make_shared<SegImage>(c.img);
    Paragraph p;
    p.segs.push_back(s);
    EXPECT_EQ(RenderHTML({p}), "<p>" + c.want + "</p>");
  }
}

TEST(RenderHTMLTest, Lists) {
  struct Case {
    std::string name;
    std::vector<Paragraph> paras;
    std::string want;
  };
  // The bullet flag alone makes a list item, without any num_id.
  Paragraph bullet = Para("b");
  bullet.bullet = true;
  Paragraph strong_item = Item("S", 2, 0);
  strong_item.strong = true;
  // A change of list kind at one level closes the ul and opens an ol beside it. An item at level 2
  // with no list open opens just one, so the next item at level 2 goes two lists deeper to reach
  // its level. Levels outside the range are clamped: -1 to 0 and 15 to 9.
  const Case kCases[] = {
      {"nested bullets",
       {Item("A", 1, 0), Item("B", 1, 1), Item("C", 1, 1), Item("D", 1, 0)},
       "<ul><li>A<ul><li>B</li><li>C</li></ul></li><li>D</li></ul>"},
      {"numbered after bulleted at one level",
       {Item("A", 1, 0), Item("B", 2, 0)},
       "<ul><li>A</li></ul><ol><li>B</li></ol>"},
      {"deep first item opens one list, the next opens two",
       {Item("A", 1, 2), Item("B", 1, 2)},
       "<ul><li>A<ul><li><ul><li>B</li></ul></li></ul></li></ul>"},
      {"level 15 is level 9, -1 is level 0",
       {Item("A", 1, -1), Item("B", 1, 15)},
       "<ul><li>A<ul><li><ul><li><ul><li><ul><li><ul><li><ul><li><ul><li><ul><li><ul><li>B"
       "</li></ul></li></ul></li></ul></li></ul></li></ul></li></ul></li></ul></li></ul></li></ul>"
       "</li></ul>"},
      {"numbered heading is a numbered item", {Item("H", 3, 0)}, "<ol><li>H</li></ol>"},
      {"chat bullet and a paragraph after the run",
       {bullet, Para("p")},
       "<ul><li>b</li></ul><p>p</p>"},
      {"strong item", {strong_item}, "<ol><li><strong>S</strong></li></ol>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderHTML(c.paras), c.want);
  }
}

TEST(RenderHTMLTest, Tables) {
  struct Case {
    std::string name;
    DocTable t;
    std::string want;
  };
  // header_rows exceeds the two rows present, so both go into thead and no empty tbody follows.
  DocTable header3;
  header3.header_rows = 3;
  header3.rows = {{Cell("a")}, {Cell("b")}};
  DocTable no_header;
  no_header.rows = {{Cell("a"), Cell("b")}};
  DocTable empty_rows;
  empty_rows.rows = {{}, {}};
  // The middle row has no cells and must not leave an empty tr.
  DocTable gap;
  gap.grid = {100};
  gap.rows = {{Cell("a")}, {}, {Cell("b")}};
  // The start cell counts itself and two continuations, giving rowspan 3. The continuations are
  // not written but still take number 0, so their neighbours keep data-dx-tc="1" in every row. A
  // src_id on the table is what brings these numbers out.
  DocTable merged;
  merged.src_id = 7;
  merged.rows = {{Cell("s"), Cell("x")}, {Cell(""), Cell("y")}, {Cell(""), Cell("z")}};
  merged.rows[0][0].v_merge_start = true;
  merged.rows[1][0].v_merge_cont = true;
  merged.rows[2][0].v_merge_cont = true;
  // A continuation with no start above it must not vanish, or its text would be lost.
  DocTable orphan;
  orphan.rows = {{Cell("a")}, {Cell("c")}};
  orphan.rows[1][0].v_merge_cont = true;
  DocTable span;
  span.rows = {{Cell("w")}, {Cell("1"), Cell("2")}};
  span.rows[0][0].grid_span = 2;
  DocTable nested;
  DocTable inner;
  inner.rows = {{Cell("in")}};
  // The cell starts without paragraphs, so the inner table and the list item are its only content
  // and no p surrounds either.
  nested.rows = {{DocCell{}}};
  nested.rows[0][0].paras.push_back(TablePara(inner));
  nested.rows[0][0].paras.push_back(Item("li", 1, 0));
  const Case kCases[] = {
      {"header rows beyond the rows", header3,
       "<table><thead><tr><th><p>a</p></th></tr><tr><th><p>b</p></th></tr></thead></table>"},
      {"no header rows", no_header, "<table><tbody><tr><td><p>a</p></td><td><p>b</p></td></tr></tbody></table>"},
      {"rows without cells write nothing", empty_rows, ""},
      {"a row without cells writes no tr", gap,
       "<table><tbody><tr><td><p>a</p></td></tr><tr><td><p>b</p></td></tr></tbody></table>"},
      {"vertical merge with ids", merged,
       R"(<table data-dx-b="7"><tbody><tr><td data-dx-tc="0" rowspan="3"><p>s</p></td><td data-dx-tc="1"><p>x</p></td></tr>)"
       R"(<tr><td data-dx-tc="1"><p>y</p></td></tr><tr><td data-dx-tc="1"><p>z</p></td></tr></tbody></table>)"},
      {"continuation without start is an ordinary cell", orphan,
       "<table><tbody><tr><td><p>a</p></td></tr><tr><td><p>c</p></td></tr></tbody></table>"},
      {"colspan", span,
       R"(<table><tbody><tr><td colspan="2"><p>w</p></td></tr><tr><td><p>1</p></td><td><p>2</p></td></tr></tbody></table>)"},
      {"nested table and list in a cell", nested,
       "<table><tbody><tr><td><table><tbody><tr><td><p>in</p></td></tr></tbody></table>"
       "<ul><li>li</li></ul></td></tr></tbody></table>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderHTML({TablePara(c.t)}), c.want);
    // The buffer starts empty because RenderHTMLTable appends; the result must equal what
    // RenderHTML gives for the same table.
    std::string b;
    RenderHTMLTable(b, &c.t);
    EXPECT_EQ(b, c.want);
  }
  // A null table is accepted and appends nothing.
  std::string b;
  RenderHTMLTable(b, nullptr);
  EXPECT_EQ(b, "");
}

// The expected HTML therefore has "x" without a rowspan and no cell for "c", since that cell
// counts as covered. Both walks have to keep their own rule for this to hold.
TEST(RenderHTMLTest, RowspanStopsAtARowWithoutTheColumnWhileCoverageLooksPastIt) {
  DocTable t;
  t.rows = {{Cell("s"), Cell("x")}, {Cell("w")}, {Cell("a"), Cell("c")}};
  t.rows[0][1].v_merge_start = true;
  t.rows[1][0].grid_span = 1;
  t.rows[2][1].v_merge_cont = true;
  // Row 1 has no cell at column 1: the start counts one row, yet the
  // continuation in row 2 finds the start above by passing over row 1.
  EXPECT_EQ(RenderHTML({TablePara(t)}),
            "<table><tbody><tr><td><p>s</p></td><td><p>x</p></td></tr><tr><td><p>w</p></td></tr>"
            "<tr><td><p>a</p></td></tr></tbody></table>");
}

// Looking up the column again for each continuation would cost about 20000 * 20000 / 2, or 200
// million, steps. No time limit is asserted, so a return to that cost shows only as a slow test.
TEST(RenderHTMLTest, TallMergedTableIsLinear) {
  DocTable t;
  t.rows.resize(20000);
  for (auto& row : t.rows) {
    row.push_back(Cell(""));
    row[0].v_merge_cont = true;
  }
  t.rows[0][0].v_merge_cont = false;
  t.rows[0][0].v_merge_start = true;
  const std::string html = RenderHTML({TablePara(t)});
  EXPECT_NE(html.find("rowspan=\"20000\""), std::string::npos);
}

// Names are case-sensitive: "Agrave" and "agrave" differ and "NBSP" is absent. The basic escapes
// and Greek letters are absent as well, although UnescapeHtml decodes both in the next test, so
// this map is not the full set of names it knows.
TEST(HtmlVocabularyTest, Tables) {
  EXPECT_EQ(NamedEntityRunes().size(), 143u);
  EXPECT_EQ(NamedEntityRunes().at("nbsp"), 0xA0u);
  EXPECT_EQ(NamedEntityRunes().at("yuml"), 0xFFu);
  EXPECT_EQ(NamedEntityRunes().at("Agrave"), 0xC0u);
  EXPECT_EQ(NamedEntityRunes().at("agrave"), 0xE0u);
  EXPECT_EQ(NamedEntityRunes().at("horbar"), 0x2015u);
  EXPECT_EQ(NamedEntityRunes().at("ge"), 0x2265u);
  for (const char* absent : {"amp", "lt", "gt", "quot", "apos", "alpha", "NBSP"}) {
    EXPECT_FALSE(NamedEntityRunes().contains(absent)) << absent;
  }
  for (const char* v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                        "param", "source", "track", "wbr"}) {
    EXPECT_TRUE(IsVoidTagName(v)) << v;
  }
  // Only lower-case names match, so a caller has to fold case before asking.
  EXPECT_FALSE(IsVoidTagName("BR"));
  EXPECT_FALSE(IsVoidTagName("p"));
}

TEST(HtmlVocabularyTest, UnescapeHtml) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "&ampx" and "&notit;" show that some names match as a prefix without a semicolon, while
  // unknown names and a lone ampersand stay as written. Number 128 becomes the euro sign, as HTML
  // prescribes; zero, surrogates and values above 0x10FFFF become U+FFFD. The twenty-digit number
  // must end there too and not wrap round to some valid character.
  const Case kCases[] = {
      {"a &amp; b", "a & b"},
      {"&alpha;&Omega;", "αΩ"},
      {"&nbsp;x", "\u00a0x"},
      {"&ampx &notit;", "&x ¬it;"},
      {"&unknown; & &;", "&unknown; & &;"},
      {"&#8212;&#x2014;&#X2014", "———"},
      {"&#128;&#0;&#xD800;&#1114112;", "€\ufffd\ufffd\ufffd"},
      {"&#1;x", "x"},
      {"&#;&#x;", "&#;&#x;"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&#99999999999999999999;", "\ufffd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHtml(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorel::document
