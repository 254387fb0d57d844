#include "internal/document/docx/read/xml_tree.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <expat.h>

#include "internal/base/text.h"

namespace quorel::document {
namespace {

std::string_view LocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

struct ParserCloser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string_view XNode::Src() const { return tree_ ? tree_->src : std::string_view(); }

std::string_view XNode::Raw() const {
  std::string_view src = Src();
  if (src.empty() || raw_start < 0 || raw_start >= raw_end ||
      raw_end > static_cast<int64_t>(src.size())) {
    return {};
  }
  return src.substr(static_cast<size_t>(raw_start), static_cast<size_t>(raw_end - raw_start));
}

const XAttr* XNode::AttrsBegin() const {
  return tree_ && attr_count_ > 0 ? tree_->attrs.data() + attr_begin_ : nullptr;
}
const XAttr* XNode::AttrsEnd() const {
  return tree_ && attr_count_ > 0 ? tree_->attrs.data() + attr_begin_ + attr_count_ : nullptr;
}

const std::string_view* XNode::FindAttr(std::string_view local) const {
  for (const XAttr* a = AttrsBegin(); a != AttrsEnd(); ++a) {
    if (a->name == local) return &a->value;
  }
  return nullptr;
}

std::string_view XNode::Attr(std::string_view local) const {
  const std::string_view* v = FindAttr(local);
  return v ? *v : std::string_view();
}

const XNode* XNode::Child(std::string_view local) const {
  for (const XNode* c = first_child_; c; c = c->next_sibling_) {
    if (c->name == local) return c;
  }
  return nullptr;
}

std::vector<const XNode*> XNode::ChildrenNamed(std::string_view local) const {
  std::vector<const XNode*> out;
  for (const XNode* c = first_child_; c; c = c->next_sibling_) {
    if (c->name == local) out.push_back(c);
  }
  return out;
}

const XNode* XNode::FirstDescendant(std::string_view local) const {
  // Iterative pre-order walk: each child, then its subtree, then the next sibling.
  const XNode* n = first_child_;
  while (n) {
    if (n->name == local) return n;
    if (n->first_child_) {
      n = n->first_child_;
      continue;
    }
    while (n != this && !n->next_sibling_) n = n->parent_;
    if (n == this) break;
    n = n->next_sibling_;
  }
  return nullptr;
}

class XmlTreeBuilder {
 public:
  explicit XmlTreeBuilder(std::string_view src) : data_(std::make_unique<XTreeData>()) {
    data_->src = src;
    stack_.reserve(64);
  }

  base::Result<XmlTree> Run() {
    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return base::Fail("XML parser unavailable");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlTreeBuilder::OnStart, &XmlTreeBuilder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &XmlTreeBuilder::OnText);
    XML_SetXmlDeclHandler(parser_, &XmlTreeBuilder::OnDecl);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlTreeBuilder::OnDoctype);
    // No entity of any kind is ever loaded from outside.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    std::string_view rest = data_->src;
    XML_Status status = XML_STATUS_OK;
    do {
      size_t n = std::min<size_t>(rest.size(), INT_MAX / 2);
      bool final = n == rest.size();
      status = XML_Parse(parser_, rest.data(), static_cast<int>(n), final ? 1 : 0);
      rest.remove_prefix(n);
      if (final) break;
    } while (status == XML_STATUS_OK);

    if (!error_.empty()) return base::Fail("{}", error_);
    if (status != XML_STATUS_OK) {
      XML_Error code = XML_GetErrorCode(parser_);
      if (code == XML_ERROR_NO_ELEMENTS && root_ == nullptr) return base::Fail("empty XML document");
      return base::Fail("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_),
                        XML_ErrorString(code));
    }
    if (root_ == nullptr) return base::Fail("empty XML document");
    XmlTree tree;
    tree.root_ = root_;
    tree.data_ = std::move(data_);
    return tree;
  }

