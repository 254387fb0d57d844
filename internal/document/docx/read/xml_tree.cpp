#include "internal/document/docx/read/xml_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <expat.h>

#include "internal/base/text.h"

namespace quorel::document {
namespace {

std::string_view LocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct ParserCloser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Arena blocks double from small (most parts are short) up to a size where
// the kernel can back them with huge pages: a big part's tree then costs a
// few page faults instead of tens of thousands.
constexpr size_t kFirstBlock = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMaxBlock = size_t{4} << 20;

std::byte* AllocateBlock(size_t size) {
  void* p = nullptr;
  if (size >= kHugePage) {
    p = std::aligned_alloc(kHugePage, size);
#ifdef MADV_HUGEPAGE
    if (p) (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(size);
  }
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

}  // namespace

void XArenaFree::operator()(void* p) const { std::free(p); }

std::string_view XNode::Src() const { return tree_ ? tree_->src : std::string_view(); }

std::string_view XNode::Raw() const {
  std::string_view src = Src();
  if (src.empty() || raw_start < 0 || raw_start >= raw_end ||
      raw_end > static_cast<int64_t>(src.size())) {
    return {};
  }
  return src.substr(static_cast<size_t>(raw_start), static_cast<size_t>(raw_end - raw_start));
}

const XAttr* XNode::AttrsBegin() const { return attr_count_ > 0 ? attrs_ : nullptr; }
const XAttr* XNode::AttrsEnd() const { return attr_count_ > 0 ? attrs_ + attr_count_ : nullptr; }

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

// Builds the tree from expat's callbacks. Expat checks well-formedness and
// reports where each tag starts and how long it is; names, texts and values
// are views into the source wherever expat passed them unchanged.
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
  struct Open {
    XNode* node;
    XNode* last_child;
    std::string* own_text;  // the element's decoded text, once copied
  };

  void Stop(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Room for `n` objects of type T in the arena (n > 0).
  template <class T>
  T* Place(size_t n) {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= 8 && sizeof(T) % 8 == 0);
    XTreeData& d = *data_;
    size_t bytes = n * sizeof(T);
    auto space = static_cast<size_t>(d.block_end - d.free_at);
    if (d.free_at == nullptr || space < bytes) {
      size_t size = d.blocks.empty() ? kFirstBlock : std::min(last_block_ * 2, kMaxBlock);
      last_block_ = size;
      size = std::max(size, bytes);
      if (size >= kHugePage) size = (size + kHugePage - 1) / kHugePage * kHugePage;
      d.blocks.emplace_back(AllocateBlock(size));
      d.free_at = d.blocks.back().get();
      d.block_end = d.free_at + size;
    }
    T* out = reinterpret_cast<T*>(d.free_at);
    for (size_t i = 0; i < n; ++i) std::construct_at(out + i);
    d.free_at += bytes;
    return out;
  }

  // Matches the NUL-terminated `s` against the bytes at `p` (up to `end`),
  // moving `p` past the bytes that agree. True when all of `s` agreed; then
  // `colon`, if not null, points at the first ":" among them.
  static bool MatchCString(const char*& p, const char* end, const char* s, const char** colon) {
    while (*s != '\0' && p < end && *p == *s) {
      if (*s == ':' && colon && !*colon) *colon = p;
      ++p;
      ++s;
    }
    return *s == '\0';
  }

  // The name and value of the attribute that follows `p` in a start tag
  // expat has accepted, matched against the name and value expat passed:
  // views of the tag's bytes where they agree, copies where expat decoded
  // something. Moves `p` past the value's closing quote; sets it to null
  // when the tag does not read that way (everything is then copied).
  void LocateAttr(const char*& p, const char* tag_end, const char* name, const char* value,
                  std::string_view& local, std::string_view& value_out) {
    if (p) {
      while (p < tag_end && IsSpace(*p)) ++p;
      const char* name_start = p;
      const char* colon = nullptr;
      if (MatchCString(p, tag_end, name, &colon) && p < tag_end && (*p == '=' || IsSpace(*p))) {
        local = colon ? std::string_view(colon + 1, static_cast<size_t>(p - colon - 1))
                      : std::string_view(name_start, static_cast<size_t>(p - name_start));
        while (p < tag_end && *p != '"' && *p != '\'') ++p;
        if (p < tag_end) {
          const char quote = *p++;
          const char* value_start = p;
          const bool same = MatchCString(p, tag_end, value, nullptr) && p < tag_end && *p == quote;
          const void* close = same ? p : std::memchr(p, quote, static_cast<size_t>(tag_end - p));
          if (close != nullptr) {
            value_out = same ? std::string_view(value_start, static_cast<size_t>(p - value_start))
                             : std::string_view(data_->owned.emplace_back(value));
            p = static_cast<const char*>(close) + 1;
            return;
          }
        }
      }
      p = nullptr;
    }
    local = LocalName(data_->owned.emplace_back(name));
    value_out = data_->owned.emplace_back(value);
  }

  static void OnStart(void* user, const XML_Char* qname, const XML_Char** atts) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty()) return;
    if (static_cast<int>(self->stack_.size()) >= kMaxXmlDepth) {
      self->Stop("XML nesting deeper than " + std::to_string(kMaxXmlDepth) + " elements");
      return;
    }
    XTreeData& d = *self->data_;
    const int64_t start = XML_GetCurrentByteIndex(self->parser_);
    const int64_t count = XML_GetCurrentByteCount(self->parser_);
    ++d.node_count;
    XNode* node = self->Place<XNode>(1);
    node->tree_ = &d;
    node->raw_start = start;
    node->raw_end = start + count;  // the start tag's end; an empty element ends here
    const char* tag = nullptr;
    const char* tag_end = nullptr;
    if (start >= 0 && count > 0 && static_cast<uint64_t>(start + count) <= d.src.size()) {
      tag = d.src.data() + start;
      tag_end = tag + count;
    }
    // Expat passes names as they stand in the tag, just after its "<".
    const char* p = tag ? tag + 1 : nullptr;
    const char* colon = nullptr;
    if (p && MatchCString(p, tag_end, qname, &colon)) {
      node->name = colon ? std::string_view(colon + 1, static_cast<size_t>(p - colon - 1))
                         : std::string_view(tag + 1, static_cast<size_t>(p - tag - 1));
    } else {
      node->name = LocalName(d.owned.emplace_back(qname));
      p = nullptr;
    }

