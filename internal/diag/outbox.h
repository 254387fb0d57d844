#pragma once
// Outbox: the delivery state kept beside the error artifacts: a marks folder
// with one mark per artifact that needs no further delivery ("sent" or
// "stale"), and, in memory, the per-code cooldown and the retire counters.
// Outlives the senders that share it. Both folders are opened beneath their
// parent (the state folder) and nothing in them is followed through a link:
// a linked folder or file is neither listed, written nor deleted through.
// Thread-safe.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/result.h"

namespace quorel::diag {

inline constexpr base::Duration kArtifactMaxAge = std::chrono::hours(14 * 24);
inline constexpr size_t kSweepBatch = 32;

struct Pending {
  std::string name;
  std::filesystem::path path;
  base::FileBeneath file;  // the same, to be opened beneath the state folder
  base::WallTime mod{};
};

class Outbox {
 public:
  Outbox(std::filesystem::path artifacts, std::filesystem::path marks,
         base::Clock* clock = nullptr);

  void SetCooldown(base::Duration d);  // ignored unless positive
  bool Allow(const std::string& code, base::WallTime now) const;
  void Record(const std::string& code, base::WallTime at);

  // Unmarked artifacts at most 14 days old, oldest first (equal times by
  // name), at most `limit`; older ones are retired on the way.
  std::vector<Pending> PendingArtifacts(base::WallTime now, size_t limit);
  void Retire(const std::string& name, const std::string& reason);
  base::Result<> MarkSent(const std::string& name, int64_t bytes);
  base::Result<> MarkStale(const std::string& name, const std::string& reason);
  base::Result<> MarkBroken(const std::string& name, const std::string& reason);
  bool HasMark(const std::string& name) const;
  // Removes marks whose artifact is gone; how many.
  int PruneMarks();

  struct Stats {
    int64_t retired = 0, broken = 0, pruned = 0;
  };
  Stats GetStats() const;

  // Removes artifacts and marks older than 14 days (at start), so the
  // folders stay bounded; how many files went.
  int RemoveExpired(base::WallTime now);

  const std::filesystem::path& Artifacts() const { return artifacts_; }
  const std::filesystem::path& Marks() const { return marks_; }

 private:
  base::Result<> Mark(const std::string& name, std::string_view status, std::string_view reason,
                      int64_t bytes);

  const std::filesystem::path artifacts_;
  const std::filesystem::path marks_;
  const base::FileBeneath artifacts_dir_;
  const base::FileBeneath marks_dir_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  base::Duration cooldown_;                     // guarded by mu_
  std::map<std::string, base::WallTime> last_;  // guarded by mu_
  Stats stats_;                                 // guarded by mu_
};

}  // namespace quorel::diag
