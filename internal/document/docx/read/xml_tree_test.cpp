#include "internal/document/docx/read/xml_tree.h"

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <expat.h>

#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/xml_child_reader.h"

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


// ---- the tree against expat, byte for byte, on mutated parts ----

// The tree as text: each element's local name, byte range, attributes (the
// first of each local name) and text, then its children.
struct FlatNode {
  std::string name;
  int64_t start = -1;
  int64_t end = -1;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<size_t> kids;
};

std::string Flatten(const std::vector<FlatNode>& nodes, size_t i) {
  const FlatNode& n = nodes[i];
  std::string out = n.name + "@" + std::to_string(n.start) + "-" + std::to_string(n.end) + "[";
  for (const auto& [k, v] : n.attrs) out += k + "=" + v + ";";
  out += "]{" + n.text + "}(";
  for (size_t k : n.kids) out += Flatten(nodes, k);
  return out + ")";
}

void FlattenTree(const XNode& x, std::vector<FlatNode>& out) {
  size_t i = out.size();
  out.emplace_back();
  out[i].name = x.name;
  out[i].start = x.raw_start;
  out[i].end = x.raw_end;
  for (const XAttr* a = x.AttrsBegin(); a != x.AttrsEnd(); ++a) {
    out[i].attrs.emplace_back(a->name, a->value);
  }
  out[i].text = x.text;
  for (const XNode& c : x.Children()) {
    out[i].kids.push_back(out.size());
    FlattenTree(c, out);
  }
}

// The same reading done with expat's callbacks: the refusals of the tree
// (document type, nesting, encoding) on top of expat's well-formedness.
class ExpatReference {
 public:
  // The flattened tree, or nullopt when the bytes are refused.
  std::optional<std::string> Read(std::string_view data) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(p, &OnText);
    XML_SetXmlDeclHandler(p, &OnDecl);
    XML_SetStartDoctypeDeclHandler(p, &OnDoctype);
    XML_Status status = XML_Parse(p, data.data(), static_cast<int>(data.size()), 1);
    XML_ParserFree(p);
    if (status != XML_STATUS_OK || refused_ || nodes_.empty()) return std::nullopt;
    return Flatten(nodes_, 0);
  }

 private:
  static std::string Local(const char* q) {
    std::string s(q);
    size_t colon = s.find(':');
    return colon == std::string::npos ? s : s.substr(colon + 1);
  }
  void Refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
  static void OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<ExpatReference*>(user);
    if (self->stack_.size() >= static_cast<size_t>(kMaxXmlDepth)) return self->Refuse();
    size_t i = self->nodes_.size();
    FlatNode& n = self->nodes_.emplace_back();
    n.name = Local(name);
    n.start = XML_GetCurrentByteIndex(self->parser_);
    n.end = n.start + XML_GetCurrentByteCount(self->parser_);
    for (const XML_Char** a = atts; *a; a += 2) {
      std::string local = Local(a[0]);
      bool seen = false;
      for (const auto& kv : n.attrs) seen = seen || kv.first == local;
      if (!seen) n.attrs.emplace_back(local, a[1]);
    }
    if (!self->stack_.empty()) self->nodes_[self->stack_.back()].kids.push_back(i);
    self->stack_.push_back(i);
  }
  static void OnEnd(void* user, const XML_Char*) {
    auto* self = static_cast<ExpatReference*>(user);
    int count = XML_GetCurrentByteCount(self->parser_);
    FlatNode& n = self->nodes_[self->stack_.back()];
    if (count > 0) n.end = XML_GetCurrentByteIndex(self->parser_) + count;
    self->stack_.pop_back();
  }
  static void OnText(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<ExpatReference*>(user);
    self->nodes_[self->stack_.back()].text.append(s, static_cast<size_t>(len));
  }
  static void OnDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding && strcasecmp(encoding, "UTF-8") != 0) {
      static_cast<ExpatReference*>(user)->Refuse();
    }
  }
  static void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<ExpatReference*>(user)->Refuse();
  }

  XML_Parser parser_ = nullptr;
  std::vector<FlatNode> nodes_;
  std::vector<size_t> stack_;
  bool refused_ = false;
};

std::optional<std::string> ReadOurs(std::string_view data) {
  auto tree = ParseXmlTree(data);
  if (!tree) return std::nullopt;
  std::vector<FlatNode> nodes;
  FlattenTree(*tree->Root(), nodes);
  return Flatten(nodes, 0);
}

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
      auto it = parts->find(part);
      if (it != parts->end()) seeds.push_back(it->second);
    }
  }
  static const char* kTokens[] = {
      "<", ">", "/>", "</", "&", "&amp;", "&#0;", "&#x110000;", "&nbsp;", "&#xD800;", "\r", "\t",
      "'", "\"", "=", " q='1'", " q=\"2\"", "<![CDATA[", "]]>", "<!--", "--", "-->", "<?", "?>",
      "<?xml version='1.0'?>", "<!DOCTYPE a>", "\xC3", "\xC3\xA9", "\xED\xA0\x80",
      "\xEF\xBF\xBE", "\xF4\x90\x80\x80", "\xC0\x80", "\x01", "\x7F", "<x:y>", "</x:y>", "<:z/>"};
  std::mt19937_64 rng(20261215);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) {
      switch (rng() % 5) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:
          if (!s.empty()) {
            size_t at = pick(s.size());
            s.erase(at, pick(std::min<size_t>(16, s.size() - at) + 1));
          }
          break;
        case 2:
          if (!s.empty()) {
            size_t at = pick(s.size());
            s.insert(at, s.substr(at, pick(32) + 1));
          }
          break;
        case 3:
          s.resize(pick(s.size() + 1));
          break;
        default:
          s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
          break;
      }
    }
    std::optional<std::string> want = ExpatReference().Read(s);
    std::optional<std::string> got = ReadOurs(s);
    (want ? accepted : refused)++;
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? "accepted" : ParseXmlTree(s).error().What()) << "\n" << s;
    if (want) {
      ASSERT_EQ(*got, *want) << s;
    }
  }
  // Both kinds of input were met in numbers.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 200);
}

// Read one child at a time, a part gives the same children (names, byte
// ranges, texts) and the same errors as its whole tree.
TEST(XmlChildReaderTest, ChildrenAndErrorsMatchTheWholeTree) {
  struct Case {
    std::string xml, container;
  };
  const std::vector<Case> cases = {
      {"<d><pre>x</pre><body>\n<p a='1'>t&amp;u<r/></p><!-- c --><tbl><tr/></tbl>\n</body><after/></d>", "body"},
      {"<d><body/></d>", "body"},
      {"<d><x><body><p/></body></x><body><q/></body><body><late/></body></d>", "body"},
      {"<hdr><p>a</p><sdt><p>b</p></sdt></hdr>", ""},
      {"<d><body><p/></body><bad></d>", "body"},
      {"<d><body><p>&bogus;</p></body></d>", "body"},
      {"<d><nobody/></d>", "body"},
      {"", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto tree = ParseXmlTree(std::string_view(c.xml));
    XmlChildReader reader(c.xml, c.container);
    std::vector<std::string> got;
    std::optional<std::string> error;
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
      EXPECT_EQ(error, tree.error().What());
      continue;
    }
    ASSERT_FALSE(error) << *error;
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
