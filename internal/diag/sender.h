#pragma once
// Sender: the background worker that delivers error artifacts to the
// diagnostics collector. A pass takes the oldest unmarked artifacts (at most
// 32), builds each message with the finding registry's description of its
// code, and posts it (two attempts) within the outbox's per-code cooldown;
// a delivered artifact gets a "sent" mark, one that can never be sent a
// "stale" mark. Passes run at start, every 5 minutes and after Wake.
// Close waits for the post in flight (at most its 8-second timeout).
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/diag/artifact.h"
#include "internal/diag/outbox.h"
#include "internal/diag/settings.h"
#include "internal/findings/records.h"

namespace quorel::diag {

inline constexpr base::Duration kSweepEvery = std::chrono::minutes(5);
inline constexpr base::Duration kRetryDelay = std::chrono::seconds(1);
inline constexpr size_t kMaxSendBytes = 8u << 20;

// The message posted to the collector.
std::string BuildDiagMessage(std::string_view client_id, std::string_view profile,
                             const ErrorArtifact& artifact, const findings::RegistryEntry& entry);
Snapshot SanitizeSnapshot(const Snapshot& s);

using EntriesReader = std::function<std::vector<findings::RegistryEntry>()>;

class Sender {
 public:
  struct Options {
    DiagConfig config;
    std::string client_id;
    Outbox* outbox = nullptr;  // borrowed; outlives the sender
    EntriesReader entries{};
    // Waits between passes and before a retry; the real ones when zero.
    base::Duration sweep_every = kSweepEvery;
    base::Duration retry_delay = kRetryDelay;
    base::Duration post_timeout = std::chrono::seconds(8);
  };
  // Null when the URL or the client id is empty or there is no outbox;
  // otherwise started, its first pass running.
  static std::unique_ptr<Sender> Start(Options options);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Asks for a pass without waiting; wake-ups during a pass make one more.
  void Wake();
  // Stops the loop and waits for it. Idempotent.
  void Close();

  struct Counters {
    int64_t delivered = 0, failed = 0, deferred = 0;
    std::string last_error;
  };
  // What a pass did with one artifact.
  struct Outcome {
    enum class Kind { kSent, kFailed, kDeferred, kDropped };
    Kind kind = Kind::kFailed;
    std::string reason;  // why it did not go, in the user's words (empty when sent)
    std::string detail;  // the transfer's own text after the reason, when it has one
  };
  // Waits until a pass has tried the artifact of this file name, at most
  // `limit` (or until the sender stops); nullopt when none has.
  std::optional<Outcome> AwaitOutcome(const std::string& artifact, base::Duration limit) const;
  Counters GetCounters() const;
  // Passes finished so far (tests wait on it).
  int64_t Passes() const;
  // Waits until at least `n` passes have finished.
  void AwaitPasses(int64_t n) const;

 private:
  explicit Sender(Options options);
  void Run();
  void Pass();
  bool Stopped() const;
  base::Result<> Deliver(const std::string& body);

  const Options o_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool wake_ = false;  // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  Counters counters_;  // guarded by mu_
  // The latest outcomes by artifact name (names start with their time, so
  // the first ones are the oldest); guarded by mu_.
  std::map<std::string, Outcome> outcomes_;
  int64_t passes_ = 0;  // guarded by mu_
  std::once_flag close_once_;
  std::thread loop_;
};

}  // namespace quorel::diag
