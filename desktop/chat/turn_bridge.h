#pragma once
// The chat turn bridge: starts a turn for the page, reads its stream of items
// on a thread of its own, merges text deltas over 30 ms, follows a fork to the
// child session, accounts token usage, and ends every turn with exactly one
// "done". Also the registry of running turns by session id that a newer turn,
// a kill and a fork reach. Thread-safe.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/chat/chat_events.h"
#include "desktop/chat/round_trips.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace quorel::desktop {

inline constexpr base::Duration kDeltaBatchWindow = std::chrono::milliseconds(30);

// One item of a turn's stream, already turned into wire events.
struct TurnItem {
  std::vector<WireEvent> events;  // in the order the service gives them
  std::string fork_session_id;    // set when the item forked the session
  std::string thinking_text;      // reasoning text carried by the item
  std::string delta_text;         // answer text carried by the item
  int64_t input_tokens = 0;       // the usage's total input
  int64_t output_tokens = 0;
  int64_t cache_hit_tokens = 0;
};

// The next item of a turn; kClosed once the stream has ended; the context's
// error when it ends first.
using NextItem = std::function<base::Result<TurnItem>(const base::Context&)>;

// Token counts of a session (or of one turn).
struct SessionTokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_hit = 0;
};

// The usage the store recorded for a session in this run and earlier ones.
using StoredUsage = std::function<base::Result<SessionTokens>(const base::Context& ctx,
                                                              const std::string& session_id)>;

// Prices, limits and recorded usage for "session_stats"; every member may be empty.
struct UsagePricing {
  // Input and output price in US dollars per million tokens of a model.
  std::function<std::optional<std::pair<double, double>>(const std::string& model)> price;
  // The session token limit and cost limit.
  std::function<std::pair<int64_t, double>()> limits;
  // Where a session's figures start when this run first meets it; without
  // it, or when it fails, they start at zero.
  StoredUsage stored;
};

class TurnBridge {
 public:
  TurnBridge(ChatEvents& events, RoundTrips& round_trips);
  ~TurnBridge();
  TurnBridge(const TurnBridge&) = delete;
  TurnBridge& operator=(const TurnBridge&) = delete;

  void SetPricing(UsagePricing pricing) { pricing_ = std::move(pricing); }

  // What starting a turn gives: the stream, read by the bridge's reader.
  using StartFunc = std::function<base::Result<NextItem>(const base::Context& turn_ctx)>;

  // Starts a turn of `session_id`: a fresh replay record, "thinking", the turn
  // context (with the permission callback and the question asker of this
  // session) registered under the id (cancelling an older turn of it), then
  // `start`. When `start` fails the turn is unregistered, its record dropped,
  // and the error returned unchanged. `model` is the session's model for the
  // usage costs (may be empty). A blank session id is refused
  // (kInvalidArgument) before anything is emitted or started.
  base::Result<> Start(const std::string& session_id, const std::string& model, StartFunc start);

  // Cancels the turn running under the id (its own or a fork child's).
  void Cancel(const std::string& session_id);
  bool Running(const std::string& session_id) const;

  // Cancels every turn and waits for the readers to end.
  void Close();

 private:
  struct Handle {
    base::CancelFunc cancel;
    std::vector<std::string> sids;
  };
  struct Readers;

  std::shared_ptr<Handle> Register(const std::string& sid, base::CancelFunc cancel);
  void Unregister(const std::shared_ptr<Handle>& h);
  void AliasForFork(const std::string& parent, const std::string& child);

  // `start`: when the turn was started (for "elapsed_ms").
  void RunReader(const base::Context& turn_ctx, NextItem next, std::string sid,
                 base::SteadyTime start);
  using UsageTotals = SessionTokens;
  // Starts the session's totals from its recorded usage when this run has
  // none for it yet. Called before the turn starts, so none of the turn's own
  // calls is in the store yet to be counted twice.
  void SeedUsage(const std::string& sid);
  // Adds one usage to the session's totals and to the turn's own, then emits
  // "session_stats" with both.
  void AddUsage(const UsageTotals& add, UsageTotals& turn, const std::string& sid);
  nlohmann::json Priced(const UsageTotals& u, const std::string& model) const;

  ChatEvents& events_;
  RoundTrips& round_trips_;
  UsagePricing pricing_;

  mutable std::mutex stream_mu_;
  std::map<std::string, std::shared_ptr<Handle>> streams_;

  std::mutex usage_mu_;
  // Usage of each session (recorded before this run, then this run's own), by
  // session id; a fork child starts at zero.
  std::map<std::string, UsageTotals> session_usage_;
  std::map<std::string, std::string> session_model_;

  std::shared_ptr<Readers> readers_;
};

}  // namespace quorel::desktop
