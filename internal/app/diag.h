#pragma once
// Diagnostic entries and the in-memory ring that keeps the latest of them.
// Thread-safe.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace quorel::app {

struct DiagEntry {
  std::string type{};
  std::string code{};
  std::string message{};
  base::WallTime timestamp{};  // zero: not stamped yet
  std::map<std::string, std::string> meta{};
  std::string source{};  // "auto" for entries the system raises itself
};

// Most entries the service keeps.
inline constexpr size_t kDiagRingSize = 200;

class DiagRing {
 public:
  explicit DiagRing(size_t max = kDiagRingSize) : max_(max) {}
  // Appends, dropping the oldest beyond the maximum.
  void Push(DiagEntry entry);
  // The entries, oldest first.
  std::vector<DiagEntry> Snapshot() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::deque<DiagEntry> entries_;  // guarded by mu_
};

// The entry with its message and meta values passed through redaction, so no
// credential reaches the ring, a file or a collector.
DiagEntry SanitizeDiag(DiagEntry entry);

}  // namespace quorel::app
