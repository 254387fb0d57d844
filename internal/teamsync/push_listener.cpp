// Relay push listeners: one thread per relay room, holding a connection of
// its own and acting on the relay's pushes at once.

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/relay/client.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync {

// Holds a connection of its own to the relay of each room whose effective mode is not "lan", so
// pushes reach the store and the hub without waiting for a pass. MaintainListeners matches the
// running threads to the stored rooms; each thread runs ListenerLoop, which reconnects after
// failures and passes decoded frames to OnPush and, for events, on to HandlePush. The lists of
// running and ending listeners are shared under listeners_mu_, but threads are joined with it
// released. The threads use this object, so StopListeners has to join them before it goes.
void SyncService::MaintainListeners(const base::Context& ctx) {
  auto rooms = st_.Rooms();
  // When the rooms cannot be read, the running listeners stay as they are.
  if (!rooms) return;
  const std::string global = st_.TransportMode();
  std::map<std::string, const teamproto::Room*, std::less<>> live;
  for (const teamproto::Room& room : *rooms) {
    if (room.relay_url.empty() || EffectiveMode(global, room) == "lan") continue;
    // The pointers refer into `rooms`, which outlives the map; a thread gets a copy of its room
    // instead.
    live.emplace(room.id, &room);
  }
  std::vector<std::unique_ptr<Listener>> finished;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (live.contains(it->first)) {
        ++it;
        continue;
      }
      // Cancelled but not joined here, as the thread may still be inside a network call. If the
      // room comes back meanwhile, it gets a new listener while the old one winds down in ending_.
      it->second->cancel();
      ending_.push_back(std::move(it->second));
      it = listeners_.erase(it);
    }
    // Once ctx is cancelled, a call still retires and collects listeners but starts none.
    if (!ctx.Done()) {
      for (const auto& [id, room] : live) {
        if (listeners_.contains(id)) continue;
        auto [lctx, cancel] = base::WithCancel(ctx);
        auto l = std::make_unique<Listener>();
        l->cancel = cancel;
        l->thread = std::thread([this, lctx = lctx, room = *room, ended = l->ended] {
          // An exception leaving a thread's function would end the whole process.
          try {
            ListenerLoop(lctx, room);
          } catch (const std::exception& e) {
            base::Log("team-chat push", "комната {}: слушатель остановлен: {}", room.id, e.what());
          }
          // Set last, so a join after seeing it true has next to nothing to wait for.
          ended->store(true);
        });
        listeners_.emplace(id, std::move(l));
      }
    }
    // Listeners cancelled earlier are joined once they have ended.
    for (auto it = ending_.begin(); it != ending_.end();) {
      if ((*it)->ended->load()) {
        finished.push_back(std::move(*it));
        it = ending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : finished) l->thread.join();
}

// Empties both lists under the lock and cancels the running listeners before the first join, so
// they wind down side by side rather than one after another.
void SyncService::StopListeners() {
  std::vector<std::unique_ptr<Listener>> all;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& [id, l] : listeners_) {
      l->cancel();
      all.push_back(std::move(l));
    }
    listeners_.clear();
    for (auto& l : ending_) all.push_back(std::move(l));
    ending_.clear();
  }
  for (auto& l : all) {
    l->cancel();
    if (l->thread.joinable()) l->thread.join();
  }
}

// Lists rooms by their listener entry, even while its connection is down; cancelled listeners
// still ending are left out.
std::vector<std::string> SyncService::ListenerRooms() const {
  std::lock_guard lock(listeners_mu_);
  std::vector<std::string> out;
  for (const auto& [id, l] : listeners_) out.push_back(id);
  return out;
}

void SyncService::ListenerLoop(const base::Context& ctx, const teamproto::Room& room) {
  base::Duration pause = kListenerFirstPause;
  while (!ctx.Done()) {
    relay::Client client(room.relay_url, room.id, st_.MyProfile());
    if (client.Connect(ctx, cr_)) {
      // Failed attempts in a row wait p, 2p, 4p and so on up to kListenerMaxPause; one successful
      // connect brings the wait back to p.
      pause = kListenerFirstPause;
      ++listener_connects_;
      const std::string status = st_.DesiredPresence(room.id);
      if (!status.empty()) (void)client.SetPresence(ctx, status);
      for (;;) {
        auto frame = client.ReadFrame(ctx);
        // A failed read ends this connection only; the outer loop closes it, pauses and connects
        // anew.
        if (!frame) break;
        // Frames that do not decode are passed over.
        auto msg = teamproto::FromJson<teamproto::ServerMsg>(*frame);
        if (msg) OnPush(room, *msg);
      }
    }
    (void)client.Close();
    if (ctx.Done()) return;
    // Cancellation cuts the pause short.
    if (!clock_.Sleep(ctx, pause)) return;
    pause = std::min(pause * 2, kListenerMaxPause);
  }
}

