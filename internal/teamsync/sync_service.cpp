// The sync service's loop, its passes and the bookkeeping shared by the room
// passes and the push listeners.

#include "internal/teamsync/sync_service.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/teamsync/direct_delivery.h"

namespace quorel::teamsync {
namespace {

using base::Ok;
using base::Result;

}  // namespace

// Drives the rooms from one loop: Run calls Pass, Pass calls RunOnce, and RunOnce shares the rooms
// among threads that call SyncRoom. What the passes learn is kept in maps and sets with mutexes of
// their own: log back-off, alerted keys, failing outbox items and relay trouble. Wake reaches the
// loop through an atomic flag and a signal under run_mu_. A failed relay pass goes from
// RelayPassFailed through DialFailed and FailRoomOutbox to CountItemFailure, and the hub hears of
// visible changes. At the end the listeners stop before the direct path closes.
void LogSlow(base::Duration threshold, const RoomStages& s) {
  if (threshold > base::Duration::zero() && s.total < threshold) return;
  base::Log("team-chat sync stages",
            "room={} total={} connect={} presence={} members={} sync={} post={} posts={} err={}",
            s.room_id, base::FormatDuration(s.total), base::FormatDuration(s.connect),
            base::FormatDuration(s.presence), base::FormatDuration(s.members),
            base::FormatDuration(s.sync_in), base::FormatDuration(s.post), s.posts,
            s.err.empty() ? std::string("<nil>") : s.err);
}

// Out-of-range options are brought into range here: 0 room threads become 1, 40 become 16, and a
// request bound of zero or less becomes the default.
SyncService::SyncService(teamchat::Store& store, const teamchat::Crypto& crypto,
                         base::Duration interval, SyncOptions options)
    : st_(store),
      cr_(crypto),
      interval_(interval > base::Duration::zero() ? interval : kDefaultInterval),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Get()),
      hub_(options.hub != nullptr ? *options.hub : teamchat::DefaultHub()),
      room_threads_(std::clamp<size_t>(options.room_threads, 1, kMaxRoomThreads)),
      request_bound_(options.request_bound > base::Duration::zero() ? options.request_bound
                                                                    : kRequestBound) {
  if (options.direct_path) {
    lan::StoreKeyStore keys(st_);
    if (auto id = lan::LoadOrCreateLANIdentity(keys); !id) {
      // The rooms then go by the relay only.
      base::Log("team-chat lan", "прямой путь недоступен: {}", id.error().What());
    } else {
      // Moved into the member first, since the default discovery is given its address and the path
      // is built from it.
      lan_id_ = std::move(id).value();
      std::unique_ptr<lan::Discovery> disc =
          options.discovery ? options.discovery(lan_id_)
                            : std::make_unique<lan::MdnsDiscovery>(&lan_id_);
      // Frames reach the receipt only after a pass started the listener,
      // which is after direct_ exists.
      path_ = std::make_unique<LANPath>(
          st_, cr_, lan_id_, std::move(disc),
          [this](const lan::LANPeer& peer, std::string_view raw) { direct_->Accept(peer, raw); },
          options.lan);
    }
  }
  // Built last because it takes the pointer held by path_, which is null when the direct path is
  // off or has no identity.
  direct_ = std::make_unique<DirectDelivery>(st_, cr_, path_.get(), hub_);
}

// Ends a thread made by Start; a Run on a caller's own thread must have returned before this.
// Members are destroyed in reverse order of declaration, so direct_ goes before path_, and the
// path has to be closed while both still exist.
SyncService::~SyncService() {
  if (own_thread_.joinable()) Stop();
  StopListeners();
  // No frame may reach the receipt once it goes.
  if (path_) path_->Close();
}

PathStatus SyncService::RoomPathStatus(std::string_view room_id) {
  const std::string global = st_.TransportMode();
  std::string mode = global;
  if (auto room = st_.Room(room_id)) mode = EffectiveMode(global, *room);
  PathStatus status = path_ ? path_->Status(room_id, mode) : NoPathStatus(room_id, mode);
  // An entry from relay passes made before the room went to "lan" may still be in the map, so it
  // is left out of the status.
  if (mode != teamchat::kTransportLAN) {
    std::lock_guard lock(trouble_mu_);
    if (auto it = relay_trouble_.find(room_id); it != relay_trouble_.end()) {
      status.relay_error = it->second;
    }
  }
  return status;
}

void SyncService::MarkRoomActive(std::string_view room_id) {
  if (path_) path_->Touch(room_id);
}

