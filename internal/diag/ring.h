#pragma once
// Ring: the latest diagnostic entries in memory (at most 200 and 16 MiB in
// all), oldest first, for the statistics view. Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/diag/entry.h"

namespace quorel::diag {

inline constexpr size_t kRingSize = 200;
inline constexpr size_t kRingBytes = 16u << 20;

class Ring {
 public:
  explicit Ring(size_t max = kRingSize, size_t max_bytes = kRingBytes)
      : max_(max), max_bytes_(max_bytes) {}
  // Appends, dropping the oldest entries beyond the count or the byte budget
  // (the newest entry always stays).
  void Push(Entry entry);
  std::vector<Entry> Snapshot() const;
  void Clear();

 private:
  const size_t max_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<std::pair<Entry, size_t>> entries_;  // with their sizes; guarded by mu_
  size_t bytes_ = 0;                              // guarded by mu_
};

}  // namespace quorel::diag