void SyncService::OnPush(const teamproto::Room& room, const teamproto::ServerMsg& msg) {
  if (msg.type == "event") {
    if (msg.event) HandlePush(room, *msg.event);
  } else if (msg.type == "joined") {
    hub_.Publish(room.id, teamchat::kHubMembers);
  } else if (msg.type == "typing") {
    if (!msg.user_id.empty()) hub_.PublishTyping(room.id, msg.user_id);
  } else if (msg.type == "presence") {
    for (const teamproto::Presence& p : msg.presence) (void)st_.SavePresence(room.id, p);
    hub_.Publish(room.id, teamchat::kHubPresence);
  } else if (msg.type == "delivered" || msg.type == "read_receipt") {
    if (msg.user_id.empty()) return;
    // Only the mark this message is about is filled in, and the hub hears of it only when the
    // store reports a raise, so repeats cause no notice.
    teamproto::Watermark w;
    w.user_id = msg.user_id;
    (msg.type == "delivered" ? w.delivered_seq : w.read_seq) = msg.seq;
    auto raised = st_.SaveWatermark(room.id, w);
    if (raised && *raised) hub_.Publish(room.id, teamchat::kHubWatermark);
  }
}

// Takes the event by value because it fills in the room and replaces the body. Nothing is stored
// before the author's key and the signature have been checked.
void SyncService::HandlePush(const teamproto::Room& room, teamproto::RoomEvent e) {
  if (e.room_id.empty()) e.room_id = room.id;
  // A relay number runs from 1 to kMaxRelaySeq; an event naming another room is dropped too.
  if (e.room_id != room.id || e.seq <= 0 || e.seq > kMaxRelaySeq) {
    base::Log("team-chat push", "событие {} комнаты {} отброшено: номер {}, комната {}", e.id,
              room.id, e.seq, base::Quote(e.room_id));
    return;
  }
  if (e.author_user_id == cr_.UserID()) {
    // My own events are stored by the room pass that posted them.
    hub_.Publish(room.id, teamchat::kHubMessage);
    return;
  }
  auto pubs = st_.MemberPubs(room.id);
  if (!pubs) {
    base::Log("team-chat push", "состав комнаты {} недоступен: {}", room.id, pubs.error());
    return;
  }
  auto pub = pubs->find(e.author_user_id);
  // An author missing from the member list gets an empty key. The view points into `pubs`, which
  // has to stay alive while `key` is used.
  const std::string_view key = pub == pubs->end() ? std::string_view() : pub->second;
  if (auto alert = st_.KeyAlertFor(room.id, e.author_user_id, key); alert && *alert) {
    PublishKeyAlerts({**alert});
    // Other kinds of alert are published too, but only this one stops the event.
    if ((*alert)->kind == "key_changed") {
      base::Log("team-chat push",
                "событие {} комнаты {} отклонено: ключ автора {} не совпал с закреплённым "
                "отпечатком",
                e.id, room.id, e.author_user_id);
      return;
    }
  }
  std::string state;
  if (auto s = st_.KeyStateOf(room.id, e.author_user_id, key); !s) {
    base::Log("team-chat push", "состояние ключа автора {} комнаты {} недоступно: {}",
              e.author_user_id, room.id, s.error());
  } else {
    state = *s;
  }
  if (state == teamchat::kKeyRejected) {
    base::Log("team-chat push",
              "событие {} комнаты {} не принято: ключ автора {} отклонён человеком", e.id, room.id,
              e.author_user_id);
    return;
  }
  if (auto v = teamchat::VerifyEvent(e, key); !v) {
    base::Log("team-chat push", "событие {} комнаты {} отклонено: {}", e.id, room.id, v.error());
    return;
  }
  // Body text that came with the push is never kept. Without a trusted key, or when decryption
  // fails, the event goes on with an empty body.
  e.body.clear();
  if (e.payloads && !e.payloads->empty() && teamchat::Trusted(state)) {
    if (auto plain = cr_.Decrypt(e)) e.body = std::move(plain).value();
  }
  // At or below the cursor the pull has been; one not held there is the
  // pass's to sort out (a relay that started over is found by the pass).
  auto numbering = st_.Numbering(room.id);
  if (!numbering) return;
  // With the cursor at 40, event 41 is saved below; event 38 is ignored if held, and otherwise
  // wakes a pass.
  if (e.seq <= numbering->cursor) {
    auto held = st_.HasEvent(room.id, e.id);
    if (held && !*held) Wake();
    return;
  }
  if (!st_.SaveRelayEvent(e)) return;
  hub_.Publish(room.id, teamchat::kHubMessage);
}

}  // namespace quorel::teamsync
