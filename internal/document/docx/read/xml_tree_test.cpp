/*
 * Pins down the XML tree that ParseXmlTree builds and the child-by-child reader beside it. The
 * first tests check names, attributes, text, byte ranges, refusals and the depth cap on small
 * literals. The next ones hold the tree against expat: ExpatReference and ReadWithTree each turn
 * the same input into an optional string, empty when the input is refused, and the two must be
 * equal. The last test takes the whole tree as the reference for XmlChildReader, so a fault in the
 * tree can show up there too.
 */
#include "internal/document/docx/read/xml_tree.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/testing/expat_reference.h"

namespace quorel::document {
namespace {

// An element's text is its own character data joined across its children: "t1" before the b
// element and "t2" after it give "t1t2". Raw() is the exact source slice, so for the root it
// equals the whole input here.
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

// Cutting the prefix turns xmlns:w into an attribute named w, while a plain xmlns keeps its name.
// The entity, the character reference and the CDATA section all land in one text.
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
  // The two spaces between the end of w:t and the comment are all the root owns: the comment and
  // the processing instruction add nothing, and the text of t and p stays with those children.
  EXPECT_EQ(root->text, "  ");
}

// Pre-order means the x nested in a (i='1') is found before the later x that is a direct child of
// r (i='2'). A node is not its own descendant, so searching r for "r" gives null. ChildrenNamed
// looks one level down only, hence 1 and not 2.
TEST(XmlTreeTest, FirstDescendantIsPreOrder) {
  auto tree = ParseXmlTree("<r><a><x i='1'/></a><x i='2'/></r>");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Root()->FirstDescendant("x")->Attr("i"), "1");
  EXPECT_EQ(tree->Root()->FirstDescendant("r"), nullptr);
  EXPECT_EQ(tree->Root()->Child("a")->FirstDescendant("a"), nullptr);
  EXPECT_EQ(tree->Root()->ChildrenNamed("x").size(), 1u);
}

// Only the start of each message is compared, so detail after it may change freely. Input holding
// nothing but a comment counts as empty, just like a string of no bytes, and the document type is
// refused before its entity could be expanded.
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

// The cap is inclusive: 512 nested elements parse and the 513th is refused. The message spells the
// number out, so changing kMaxXmlDepth means changing the text expected here.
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
  // The two-byte letter in the first w:t makes byte offsets differ from character counts, so
  // ranges counted in characters would cut every later element wrongly.
  std::string src =
      "<w:body xmlns:w='u'><w:p><w:r><w:t>Hé</w:t></w:r><w:bookmarkStart w:id='0'/>"
      "<w:r><w:br/><w:t xml:space='preserve'> x </w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/>"
      "</w:tc></w:tr></w:tbl><w:sectPr><w:pgSz w:w='1' w:h='2'/></w:sectPr></w:body>";
  auto tree = ParseXmlTree(src);
  ASSERT_TRUE(tree);
  // A list of pending nodes replaces recursion. The visiting order does not matter, since each
  // node is checked by itself and only the total is compared at the end.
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
    // The expected count comes from walking the subtree of n by hand, n included, so a range cut
    // too short or too long shows up as a different number of nodes.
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
  // Ties the walk to the tree's own count: a node that Children() does not reach would otherwise
  // go unchecked without notice.
  EXPECT_EQ(seen, tree->NodeCount());
}


// ---- the tree against expat, byte for byte, on mutated parts ----

using testing::ExpatReference;
using testing::ReadWithTree;

