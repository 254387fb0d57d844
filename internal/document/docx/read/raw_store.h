#pragma once
// The verbatim XML pieces of one read, keyed "raw1", "raw2", ... in the order
// they are met; shared by the body and every header and footer of a document.
// The pieces are copies, owned by the store and then by the document.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/document/model/document.h"

namespace quorel::document {

// At most this many bytes of verbatim pieces per document: a piece may repeat
// bytes of its run's properties, so a hostile part could otherwise multiply.
inline constexpr size_t kMaxRawBytes = size_t{256} << 20;

class ReadBudget;

class RawStore {
 public:
  // Pieces kept are charged to `budget` (which must outlive the store).
  void ChargeTo(ReadBudget* budget) { budget_ = budget; }
  // Keys are issued as usual but no bytes are kept: for a reader that only
  // shows where the pieces stand.
  void KeepKeysOnly() { keys_only_ = true; }
  // Stores `data` and returns its new key; empty data stores nothing and
  // returns "". Past kMaxRawBytes nothing more is stored (Overflowed()).
  std::string Add(std::string_view data);
  bool Overflowed() const { return overflowed_; }
  int64_t Issued() const { return next_; }
  RawTable Take() { return std::move(parts_); }

 private:
  RawTable parts_;
  int64_t next_ = 0;
  size_t bytes_ = 0;
  bool overflowed_ = false;
  bool keys_only_ = false;
  ReadBudget* budget_ = nullptr;
};

}  // namespace quorel::document
