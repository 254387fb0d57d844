#include "internal/document/docx/read/xml_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/html/html_expat.h"

namespace quorel::document {
namespace {

std::string_view LocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The tokenizer's messages (worded as expat words them, which callers show).
constexpr std::string_view kInvalidToken = "not well-formed (invalid token)";
constexpr std::string_view kUnclosedToken = "unclosed token";
constexpr std::string_view kPartialChar = "partial character";
constexpr std::string_view kNoElement = "no element found";
constexpr std::string_view kMismatchedTag = "mismatched tag";
constexpr std::string_view kDuplicateAttr = "duplicate attribute";
constexpr std::string_view kJunkAfter = "junk after document element";
constexpr std::string_view kUndefinedEntity = "undefined entity";
constexpr std::string_view kBadCharRef = "reference to invalid character number";
constexpr std::string_view kMisplacedDecl = "XML or text declaration not at start of entity";
constexpr std::string_view kBadDecl = "XML declaration not well-formed";
constexpr std::string_view kUnclosedCdata = "unclosed CDATA section";

// Byte classes. In character data everything but these bytes is copied as it
// stands: "<", "&", CR (line ends are normalised), "]" (for "]]>"), control
// bytes and the bytes of multi-byte characters, which are checked.
enum ByteClass : uint8_t { kPlain = 0, kStop = 1 };

constexpr std::array<uint8_t, 256> MakeTextStops() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kStop;
  t['\t'] = kPlain;
  t['\n'] = kPlain;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kStop;
  t['<'] = kStop;
  t['&'] = kStop;
  t[']'] = kStop;
  return t;
}
// In attribute values: both quotes, "<", "&", every white space byte (they
// become spaces), control bytes and multi-byte characters.
constexpr std::array<uint8_t, 256> MakeValueStops() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kStop;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kStop;
  t['<'] = kStop;
  t['&'] = kStop;
  t['"'] = kStop;
  t['\''] = kStop;
  return t;
}
// In comments, processing instructions and CDATA: the end marker's first
// byte is the caller's business; here control bytes and multi-byte characters.
constexpr std::array<uint8_t, 256> MakeMarkupStops() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kStop;
  t['\t'] = kPlain;
  t['\n'] = kPlain;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kStop;
  return t;
}
constexpr std::array<uint8_t, 256> kTextStops = MakeTextStops();
constexpr std::array<uint8_t, 256> kValueStops = MakeValueStops();
constexpr std::array<uint8_t, 256> kMarkupStops = MakeMarkupStops();

