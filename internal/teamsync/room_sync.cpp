// One room's pass over the relay: presence, members and key alerts, the pull,
// watermarks, the outbox and the read report.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/relay/client.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/new_events.h"
#include "internal/teamproto/signed_messages.h"
#include "internal/teamsync/direct_delivery.h"
#include "internal/teamsync/relay_failure.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync {
namespace {

using base::Ok;
using base::Result;
using teamproto::HeldKey;
using teamproto::Member;
using teamproto::RoomEvent;

base::Duration Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// Whether a pulled event may be taken at all: the relay's number must lie
// above the one asked for and within what JSON readers agree on, and the
// event must be of this room. Anything else is the relay's fault and must not
// move the room's cursor.
bool PulledSeqOK(const RoomEvent& e, int64_t above) {
  return e.seq > above && e.seq > 0 && e.seq <= kMaxRelaySeq;
}

// EnsureRoomOnRelay's refusal of a room that is not the user's to register.
constexpr std::string_view kNotOwner = "room not on relay and not owner";

HeldKey NoKey(const Member& m) {
  HeldKey h;
  h.user_id = m.user_id;
  h.profile = m.profile;
  h.fp = teamproto::UserIDFromIdentity(m.identity_pub);
  h.no_key = true;
  return h;
}

// Runs one relay request (or the local network's turn) under its own
// deadline, within the pass's context.
template <class Fn>
auto Within(const base::Context& ctx, base::Duration bound, const Fn& fn) {
  auto [limited, cancel] = base::WithTimeout(ctx, bound);
  base::ScopedCancel release(cancel);
  return fn(limited);
}

// A request that ran out of time leaves its answer on the way: the
// connection is out of step and serves nothing more in this pass.
bool TimedOut(const base::Error& err) { return err.Is(base::kDeadlineExceeded); }

// Closes the client on every way out.
struct CloseOnExit {
  relay::Client& client;
  ~CloseOnExit() { (void)client.Close(); }
};

// Runs fn(i) for every i below n: a large pull on up to kCheckThreads threads
// (the calling one included), a small one on the calling thread. An
// exception of any call is rethrown here once all threads are done.
constexpr size_t kCheckThreads = 8;
constexpr size_t kEventsPerThread = 64;

template <class Fn>
void ForEachIndex(size_t n, const Fn& fn) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, kCheckThreads, n / kEventsPerThread});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto worker = [&] {
    try {
      for (size_t i = next++; i < n; i = next++) fn(i);
    } catch (...) {
      next = n;
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Result<bool> SyncService::SyncRoom(const base::Context& ctx, std::string_view mode,
                                   const teamproto::Room& room) {
  const auto start = std::chrono::steady_clock::now();
  RoomStages stages;
  stages.room_id = room.id;
  const bool direct = Within(ctx, request_bound_,
                             [&](const base::Context& c) { return SyncRoomDirect(c, mode, room); });
  // Mode "lan" makes no relay connection.
  Result<bool> r =
      mode == teamchat::kTransportLAN ? Result<bool>(false) : SyncRoomRelay(ctx, room, stages);
  if (r) *r = *r || direct;
  stages.total = Since(start);
  if (!r) stages.err = r.error().What();
  LogSlow(kSlowRoomLogThreshold, stages);
  return r;
}

bool SyncService::SyncRoomDirect(const base::Context& ctx, std::string_view mode,
                                 const teamproto::Room& room) {
  bool changed = false;
  std::vector<lan::LANPeer> peers;
  if (path_) {
    auto [found, status_changed] = path_->Pass(ctx, room.id, mode);
    peers = std::move(found);
    if (status_changed) {
      hub_.Publish(room.id, teamchat::kHubPath);
      changed = true;
    }
    // Members met on the local network (a join there) are never listed by a
    // relay: their keys are checked here as the relay pass checks its list.
    // Stored X25519 keys were proven when they were saved, so only the pins
    // are asked.
    auto members = st_.Members(room.id);
    if (members) {
      for (Member& m : *members) m.x25519_sig.clear();
    }
    if (!members) {
      base::Log("team-chat keys", "состав комнаты {}: {}", room.id, members.error());
    } else if (auto alerts = st_.CheckMemberKeys(room.id, *members); !alerts) {
      base::Log("team-chat keys", "сверка состава комнаты {}: {}", room.id, alerts.error());
    } else {
      PublishKeyAlerts(*alerts);
    }
  }
  std::optional<HeldSend> held;
  auto delivered = direct_->Deliver(ctx, room.id, mode, peers, &held);
  if (!delivered) {
    base::Log("team-chat lan", "прямая доставка комнаты {}: {}", room.id, delivered.error());
  } else if (*delivered) {
    changed = true;
  }
  // On the local network alone the direct path is the only delivery: an item
  // no peer took counts one failed attempt per sync interval, as a refused
  // post does on the relay.
  if (mode != teamchat::kTransportLAN || !delivered) return changed;
  if (!held) {
    ClearItemFailures(room.id);
    return changed;
  }
  auto failed = CountItemFailure(room.id, held->item_id, held->error);
  if (!failed) {
    base::Log("team-chat lan", "прямая доставка комнаты {}: {}", room.id, failed.error());
  } else if (*failed) {
    changed = true;
  }
  return changed;
}

Result<bool> SyncService::SyncRoomRelay(const base::Context& ctx, const teamproto::Room& room,
                                        RoomStages& stages) {
  bool changed = false;

  relay::Client client(room.relay_url, room.id, st_.MyProfile());
  const base::Duration bound = request_bound_;
  const auto connect = [&] {
    return Within(ctx, bound, [&](const base::Context& c) { return client.Connect(c, cr_); });
  };
  const auto t_connect = std::chrono::steady_clock::now();
  if (auto c = connect(); !c) {
    (void)client.Close();
    // A relay that knows neither the room nor me lost its state: the room
    // starts again from the relay's start once I am back in.
    const bool forgot = RelayForgotMember(c.error());
    if (forgot) RelayStartedOver(room.id, c.error().What());
    auto ensured =
        Within(ctx, bound, [&](const base::Context& c) { return EnsureRoomOnRelay(c, room); });
    if (!ensured) {
      stages.connect = Since(t_connect);
      // The relay refused a member whose room it cannot be given again.
      const bool shut_out = ensured.error().What() == relay::RelayError(kNotOwner).What();
      const std::string reason = ConnectFailure(c.error(), shut_out);
      if (forgot) {
        // The messages wait for the way back in (the invitation), not
        // failing meanwhile: the relay lost nothing of theirs yet.
        NoteRelayTrouble(room.id, reason);
        return ensured.error();
      }
      QUOREL_RETURN_IF_ERROR(RelayPassFailed(ctx, room.id, reason));
      return ensured.error();
    }
    if (auto again = connect(); !again) {
      (void)client.Close();
      stages.connect = Since(t_connect);
      QUOREL_RETURN_IF_ERROR(RelayPassFailed(ctx, room.id, ConnectFailure(again.error(), false)));
      return again.error();
    }
  }
  stages.connect = Since(t_connect);
  CloseOnExit closer{client};

  // Presence: a failure is only a missed status.
  {
    const auto t = std::chrono::steady_clock::now();
    const std::string status = st_.DesiredPresence(room.id);
    if (!status.empty()) {
      auto set =
          Within(ctx, bound, [&](const base::Context& c) { return client.SetPresence(c, status); });
      if (!set && TimedOut(set.error())) {
        stages.presence = Since(t);
        QUOREL_RETURN_IF_ERROR(RelayPassFailed(ctx, room.id, RequestFailure(set.error())));
        return set.error();
      }
    }
    stages.presence = Since(t);
  }

  // Members and key alerts; a failed refresh leaves the stored list.
  {
    const auto t = std::chrono::steady_clock::now();
    auto members = Within(ctx, bound, [&](const base::Context& c) { return client.GetMembers(c); });
    stages.members = Since(t);
    if (!members && TimedOut(members.error())) {
      QUOREL_RETURN_IF_ERROR(RelayPassFailed(ctx, room.id, RequestFailure(members.error())));
      return members.error();
    }
    if (members) {
      // A member's new name, or a name claimed beside the pinned one, is
      // news for the page as much as a new member.
      auto names_before = st_.MemberNames(room.id);
      QUOREL_ASSIGN_OR_RETURN(bool saved, st_.SaveMembers(room.id, *members));
      if (auto alerts = st_.CheckMemberKeys(room.id, *members); !alerts) {
        base::Log("team-chat keys", "сверка состава комнаты {}: {}", room.id, alerts.error());
      } else {
        PublishKeyAlerts(*alerts);
      }
      auto names_after = st_.MemberNames(room.id);
      const bool renamed = names_before && names_after && *names_before != *names_after;
      if (saved || renamed) hub_.Publish(room.id, teamchat::kHubMembers);
    }
  }

  // Pull.
  QUOREL_ASSIGN_OR_RETURN(int64_t last, st_.LastSeq(room.id));
  relay::Client::SyncResult pulled;
  {
    const auto t = std::chrono::steady_clock::now();
    auto reply = Within(ctx, bound, [&](const base::Context& c) { return client.Sync(c, last); });
    stages.sync_in = Since(t);
    if (!reply) {
      // A pass that never gets this far must not keep the messages pending.
      QUOREL_RETURN_IF_ERROR(RelayPassFailed(ctx, room.id, RequestFailure(reply.error())));
      return reply.error();
    }
    pulled = std::move(reply).value();
  }
  NoteRelayTrouble(room.id, "");
  QUOREL_ASSIGN_OR_RETURN(auto pubs, st_.MemberPubs(room.id));
  QUOREL_ASSIGN_OR_RETURN(auto states, st_.KeyStates(room.id));
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::OutboxItem> open, st_.OpenOutboxByRoom(room.id));
  QUOREL_ASSIGN_OR_RETURN(bool any_changed,
                          ApplyPulled(room, last, std::move(pulled.events), pubs, states, open));
  changed = changed || any_changed;

  // Watermarks.
  bool marks = false;
  for (const teamproto::Watermark& w : pulled.watermarks) {
    QUOREL_ASSIGN_OR_RETURN(bool raised, st_.SaveWatermark(room.id, w));
    marks = marks || raised;
  }
  if (marks) hub_.Publish(room.id, teamchat::kHubWatermark);

  // Outbox, in the order the items were written. A failed item waits for
  // the user («Повторить», «Удалить») and a refused post for the next pass;
  // neither holds the items written after it.
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::OutboxItem> items, st_.OpenOutboxByRoom(room.id));
  QUOREL_ASSIGN_OR_RETURN(teamchat::Recipients rec, st_.Recipients(room.id));
  const std::string me = cr_.UserID();
  size_t others = 0;
  for (const Member& m : rec.members) {
    if (!m.user_id.empty() && m.user_id != me) ++others;
  }
  // Members the store already left out for a broken key are noted once too.
  if (!items.empty()) {
    for (const HeldKey& k : rec.skipped) {
      if (k.no_key) NoteUnusableKey(room.id, k.user_id, k.profile);
    }
  }
  bool posts_refused = false;
  for (const teamchat::OutboxItem& item : items) {
    if (item.state != "pending") continue;
    if (item.event.body.size() > teamchat::kMaxMessageText) {
      // No pass could carry it.
      QUOREL_RETURN_IF_ERROR(st_.FailOutboxAttempt(item.id, teamchat::kErrTextTooLarge.text));
      QUOREL_RETURN_IF_ERROR(st_.MarkOutboxFailed(item.id));
      changed = true;
      continue;
    }
    if (item.waiting_direct) {
      QUOREL_RETURN_IF_ERROR(st_.MarkOutboxWaitingDirect(item.id, false));
      changed = true;
    }
    if (others == 0) {
      if (!item.no_recipients) {
        QUOREL_RETURN_IF_ERROR(st_.MarkOutboxNoRecipients(item.id, true));
        changed = true;
      }
      continue;
    }
    if (item.no_recipients) {
      QUOREL_RETURN_IF_ERROR(st_.MarkOutboxNoRecipients(item.id, false));
      changed = true;
    }
    if (!rec.held.empty()) {
      QUOREL_ASSIGN_OR_RETURN(bool w, st_.MarkOutboxHeldKeys(item.id, rec.held));
      changed = changed || w;
      continue;
    }
    if (!item.held_keys.empty()) {
      QUOREL_RETURN_IF_ERROR(st_.MarkOutboxHeldKeys(item.id, {}));
      changed = true;
    }
    RoomEvent ev = item.event;
    if (ev.author_user_id.empty()) ev.author_user_id = me;
    const std::string plain = ev.body;
    // Seal; a member whose key cannot take a sealed copy is left out (once
    // noted), so the others still get the message.
    Result<> sealed = rec.trusted.empty() ? Result<>(Ok()) : cr_.Encrypt(ev, rec.trusted);
    if (!sealed) {
      std::vector<Member> usable;
      for (const Member& m : rec.trusted) {
        RoomEvent probe = ev;
        if (cr_.Encrypt(probe, {m})) {
          usable.push_back(m);
        } else {
          NoteUnusableKey(room.id, m.user_id, m.profile);
          rec.skipped.push_back(NoKey(m));
        }
      }
      // Every key took a copy alone: the failure was not a key's.
      if (usable.size() == rec.trusted.size()) return sealed.error();
      rec.trusted = std::move(usable);
      if (!rec.trusted.empty()) QUOREL_RETURN_IF_ERROR(cr_.Encrypt(ev, rec.trusted));
    }
    if (rec.trusted.empty()) {
      QUOREL_ASSIGN_OR_RETURN(bool w, st_.MarkOutboxSkippedKeys(item.id, rec.skipped));
      changed = changed || w;
      continue;
    }
    if (!item.skipped_keys.empty()) {
      QUOREL_RETURN_IF_ERROR(st_.MarkOutboxSkippedKeys(item.id, {}));
      changed = true;
    }
    ev.body.clear();
    QUOREL_RETURN_IF_ERROR(cr_.Sign(ev));

    const auto t = std::chrono::steady_clock::now();
    auto seq = Within(ctx, bound, [&](const base::Context& c) { return client.Post(c, ev); });
    stages.post += Since(t);
    ++stages.posts;
    changed = true;
    if (!seq) {
      // A relay too slow for the post is the room's trouble, not the message's.
      if (TimedOut(seq.error())) NoteRelayTrouble(room.id, PostFailure(seq.error()));
      QUOREL_RETURN_IF_ERROR(CountItemFailure(room.id, item.id, PostFailure(seq.error())));
      // The post's late answer would be taken for the read report's.
      if (TimedOut(seq.error())) return changed;
      posts_refused = true;
      // The relay's answer to this message: the next one may go. A broken
      // connection carries nothing more in this pass.
      if (RelayRefusal(seq.error())) continue;
      break;
    }
    QUOREL_RETURN_IF_ERROR(st_.MarkOutboxSent(item.id));
    ev.body = plain;
    ev.seq = *seq;
    ev.path = "relay";
    ev.skipped_keys = rec.skipped;
    // A number at or below the cursor is one the relay gave before: a relay
    // that gives it to a new event started its numbering over.
    QUOREL_ASSIGN_OR_RETURN(teamchat::RelayNumbering numbering, st_.Numbering(room.id));
    if (*seq <= numbering.cursor) {
      QUOREL_ASSIGN_OR_RETURN(bool held, st_.HasEvent(room.id, ev.id));
      if (!held && NumberGivenAgain(ctx, client, room.id, *seq, numbering)) {
        RelayStartedOver(room.id, fmt::format("новое сообщение под номером {}", *seq));
      }
    }
    if (!st_.SaveRelayEvent(ev)) {
      // The number answered is another event's: mine waits at a local number
      // until a pull brings it by its id.
      ev.seq = 0;
      QUOREL_RETURN_IF_ERROR(st_.SaveEvent(ev));
    }
  }

  if (!posts_refused) ClearItemFailures(room.id);
  Within(ctx, bound, [&](const base::Context& c) { ReportRead(c, client, room.id); });
  return changed;
}

