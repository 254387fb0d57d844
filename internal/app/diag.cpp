/*
 * Keeps recent diagnostic entries in a bounded, locked ring, and redacts the text of an entry.
 */
#include "internal/app/diag.h"

#include <utility>

#include "internal/redact/redact.h"

namespace quorel::app {

// Adds first and trims after, dropping the oldest entries.
void DiagRing::Push(DiagEntry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > max_) entries_.pop_front();
}

std::vector<DiagEntry> DiagRing::Snapshot() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// Meta keys stay as they are; only the values are redacted.
DiagEntry SanitizeDiag(DiagEntry entry) {
  entry.message = redact::Redact(entry.message);
  for (auto& [key, value] : entry.meta) value = redact::Redact(value);
  return entry;
}

}  // namespace quorel::app