void SyncService::Wake() {
  bool expected = false;
  // Of several wakes in a row, the first sets the flag and signals; the others return here without
  // taking the lock.
  if (!wake_pending_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(run_mu_);
  wake_signal_ = true;
  run_cv_.notify_all();
}

bool SyncService::TakePendingWake() {
  bool expected = true;
  if (!wake_pending_.compare_exchange_strong(expected, false)) return false;
  std::lock_guard lock(run_mu_);
  wake_signal_ = false;
  return true;
}

// The pending wake is taken before the rooms are read, so one that comes during the pass sets the
// flag anew and gets its own pass. Listeners are maintained even when RunOnce failed.
void SyncService::Pass(const base::Context& ctx) {
  (void)TakePendingWake();  // this pass serves the waiting request
  // Each relay request and each room's local-network turn has its own
  // deadline (request_bound_), not the pass as a whole.
  if (auto r = RunOnce(ctx); !r) {
    ReportSyncFailure("", r.error());
  } else {
    ClearSyncFailure("");
  }
  MaintainListeners(ctx);
  ++passes_;
}

void SyncService::Run(const base::Context& ctx) {
  // Wakes the wait below when the context ends.
  std::stop_callback on_end(ctx.StopToken(), [this] {
    // The lock is needed though nothing is written: it keeps the notice from falling between the
    // wait's test of ctx.Done() and its going to sleep.
    std::lock_guard lock(run_mu_);
    run_cv_.notify_all();
  });
  try {
    Pass(ctx);
    auto next_tick = std::chrono::steady_clock::now() + interval_;
    for (;;) {
      bool woken = false;
      {
        std::unique_lock lock(run_mu_);
        run_cv_.wait_until(lock, next_tick, [&] { return wake_signal_ || stop_ || ctx.Done(); });
        if (stop_ || ctx.Done()) break;
        woken = wake_signal_;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!woken && now < next_tick) continue;
      // A pass made by a wake before the tick leaves the tick where it was. With a 5 s interval,
      // if the pass of the tick at 5 s lasts until 17 s, the ticks missed at 10 s and 15 s give
      // one pass at 17 s, and the next is due at 22 s.
      if (now >= next_tick) {
        // Ticks do not pile up while a pass runs.
        next_tick = now + interval_;
      }
      Pass(ctx);
      // A wake during the pass asks for exactly one more (Pass takes it).
      while (!ctx.Done() && wake_pending_.load()) Pass(ctx);
    }
  } catch (const std::exception& e) {
    // The loop does not resume after an exception; control goes on to the shutdown below. Letting
    // it escape from the thread made by Start would terminate the process.
    base::Log("team-chat sync", "loop stopped: {}", e.what());
  }
  StopListeners();
  // Announcements withdrawn, the listener closed.
  if (path_) path_->Close();
}

// Clearing stop_ undoes an earlier Stop. The previous thread must have been joined, because
// assigning over a joinable std::thread terminates the process.
void SyncService::Start() {
  {
    std::lock_guard lock(run_mu_);
    stop_ = false;
  }
  own_thread_ = std::thread([this] { Run(base::Context::Background()); });
}

// stop_ is looked at in the loop's wait, so a pass under way is finished first. run_mu_ is
// released before the join because the loop needs it to see the flag.
void SyncService::Stop() {
  {
    std::lock_guard lock(run_mu_);
    stop_ = true;
    run_cv_.notify_all();
  }
  if (own_thread_.joinable()) own_thread_.join();
}

Result<> SyncService::RunOnce(const base::Context& ctx) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamproto::Room> rooms, st_.Rooms());
  const std::string global = st_.TransportMode();
  struct Job {
    // Points into `rooms`, which stays unchanged until the threads are joined.
    const teamproto::Room* room;
    std::string mode;
  };
  std::vector<Job> jobs;
  std::set<std::string, std::less<>> synced;
  for (const teamproto::Room& room : rooms) {
    std::string mode = EffectiveMode(global, room);
    if (room.relay_url.empty() && mode != teamchat::kTransportLAN) continue;
    synced.insert(room.id);
    jobs.push_back(Job{&room, std::move(mode)});
  }
  if (path_) path_->WithdrawGone(synced);
  // One char per job, not vector<bool>: packed bits share a byte, and threads writing neighbouring
  // results would race.
  std::vector<char> changed(jobs.size(), 0);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      // Exceptions become a failure of this one room; one leaving a worker thread would end the
      // process.
      Result<bool> r = [&]() -> Result<bool> {
        try {
          return SyncRoom(ctx, job.mode, *job.room);
        } catch (const std::exception& e) {
          return base::Fail(base::kInternal, "room pass: {}", e.what());
        }
      }();
      if (!r) {
        ReportSyncFailure(job.room->id, r.error());
        continue;
      }
      ClearSyncFailure(job.room->id);
      if (*r) changed[i] = 1;
    }
  };
  // The calling thread is one of the n: three rooms under a limit of 16 start two threads and use
  // the caller as the third. With no jobs nothing runs.
  const size_t n = std::min(room_threads_, jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
  if (n > 0) worker();
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (changed[i]) hub_.Publish(jobs[i].room->id, teamchat::kHubMessage);
  }
  return Ok();
}

