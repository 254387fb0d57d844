#pragma once
// A part read one element at a time: the children of one container element
// (the root, or the root's first child of a given name, such as a main
// part's body) are handed out in document order, each as a whole subtree,
// while only that subtree is held. The whole part is still checked as
// ParseXmlTree checks it, before and after the container too, so a reader
// that walks the children meets the same errors as one that walks a tree.
// Not thread-safe; views `data`, which must outlive it.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/result.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

class XmlTreeBuilder;

class XmlChildReader {
 public:
  // `container` empty: the root's own children; else the children of the
  // root's first child with that local name (later ones are only checked).
  // With a budget, the subtree being held is charged to it.
  XmlChildReader(std::string_view data, std::string_view container, ReadBudget* budget = nullptr);
  ~XmlChildReader();
  XmlChildReader(const XmlChildReader&) = delete;
  XmlChildReader& operator=(const XmlChildReader&) = delete;

  // The next child of the container, valid until the next call; nullptr
  // once the part is read to its end. Errors are ParseXmlTree's.
  base::Result<const XNode*> Next();
  // After the end: whether the container was there.
  bool ContainerFound() const;

 private:
  std::unique_ptr<XmlTreeBuilder> builder_;
};

// Hands each child of the root of `data` to `take` in document order, one
// at a time as XmlChildReader does, for parts read into a store of their
// own. Errors are ParseXmlTree's; once `budget` is passed (by the child
// held or by what `take` charged), its refusal.
base::Result<> ForEachRootChild(std::string_view data, ReadBudget* budget,
                                const std::function<void(const XNode&)>& take);

}  // namespace quorel::document