Result<bool> SyncService::ApplyPulled(const teamproto::Room& room, int64_t last,
                                      std::vector<RoomEvent> events,
                                      const std::map<std::string, teamproto::Bytes>& pubs,
                                      const std::map<std::string, std::string>& states,
                                      const std::vector<teamchat::OutboxItem>& open) {
  const std::string me = cr_.UserID();
  // What becomes of each pulled event, decided in reply order; the checks
  // that cost (signature, opening) run in between, spread over threads.
  enum class Verdict { kDropped, kRejected, kCheck };
  struct Pulled {
    Verdict verdict = Verdict::kCheck;
    bool open = false;  // to be opened once verified
    Result<> verified = Ok();
    std::optional<Result<teamproto::Bytes>> plain;
  };
  std::vector<Pulled> pulled(events.size());
  int64_t max = last;
  for (size_t i = 0; i < events.size(); ++i) {
    RoomEvent& e = events[i];
    Pulled& p = pulled[i];
    if (e.room_id.empty()) e.room_id = room.id;
    // Numbers must also rise within the reply: a number given twice would
    // collide in the store and hold the room's pull for good.
    if (!PulledSeqOK(e, max) || e.room_id != room.id) {
      p.verdict = Verdict::kDropped;
      continue;
    }
    max = e.seq;
    auto state_it = states.find(e.author_user_id);
    std::string_view state;
    if (e.author_user_id == me) {
      state = teamchat::kKeySelf;
    } else if (state_it != states.end()) {
      state = state_it->second;
    }
    if (state == teamchat::kKeyRejected) {
      p.verdict = Verdict::kRejected;
      continue;
    }
    p.open =
        e.author_user_id != me && e.payloads && !e.payloads->empty() && teamchat::Trusted(state);
  }
  ForEachIndex(events.size(), [&](size_t i) {
    Pulled& p = pulled[i];
    if (p.verdict != Verdict::kCheck) return;
    const RoomEvent& e = events[i];
    auto pub = pubs.find(e.author_user_id);
    p.verified = teamchat::VerifyEvent(e, pub == pubs.end() ? std::string_view() : pub->second);
    if (p.verified && p.open) p.plain = cr_.Decrypt(e);
  });

  std::vector<RoomEvent> keep;
  std::vector<std::string> lost_ok;  // outbox items whose "ok" never came
  keep.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    RoomEvent& e = events[i];
    Pulled& p = pulled[i];
    if (p.verdict == Verdict::kDropped) {
      base::Log("team-chat sync", "событие {} комнаты {} отброшено: номер {}, комната {}", e.id,
                room.id, e.seq, base::Quote(e.room_id));
      continue;
    }
    if (p.verdict == Verdict::kRejected) {
      base::Log("team-chat sync",
                "событие {} комнаты {} не принято: ключ автора {} отклонён человеком", e.id,
                room.id, e.author_user_id);
      continue;
    }
    if (!p.verified) {
      base::Log("team-chat sync", "событие {} комнаты {} отклонено: {}", e.id, room.id,
                p.verified.error());
      continue;
    }
    e.body.clear();
    e.path = "relay";
    if (e.author_user_id == me) {
      // My own event: its plaintext is in the outbox item it came from.
      auto item = std::find_if(open.begin(), open.end(),
                               [&](const teamchat::OutboxItem& o) { return o.event.id == e.id; });
      if (item != open.end()) {
        e.body = item->event.body;
        e.skipped_keys = item->skipped_keys;
        lost_ok.push_back(item->id);
      }
    } else if (p.plain) {
      if (!*p.plain) {
        base::Log("team-chat sync", "событие {} комнаты {}: не удалось расшифровать: {}", e.id,
                  room.id, p.plain->error());
      } else {
        e.body = std::move(*p.plain).value();
      }
    }
    keep.push_back(std::move(e));
  }
  if (max <= last) return false;
  // Not stored when the relay's numbering was started over meanwhile: the
  // next pass pulls from its start.
  QUOREL_ASSIGN_OR_RETURN(bool saved, st_.SaveEvents(room.id, keep, last, max));
  if (!saved) return false;
  for (const std::string& id : lost_ok) QUOREL_RETURN_IF_ERROR(st_.MarkOutboxSent(id));
  return true;
}

