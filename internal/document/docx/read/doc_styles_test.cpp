/*
 * Checks the two light readers, which give heading levels and list formats, and the two full
 * stores for styles and numbering. Each test parses a short inline part and compares the resulting
 * tables, with one input holding many cases at once. The light readers answer broken input with
 * empty tables, while the stores return an error, so the two kinds are tested differently.
 */
#include "internal/document/docx/read/doc_styles.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/document/docx/read/doc_numbering.h"
#include "internal/document/docx/read/numbering_store.h"
#include "internal/document/docx/read/style_store.h"

namespace quorel::document {
namespace {

// Binds the w prefix on the root, so the inner markup can use it without declaring it.
std::string Styles(const std::string& inner) {
  return "<w:styles xmlns:w=\"w\">" + inner + "</w:styles>";
}

TEST(DocStylesTest, HeadingStyleWalk) {
  // Bases are named by style id. A and B name each other to form a loop, and O9 has an outline
  // level outside 0 to 8, so its level has to come from O2.
  DocStyles s = ParseDocStyles(Styles(
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
      "<w:rPr><w:b/></w:rPr></w:style>"
      "<w:style w:styleId=\"MyHead\"><w:name w:val=\"Mine\"/><w:basedOn w:val=\"Heading1\"/>"
      "<w:rPr><w:b w:val=\"0\"/></w:rPr></w:style>"
      "<w:style w:styleId=\"a3\"><w:name w:val=\"Заголовок\"/></w:style>"
      "<w:style w:styleId=\"h9\"><w:name w:val=\"Heading 9\"/></w:style>"
      "<w:style w:styleId=\"O2\"><w:name w:val=\"x\"/><w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr></w:style>"
      "<w:style w:styleId=\"O9\"><w:name w:val=\"y\"/><w:basedOn w:val=\"O2\"/>"
      "<w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr></w:style>"
      "<w:style w:styleId=\"A\"><w:basedOn w:val=\"B\"/></w:style>"
      "<w:style w:styleId=\"B\"><w:basedOn w:val=\"A\"/></w:style>"
      "<w:style><w:name w:val=\"heading 1\"/></w:style>"));
  struct Case {
    std::string id;
    int64_t level;
    bool bold;
  };
  // MyHead turns bold off itself, but the walk goes on to Heading1, whose bold replaces it, hence
  // true. For O9 the level 9 is passed over and the 2 of its base gives 3. The name "Heading 9" is
  // capped to 4, and the loop between A and B ends with no heading.
  const Case cases[] = {
      {"Heading1", 1, true}, {"MyHead", 1, true}, {"a3", 1, false}, {"h9", 4, false},
      {"O2", 3, false},      {"O9", 3, false},    {"A", 0, false},  {"missing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HeadingInfo h = HeadingStyle(s, c.id);
    EXPECT_EQ(h.level, c.level);
    EXPECT_EQ(h.bold, c.bold);
  }
  EXPECT_EQ(s.size(), 8u);  // the style without an id is skipped
}

TEST(DocStylesTest, HeadingLevelFromName) {
  struct Case {
    std::string name, id;
    int64_t level;
  };
  // The name and id are joined before matching. "Book Title" passes because the join puts a space
  // after "title"; "Subtitle" has no separate word, and "TOC Heading" has no digit. The capital
  // Cyrillic name checks that case is ignored beyond ASCII.
  const Case cases[] = {
      {"heading 1", "Heading1", 1}, {"Заголовок 2", "", 2}, {"Title", "Title", 1},
      {"Book Title", "BookTitle", 1}, {"Subtitle", "Subtitle", 0}, {"TOC Heading", "TOCHeading", 0},
      {"heading 7", "", 4}, {"ЗАГОЛОВОК 3", "x", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadingLevelFromName(c.name, c.id), c.level);
  }
}

TEST(DocStylesTest, MalformedOrAbsentGivesEmptyTables) {
  EXPECT_TRUE(ParseDocStyles("").empty());
  // Input cut off inside the root tag ends in the same empty table as no input at all.
  EXPECT_TRUE(ParseDocStyles("<w:styles").empty());
  EXPECT_TRUE(ParseDocNumbering("<x").num_to_abstract.empty());
}

TEST(DocNumberingTest, FormatsByLevelWithLevelZeroAsFallback) {
  // Numbering 1 points at an abstract list with three levels, of which level 3 has no numFmt.
  // Numbering 2 points at one that holds just a style link and no levels.
  NumberingInfo n = ParseDocNumbering(
      "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\"0\">"
      "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl><w:lvl w:ilvl=\"3\"/>"
      "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"lowerRoman\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"1\"><w:numStyleLink w:val=\"S\"/></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\" 2\"/>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>");
  // Level 3 is stored with an empty format, so the lookup falls back to the "bullet" of level 0.
  EXPECT_EQ(n.FmtFor(1, 3), "bullet");
  EXPECT_EQ(n.FmtFor(1, 1), "lowerRoman");
  // The style link is not followed, so a known numbering without levels gives the same empty
  // answer as the unknown id 9.
  EXPECT_EQ(n.FmtFor(2, 0), "");
  EXPECT_EQ(n.FmtFor(9, 0), "");
  EXPECT_FALSE(n.abstract.contains(2));  // " 2" is not a plain integer
}

TEST(StyleStoreTest, FullStore) {
  StyleStore store;
  // Whitespace alone parses with success and leaves the store empty, whereas a truncated root is
  // an error.
  EXPECT_TRUE(store.Parse(" \n\t "));
  EXPECT_EQ(store.Len(), 0u);
  auto bad = store.Parse("<w:styles");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("styles: parse xml: XML syntax error"));

  // The same store is used again after a failed parse, which shows that the failure does not stop
  // a later one. Properties come in odd forms here: without a value, with padding, or with a word
  // that is no boolean.
  ASSERT_TRUE(store.Parse(Styles(
      "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault></w:docDefaults>"
      "<w:latentStyles/>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
      "<w:qFormat/><w:uiPriority w:val=\" 9 \"/><w:hidden w:val=\"maybe\"/><w:semiHidden/>"
      "<w:rPr><w:b w:val=\"off\"/><w:u/><w:color w:val=\"auto\" w:themeColor=\"text1\"/>"
      "<w:rFonts w:ascii=\"Arial\" w:cstheme=\"minorBidi\"/><w:smallCaps/><w:kern w:val=\"2\"/></w:rPr>"
      "<w:pPr><w:jc w:val=\"\"/><w:ind w:left=\"10\"/><w:keepNext w:val=\"false\"/>"
      "<w:numPr><w:numId w:val=\"3\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:styleId=\"NoType\"><w:name w:val=\"n\"/><w:pPr><w:numPr/></w:pPr></w:style>"
      "<w:style w:type=\"character\" w:default=\"maybe\" w:styleId=\"C\"/>")));
  EXPECT_EQ(store.Len(), 3u);
  ASSERT_TRUE(store.Defaults() && store.Defaults()->rpr);
  EXPECT_EQ(store.Defaults()->rpr->size_half, 22);
  // The defaults hold run properties alone, so the paragraph side stays unset instead of being
  // filled with blank values.
  EXPECT_FALSE(store.Defaults()->ppr);
  const WStyle& normal = store.Styles().at("Normal");
  EXPECT_TRUE(normal.is_default && normal.default_set);
  EXPECT_TRUE(normal.q_format);
  // The padded " 9 " is accepted as a number here.
  EXPECT_EQ(normal.ui_priority, 9);
  // A value that is no boolean, "maybe", leaves the property unset, while semiHidden with no value
  // at all means true.
  EXPECT_FALSE(normal.hidden.has_value());
  EXPECT_EQ(normal.semi_hidden, true);
  EXPECT_EQ(normal.rpr->bold, false);
  // An underline element without a value reads as "single".
  EXPECT_EQ(normal.rpr->underline, "single");
  EXPECT_EQ(normal.rpr->color->val, "auto");
  EXPECT_EQ(normal.rpr->color->theme_color, "text1");
  EXPECT_FALSE(normal.rpr->color->theme_tint.has_value());
  EXPECT_EQ(normal.rpr->font->cs_theme, "minorBidi");
  EXPECT_TRUE(normal.rpr->has_small_caps && normal.rpr->has_kern && !normal.rpr->has_caps);
  EXPECT_EQ(normal.ppr->jc, "");
  EXPECT_EQ(normal.ppr->ind_left, 10);
  EXPECT_EQ(normal.ppr->keep_next, false);
  EXPECT_EQ(normal.ppr->num_pr->num_id, 3);
  // The numPr gives an id but no level, and the flag tells this apart from an explicit level 0.
  EXPECT_FALSE(normal.ppr->num_pr->ilvl_set);
  // A numPr with no children is treated as absent, even though the pPr around it is kept.
  EXPECT_FALSE(store.Styles().at("NoType").ppr->num_pr.has_value());
  EXPECT_NE(store.ByNameType("paragraph", "Normal"), nullptr);
  EXPECT_EQ(store.ByNameType("", "n"), nullptr);  // no type: not by name
  // The unreadable default flag "maybe" counts as not given.
  EXPECT_FALSE(store.Styles().at("C").default_set);
}

TEST(NumberingStoreTest, FullStore) {
  NumberingStore store;
  auto bad = store.Parse("<w:numbering><");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("numbering: parse xml: "));
  // The id " 4 " is padded and still stored as 4, unlike in the light reader above, which skips "
  // 2". The numbering then refers to it as plain "4".
  ASSERT_TRUE(store.Parse(
      "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\" 4 \">"
      "<w:multiLevelType w:val=\"hybridMultilevel\"/><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
      "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/><w:lvlJc w:val=\"left\"/>"
      "<w:pPr><w:ind w:left=\"720\"/></w:pPr></w:lvl><w:lvl/></w:abstractNum>"
      "<w:abstractNum/><w:num w:numId=\"7\"><w:abstractNumId w:val=\"4\"/>"
      "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"5\"/><w:lvl w:ilvl=\"0\"/></w:lvlOverride>"
      "</w:num></w:numbering>"));
  // The second abstractNum has no id and is skipped, just as the lvl without an ilvl is left out
  // of the levels below.
  ASSERT_EQ(store.AbstractLen(), 1u);
  const AbstractNum& a = store.AbstractNums().at(4);
  EXPECT_EQ(a.multi_level_type, "hybridMultilevel");
  ASSERT_EQ(a.levels.size(), 1u);
  EXPECT_EQ(a.levels.at(0).lvl_text, "%1.");
  EXPECT_EQ(a.levels.at(0).ppr->ind_left, 720);
  EXPECT_FALSE(a.levels.at(0).suff.has_value());
  const Num& n = store.Nums().at(7);
  EXPECT_TRUE(n.has_abstract_id);
  EXPECT_EQ(n.level_overrides.at(0).start_override, 5);
  // An empty lvl element inside the override still counts as a replacement level, separate from
  // the start value of 5.
  EXPECT_TRUE(n.level_overrides.at(0).override_level.has_value());
}

}  // namespace
}  // namespace quorel::document