void SyncService::ReportSyncFailure(std::string_view room_id, const base::Error& err) {
  const std::string key = room_id.empty() ? std::string("pass") : std::string(room_id);
  const std::string text = err.What();
  const base::SteadyTime now = clock_.Steady();
  int old_repeats = 0;
  int repeats = 0;
  {
    std::lock_guard lock(fail_mu_);
    auto it = sync_fail_.find(key);
    // Example: a failure at 0 s is logged and opens 30 s of silence, the same text at 10 s is
    // merely counted, and at 40 s it is logged as repeat 3 with 10 minutes to follow. Another text
    // is logged at once and starts its count from nothing.
    if (it != sync_fail_.end() && it->second.msg == text && now < it->second.next_at) {
      ++it->second.repeats;
      return;
    }
    if (it == sync_fail_.end() || it->second.msg != text) {
      it = sync_fail_.insert_or_assign(key, RoomFailure{text, 0, {}}).first;
    }
    RoomFailure& f = it->second;
    old_repeats = f.repeats;
    repeats = ++f.repeats;
    const size_t step = static_cast<size_t>(std::min(repeats, 3)) - 1;
    f.next_at = now + kRoomFailBackoff[step];
  }
  if (old_repeats == 0) {
    if (room_id.empty()) {
      base::Log("team-chat sync", "{}", text);
    } else {
      base::Log("team-chat sync", "room {}: {}", room_id, text);
    }
  } else if (room_id.empty()) {
    base::Log("team-chat sync", "{} (тот же отказ, повтор {})", text, repeats);
  } else {
    base::Log("team-chat sync", "room {}: {} (тот же отказ, повтор {})", room_id, text, repeats);
  }
}

// Uses the same key rule as ReportSyncFailure. With the entry gone, the next failure is logged as
// new, even with the same text.
void SyncService::ClearSyncFailure(std::string_view room_id) {
  const std::string key = room_id.empty() ? std::string("pass") : std::string(room_id);
  std::lock_guard lock(fail_mu_);
  sync_fail_.erase(key);
}

void SyncService::PublishKeyAlerts(const std::vector<teamchat::KeyAlert>& alerts) {
  for (const teamchat::KeyAlert& a : alerts) {
    const std::string key = a.room_id + "|" + a.kind + "|" + a.user_id;
    {
      std::lock_guard lock(key_mu_);
      // Testing and marking are one step under the lock, so room passes on several threads that
      // raise the same alert publish it once.
      if (!key_alerted_.insert(key).second) continue;
    }
    base::Log("team-chat keys", "комната {} — {}: профиль {}, отпечаток {} (user_id {})", a.room_id,
              a.kind, base::Quote(a.profile), a.fp, a.user_id);
    hub_.PublishKeyAlert(a);
  }
}

bool SyncService::NoteUnusableKey(std::string_view room_id, std::string_view user_id,
                                  std::string_view profile) {
  // Shares the set with PublishKeyAlerts, with "x25519" standing where the alert's kind stands
  // there.
  const std::string key = fmt::format("{}|x25519|{}", room_id, user_id);
  {
    std::lock_guard lock(key_mu_);
    if (!key_alerted_.insert(key).second) return false;
  }
  base::Log("team-chat keys",
            "комната {} — ключ шифрования участника {} (профиль {}) негоден: сообщения ему не "
            "запечатываются",
            room_id, user_id, base::Quote(profile));
  return true;
}