// The XML declaration's values take letters, digits, ".", "-" and "_" as
// expat reads them (no ":"), and the version may be empty.
TEST(XmlTreeTest, DeclarationsReadAsExpatReadsThem) {
  struct Case {
    std::string_view decl;
    bool accepted;
  };
  const Case kCases[] = {
      {"version=\"1.0\"", true},
      {"version=\"\"", true},
      {"version='1.x-_'", true},
      {"version=\"1.0:\"", false},
      {"version=\"1.0\" encoding=\"UTF-8:\"", false},
      {"version=\"1.0\" encoding=\"\"", false},
      {"version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"", true},
      {"version=\"1.0\"encoding=\"UTF-8\"", false},
  };
  for (const Case& c : kCases) {
    const std::string xml = "<?xml " + std::string(c.decl) + "?><a/>";
    SCOPED_TRACE(xml);
    const std::optional<std::string> want = ExpatReference().Read(xml);
    // Checks the table against expat itself first. If this line fails, the expectation in the
    // table does not fit the expat in use; if only the next one fails, the tree has strayed from
    // expat.
    EXPECT_EQ(want.has_value(), c.accepted);
    EXPECT_EQ(ReadWithTree(xml), want);
  }
}

// Names beyond ASCII are read as expat reads them: the letters and digits
// of the XML names expat knows, not every character later XML allows.
TEST(XmlTreeTest, NamesBeyondAsciiReadAsExpatReadsThem) {
  struct Case {
    std::string_view xml;
    bool accepted;
  };
  const Case kCases[] = {
      {"<имя атр=\"1\">т</имя>", true},
      {"<é a\xC2\xB7=\"1\"/>", true},           // U+00B7 inside a name
      {"<a\xE0\xB9\x86/>", true},               // U+0E46, an extender
      {"<a w\xEF\xBB\xBFl=\"1\"/>", false},     // U+FEFF
      {"<\xD9\xA0/>", false},                   // U+0660, a digit, first
      {"<a\xD9\xA0/>", true},                   // the same digit later on
      {"<a\xE2\x81\x80/>", false},              // U+2040
      {"<a\xF0\x90\x80\x80/>", false},          // U+10000
      {"<r><\xEF\xA4\x80/></r>", false},        // U+F900, deeper down
      {"<?\xE0\xB8\x81 x?><a/>", true},         // a processing instruction's target
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xml);
    const std::optional<std::string> want = ExpatReference().Read(c.xml);
    EXPECT_EQ(want.has_value(), c.accepted);
    EXPECT_EQ(ReadWithTree(c.xml), want);
    // ReadWithTree only tells that the input was refused. The tree is parsed once more here to
    // check that a bad name is reported as malformed and not under some other error.
    if (!c.accepted) {
      auto tree = ParseXmlTree(c.xml);
      ASSERT_FALSE(tree);
      EXPECT_TRUE(tree.error().What().starts_with("XML syntax error on line 1: not well-formed"))
          << tree.error().What();
    }
  }
}

// Each round takes a seed, damages it one to three times and asks both readers about the result.
// They must agree on whether it is accepted and, when it is, on the full string they produce.
TEST(XmlTreeTest, AgreesWithExpatOnMutatedParts) {
  std::vector<std::string> seeds = {
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<!-- head --><?pi data?>\n<w:document xmlns:w=\"urn:w\" a='x\ty\r\nz' b=\"&#x44F;&amp;'\">"
      "<w:body>\r\n <w:p w:rsidR=\"00A1\"><w:r><w:t xml:space=\"preserve\"> Выручка &lt;&gt; "
      "&quot;&apos;&#10;&#13;\r</w:t></w:r><![CDATA[ <raw> ]] \r\n]]>tail<w:br/>"
      "<w:t>中文 \xF0\x9F\x98\x80 é</w:t><?x y?><!----></w:p>\n</w:body></w:document>\n<!-- end -->",
      "<a x='1' y:x='2' z = \"3\"><b/>t<c d='&lt;'>&#65;&#x42;</c ><e:f/></a>",
  };
  std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  for (const char* name : {"python_docx.docx", "libreoffice.docx", "pandoc.docx"}) {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto parts = ReadDocxParts(bytes.str());
    ASSERT_TRUE(parts) << name;
    for (const char* part : {"word/document.xml", "word/_rels/document.xml.rels"}) {
      // A part that the package does not hold is skipped, so the number of seeds depends on the
      // sample files.
      auto it = parts->find(part);
      if (it != parts->end()) seeds.push_back(it->second);
    }
  }
  // Fragments picked to hit the edges of the grammar: references to code points XML does not
  // allow, such as &#0; and the surrogate &#xD800;, and broken UTF-8, such as a lone lead byte,
  // the overlong \xC0\x80 and \xF4\x90\x80\x80, which lies past U+10FFFF.
  static const char* kTokens[] = {
      "<", ">", "/>", "</", "&", "&amp;", "&#0;", "&#x110000;", "&nbsp;", "&#xD800;", "\r", "\t",
      "'", "\"", "=", " q='1'", " q=\"2\"", "<![CDATA[", "]]>", "<!--", "--", "-->", "<?", "?>",
      "<?xml version='1.0'?>", "<!DOCTYPE a>", "\xC3", "\xC3\xA9", "\xED\xA0\x80",
      "\xEF\xBF\xBE", "\xF4\x90\x80\x80", "\xC0\x80", "\x01", "\x7F", "<x:y>", "</x:y>", "<:z/>"};
  // A fixed seed gives the same numbers on each run, so a failing round can be reproduced. Adding
  // a seed document, a token or a mutation shifts all the rounds after it.
  std::mt19937_64 rng(20261215);
  // Gives an index below n, and 0 for n == 0, where the remainder would divide by zero.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) {
      switch (rng() % 5) {
        case 0:
          // The mask is 1 to 255 and never 0, so the chosen byte really changes.
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:
          if (!s.empty()) {
            size_t at = pick(s.size());
            // Removes 1 to 16 bytes but no more than are left: at the last byte the bound is 1,
            // pick gives 0 and one byte goes.
            s.erase(at, pick(std::min<size_t>(16, s.size() - at) + 1));
          }
          break;
        case 2:
          if (!s.empty()) {
            size_t at = pick(s.size());
            // Repeats up to 32 bytes in place; substr shortens the piece by itself near the end of
            // the string.
            s.insert(at, s.substr(at, pick(32) + 1));
          }
          break;
        case 3:
          // Cuts the tail off. The new length may be 0, which is why the cases that index into s
          // test for an empty string first.
          s.resize(pick(s.size() + 1));
          break;
        default:
          s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
          break;
      }
    }
    std::optional<std::string> want = ExpatReference().Read(s);
    std::optional<std::string> got = ReadWithTree(s);
    (want ? accepted : refused)++;
    // The second parse only supplies the tree's error text for the failure message.
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? "accepted" : ParseXmlTree(s).error().What()) << "\n" << s;
    if (want) {
      ASSERT_EQ(*got, *want) << s;
    }
  }
  // Both kinds of input were met in numbers.
  EXPECT_GT(accepted, 200);
  // Without these lower bounds the loop could pass while nearly all the input fell on one side,
  // leaving the other hardly compared.
  EXPECT_GT(refused, 200);
}

