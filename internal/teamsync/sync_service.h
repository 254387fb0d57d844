#pragma once
// SyncService: the team chat's background engine. Each pass brings every room
// up to date at once (room passes on a pool of at most 16 threads, each relay
// request bounded by 10 seconds): the direct path's turn on the local network
// first (announce, find peers, deliver directly), then the relay unless the
// room's mode is "lan"; then it keeps one relay push listener per relay room.
// It owns the direct path (its listener started at the first pass that needs
// it, frames from members stored as they arrive), the per-room failure
// back-off of the sync log, the once-per-run key alerts and the read
// positions reported to the relays.
// Thread-safe: Wake from any thread; Run on one thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/lan/discovery.h"
#include "internal/lan/identity.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/records.h"
#include "internal/teamsync/lan_path.h"

namespace quorel::relay {
class Client;
}

namespace quorel::teamsync {

class DirectDelivery;

using namespace std::chrono_literals;

inline constexpr base::Duration kDefaultInterval = 5s;
// How long one relay request (the handshake, presence, members, the pull,
// one post, a registration) and the local network's turn of a room may take.
// A pass as a whole has no bound: a slow relay answering each request in
// time gets through however long the pass.
inline constexpr base::Duration kRequestBound = 10s;
inline constexpr base::Duration kSlowRoomLogThreshold = 1s;
inline constexpr size_t kMaxRoomThreads = 16;
inline constexpr int64_t kMaxOutboxAttempts = 3;
// The largest sequence number a relay may give (the largest integer a double
// holds exactly, so every JSON reader agrees on it).
inline constexpr int64_t kMaxRelaySeq = (int64_t{1} << 53) - 1;
// Steps of the failure back-off of the sync log.
inline constexpr base::Duration kRoomFailBackoff[] = {30s, 2min, 10min};
// Push listener reconnects: first pause, doubled after each failure up to
// the cap, back to the first after a good handshake.
inline constexpr base::Duration kListenerFirstPause = 1s;
inline constexpr base::Duration kListenerMaxPause = 60s;

// Timings of one room pass.
struct RoomStages {
  std::string room_id;
  base::Duration connect{}, presence{}, members{}, sync_in{}, post{}, total{};
  int posts = 0;
  std::string err;  // empty: no error
};
// Logs the stages when the pass took `threshold` or more (a threshold of 0
// or less logs always).
void LogSlow(base::Duration threshold, const RoomStages& stages);

struct SyncOptions {
  base::Clock* clock = nullptr;  // the system clock when null
  teamchat::Hub* hub = nullptr;  // DefaultHub() when null
  size_t room_threads = kMaxRoomThreads;
  base::Duration request_bound = kRequestBound;
  // Whether to build the direct path (the installation's LAN identity is
  // loaded or made in the store); without it every room goes by the relay.
  bool direct_path = true;
  // Makes the direct path's discovery for the identity; mDNS through the
  // desktop's avahi-daemon when empty.
  std::function<std::unique_ptr<lan::Discovery>(const lan::LANIdentity&)> discovery;
  LANPathOptions lan;
};

class SyncService {
 public:
  // An interval of zero or less is kDefaultInterval. Borrows the store and
  // the identity, which outlive the service.
  SyncService(teamchat::Store& store, const teamchat::Crypto& crypto, base::Duration interval,
              SyncOptions options = {});
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // One pass at once, then a pass on every tick and after every wake, until
  // the context ends or Stop is called. Listeners are cancelled and joined
  // before it returns.
  void Run(const base::Context& ctx);
  // Run on a thread of the service's own; Stop ends it and waits.
  void Start();
  void Stop();
  // Asks for a pass at once. Wakes while one is pending coalesce: however
  // many come during a pass, exactly one more pass follows it.
  void Wake();

  // Every room at once; room failures are reported per room, so only a
  // failure to read the room list is returned.
  base::Result<> RunOnce(const base::Context& ctx);
  // One room: the direct path's pass and delivery, then the relay (mode
  // "lan" makes no relay connection). Whether anything the user sees changed.
  base::Result<bool> SyncRoom(const base::Context& ctx, std::string_view mode,
                              const teamproto::Room& room);
  // Registers an owned room again on a relay that no longer knows it.
  base::Result<> EnsureRoomOnRelay(const base::Context& ctx, const teamproto::Room& room);

  void ReportSyncFailure(std::string_view room_id, const base::Error& err);
  void ClearSyncFailure(std::string_view room_id);
  // Logs and publishes each alert not yet published in this run.
  void PublishKeyAlerts(const std::vector<teamchat::KeyAlert>& alerts);
  // A failure of each pending item of the room (CountItemFailure). Whether
  // any was marked failed; store errors end the loop.
  base::Result<bool> FailRoomOutbox(std::string_view room_id, std::string_view last_error);
  // An item of the room could not be delivered in this pass. Its first
  // failure starts its clock; then one failed attempt is counted for each
  // whole sync interval gone by (at most one a pass, however many passes the
  // sends wake), so an item is marked failed once it has failed for
  // kMaxOutboxAttempts whole intervals. Whether it was marked failed.
  base::Result<bool> CountItemFailure(std::string_view room_id, std::string_view item_id,
                                      std::string_view last_error);
  // FailRoomOutbox, and "message" on the hub when an item was marked failed.
  base::Result<> DialFailed(std::string_view room_id, std::string_view last_error);

