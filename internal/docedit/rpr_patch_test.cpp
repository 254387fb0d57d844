/*
 * Checks the patching of run properties and the small text helpers. The table of cases wraps each
 * inner text in a properties element, patches it and compares whole strings, so a moved child or a
 * lost byte in an untouched one fails the test. The second test covers empty and absent properties
 * and other prefixes.
 */
#include "internal/docedit/rpr_patch.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

SpliceMarks M(bool bold, bool italic = false, bool underline = false, bool strike = false,
              std::string vert_align = "") {
  SpliceMarks m;
  m.bold = bold;
  m.italic = italic;
  m.underline = underline;
  m.strike = strike;
  m.vert_align = std::move(vert_align);
  return m;
}

// Sits in the start tag on both sides of the comparison, so the cases also check that the start
// tag keeps its bytes.
constexpr std::string_view kNs = " xmlns:w=\"urn:w\"";

// The patched copy of a properties element given as its own bytes.
std::string Patch(const std::string& rpr, const SpliceMarks& want, std::string_view prefix = "w") {
  // The properties element stands in for the whole paragraph, so its offsets begin at 0. The
  // direct marks are read from the same tree, which means a case states only the marks it wants.
  auto tree = document::ParseXmlTree(rpr);
  EXPECT_TRUE(tree.has_value());
  if (!tree) return "";
  return PatchedRPr(rpr, tree->Root(), prefix, want, DirectMarks(tree->Root()));
}

std::string RPr(const std::string& inner) { return "<w:rPr" + std::string(kNs) + ">" + inner + "</w:rPr>"; }

TEST(RprPatchTest, MarksGoWhereTheSchemaOrdersThemAndOtherChildrenKeepTheirBytes) {
  SpliceMarks bold = M(true);
  SpliceMarks plain;
  SpliceMarks italic = M(false, true);
  SpliceMarks strike = M(false, false, false, true);
  SpliceMarks base_line;
  struct Case {
    std::string name;
    std::string inner;
    SpliceMarks want;
    std::string result;
  };
  // In "bold over an explicit off" the direct bold is already false, so wanting it on is a change:
  // the old b is cut, and b and bCs go in before the end tag. In "no change" the direct and wanted
  // marks agree, and even the double space inside lang survives.
  const Case cases[] = {
      {"bold between font and size", "<w:rFonts w:ascii=\"X\"/><w:sz w:val=\"24\"/>", bold,
       "<w:rFonts w:ascii=\"X\"/><w:b/><w:bCs/><w:sz w:val=\"24\"/>"},
      {"bold off", "<w:b/><w:bCs/><w:sz w:val=\"24\"/>", plain,
       "<w:b w:val=\"0\"/><w:sz w:val=\"24\"/>"},
      {"bold over an explicit off", "<w:b w:val=\"0\"/>", bold, "<w:b/><w:bCs/>"},
      {"italic drops its twin", "<w:iCs/><w:color w:val=\"FF0000\"/>", italic,
       "<w:i/><w:color w:val=\"FF0000\"/>"},
      {"strike replaces double strike", "<w:dstrike/>", strike, "<w:strike/>"},
      {"underline double off", "<w:u w:val=\"double\"/>", plain, "<w:u w:val=\"none\"/>"},
      {"superscript off", "<w:vertAlign w:val=\"superscript\"/>", base_line,
       "<w:vertAlign w:val=\"baseline\"/>"},
      {"before other namespaces", "<w:sz w:val=\"2\"/><w14:glow/>", italic,
       "<w:i/><w:sz w:val=\"2\"/><w14:glow/>"},
      {"before a change record", "<w:rPrChange w:id=\"1\"/>", bold,
       "<w:b/><w:bCs/><w:rPrChange w:id=\"1\"/>"},
      {"no change is an exact copy", "<w:b/><w:lang  w:val=\"ru\"/>", bold,
       "<w:b/><w:lang  w:val=\"ru\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Patch(RPr(c.inner), c.want), RPr(c.result));
  }
}

TEST(RprPatchTest, EmptyOrMissingPropertiesGetANewElementOnlyWhenAMarkIsOn) {
  // The new element is built from the prefix alone, so the namespace declaration of the empty one
  // is not carried over; with nothing to add, the next check gets the old bytes back.
  EXPECT_EQ(Patch("<w:rPr" + std::string(kNs) + "/>", M(false, true)), "<w:rPr><w:i/></w:rPr>");
  EXPECT_EQ(Patch("<w:rPr" + std::string(kNs) + "/>", {}), "<w:rPr xmlns:w=\"urn:w\"/>");
  EXPECT_EQ(PatchedRPr("", nullptr, "w", M(false, false, true), {}),
            "<w:rPr><w:u w:val=\"single\"/></w:rPr>");
  EXPECT_EQ(PatchedRPr("", nullptr, "w", {}, {}), "");
  // The value attribute follows the prefix of the document's namespace.
  EXPECT_EQ(PatchedRPr("", nullptr, "", M(false, false, false, false, "subscript"), {}),
            "<rPr><vertAlign val=\"subscript\"/></rPr>");
  // Without a properties element a mark can still need turning off: the direct strike differs from
  // the wanted one, so an explicit 0 is written.
  EXPECT_EQ(PatchedRPr("", nullptr, "ns0", M(false), M(false, false, false, true)),
            "<ns0:rPr><ns0:strike ns0:val=\"0\"/></ns0:rPr>");
}

TEST(RprPatchTest, TextHelpers) {
  EXPECT_EQ(EscapeXMLText("a & <b> \"c\""), "a &amp; &lt;b&gt; \"c\"");
  EXPECT_TRUE(NeedsXMLSpace(" a"));
  EXPECT_TRUE(NeedsXMLSpace("a "));
  EXPECT_TRUE(NeedsXMLSpace("a\u00a0"));
  EXPECT_FALSE(NeedsXMLSpace("a b"));
  EXPECT_FALSE(NeedsXMLSpace(""));
  EXPECT_FALSE(NeedsXMLSpace("ёж"));
  EXPECT_TRUE(IsSelfClosing("<w:rPr/> \n"));
  EXPECT_FALSE(IsSelfClosing("<w:rPr></w:rPr>"));
}

}  // namespace
}  // namespace quorel::docedit