// ASCII name characters: 1 may start a name, 2 only continue one.
constexpr std::array<uint8_t, 256> MakeNameChars() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  t['_'] = 1;
  t[':'] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  t['-'] = 2;
  t['.'] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kNameChars = MakeNameChars();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool IsNameStartCp(uint32_t cp) {
  return (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) ||
         (cp >= 0x370 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) ||
         (cp >= 0x200C && cp <= 0x200D) || (cp >= 0x2070 && cp <= 0x218F) ||
         (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) ||
         (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool IsNameCp(uint32_t cp) {
  return IsNameStartCp(cp) || cp == 0xB7 || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x203F && cp <= 0x2040);
}

enum class Utf8 { kOk, kInvalid, kPartial };

// Decodes the multi-byte UTF-8 character at `p` (its first byte is >= 0x80)
// into `cp` and moves past it. Overlong forms, surrogates and values past
// U+10FFFF are invalid; a sound start cut off by `end` is partial.
Utf8 DecodeUtf8(const char*& p, const char* end, uint32_t& cp) {
  auto u = [](char c) { return static_cast<uint8_t>(c); };
  uint8_t c0 = u(p[0]);
  int need;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (c0 < 0xC2) return Utf8::kInvalid;
  if (c0 < 0xE0) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return Utf8::kInvalid;
  }
  for (int i = 1; i <= need; ++i) {
    if (p + i >= end) return Utf8::kPartial;
    uint8_t c = u(p[i]);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return Utf8::kInvalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  p += need + 1;
  return Utf8::kOk;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

// Attribute counts past this are checked for repeats through a hash set.
constexpr size_t kLinearAttrScan = 16;

// Expat's reading of bytes the tokenizer accepted: fine, or its syntax error.
// Its names beyond ASCII are the letters, digits and marks of XML's first
// editions, fewer than the tokenizer's ranges allow.
base::Result<> ExpatAccepts(std::string_view data) {
  ExpatParser parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw std::bad_alloc();
  if (FeedExpat(parser.get(), data, true, size_t{1} << 30)) return base::Ok();
  return base::Fail("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser.get()),
                    XML_ErrorString(XML_GetErrorCode(parser.get())));
}

}  // namespace

void XArenaFree::operator()(void* p) const { std::free(p); }

XTreeData::~XTreeData() {
  if (budget) budget->Release(charged);
}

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

// One pass over the bytes: well-formedness checked as it goes (UTF-8, XML
// characters, names, references, tag nesting, repeated attributes), every
// element recorded with its byte range. Texts and values stay views into the
// source unless a reference or line end had to be decoded.
class XmlTreeBuilder {
 public:
  XmlTreeBuilder(std::string_view src, ReadBudget* budget)
      : data_(std::make_unique<XTreeData>()),
        begin_(src.data()),
        p_(src.data()),
        end_(src.data() + src.size()) {
    data_->src = src;
    data_->budget = budget;
    stack_.reserve(64);
  }

  base::Result<XmlTree> Run() {
    if (!ParseDocument()) return Failure();
    if (root_ == nullptr) return base::Fail("empty XML document");
    // A name beyond ASCII is one expat must know too: the live editor's
    // index and save checks read the main part with expat, and a part one
    // reader takes and the other refuses would show but never edit.
    if (wide_names_) QUOREL_RETURN_IF_ERROR(ExpatAccepts(data_->src));
    XmlTree tree;
    tree.root_ = root_;
    tree.data_ = std::move(data_);
    return tree;
  }

  // ---- one child of the container at a time (XmlChildReader) ----

  void StreamChildrenOf(std::string_view container) {
    stream_ = true;
    container_ = container;
  }
  bool ContainerFound() const { return container_found_; }

  base::Result<const XNode*> NextChild() {
    if (failed_) return Failure();
    if (finished_) return nullptr;
    if (reset_pending_) {
      reset_pending_ = false;
      ResetToMark();
    }
    if (!started_) {
      started_ = true;
      if (!StartStream()) return FailStream();
      if (finished_) {
        message_ = "empty XML document";
        return FailStream();
      }
    }
    while (!stack_.empty()) {
      closed_ = nullptr;
      if (!Step()) return FailStream();
      if (in_container_ && stack_.size() < 2) {
        // The container ended: what follows is only checked.
        in_container_ = false;
        level_ = 1;
        mark_ = root_mark_;
        ResetToMark();
        continue;
      }
      if (closed_ == nullptr) continue;
      if (in_container_ || container_.empty()) {
        reset_pending_ = true;
        return closed_;
      }
      ResetToMark();  // a child of the root beside the container
    }
    bool at_end = false;
    if (!ParseMisc(false, at_end)) return FailStream();
    // As for a whole tree: names beyond ASCII must be ones expat knows.
    if (wide_names_) {
      if (auto accepted = ExpatAccepts(data_->src); !accepted) {
        message_ = accepted.error().What();
        return FailStream();
      }
    }
    finished_ = true;
    return nullptr;
  }

 private:
  // Where the arena stood after the elements a stream keeps open.
  struct Mark {
    size_t blocks = 0;
    std::byte* free_at = nullptr;
    std::byte* block_end = nullptr;
    size_t owned = 0;
    size_t node_count = 0;
    size_t last_block = 0;
  };

  Mark Here() const {
    return Mark{data_->blocks.size(), data_->free_at,      data_->block_end,
                data_->owned.size(),  data_->node_count,   last_block_};
  }

  // Drops everything built since the mark: the collected child's subtree.
  void ResetToMark() {
    XTreeData& d = *data_;
    while (d.blocks.size() > mark_.blocks) {
      size_t size = block_sizes_.back();
      block_sizes_.pop_back();
      d.blocks.pop_back();
      if (d.budget) {
        d.budget->Release(size);
        d.charged -= size;
      }
    }
    d.free_at = mark_.free_at;
    d.block_end = mark_.block_end;
    last_block_ = mark_.last_block;
    while (d.owned.size() > mark_.owned) d.owned.pop_back();
    d.node_count = mark_.node_count;
    if (stack_.size() >= level_ && level_ > 0) {
      Open& parent = stack_[level_ - 1];
      parent.last_child = nullptr;
      parent.node->first_child_ = nullptr;
    }
  }

  // The prolog and the root's start tag.
  bool StartStream() {
    if (StartsWith(p_, "\xEF\xBB\xBF")) p_ += 3;
    if (StartsWith(p_, "<?xml") && (p_ + 5 >= end_ || !kNameChars[static_cast<uint8_t>(p_[5])])) {
      if (!ParsePi(true)) return false;
    }
    bool at_end = false;
    if (!ParseMisc(true, at_end)) return false;
    if (at_end) {
      finished_ = true;
      return true;
    }
    level_ = 1;
    if (container_.empty()) container_found_ = true;
    if (!ParseStartTag()) return false;
    root_mark_ = mark_ = Here();
    return true;
  }

  base::Error Failure() const {
    if (over_budget_ && data_->budget) return data_->budget->Refusal();
    if (!message_.empty()) return base::Error(message_);
    return base::Error(fmt::format("XML syntax error on line {}: {}", LineAt(error_at_), error_));
  }
  base::Error FailStream() {
    failed_ = true;
    return Failure();
  }

  struct Open {
    XNode* node;
    std::string_view qname;
    XNode* last_child;
    std::string* own_text;  // the element's decoded text, once copied
  };
  struct PendingAttr {
    std::string_view qname;
    std::string_view value;
  };

  // A tokenizer error at `at`; always returns false.
  bool Fail(std::string_view what, const char* at) {
    error_ = what;
    error_at_ = at;
    return false;
  }
  // One of this reader's own refusals (not a syntax error).
  bool Refuse(std::string message) {
    message_ = std::move(message);
    return false;
  }
  bool FailEof(std::string_view what) { return Fail(what, end_); }

  size_t LineAt(const char* at) const {
    size_t line = 1;
    for (const char* q = begin_; q < at && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
      } else if (*q == '\r' && !(q + 1 < end_ && q[1] == '\n')) {
        ++line;
      }
    }
    return line;
  }

  bool StartsWith(const char* at, std::string_view s) const {
    return static_cast<size_t>(end_ - at) >= s.size() && std::memcmp(at, s.data(), s.size()) == 0;
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  // Reads a name at p_; false (with the error set) when none stands there.
  bool ParseName(std::string_view& name) {
    const char* start = p_;
    bool first = true;
    while (p_ < end_) {
      auto c = static_cast<uint8_t>(*p_);
      if (c < 0x80) {
        uint8_t k = kNameChars[c];
        if (k == 0 || (first && k != 1)) break;
        ++p_;
      } else {
        const char* at = p_;
        uint32_t cp = 0;
        Utf8 r = DecodeUtf8(p_, end_, cp);
        if (r == Utf8::kPartial) return FailEof(kPartialChar);
        if (r == Utf8::kInvalid || !(first ? IsNameStartCp(cp) : IsNameCp(cp))) {
          return Fail(kInvalidToken, at);
        }
        wide_names_ = true;
      }
      first = false;
    }
    if (first) return p_ >= end_ ? FailEof(kUnclosedToken) : Fail(kInvalidToken, p_);
    name = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Checks the multi-byte character at p_ and moves past it.
  bool SkipMultiByte() {
    const char* at = p_;
    uint32_t cp = 0;
    Utf8 r = DecodeUtf8(p_, end_, cp);
    if (r == Utf8::kPartial) return FailEof(kPartialChar);
    if (r == Utf8::kInvalid || !IsXmlChar(cp)) return Fail(kInvalidToken, at);
    return true;
  }

  // A reference at p_ ("&..."), decoded onto `out`.
  bool ParseReference(std::string& out) {
    const char* at = p_;
    ++p_;
    if (p_ >= end_) return FailEof(kUnclosedToken);
    if (*p_ == '#') {
      ++p_;
      bool hex = p_ < end_ && *p_ == 'x';
      if (hex) ++p_;
      uint32_t cp = 0;
      int digits = 0;
      while (p_ < end_) {
        char c = *p_;
        uint32_t d;
        if (c >= '0' && c <= '9') {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          break;
        }
        cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + d, 0x110000);
        ++digits;
        ++p_;
      }
      if (p_ >= end_) return FailEof(kUnclosedToken);
      if (digits == 0 || *p_ != ';') return Fail(kInvalidToken, p_);
      ++p_;
      if (!IsXmlChar(cp)) return Fail(kBadCharRef, at);
      AppendUtf8(out, cp);
      return true;
    }
    std::string_view name;
    if (!ParseName(name)) return false;
    if (p_ >= end_) return FailEof(kUnclosedToken);
    if (*p_ != ';') return Fail(kInvalidToken, p_);
    ++p_;
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else {
      return Fail(kUndefinedEntity, at);
    }
    return true;
  }

  // A quoted attribute value at p_. Literal white space becomes a space (CR
  // LF as one); references are decoded.
  bool ParseValue(std::string_view& value) {
    if (p_ >= end_) return FailEof(kUnclosedToken);
    char quote = *p_;
    if (quote != '"' && quote != '\'') return Fail(kInvalidToken, p_);
    ++p_;
    const char* start = p_;
    std::string* own = nullptr;
    const char* run = p_;
    while (true) {
      while (p_ < end_ && kValueStops[static_cast<uint8_t>(*p_)] == kPlain) ++p_;
      if (p_ >= end_) return FailEof(kUnclosedToken);
      char c = *p_;
      if (c == quote) break;
      if (c == '"' || c == '\'') {
        ++p_;
        continue;
      }
      if (static_cast<uint8_t>(c) >= 0x80) {
        if (!SkipMultiByte()) return false;
        continue;
      }
      if (c == '<') return Fail(kInvalidToken, p_);
      if (c != '&' && !IsSpace(c)) return Fail(kInvalidToken, p_);
      if (own == nullptr) own = &data_->owned.emplace_back();
      own->append(run, static_cast<size_t>(p_ - run));
      if (c == '&') {
        if (!ParseReference(*own)) return false;
      } else {
        own->push_back(' ');
        if (c == '\r' && p_ + 1 < end_ && p_[1] == '\n') ++p_;
        ++p_;
      }
      run = p_;
    }
    if (own) {
      own->append(run, static_cast<size_t>(p_ - run));
      value = *own;
    } else {
      value = std::string_view(start, static_cast<size_t>(p_ - start));
    }
    ++p_;  // the closing quote
    return true;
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
      if (d.budget) {
        d.charged += size;
        if (!d.budget->Charge(size)) {
          over_budget_ = true;
          d.charged -= size;
          d.budget->Release(size);
          return nullptr;
        }
      }
      d.blocks.emplace_back(AllocateBlock(size));
      block_sizes_.push_back(size);
      d.free_at = d.blocks.back().get();
      d.block_end = d.free_at + size;
    }
    T* out = reinterpret_cast<T*>(d.free_at);
    for (size_t i = 0; i < n; ++i) std::construct_at(out + i);
    d.free_at += bytes;
    return out;
  }

  XNode* NewNode() {
    XNode* node = Place<XNode>(1);
    if (node == nullptr) return nullptr;
    ++data_->node_count;
    node->tree_ = data_.get();
    return node;
  }

  // A start tag at p_ (its "<" followed by a name start); the element is
  // added to the tree and, unless empty, opened.
  bool ParseStartTag() {
    const char* tag_start = p_;
    ++p_;
    std::string_view qname;
    if (!ParseName(qname)) return false;
    pending_.clear();
    bool empty = false;
    while (true) {
      const char* before = p_;
      SkipSpace();
      if (p_ >= end_) return FailEof(kUnclosedToken);
      if (*p_ == '>') {
        ++p_;
        break;
      }
      if (*p_ == '/') {
        if (p_ + 1 >= end_) return FailEof(kUnclosedToken);
        if (p_[1] != '>') return Fail(kInvalidToken, p_);
        p_ += 2;
        empty = true;
        break;
      }
      if (p_ == before) return Fail(kInvalidToken, p_);
      const char* attr_at = p_;
      PendingAttr a;
      if (!ParseName(a.qname)) return false;
      SkipSpace();
      if (p_ >= end_) return FailEof(kUnclosedToken);
      if (*p_ != '=') return Fail(kInvalidToken, p_);
      ++p_;
      SkipSpace();
      if (!ParseValue(a.value)) return false;
      if (IsRepeated(a.qname)) return Fail(kDuplicateAttr, attr_at);
      pending_.push_back(a);
    }
    if (static_cast<int>(stack_.size()) >= kMaxXmlDepth) {
      return Refuse("XML nesting deeper than " + std::to_string(kMaxXmlDepth) + " elements");
    }

    XNode* node = NewNode();
    if (node == nullptr) return false;  // past the budget
    node->name = LocalName(qname);
    node->raw_start = tag_start - begin_;
    node->raw_end = p_ - begin_;  // the start tag's end; an empty element ends here
    if (!pending_.empty()) {
      // The first attribute of each local name wins.
      size_t kept = 0;
      bool many = pending_.size() > kLinearAttrScan;
      if (many) seen_.clear();
      for (size_t i = 0; i < pending_.size(); ++i) {
        std::string_view local = LocalName(pending_[i].qname);
        bool seen = false;
        if (many) {
          seen = !seen_.insert(local).second;
        } else {
          for (size_t j = 0; j < kept; ++j) {
            if (LocalName(pending_[j].qname) == local) {
              seen = true;
              break;
            }
          }
        }
        if (!seen) pending_[kept++] = pending_[i];
      }
      XAttr* attrs = Place<XAttr>(kept);
      if (attrs == nullptr) return false;
      for (size_t i = 0; i < kept; ++i) {
        attrs[i] = XAttr{LocalName(pending_[i].qname), pending_[i].value};
      }
      node->attrs_ = attrs;
      node->attr_count_ = static_cast<uint32_t>(kept);
    }
    bool container = false;
    if (stack_.empty()) {
      root_ = node;
    } else {
      container = stream_ && !container_found_ && stack_.size() == 1 &&
                  node->name == std::string_view(container_);
      Open& parent = stack_.back();
      node->parent_ = parent.node;
      if (parent.last_child) {
        parent.last_child->next_sibling_ = node;
      } else {
        parent.node->first_child_ = node;
      }
      parent.last_child = node;
    }
    if (container) container_found_ = true;
    if (empty) {
      if (stream_ && stack_.size() == level_) closed_ = node;
      return true;
    }
    stack_.push_back(Open{node, qname, nullptr, nullptr});
    if (container) {
      in_container_ = true;
      level_ = 2;
      mark_ = Here();
    }
    return true;
  }

  // Whether this tag already has an attribute of that exact name.
  bool IsRepeated(std::string_view qname) {
    if (pending_.size() < kLinearAttrScan) {
      for (const PendingAttr& a : pending_) {
        if (a.qname == qname) return true;
      }
      return false;
    }
    if (pending_.size() == kLinearAttrScan) {
      qnames_.clear();
      for (const PendingAttr& a : pending_) qnames_.insert(a.qname);
    }
    return !qnames_.insert(qname).second;
  }

  // An end tag at p_ ("</"); closes the innermost element.
  bool ParseEndTag() {
    p_ += 2;
    std::string_view qname;
    if (!ParseName(qname)) return false;
    SkipSpace();
    if (p_ >= end_) return FailEof(kUnclosedToken);
    if (*p_ != '>') return Fail(kInvalidToken, p_);
    ++p_;
    Open& open = stack_.back();
    if (qname != open.qname) return Fail(kMismatchedTag, p_);
    open.node->raw_end = p_ - begin_;
    XNode* node = open.node;
    stack_.pop_back();
    if (stream_ && stack_.size() == level_) closed_ = node;
    return true;
  }

  // Text standing in the source from `s` to `e`, added to the open element.
  void AddText(Open& open, const char* s, const char* e) {
    if (s == e) return;
    std::string_view& text = open.node->text;
    if (open.own_text == nullptr) {
      if (text.empty()) {
        text = std::string_view(s, static_cast<size_t>(e - s));
        return;
      }
      if (text.data() + text.size() == s) {
        text = std::string_view(text.data(), text.size() + static_cast<size_t>(e - s));
        return;
      }
      open.own_text = &data_->owned.emplace_back(text);
    }
    open.own_text->append(s, static_cast<size_t>(e - s));
    text = *open.own_text;
  }

  std::string& OwnText(Open& open) {
    if (open.own_text == nullptr) open.own_text = &data_->owned.emplace_back(open.node->text);
    return *open.own_text;
  }

  // Whether the innermost open element is one a stream keeps open (the
  // root or the container): its text is checked, not kept.
  bool AtStreamAncestor() const { return stream_ && stack_.size() <= level_; }

  // Character data at p_ up to the next markup, added to the open element.
  bool ParseText() {
    if (AtStreamAncestor()) return SkipText();
    Open& open = stack_.back();
    const char* run = p_;
    while (true) {
      while (p_ < end_ && kTextStops[static_cast<uint8_t>(*p_)] == kPlain) ++p_;
      if (p_ >= end_) return FailEof(kNoElement);
      char c = *p_;
      if (c == '<') break;
      if (c == ']') {
        if (StartsWith(p_, "]]>")) return Fail(kInvalidToken, p_);
        ++p_;
        continue;
      }
      if (static_cast<uint8_t>(c) >= 0x80) {
        if (!SkipMultiByte()) return false;
        continue;
      }
      if (c == '&') {
        AddText(open, run, p_);
        std::string& own = OwnText(open);
        if (!ParseReference(own)) return false;
        open.node->text = own;
        run = p_;
        continue;
      }
      if (c == '\r') {
        AddText(open, run, p_);
        std::string& own = OwnText(open);
        own.push_back('\n');
        open.node->text = own;
        ++p_;
        if (p_ < end_ && *p_ == '\n') ++p_;
        run = p_;
        continue;
      }
      return Fail(kInvalidToken, p_);
    }
    AddText(open, run, p_);
    return true;
  }

  // Character data at p_ up to the next markup, checked and dropped.
  bool SkipText() {
    while (true) {
      while (p_ < end_ && kTextStops[static_cast<uint8_t>(*p_)] == kPlain) ++p_;
      if (p_ >= end_) return FailEof(kNoElement);
      char c = *p_;
      if (c == '<') return true;
      if (c == ']') {
        if (StartsWith(p_, "]]>")) return Fail(kInvalidToken, p_);
        ++p_;
        continue;
      }
      if (static_cast<uint8_t>(c) >= 0x80) {
        if (!SkipMultiByte()) return false;
        continue;
      }
      if (c == '&') {
        scratch_.clear();
        if (!ParseReference(scratch_)) return false;
        continue;
      }
      if (c == '\r') {
        ++p_;
        continue;
      }
      return Fail(kInvalidToken, p_);
    }
  }

  // Checks characters from p_ up to `marker`, moving p_ just past it; `cr`
  // tells whether a CR stood among them.
  bool SkipUntil(std::string_view marker, std::string_view unclosed, bool& cr) {
    while (true) {
      while (p_ < end_ && kMarkupStops[static_cast<uint8_t>(*p_)] == kPlain &&
             *p_ != marker[0]) {
        ++p_;
      }
      if (p_ >= end_) return FailEof(unclosed);
      char c = *p_;
      if (c == marker[0]) {
        if (StartsWith(p_, marker)) {
          p_ += marker.size();
          return true;
        }
        ++p_;
        continue;
      }
      if (static_cast<uint8_t>(c) >= 0x80) {
        if (!SkipMultiByte()) return false;
        continue;
      }
      if (c == '\r') {
        cr = true;
        ++p_;
        continue;
      }
      return Fail(kInvalidToken, p_);
    }
  }

  // "<!--" at p_.
  bool ParseComment() {
    p_ += 4;
    bool cr = false;
    if (!SkipUntil("--", kUnclosedToken, cr)) return false;
    if (p_ >= end_) return FailEof(kUnclosedToken);
    if (*p_ != '>') return Fail(kInvalidToken, p_);  // "--" inside a comment
    ++p_;
    return true;
  }

  // "<?" at p_; the XML declaration only where `decl_allowed`.
  bool ParsePi(bool decl_allowed) {
    const char* at = p_;
    p_ += 2;
    std::string_view target;
    if (!ParseName(target)) return false;
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      if (target != "xml") return Fail(kInvalidToken, p_);
      if (!decl_allowed) return Fail(kMisplacedDecl, at);
      return ParseDecl();
    }
    if (p_ >= end_) return FailEof(kUnclosedToken);
    if (StartsWith(p_, "?>")) {
      p_ += 2;
      return true;
    }
    if (!IsSpace(*p_)) return Fail(kInvalidToken, p_);
    bool cr = false;
    return SkipUntil("?>", kUnclosedToken, cr);
  }

  // A pseudo-attribute of the XML declaration: S name S? = S? quoted value
  // of letters, digits, ".", "_" and "-".
  bool DeclAttr(std::string_view& name, std::string_view& value) {
    const char* before = p_;
    SkipSpace();
    if (p_ == before || p_ >= end_ || kNameChars[static_cast<uint8_t>(*p_)] != 1) return false;
    const char* s = p_;
    while (p_ < end_ && kNameChars[static_cast<uint8_t>(*p_)] != 0) ++p_;
    name = std::string_view(s, static_cast<size_t>(p_ - s));
    SkipSpace();
    if (p_ >= end_ || *p_ != '=') return false;
    ++p_;
    SkipSpace();
    if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
    char q = *p_++;
    s = p_;
    while (p_ < end_ && *p_ != q) {
      char c = *p_;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')) {
        return false;
      }
      ++p_;
    }
    if (p_ >= end_) return false;
    value = std::string_view(s, static_cast<size_t>(p_ - s));
    ++p_;
    return true;
  }

  // The rest of "<?xml": version, then optional encoding and standalone.
  bool ParseDecl() {
    const char* at = p_;
    std::string_view name;
    std::string_view value;
    std::string_view encoding;
    bool have_encoding = false;
    int step = 0;  // 0 version, 1 encoding, 2 standalone
    while (true) {
      const char* mark = p_;
      SkipSpace();
      if (StartsWith(p_, "?>")) {
        if (step == 0) return Fail(kBadDecl, at);
        p_ += 2;
        break;
      }
      p_ = mark;
      // Only the version may be empty, as expat reads it.
      if (!DeclAttr(name, value) || (value.empty() && name != "version")) {
        return p_ >= end_ ? FailEof(kUnclosedToken) : Fail(kBadDecl, at);
      }
      if (step == 0 && name == "version") {
        step = 1;
      } else if (step == 1 && name == "encoding") {
        encoding = value;
        have_encoding = true;
        step = 2;
      } else if (step >= 1 && name == "standalone" && (value == "yes" || value == "no")) {
        step = 3;
      } else {
        return Fail(kBadDecl, at);
      }
    }
    if (have_encoding && !base::EqualFoldAscii(encoding, "UTF-8")) {
      return Refuse("XML encoding " + base::Quote(encoding) + " not supported (UTF-8 only)");
    }
    return true;
  }

  // "<![CDATA[" at p_: its characters join the open element's text.
  bool ParseCdata() {
    p_ += 9;
    const char* s = p_;
    bool cr = false;
    if (!SkipUntil("]]>", kUnclosedCdata, cr)) return false;
    const char* e = p_ - 3;
    if (AtStreamAncestor()) return true;
    Open& open = stack_.back();
    if (!cr) {
      AddText(open, s, e);
      return true;
    }
    std::string& own = OwnText(open);
    for (const char* q = s; q < e; ++q) {
      if (*q != '\r') {
        own.push_back(*q);
      } else {
        own.push_back('\n');
        if (q + 1 < e && q[1] == '\n') ++q;
      }
    }
    open.node->text = own;
    return true;
  }

  // Comments, processing instructions and white space outside the root.
  // Stops at the root's "<" (true) or the end (true, `at_end` set).
  bool ParseMisc(bool before_root, bool& at_end) {
    while (true) {
      SkipSpace();
      if (p_ >= end_) {
        at_end = true;
        return true;
      }
      if (*p_ == '<') {
        if (StartsWith(p_, "<!--")) {
          if (!ParseComment()) return false;
          continue;
        }
        if (StartsWith(p_, "<?")) {
          if (!ParsePi(false)) return false;
          continue;
        }
        if (!before_root) return Fail(kJunkAfter, p_);
        if (StartsWith(p_, "<!DOCTYPE")) {
          return Refuse("XML document type declarations are not allowed");
        }
        if (p_ + 1 >= end_) return FailEof(kUnclosedToken);
        return true;
      }
      if (!before_root) {
        auto c = static_cast<uint8_t>(*p_);
        bool valid_char = c >= 0x20;
        if (c >= 0x80) {
          const char* q = p_;
          uint32_t cp = 0;
          valid_char = DecodeUtf8(q, end_, cp) == Utf8::kOk && IsXmlChar(cp);
        }
        return Fail(valid_char ? kJunkAfter : kInvalidToken, p_);
      }
      return Fail(kInvalidToken, p_);
    }
  }

  bool ParseDocument() {
    if (StartsWith(p_, "\xEF\xBB\xBF")) p_ += 3;
    if (StartsWith(p_, "<?xml") && (p_ + 5 >= end_ || !kNameChars[static_cast<uint8_t>(p_[5])])) {
      if (!ParsePi(true)) return false;
    }
    bool at_end = false;
    if (!ParseMisc(true, at_end)) return false;
    if (at_end) return true;  // no element at all
    if (!ParseElementTree()) return false;
    return ParseMisc(false, at_end);
  }

  // The root element and everything in it, from its "<" to past its end tag.
  bool ParseElementTree() {
    if (!ParseStartTag()) return false;
    while (!stack_.empty()) {
      if (!Step()) return false;
    }
    return true;
  }

  // The text inside the innermost open element and the markup after it.
  bool Step() {
    if (!ParseText()) return false;
    // p_ is at "<".
    if (p_ + 1 >= end_) return FailEof(kUnclosedToken);
    char c = p_[1];
    if (c == '/') return ParseEndTag();
    if (c == '!') {
      if (StartsWith(p_, "<!--")) return ParseComment();
      if (StartsWith(p_, "<![CDATA[")) return ParseCdata();
      return Fail(kInvalidToken, p_ + 1);
    }
    if (c == '?') return ParsePi(false);
    return ParseStartTag();
  }

  std::unique_ptr<XTreeData> data_;
  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Open> stack_;
  std::vector<PendingAttr> pending_;
  std::unordered_set<std::string_view> qnames_;
  std::unordered_set<std::string_view> seen_;
  size_t last_block_ = 0;
  XNode* root_ = nullptr;
  bool wide_names_ = false;  // a name holds a character beyond ASCII
  std::string_view error_;
  const char* error_at_ = nullptr;
  std::string message_;
  bool over_budget_ = false;
  std::vector<size_t> block_sizes_;
  std::string scratch_;
  // Streaming: the container's name, the stack depth whose children are
  // handed out (1 the root's, 2 the container's), and the arena marks.
  bool stream_ = false;
  std::string container_;
  size_t level_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool container_found_ = false;
  bool in_container_ = false;
  bool reset_pending_ = false;
  XNode* closed_ = nullptr;
  Mark root_mark_;
  Mark mark_;
};

base::Result<XmlTree> ParseXmlTree(std::string_view data, ReadBudget* budget) {
  return XmlTreeBuilder(data, budget).Run();
}

XmlChildReader::XmlChildReader(std::string_view data, std::string_view container, ReadBudget* budget)
    : builder_(std::make_unique<XmlTreeBuilder>(data, budget)) {
  builder_->StreamChildrenOf(container);
}

XmlChildReader::~XmlChildReader() = default;

base::Result<const XNode*> XmlChildReader::Next() { return builder_->NextChild(); }

bool XmlChildReader::ContainerFound() const { return builder_->ContainerFound(); }

base::Result<> ForEachRootChild(std::string_view data, ReadBudget* budget,
                                const std::function<void(const XNode&)>& take) {
  XmlChildReader reader(data, "", budget);
  while (true) {
    QUOREL_ASSIGN_OR_RETURN(const XNode* child, reader.Next());
    if (child == nullptr) return base::Ok();
    take(*child);
    if (budget && budget->Exceeded()) return budget->Refusal();
  }
}

}  // namespace quorel::document
