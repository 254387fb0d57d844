#pragma once
// CaptureStore: counts a diagnostic entry in the finding registry, builds its
// snapshot and writes its error artifact (at most one file per code every 30
// seconds). Captures run one at a time under the store's lock; the registry
// takes its own lock inside. Thread-safe.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/diag/artifact.h"
#include "internal/diag/entry.h"
#include "internal/findings/records.h"

namespace quorel::findings {
class Store;
}  // namespace quorel::findings

namespace quorel::diag {

inline constexpr base::Duration kArtifactCooldown = std::chrono::seconds(30);

// The live state of a session's turn loop, as the capture reads it.
struct LoopInfo {
  bool active = false;
  std::string mode{};
  std::string model{};
  int64_t turn = 0;
  std::string last_tool{};
  int64_t repeat_streak = 0;
  int64_t diag_fail_streak = 0;
  double context_fraction = 0;  // 0.25: a quarter of the window
};
using LoopSource = std::function<std::optional<LoopInfo>(std::string_view session_id)>;

// The build's version text and the loop reader: what a snapshot needs.
Snapshot BuildSnapshot(const Entry& entry, const LoopSource& loops, std::string_view version);

class CaptureStore {
 public:
  struct Options {
    std::filesystem::path errors_dir;
    findings::Store* registry = nullptr;  // borrowed; required
    base::Clock* clock = nullptr;         // the system clock when null
    LoopSource loops{};                   // none: no loop state in snapshots
    std::string version{};                // empty: the build's own
  };
  explicit CaptureStore(Options options);

  struct Captured {
    findings::RegistryEntry entry;
    bool created = false;
  };
  // Sanitises the entry, gives it a fallback code (unless it is "manual"),
  // counts it in the registry and writes its artifact when the code's
  // cooldown allows. A registry refusal gives its error and nothing else; a
  // failed artifact gives its error after the count (see CaptureError).
  // `repeats` counts that many events of the entry at once (a storm of one
  // code coalesced while it waited).
  base::Result<Captured> Capture(Entry entry, int64_t repeats = 1);

  const std::filesystem::path& ErrorsDir() const { return errors_dir_; }

 private:
  const std::filesystem::path errors_dir_;
  findings::Store* const registry_;
  base::Clock& clock_;
  const LoopSource loops_;
  const std::string version_;

  std::mutex mu_;
  std::map<std::string, base::WallTime, std::less<>> last_;  // guarded by mu_
};

}  // namespace quorel::diag