// Read one child at a time, a part gives the same children (names, byte
// ranges, texts) and the same errors as its whole tree.
TEST(XmlChildReaderTest, ChildrenAndErrorsMatchTheWholeTree) {
  struct Case {
    std::string xml, container;
  };
  // The container is a direct child of the root, so the body inside x does not count. The case
  // with the unclosed bad element has its error after the body has closed: the reader must still
  // report it, so it cannot stop at the container's end tag.
  const std::vector<Case> cases = {
      {"<d><pre>x</pre><body>\n<p a='1'>t&amp;u<r/></p><!-- c --><tbl><tr/></tbl>\n</body><after/></d>", "body"},
      {"<d><body/></d>", "body"},
      {"<d><x><body><p/></body></x><body><q/></body><body><late/></body></d>", "body"},
      {"<hdr><p>a</p><sdt><p>b</p></sdt></hdr>", ""},
      {"<d><body><p/></body><bad></d>", "body"},
      {"<d><body><p>&bogus;</p></body></d>", "body"},
      {"<d><nobody/></d>", "body"},
      {"<r><a/><\xEF\xA4\x80/></r>", ""},  // a name expat does not know, after a child
      {"", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto tree = ParseXmlTree(std::string_view(c.xml));
    XmlChildReader reader(c.xml, c.container);
    std::vector<std::string> got;
    std::optional<std::string> error;
    // Next() has three outcomes: an error, a null pointer once the children are used up, or a
    // child.
    while (true) {
      auto child = reader.Next();
      if (!child) {
        error = child.error().What();
        break;
      }
      if (*child == nullptr) break;
      got.push_back(std::string((*child)->name) + "|" + std::string((*child)->Raw()) + "|" +
                    std::string((*child)->text));
    }
    if (!tree) {
      // For a refused document only the error is compared, not the children handed out before it.
      // An absent error differs from a string, so a reader that ended normally fails here.
      EXPECT_EQ(error, tree.error().What());
      continue;
    }
    ASSERT_FALSE(error) << *error;
    // An empty container name means the root itself holds the children.
    const XNode* container = c.container.empty() ? tree->Root() : tree->Root()->Child(c.container);
    EXPECT_EQ(reader.ContainerFound(), container != nullptr);
    std::vector<std::string> want;
    if (container) {
      for (const XNode& n : container->Children()) {
        want.push_back(std::string(n.name) + "|" + std::string(n.Raw()) + "|" + std::string(n.text));
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorel::document
