/*
 * Issues keys for verbatim pieces, and keeps and charges their bytes unless only keys are wanted.
 */
#include "internal/document/docx/read/raw_store.h"

#include "internal/document/docx/read/read_budget.h"

namespace quorel::document {

std::string RawStore::Add(std::string_view data) {
  if (data.empty()) return {};
  if (bytes_ + data.size() > kMaxRawBytes) {
    overflowed_ = true;
    return {};
  }
  ++next_;
  std::string key = "raw" + std::to_string(next_);
  // Nothing is counted in this mode, so only a single oversized piece can overflow.
  if (keys_only_) return key;
  bytes_ += data.size();
  // The piece, its key and the table's node.
  if (budget_) budget_->Charge(data.size() + 2 * sizeof(std::string) + 64);
  parts_.emplace(key, std::string(data));
  return key;
}

}  // namespace quorel::document