    size_t n_atts = 0;
    while (atts[n_atts * 2]) ++n_atts;
    if (n_atts > 0) {
      XAttr* attrs = self->Place<XAttr>(n_atts);
      size_t kept = 0;
      // Attributes come in the order they stand in the tag.
      for (size_t i = 0; i < n_atts; ++i) {
        std::string_view local;
        std::string_view value;
        self->LocateAttr(p, tag_end, atts[2 * i], atts[2 * i + 1], local, value);
        bool seen = false;
        for (size_t j = 0; j < kept; ++j) {
          if (attrs[j].name == local) {
            seen = true;  // the first of each local name wins
            break;
          }
        }
        if (!seen) attrs[kept++] = XAttr{local, value};
      }
      node->attrs_ = attrs;
      node->attr_count_ = static_cast<uint32_t>(kept);
    }
    if (self->stack_.empty()) {
      self->root_ = node;
    } else {
      Open& parent = self->stack_.back();
      node->parent_ = parent.node;
      if (parent.last_child) {
        parent.last_child->next_sibling_ = node;
      } else {
        parent.node->first_child_ = node;
      }
      parent.last_child = node;
    }
    self->stack_.push_back(Open{node, nullptr, nullptr});
  }

  static void OnEnd(void* user, const XML_Char* /*qname*/) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty() || self->stack_.empty()) return;
    XNode* node = self->stack_.back().node;
    const int count = XML_GetCurrentByteCount(self->parser_);
    if (count > 0) node->raw_end = XML_GetCurrentByteIndex(self->parser_) + count;
    self->stack_.pop_back();
  }

  static void OnText(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<XmlTreeBuilder*>(user);
    if (!self->error_.empty() || self->stack_.empty()) return;
    Open& open = self->stack_.back();
    XNode* node = open.node;
    std::string_view chunk(s, static_cast<size_t>(len));
    std::string_view src = self->data_->src;
    const int64_t at = XML_GetCurrentByteIndex(self->parser_);
    const bool verbatim = at >= 0 && XML_GetCurrentByteCount(self->parser_) == len &&
                          static_cast<uint64_t>(at) + chunk.size() <= src.size() &&
                          std::memcmp(src.data() + at, s, chunk.size()) == 0;
    if (open.own_text == nullptr) {
      if (verbatim && node->text.empty()) {
        node->text = src.substr(static_cast<size_t>(at), chunk.size());
        return;
      }
      if (verbatim && node->text.data() + node->text.size() == src.data() + at) {
        node->text = std::string_view(node->text.data(), node->text.size() + chunk.size());
        return;
      }
      open.own_text = &self->data_->owned.emplace_back(node->text);
    }
    open.own_text->append(chunk);
    node->text = *open.own_text;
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
  std::vector<Open> stack_;
  size_t last_block_ = 0;
  XNode* root_ = nullptr;
  std::string error_;
};

base::Result<XmlTree> ParseXmlTree(std::string_view data) { return XmlTreeBuilder(data).Run(); }

}  // namespace quorel::document
