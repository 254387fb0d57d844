/*
 * Turns an HTML fragment into a tree of nodes by way of expat, and offers the text passes that
 * make HTML readable as XML. ParseHTMLFrag wraps the fragment in a root element and TreeBuilder
 * grows the tree from the callbacks, with a stack of the elements still open. ParseHTMLFrag does
 * not call ExpandNamedEntities or NormalizeVoidTags: text with named entities or unclosed void
 * tags has to go through them first. The remaining functions read attributes and table rows from
 * the finished tree.
 */
#include "internal/document/html/html_tree.h"

#include <expat.h>

#include "internal/base/text.h"
#include "internal/document/html/html_expat.h"
#include "internal/document/html/html_vocabulary.h"

namespace quorel::document {

namespace {

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Builds the tree from expat's callbacks.
class TreeBuilder {
 public:
  // root_ sits above the wrapper element and is never popped. The stack points to it and expat
  // holds the builder's address, so a builder must stay where it was created.
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {
    root_.name = "root";
    stack_.push_back(&root_);
  }

  // The stack holds root_ and the wrapper before the fragment starts, so an element at depth d
  // finds d + 1 entries: depth 512 finds 513 and passes, depth 513 finds 514 and is refused.
  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<TreeBuilder*>(data);
    // The wrapper counts too: the fragment may nest kMaxHtmlDepth deep.
    if (self->stack_.size() > kMaxHtmlDepth + 1) {
      self->Refuse("elements nested deeper than 512");
      return;
    }
    auto node = std::make_unique<HtmlNode>();
    node->name = LocalName(name);
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      node->attrs.emplace_back(std::string(LocalName(attrs[i])), attrs[i + 1]);
    }
    // The parent's kids own the node, and the stack keeps a plain pointer. It stays valid when
    // kids grows, because only the unique_ptr moves.
    HtmlNode* raw = node.get();
    self->stack_.back()->kids.push_back(HtmlKid{{}, std::move(node)});
    self->stack_.push_back(raw);
  }

  static void OnEnd(void* data, const XML_Char* /*name*/) {
    auto* self = static_cast<TreeBuilder*>(data);
    // The bottom entry stays, so back() is valid in every callback, even one that arrives after a
    // refusal.
    if (self->stack_.size() > 1) self->stack_.pop_back();
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<TreeBuilder*>(data);
    auto& kids = self->stack_.back()->kids;
    // Expat may deliver one run of text in several calls. They are joined into one kid, and a new
    // one starts only at the beginning or after an element.
    if (kids.empty() || kids.back().node) kids.push_back(HtmlKid{});
    kids.back().text.append(s, static_cast<size_t>(len));
  }

  // Stops the read; the first reason given is the one reported.
  void Refuse(std::string why) {
    if (refused_.empty()) refused_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }
  const std::string& refused() const { return refused_; }
  HtmlNode& root() { return root_; }

 private:

  XML_Parser parser_;
  HtmlNode root_;
  std::vector<HtmlNode*> stack_;
  std::string refused_;
};

// Passes through wrappers such as tbody but enters neither a row nor a nested table, so the rows
// of a table inside a cell are not mixed in with the outer ones.
void CollectRows(const HtmlNode& n, std::vector<const HtmlNode*>& out, int depth) {
  for (const HtmlKid& k : n.kids) {
    if (!k.node) continue;
    const HtmlNode& c = *k.node;
    if (c.name == "tr") {
      out.push_back(&c);
    } else if (c.name != "table" && depth < kMaxHtmlDepth) {
      CollectRows(c, out, depth + 1);
    }
  }
}

}  // namespace