 private:
  void Stop(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  std::string_view InternName(std::string_view local) {
    auto it = data_->names.find(local);
    if (it == data_->names.end()) it = data_->names.emplace(local).first;
    return *it;
  }

  static void OnStart(void* user, const XML_Char* qname, const XML_Char** atts) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty()) return;
    if (static_cast<int>(self->stack_.size()) >= kMaxXmlDepth) {
      self->Stop("XML nesting deeper than " + std::to_string(kMaxXmlDepth) + " elements");
      return;
    }
    XTreeData& d = *self->data_;
    int64_t start = XML_GetCurrentByteIndex(self->parser_);
    int64_t count = XML_GetCurrentByteCount(self->parser_);
    XNode& node = d.nodes.emplace_back();
    node.tree_ = &d;
    node.raw_start = start;
    node.raw_end = start + count;  // the start tag's end; an empty element ends here
    // The name as it stands in the source (no copy); expat passes names unchanged.
    size_t qlen = std::strlen(qname);
    std::string_view in_src;
    if (start >= 0 && static_cast<size_t>(start) + 1 + qlen <= d.src.size()) {
      in_src = d.src.substr(static_cast<size_t>(start) + 1, qlen);
    }
    node.name = in_src == std::string_view(qname, qlen) ? LocalName(in_src)
                                                        : self->InternName(LocalName(qname));
    node.attr_begin_ = static_cast<uint32_t>(d.attrs.size());
    std::string_view tag;
    if (start >= 0 && static_cast<size_t>(start + count) <= d.src.size()) {
      tag = d.src.substr(static_cast<size_t>(start), static_cast<size_t>(count));
    }
    size_t search_from = 0;
    for (const XML_Char** a = atts; a && *a; a += 2) {
      std::string_view local = LocalName(a[0]);
      bool seen = false;
      for (size_t i = node.attr_begin_; i < d.attrs.size(); ++i) {
        if (d.attrs[i].name == local) {
          seen = true;  // the first of each local name wins
          break;
        }
      }
      if (seen) continue;
      // The value's own bytes in the tag when nothing was decoded (equal bytes
      // anywhere in the tag serve as well), else a copy.
      std::string_view value(a[1]);
      if (!value.empty()) {
        size_t at = tag.find(value, search_from);
        if (at != std::string_view::npos) {
          search_from = at + value.size();
          value = tag.substr(at, value.size());
        } else {
          value = d.owned.emplace_back(value);
        }
      }
      d.attrs.push_back(XAttr{self->InternName(local), value});
    }
    node.attr_count_ = static_cast<uint32_t>(d.attrs.size() - node.attr_begin_);
    if (self->stack_.empty()) {
      self->root_ = &node;
    } else {
      XNode* parent = self->stack_.back();
      if (parent->last_child_) {
        parent->last_child_->next_sibling_ = &node;
      } else {
        parent->first_child_ = &node;
      }
      parent->last_child_ = &node;
    }
    node.parent_ = self->stack_.empty() ? nullptr : self->stack_.back();
    self->stack_.push_back(&node);
    self->own_text_.push_back(nullptr);
  }

  static void OnEnd(void* user, const XML_Char* /*qname*/) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty() || self->stack_.empty()) return;
    XNode* node = self->stack_.back();
    int64_t count = XML_GetCurrentByteCount(self->parser_);
    if (count > 0) node->raw_end = XML_GetCurrentByteIndex(self->parser_) + count;
    self->stack_.pop_back();
    self->own_text_.pop_back();
  }

  static void OnText(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty() || self->stack_.empty()) return;
    XNode* node = self->stack_.back();
    std::string_view chunk(s, static_cast<size_t>(len));
    std::string_view src = self->data_->src;
    int64_t at = XML_GetCurrentByteIndex(self->parser_);
    bool verbatim = at >= 0 && XML_GetCurrentByteCount(self->parser_) == len &&
                    static_cast<size_t>(at) + chunk.size() <= src.size() &&
                    src.substr(static_cast<size_t>(at), chunk.size()) == chunk;
    std::string*& own = self->own_text_.back();
    if (own == nullptr) {
      if (verbatim && node->text.empty()) {
        node->text = src.substr(static_cast<size_t>(at), chunk.size());
        return;
      }
      if (verbatim && node->text.data() + node->text.size() == src.data() + at) {
        node->text = std::string_view(node->text.data(), node->text.size() + chunk.size());
        return;
      }
      own = &self->data_->owned.emplace_back(node->text);
    }
    own->append(chunk);
    node->text = *own;
  }

  static void OnDecl(void* user, const XML_Char* /*version*/, const XML_Char* encoding,
                     int /*standalone*/) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (encoding && !base::EqualFoldAscii(encoding, "UTF-8")) {
      self->Stop("XML encoding " + base::Quote(encoding) + " not supported (UTF-8 only)");
    }
  }

  static void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlTreeBuilder*>(user)->Stop("XML document type declarations are not allowed");
  }

  std::unique_ptr<XTreeData> data_;
  XML_Parser parser_ = nullptr;
  std::vector<XNode*> stack_;
  std::vector<std::string*> own_text_;  // per open element: its decoded text, if copied
  XNode* root_ = nullptr;
  std::string error_;
};

base::Result<XmlTree> ParseXmlTree(std::string_view data) { return XmlTreeBuilder(data).Run(); }

}  // namespace quorel::document
