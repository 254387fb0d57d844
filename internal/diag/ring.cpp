/*
 * Keeps recent entries in a deque with their sizes and a running byte total.
 */
#include "internal/diag/ring.h"

#include <utility>

namespace quorel::diag {

void Ring::Push(Entry entry) {
  // Measured before the move empties the entry.
  const size_t n = EntryBytes(entry);
  std::lock_guard lock(mu_);
  entries_.emplace_back(std::move(entry), n);
  bytes_ += n;
  // A single entry above the byte budget stays until the next push evicts it.
  while (entries_.size() > 1 && (entries_.size() > max_ || bytes_ > max_bytes_)) {
    bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

std::vector<Entry> Ring::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [e, n] : entries_) out.push_back(e);
  return out;
}

void Ring::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  bytes_ = 0;
}

}  // namespace quorel::diag
