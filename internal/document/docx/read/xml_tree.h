#pragma once
// A parsed XML part as a tree of elements by local name, each with the exact
// byte range it covers in the part. Read by a strict one-pass tokenizer;
// DOCTYPE refused, depth capped. Nodes are read-only after parsing and view
// the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::document {

// Elements nested deeper than this make a part unreadable.
inline constexpr int kMaxXmlDepth = 512;

class ReadBudget;

struct XAttr {
  std::string_view name;   // local name
  std::string_view value;  // references resolved
};

struct XTreeData;

// One element. `name` and attribute names are local names (prefix cut off,
// never resolved); `text` is the character data directly inside the element.
class XNode {
 public:
  std::string_view name;
  std::string_view text;  // a view into the part, or into the tree when decoded
  int64_t raw_start = -1;  // offset of the "<" of the start tag
  int64_t raw_end = -1;    // offset just past the end tag (or "/>")

  // The element's exact bytes in its part (a view), empty when the range is
  // not valid.
  std::string_view Raw() const;
  // The value of the first attribute with that local name; nullptr if none.
  const std::string_view* FindAttr(std::string_view local) const;
  // The attribute's value or empty.
  std::string_view Attr(std::string_view local) const;
  bool HasAttr(std::string_view local) const { return FindAttr(local) != nullptr; }
  const XAttr* AttrsBegin() const;
  const XAttr* AttrsEnd() const;

  const XNode* Child(std::string_view local) const;
  std::vector<const XNode*> ChildrenNamed(std::string_view local) const;
  // Pre-order search below this element (the element itself not compared).
  const XNode* FirstDescendant(std::string_view local) const;

  // Children in document order: for (const XNode& c : node.Children()).
  class ChildRange {
   public:
    class Iter {
     public:
      explicit Iter(const XNode* n) : n_(n) {}
      const XNode& operator*() const { return *n_; }
      Iter& operator++() {
        n_ = n_->next_sibling_;
        return *this;
      }
      bool operator!=(const Iter& o) const { return n_ != o.n_; }

     private:
      const XNode* n_;
    };
    explicit ChildRange(const XNode* first) : first_(first) {}
    Iter begin() const { return Iter(first_); }
    Iter end() const { return Iter(nullptr); }
    bool empty() const { return first_ == nullptr; }

   private:
    const XNode* first_;
  };
  ChildRange Children() const { return ChildRange(first_child_); }
  const XNode* FirstChild() const { return first_child_; }
  const XNode* NextSibling() const { return next_sibling_; }
  // The bytes of the whole part this element was parsed from.
  std::string_view Src() const;

 private:
  friend class XmlTreeBuilder;
  const XTreeData* tree_ = nullptr;
  XNode* parent_ = nullptr;
  XNode* first_child_ = nullptr;
  XNode* next_sibling_ = nullptr;
  const XAttr* attrs_ = nullptr;
  uint32_t attr_count_ = 0;
};

struct XArenaFree {
  void operator()(void* p) const;
};

// Nodes and attributes are placed one after another in large blocks that
// never move, so the tree's pointers stay valid and nothing is copied or
// freed piece by piece.
struct XTreeData {
  XTreeData() = default;
  XTreeData(const XTreeData&) = delete;
  XTreeData& operator=(const XTreeData&) = delete;
  ~XTreeData();
  std::string_view src;
  ReadBudget* budget = nullptr;  // charged with the blocks, released with them
  size_t charged = 0;
  std::vector<std::unique_ptr<std::byte, XArenaFree>> blocks;
  std::byte* free_at = nullptr;   // the unused rest of the last block
  std::byte* block_end = nullptr;
  size_t node_count = 0;
  std::deque<std::string> owned;  // texts and values that differ from their source bytes
};

// A parsed part. Owns its nodes; views `src`, which must outlive it. Texts
// and attribute values are views into `src` wherever no reference was
// decoded, so building the tree copies little.
class XmlTree {
 public:
  XmlTree() = default;
  const XNode* Root() const { return root_; }
  size_t NodeCount() const { return data_ ? data_->node_count : 0; }

 private:
  friend class XmlTreeBuilder;
  std::unique_ptr<XTreeData> data_;
  const XNode* root_ = nullptr;
};

// The root element of `data`, which must be well-formed UTF-8 XML with only
// the predefined entities, no document type declaration and at most
// kMaxXmlDepth levels. "empty XML document" when there is no element; the
// tokenizer's error otherwise. With a budget, the tree's memory is charged
// to it while the tree lives, and passing it gives the budget's refusal.
base::Result<XmlTree> ParseXmlTree(std::string_view data, ReadBudget* budget = nullptr);
// The tree views its bytes: a temporary would leave it dangling.
base::Result<XmlTree> ParseXmlTree(std::string&& data) = delete;
inline base::Result<XmlTree> ParseXmlTree(const char* data) {
  return ParseXmlTree(std::string_view(data));
}

}  // namespace quorel::document
