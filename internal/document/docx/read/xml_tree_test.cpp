#include "internal/document/docx/read/xml_tree.h"

#include <string>

#include <gtest/gtest.h>

namespace quorel::document {
namespace {

TEST(XmlTreeTest, LocalNamesTextAndExactRanges) {
  std::string src = "<a x='1' y:x='2'>t1<b/>t2</a>";
  auto tree = ParseXmlTree(src);
  ASSERT_TRUE(tree) << tree.error().What();
  const XNode* a = tree->Root();
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->Attr("x"), "1");  // the first of each local name wins
  EXPECT_EQ(a->text, "t1t2");
  ASSERT_NE(a->Child("b"), nullptr);
  EXPECT_EQ(a->Child("b")->Raw(), "<b/>");
  EXPECT_EQ(a->Raw(), src);
}

TEST(XmlTreeTest, PrefixesCutNamespacesAreAttributesReferencesResolved) {
  std::string src =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><w:doc xmlns:w=\"urn:w\" xmlns=\"urn:d\">"
      "<w:t xml:space=\"preserve\"> a &amp; &#x44F; <![CDATA[<x>]]></w:t>  <!-- c --><?pi x?>"
      "<w:p w:val=\"&lt;&quot;\">x</w:p></w:doc>";
  auto tree = ParseXmlTree(src);
  ASSERT_TRUE(tree) << tree.error().What();
  const XNode* root = tree->Root();
  EXPECT_EQ(root->name, "doc");
  EXPECT_EQ(root->Attr("w"), "urn:w");
  EXPECT_EQ(root->Attr("xmlns"), "urn:d");
  EXPECT_EQ(root->Child("t")->text, " a & я <x>");
  EXPECT_EQ(root->Child("t")->Attr("space"), "preserve");
  EXPECT_EQ(root->Child("p")->Attr("val"), "<\"");
  EXPECT_EQ(root->Child("p")->Raw(), "<w:p w:val=\"&lt;&quot;\">x</w:p>");
  EXPECT_EQ(root->text, "  ");
}

TEST(XmlTreeTest, FirstDescendantIsPreOrder) {
  auto tree = ParseXmlTree("<r><a><x i='1'/></a><x i='2'/></r>");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Root()->FirstDescendant("x")->Attr("i"), "1");
  EXPECT_EQ(tree->Root()->FirstDescendant("r"), nullptr);
  EXPECT_EQ(tree->Root()->Child("a")->FirstDescendant("a"), nullptr);
  EXPECT_EQ(tree->Root()->ChildrenNamed("x").size(), 1u);
}

TEST(XmlTreeTest, RefusedInput) {
  struct Case {
    std::string input;
    std::string want;  // the start of the error text
  };
  const Case cases[] = {
      {"", "empty XML document"},
      {"  <!-- only -->  ", "empty XML document"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "XML document type declarations are not allowed"},
      {"<a>&nbsp;</a>", "XML syntax error on line 1: undefined entity"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "XML encoding \"ISO-8859-1\" not supported"},
      {"<a>\xff\xfe</a>", "XML syntax error on line 1: not well-formed"},
      {"<a><b></a>", "XML syntax error on line 1: mismatched tag"},
      {"<a>", "XML syntax error on line 1: no element found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto tree = ParseXmlTree(c.input);
    ASSERT_FALSE(tree);
    EXPECT_TRUE(tree.error().What().starts_with(c.want)) << tree.error().What();
  }
}

TEST(XmlTreeTest, DepthIsCapped) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  std::string at_cap = nested(kMaxXmlDepth);
  EXPECT_TRUE(ParseXmlTree(at_cap));
  std::string past_cap = nested(kMaxXmlDepth + 1);
  auto deep = ParseXmlTree(past_cap);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().What(), "XML nesting deeper than 512 elements");
  // A million levels fail the same way, without recursion.
  std::string million_deep = nested(1'000'000);
  auto million = ParseXmlTree(million_deep);
  ASSERT_FALSE(million);
  EXPECT_EQ(million.error().What(), "XML nesting deeper than 512 elements");
}

// Every element's range, cut out and parsed again, gives the same element.
TEST(XmlTreeTest, EveryRangeIsTheElementsOwnBytes) {
  std::string src =
      "<w:body xmlns:w='u'><w:p><w:r><w:t>Hé</w:t></w:r><w:bookmarkStart w:id='0'/>"
      "<w:r><w:br/><w:t xml:space='preserve'> x </w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/>"
      "</w:tc></w:tr></w:tbl><w:sectPr><w:pgSz w:w='1' w:h='2'/></w:sectPr></w:body>";
  auto tree = ParseXmlTree(src);
  ASSERT_TRUE(tree);
  std::vector<const XNode*> todo = {tree->Root()};
  size_t seen = 0;
  while (!todo.empty()) {
    const XNode* n = todo.back();
    todo.pop_back();
    ++seen;
    std::string_view raw = n->Raw();
    ASSERT_FALSE(raw.empty());
    EXPECT_TRUE(raw.starts_with("<w:" + std::string(n->name))) << raw;
    EXPECT_TRUE(raw.ends_with(">"));
    std::string again(raw);  // prefixes need no declaration here
    auto sub = ParseXmlTree(again);
    ASSERT_TRUE(sub) << again;
    EXPECT_EQ(sub->Root()->name, n->name);
    EXPECT_EQ(sub->NodeCount(), [&] {
      size_t c = 0;
      std::vector<const XNode*> s = {n};
      while (!s.empty()) {
        const XNode* x = s.back();
        s.pop_back();
        ++c;
        for (const XNode& k : x->Children()) s.push_back(&k);
      }
      return c;
    }());
    for (const XNode& c : n->Children()) todo.push_back(&c);
  }
  EXPECT_EQ(seen, tree->NodeCount());
}

}  // namespace
}  // namespace quorel::document