  // A pushed event of a room: checked, opened, stored, announced.
  void HandlePush(const teamproto::Room& room, teamproto::RoomEvent event);
  // Keeps one listener per room with a relay address whose effective mode is
  // not "lan"; cancels the others.
  void MaintainListeners(const base::Context& ctx);
  void StopListeners();
  // The rooms that have a listener (for the page's status and for tests).
  std::vector<std::string> ListenerRooms() const;
  // The status of a room's delivery path as the page shows it: under the
  // room's effective mode (the global mode for an unknown room), with what
  // the room's last relay pass met unless the mode is "lan".
  PathStatus RoomPathStatus(std::string_view room_id);
  // The user acted in the room here: in mode "auto" the direct path stays on
  // for it a while.
  void MarkRoomActive(std::string_view room_id);
  // The direct path; null when the LAN identity could not be loaded.
  LANPath* Path() { return path_.get(); }
  // Passes finished since the service was made.
  int64_t Passes() const { return passes_.load(); }
  // Good listener handshakes since the service was made.
  int64_t ListenerConnects() const { return listener_connects_.load(); }

 private:
  struct Listener {
    base::CancelFunc cancel;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  struct RoomFailure {
    std::string msg;
    int repeats = 0;
    base::SteadyTime next_at{};
  };
  // An outbox item that failed to go: since when, and how many whole
  // intervals of it were counted.
  struct ItemFailure {
    std::string room_id;
    base::SteadyTime since{};
    int64_t counted = 0;
  };

  void Pass(const base::Context& ctx);
  bool TakePendingWake();
  // The local network's turn in a room pass: whether the room changed.
  bool SyncRoomDirect(const base::Context& ctx, std::string_view mode,
                      const teamproto::Room& room);
  base::Result<bool> SyncRoomRelay(const base::Context& ctx, const teamproto::Room& room,
                                   RoomStages& stages);
  // Checks, opens and stores the pulled events and moves the room's cursor;
  // whether anything was stored.
  base::Result<bool> ApplyPulled(const teamproto::Room& room, int64_t last,
                                 std::vector<teamproto::RoomEvent> events,
                                 const std::map<std::string, teamproto::Bytes>& pubs,
                                 const std::map<std::string, std::string>& states,
                                 const std::vector<teamchat::OutboxItem>& open);
  void ListenerLoop(const base::Context& ctx, const teamproto::Room& room);
  void OnPush(const teamproto::Room& room, const teamproto::ServerMsg& msg);
  void ReportRead(const base::Context& ctx, relay::Client& client, std::string_view room_id);
  bool NoteUnusableKey(std::string_view room_id, std::string_view user_id,
                       std::string_view profile);
  // The room's items went, or waited for reasons of their own: the clocks of
  // their failures start again.
  void ClearItemFailures(std::string_view room_id);
  // The room's relay pass failed before it got through (`reason` in the
  // user's words): every pending item counts a failure with it, and the room's
  // path shows it. A pass cancelled at shutdown counts nothing.
  base::Result<> RelayPassFailed(const base::Context& ctx, std::string_view room_id,
                                 std::string_view reason);
  // What the room's path shows about its relay; "path" on the hub when that
  // changed. An empty reason: the last pass got through.
  void NoteRelayTrouble(std::string_view room_id, std::string_view reason);
  // The room's relay numbers from its start again (it lost its state; `sign`
  // says what showed it): the room resyncs from the relay's start and what
  // the relay lost goes again (Store::RestartRelayNumbering); a pass follows
  // at once. Whether anything changed.
  bool RelayStartedOver(std::string_view room_id, std::string_view sign);
  // A post was answered with `seq`, at or below the cursor, for an event not
  // held: whether the relay gives that number to another event than the one
  // held under it (it started over), as its pull from just below tells.
  bool NumberGivenAgain(const base::Context& ctx, relay::Client& client, std::string_view room_id,
                        int64_t seq, const teamchat::RelayNumbering& numbering);

  teamchat::Store& st_;
  const teamchat::Crypto& cr_;
  const base::Duration interval_;
  base::Clock& clock_;
  teamchat::Hub& hub_;
  const size_t room_threads_;
  const base::Duration request_bound_;

  lan::LANIdentity lan_id_;             // the discovery's; set before path_
  std::unique_ptr<LANPath> path_;       // null without a LAN identity
  std::unique_ptr<DirectDelivery> direct_;  // uses path_; its receipt runs on path_'s threads

  std::atomic<bool> wake_pending_{false};
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  bool wake_signal_ = false;  // guarded by run_mu_
  bool stop_ = false;         // guarded by run_mu_
  std::thread own_thread_;    // Start's
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> listener_connects_{0};

  std::mutex read_mu_;
  std::map<std::string, int64_t, std::less<>> reported_read_;  // guarded by read_mu_
  std::mutex key_mu_;
  std::set<std::string, std::less<>> key_alerted_;  // guarded by key_mu_
  std::mutex fail_mu_;
  std::map<std::string, RoomFailure, std::less<>> sync_fail_;  // guarded by fail_mu_
  std::mutex attempt_mu_;
  // Outbox item id → its failure; guarded by attempt_mu_.
  std::map<std::string, ItemFailure, std::less<>> item_failures_;
  std::mutex trouble_mu_;
  // Room id → what its last relay pass met; guarded by trouble_mu_.
  std::map<std::string, std::string, std::less<>> relay_trouble_;
  mutable std::mutex listeners_mu_;
  std::map<std::string, std::unique_ptr<Listener>, std::less<>> listeners_;  // guarded
  std::vector<std::unique_ptr<Listener>> ending_;  // cancelled, not yet joined
};

}  // namespace quorel::teamsync