Result<bool> SyncService::CountItemFailure(std::string_view room_id, std::string_view item_id,
                                           std::string_view last_error) {
  const base::SteadyTime now = clock_.Steady();
  // The page says why the item has not gone yet, counted or not.
  QUOREL_RETURN_IF_ERROR(st_.NoteOutboxError(item_id, last_error));
  {
    std::lock_guard lock(attempt_mu_);
    // try_emplace leaves an existing entry alone, so `since` keeps the time of the first failure.
    auto [it, fresh] = item_failures_.try_emplace(std::string(item_id),
                                                  ItemFailure{std::string(room_id), now, 0});
    if (fresh) return false;
    // With a 5 s interval and a first failure at 0 s, one at 3 s counts nothing, one at 6 s counts
    // an attempt, and one at 18 s counts a single attempt though two more intervals have gone by.
    const int64_t whole = (now - it->second.since) / interval_;
    if (whole <= it->second.counted) return false;
    it->second.counted = whole;
  }
  QUOREL_ASSIGN_OR_RETURN(int64_t attempts, st_.FailOutboxAttempt(item_id, last_error));
  if (attempts < kMaxOutboxAttempts) return false;
  QUOREL_RETURN_IF_ERROR(st_.MarkOutboxFailed(item_id));
  std::lock_guard lock(attempt_mu_);
  // Looked up again because the lock was released for the store calls and ClearItemFailures may
  // have removed the entry meanwhile.
  if (auto it = item_failures_.find(item_id); it != item_failures_.end()) item_failures_.erase(it);
  return true;
}

// Drops the clocks held in memory; the attempts already counted in the store are not touched here.
void SyncService::ClearItemFailures(std::string_view room_id) {
  std::lock_guard lock(attempt_mu_);
  std::erase_if(item_failures_, [&](const auto& entry) { return entry.second.room_id == room_id; });
}

Result<> SyncService::RelayPassFailed(const base::Context& ctx, std::string_view room_id,
                                      std::string_view reason) {
  // A pass cancelled at shutdown is no failure of the relay.
  if (ctx.Done() && !ctx.Err().error().Is(base::kDeadlineExceeded)) return Ok();
  // Noted before the items are counted, so the path shows the reason even if a store error ends
  // DialFailed early.
  NoteRelayTrouble(room_id, reason);
  return DialFailed(room_id, reason);
}

void SyncService::NoteRelayTrouble(std::string_view room_id, std::string_view reason) {
  {
    std::lock_guard lock(trouble_mu_);
    auto it = relay_trouble_.find(room_id);
    if (reason.empty()) {
      if (it == relay_trouble_.end()) return;
      relay_trouble_.erase(it);
    } else {
      if (it != relay_trouble_.end() && it->second == reason) return;
      relay_trouble_.insert_or_assign(std::string(room_id), std::string(reason));
    }
  }
  // Reached only when the text changed, and after the lock is released, since RoomPathStatus takes
  // trouble_mu_ too.
  hub_.Publish(room_id, teamchat::kHubPath);
}

bool SyncService::RelayStartedOver(std::string_view room_id, std::string_view sign) {
  auto restarted = st_.RestartRelayNumbering(room_id);
  if (!restarted) {
    base::Log("team-chat sync", "room {}: нумерация сервера обмена началась заново ({}): {}",
              room_id, sign, restarted.error());
    return false;
  }
  // Nothing changed, so no further pass is asked for.
  if (!*restarted) return false;
  base::Log("team-chat sync",
            "room {}: сервер обмена начал нумерацию заново ({}) — комната получается с его "
            "начала, потерянное им уходит снова",
            room_id, sign);
  ClearItemFailures(room_id);
  {
    // The position reported earlier belongs to the old numbering, so it is forgotten.
    std::lock_guard lock(read_mu_);
    if (auto it = reported_read_.find(room_id); it != reported_read_.end()) reported_read_.erase(it);
  }
  hub_.Publish(room_id, teamchat::kHubMessage);
  Wake();
  return true;
}

Result<bool> SyncService::FailRoomOutbox(std::string_view room_id, std::string_view last_error) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::OutboxItem> items,
                          st_.PendingOutboxByRoom(room_id));
  bool failed = false;
  for (const teamchat::OutboxItem& item : items) {
    QUOREL_ASSIGN_OR_RETURN(bool now_failed, CountItemFailure(room_id, item.id, last_error));
    // The count is made on its own line before the `||`; inside it, short-circuiting would skip
    // the items after the first one marked failed.
    failed = failed || now_failed;
  }
  return failed;
}

Result<> SyncService::DialFailed(std::string_view room_id, std::string_view last_error) {
  QUOREL_ASSIGN_OR_RETURN(bool failed, FailRoomOutbox(room_id, last_error));
  // One message for the room, however many of its items were marked failed.
  if (failed) hub_.Publish(room_id, teamchat::kHubMessage);
  return Ok();
}

}  // namespace quorel::teamsync
