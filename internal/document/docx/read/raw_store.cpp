#include "internal/document/docx/read/raw_store.h"

namespace quorel::document {

std::string RawStore::Add(std::string_view data) {
  if (data.empty()) return {};
  if (bytes_ + data.size() > kMaxRawBytes) {
    overflowed_ = true;
    return {};
  }
  bytes_ += data.size();
  ++next_;
  std::string key = "raw" + std::to_string(next_);
  parts_.emplace(key, std::string(data));
  return key;
}

}  // namespace quorel::document
