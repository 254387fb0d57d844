#pragma once
// The memory one read of a document may build: element trees, model
// paragraphs, tables and verbatim pieces are charged as they are made, and
// the read is refused once they pass the budget. The budget grows with the
// package's inflated bytes, so a small file whose parts hold millions of
// tiny elements cannot make the reader take gigabytes. Not thread-safe: one
// budget per read.

#include <cstddef>
#include <string>

#include "internal/base/result.h"
#include "internal/document/model/document.h"

namespace quorel::document {

// What a read may build per inflated byte of its package, and on top of it.
inline constexpr size_t kReadBudgetPerByte = 4;
inline constexpr size_t kReadBudgetBase = size_t{32} << 20;

class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}
  // The budget of a read of a package whose parts inflate to `inflated` bytes.
  static ReadBudget ForInflated(size_t inflated);

  // Adds `bytes`; false once the total passes the limit (and from then on).
  bool Charge(size_t bytes);
  void Release(size_t bytes);
  bool Exceeded() const { return exceeded_; }
  size_t Used() const { return used_; }
  size_t Limit() const { return limit_; }
  // The refusal shown when the budget is passed.
  base::Error Refusal() const;

 private:
  size_t limit_;
  size_t used_ = 0;
  bool exceeded_ = false;
};

// What a store read from one part has charged to a budget (none without
// one): entries as they are added or replaced, all of it given back when
// the store is dropped.
class StoreCharge {
 public:
  explicit StoreCharge(ReadBudget* budget) : budget_(budget) {}
  // An entry of `old_bytes` (0 when new) now holds `new_bytes`.
  void Replace(size_t old_bytes, size_t new_bytes);
  void Add(size_t bytes) { Replace(0, bytes); }
  // The store was emptied.
  void Drop();

 private:
  ReadBudget* budget_;
  size_t charged_ = 0;
};

// The heap a string holds beyond its object (none while it fits inline).
size_t StringHeapBytes(const std::string& s);
// What one entry of a std::map takes besides its key and value.
inline constexpr size_t kMapNodeBytes = 32 + 16;

// The heap a model element holds beyond its own object, as a read charges
// it: strings past their inline room, the lists' room, and for a table its
// rows and cells with everything in them. Section properties are shared
// and charged where they are read.
size_t HeapBytes(const Segment& s);
size_t ParagraphOwnBytes(const Paragraph& p);  // without its table
size_t CellOwnBytes(const DocCell& c);         // without its paragraphs' own heap
size_t TableOwnBytes(const DocTable& t);       // without its cells' heap
size_t ModelBytes(const Paragraph& p);         // everything, table included

}  // namespace quorel::document