const std::string* HtmlNode::Attr(std::string_view key) const {
  // Cutting prefixes can leave two attributes with the same name; searching from the back makes
  // the last one win.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// An absent attribute and an empty one look the same here; use Attr to tell them apart.
std::string_view HtmlNode::AttrOr(std::string_view key) const {
  const std::string* v = Attr(key);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

// Replaces the named entities found in the table and leaves the others as they stand, including
// numeric references, whose # is not a letter. In "a&nbsp;b" the & is at 1 and the ; at 6, so the
// name is the four characters from 2 and copying resumes at 7.
std::string ExpandNamedEntities(std::string_view s) {
  const auto& table = NamedEntityRunes();
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = s.find('&'); i != std::string_view::npos; i = s.find('&', i + 1)) {
    size_t j = i + 1;
    if (j >= s.size() || !IsAsciiAlpha(s[j])) continue;
    while (j < s.size() && IsAsciiAlnum(s[j])) ++j;
    if (j >= s.size() || s[j] != ';') continue;
    auto it = table.find(s.substr(i + 1, j - i - 1));
    if (it == table.end()) continue;
    out.append(s.substr(start, i - start));
    base::AppendRune(out, it->second);
    start = j + 1;
    i = j;
  }
  out.append(s.substr(start));
  return out;
}

// Expects start to be at a "<". On success end is just past the closing ">"; when the tag or
// comment never closes, ok stays false and end is the length of the text. A closing tag gets an
// empty name, since the slash ends it at once.
ScannedTag ScanHTMLTag(std::string_view s, size_t start) {
  ScannedTag t;
  if (s.substr(start + 1, 3) == "!--") {
    const size_t close = start + 4 <= s.size() ? s.find("-->", start + 4) : std::string_view::npos;
    if (close == std::string_view::npos) {
      t.end = s.size();
      return t;
    }
    t.end = close + 3;
    t.ok = true;
    return t;
  }
  size_t i = start + 1;
  auto ends_name = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
  };
  while (i < s.size() && !ends_name(s[i])) ++i;
  t.name = base::ToLowerAscii(s.substr(start + 1, i - start - 1));
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // A ">" inside a quoted value does not end the tag, and the other kind of quote is plain text
    // there.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      t.end = i + 1;
      t.ok = true;
      return t;
    }
  }
  t.end = s.size();
  return t;
}

// Closes void tags the XML way. For "a<br>b" the tag runs from 1 to 5, the body is "<br", and the
// output becomes "a<br/>b". A tag that already ends in a slash is left alone.
std::string NormalizeVoidTags(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 64);
  size_t copied = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    const ScannedTag t = ScanHTMLTag(s, i);
    // An unfinished tag ends the pass, and the rest is copied unchanged.
    if (!t.ok) break;
    if (IsVoidTagName(t.name)) {
      const std::string_view body = base::TrimSpace(s.substr(i, t.end - 1 - i));
      if (body.empty() || body.back() != '/') {
        out.append(s.substr(copied, i - copied));
        out.append(body);
        out += "/>";
        copied = t.end;
      }
    }
    // Going on after the tag keeps a "<" inside a comment or a quoted value from being taken for a
    // new tag.
    i = t.end;
  }
  out.append(s.substr(copied));
  return out;
}

base::Result<std::unique_ptr<HtmlNode>> ParseHTMLFrag(std::string_view html) {
  ExpatParser parser(XML_ParserCreate("UTF-8"));
  if (!parser) return base::Fail(base::kInternal, "html: cannot create the XML reader");
  TreeBuilder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), TreeBuilder::OnStart, TreeBuilder::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), TreeBuilder::OnText);
  RefuseDeclarations<TreeBuilder>(parser.get());
  // The wrapper and the fragment, without copying the fragment.
  constexpr size_t kSlice = size_t{1} << 30;
  // The three calls form one document, so the fragment may hold bare text or several elements side
  // by side. On the first line the column in an error also counts the six characters of the
  // wrapper's tag.
  if (!FeedExpat(parser.get(), "<root>", false, kSlice) ||
      !FeedExpat(parser.get(), html, false, kSlice) ||
      !FeedExpat(parser.get(), "</root>", true, kSlice)) {
    return std::unexpected(HtmlReadError(parser.get(), builder.refused()));
  }
  HtmlNode& root = builder.root();
  for (HtmlKid& k : root.kids) {
    // Hands out the wrapper element with the whole fragment below it. The move is needed because
    // the builder and its root_ end with this function.
    if (k.node) return std::move(k.node);
  }
  return base::Fail(base::kInvalidArgument, "html: no content");
}

std::optional<int64_t> HtmlIntAttr(std::string_view v) {
  return base::ParseDecimalInt64(base::TrimSpace(v));
}

std::vector<const HtmlNode*> HtmlTableRows(const HtmlNode& table) {
  std::vector<const HtmlNode*> rows;
  CollectRows(table, rows, 0);
  return rows;
}

}  // namespace quorel::document