bool SyncService::NumberGivenAgain(const base::Context& ctx, relay::Client& client,
                                   std::string_view room_id, int64_t seq,
                                   const teamchat::RelayNumbering& numbering) {
  auto reply = Within(ctx, request_bound_,
                      [&](const base::Context& c) { return client.Sync(c, seq - 1); });
  if (!reply) return false;  // nothing learnt: the next post asks again
  for (const RoomEvent& e : reply->events) {
    if (e.seq != seq) continue;
    // The event I hold under that number is still there: the answer was
    // only wrong, the numbering stands.
    auto held = st_.Event(room_id, e.id);
    return !(held && held->seq == numbering.base + seq);
  }
  return true;
}

Result<> SyncService::EnsureRoomOnRelay(const base::Context& ctx, const teamproto::Room& room) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Member> members, st_.Members(room.id));
  const std::string me = cr_.UserID();
  const bool owner = std::any_of(members.begin(), members.end(), [&](const Member& m) {
    return m.user_id == me && m.role == "owner";
  });
  if (!owner) return relay::RelayError(kNotOwner);
  std::string secret = st_.GetInvite(room.id).value_or("");
  QUOREL_ASSIGN_OR_RETURN(std::string registered,
                          relay::RegisterRoomOnRelay(ctx, room.relay_url, room.id, room.name, cr_,
                                                     room.policy, secret, st_.MyProfile()));
  (void)registered;
  return Ok();
}

void SyncService::ReportRead(const base::Context& ctx, relay::Client& client,
                             std::string_view room_id) {
  if (!st_.ReadReceipts()) return;
  // Only what I hold of the relay's present numbering counts as read.
  const int64_t seq = st_.MyRelayReadSeq(room_id);
  if (seq <= 0) return;
  {
    std::lock_guard lock(read_mu_);
    auto it = reported_read_.find(room_id);
    if (it != reported_read_.end() && it->second == seq) return;
  }
  teamproto::ClientMsg msg;
  msg.type = "mark_read";
  msg.room_id = std::string(room_id);
  msg.last_read_seq = seq;
  if (!client.Send(ctx, msg)) return;
  std::lock_guard lock(read_mu_);
  reported_read_.insert_or_assign(std::string(room_id), seq);
}

}  // namespace quorel::teamsync
