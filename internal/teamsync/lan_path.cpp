/*
 * Runs the direct local-network path for chat rooms and reports how it stands. Pass decides for a
 * room whether to announce it and look for peers, starting the listener on first need. The peers
 * it stores feed Status, and NoteStatus compares that result with the one last noted, so a caller
 * learns only of visible changes. Send records the time of each successful exchange, which lets
 * Status tell a lost path from one that never worked.
 */
#include "internal/teamsync/lan_path.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace quorel::teamsync {

std::string EffectiveMode(std::string_view global_mode, const teamproto::Room& room) {
  if (!room.relay_url.empty() || global_mode == teamchat::kTransportRelay) {
    return std::string(global_mode);
  }
  // With no relay address "auto" turns into "lan" here, so Pass then searches for peers without
  // asking for recent activity.
  return std::string(teamchat::kTransportLAN);
}

void Write(base::JsonWriter& w, const PathStatus& s) {
  w.BeginObject()
      .Field("room_id", s.room_id)
      .Field("mode", s.mode)
      .Field("path", s.path)
      .Field("peers", s.peers);
  // The last three fields are written only when set, so a reader must take a missing one as false,
  // 0 or empty.
  if (s.lost) w.Field("lost", true);
  if (s.last_direct != 0) w.Field("last_direct", s.last_direct);
  if (!s.relay_error.empty()) w.Field("relay_error", s.relay_error);
  w.EndObject();
}

PathStatus NoPathStatus(std::string_view room_id, std::string_view mode) {
  PathStatus s;
  s.room_id = std::string(room_id);
  s.mode = std::string(mode);
  // Every mode other than "lan" and "relay" counts as "auto" and gives "relay".
  s.path = mode == teamchat::kTransportLAN     ? "waiting"
           : mode == teamchat::kTransportRelay ? "off"
                                               : "relay";
  return s;
}

std::string EncodeDirectFrame(const DirectFrame& frame) {
  base::JsonWriter w;
  w.BeginObject().Field("room_id", frame.room_id).Key("event");
  teamproto::Write(w, frame.event);
  w.EndObject();
  return w.str();
}

base::Result<DirectFrame> DecodeDirectFrame(std::string_view raw) {
  auto bad = [] { return base::MakeError("teamchat: кадр прямого пути не разобран"); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const std::exception&) {
    return bad();
  }
  if (!j.is_object()) return bad();
  DirectFrame f;
  auto room = j.find("room_id");
  if (room != j.end() && !room->is_null()) {
    if (!room->is_string()) return bad();
    f.room_id = room->get<std::string>();
  }
  auto event = j.find("event");
  if (event != j.end() && !event->is_null()) {
    if (!event->is_object() || !teamproto::Read(*event, f.event)) return bad();
  }
  // Missing and null fields get past the type checks above and end here: {} gives this error,
  // while a numeric room_id gives the first one.
  if (f.room_id.empty() || f.event.id.empty()) {
    return base::MakeError("teamchat: кадр прямого пути без комнаты или события");
  }
  return f;
}

LANPath::LANPath(teamchat::Store& store, const teamchat::Crypto& crypto,
                 lan::LANIdentity identity, std::unique_ptr<lan::Discovery> discovery,
                 lan::FrameHandler on_frame, LANPathOptions options)
    : st_(store), id_(std::move(identity)), signer_(crypto), dir_(store),
      disc_(std::move(discovery)), opt_(std::move(options)) {
  // The transport holds pointers to id_, signer_ and dir_; they are declared before tr_ in the
  // class, so they are destroyed after it. Keep that order.
  tr_ = std::make_unique<lan::LANTransport>(
      &id_, &signer_, &dir_,
      [on_frame = std::move(on_frame)](const lan::LANPeer& peer, std::string_view payload) {
        if (on_frame) on_frame(peer, payload);
      },
      opt_.transport);
}

LANPath::~LANPath() { Close(); }

int64_t LANPath::NowMs() const {
  if (opt_.now_ms) return opt_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LANPath::Touch(std::string_view room_id) {
  if (room_id.empty()) return;
  // The clock is read before locking, so a now_ms callback that calls back into this object cannot
  // deadlock on mu_.
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  touched_[std::string(room_id)] = now;
}

bool LANPath::RoomActive(std::string_view room_id) {
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  auto it = touched_.find(room_id);
  // The limit is exclusive: a room touched at 1,000,000 is active through 1,299,999 and idle at
  // 1,300,000.
  return it != touched_.end() && now - it->second < kLocalActivityMs;
}

base::Result<uint16_t> LANPath::EnsureStarted() {
  // One start at a time, so two first passes never race for the listener.
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_) return port_;
  }
  // A failed listen returns here with started_ still false, so the next pass tries again.
  QUOREL_ASSIGN_OR_RETURN(uint16_t port, tr_->Listen(0));
  std::lock_guard lock(mu_);
  started_ = true;
  port_ = port;
  return port;
}

uint16_t LANPath::Port() {
  std::lock_guard lock(mu_);
  return port_;
}

std::pair<std::vector<lan::LANPeer>, bool> LANPath::Pass(const base::Context& ctx,
                                                          std::string_view room_id,
                                                          std::string_view mode) {
  // Shared exit for a pass without peers. It still notes the status, so a drop from "direct" is
  // reported; the inner block frees mu_ first because Status and NoteStatus lock it themselves.
  auto none = [&] {
    {
      std::lock_guard lock(mu_);
      peers_.erase(std::string(room_id));
    }
    return std::pair(std::vector<lan::LANPeer>(), NoteStatus(room_id, mode));
  };
  // Mode "lan" has no other path and so skips the activity check; an idle "auto" room stops being
  // announced.
  if (mode == teamchat::kTransportRelay ||
      (mode == teamchat::kTransportAuto && !RoomActive(room_id))) {
    disc_->WithdrawRoom(room_id);
    return none();
  }
  auto port = EnsureStarted();
  if (!port) return none();
  if (!disc_->AnnounceRoom(room_id, *port, st_.MyProfile())) return none();
  auto found = disc_->Find(ctx, room_id, opt_.find_timeout);
  if (!found) return none();
  std::map<std::string, lan::LANPeer> by_fp;
  // Keyed by fingerprint, so a peer found twice counts once, with the later entry kept.
  for (const lan::LANPeer& p : *found) by_fp[p.fingerprint] = p;
  {
    std::lock_guard lock(mu_);
    if (by_fp.empty()) {
      peers_.erase(std::string(room_id));
    } else {
      peers_[std::string(room_id)] = by_fp;
    }
  }
  std::vector<lan::LANPeer> out;
  for (auto& [fp, p] : by_fp) out.push_back(p);
  return {out, NoteStatus(room_id, mode)};
}

base::Result<lan::LANPeer> LANPath::Send(const base::Context& ctx, std::string_view room_id,
                                         const lan::LANPeer& peer, std::string_view frame) {
  // A failed send returns here, leaving the last direct time as it was.
  QUOREL_ASSIGN_OR_RETURN(lan::LANPeer seen, tr_->Send(ctx, room_id, peer, frame));
  MarkDirect(room_id);
  return seen;
}

std::vector<lan::LANPeer> LANPath::Peers(std::string_view room_id) {
  std::lock_guard lock(mu_);
  std::vector<lan::LANPeer> out;
  auto it = peers_.find(room_id);
  if (it == peers_.end()) return out;
  for (auto& [fp, p] : it->second) out.push_back(p);
  return out;
}

PathStatus LANPath::Status(std::string_view room_id, std::string_view mode) {
  std::lock_guard lock(mu_);
  PathStatus s;
  s.room_id = std::string(room_id);
  s.mode = std::string(mode);
  auto pit = peers_.find(room_id);
  const int64_t n = pit == peers_.end() ? 0 : static_cast<int64_t>(pit->second.size());
  auto lit = last_.find(room_id);
  const int64_t t = lit == last_.end() ? 0 : lit->second;
  if (mode == teamchat::kTransportLAN) {
    s.path = n > 0 ? "direct" : "waiting";
    // Lost means no peers now but an earlier exchange: n = 0 with t = 5000 is lost, with t = 0 it
    // is not.
    s.lost = n == 0 && t > 0;
  } else if (mode == teamchat::kTransportRelay) {
    s.path = "off";
  } else {
    s.path = n > 0 ? "direct" : "relay";
    s.lost = n == 0 && t > 0;
  }
  s.peers = n;
  s.last_direct = t;
  return s;
}

bool LANPath::NoteStatus(std::string_view room_id, std::string_view mode) {
  PathStatus s = Status(room_id, mode);
  // The key looks like "direct|2|false". The mode and last exchange time are left out, so a newer
  // exchange alone is no change; a room's first note always is.
  const std::string key = s.path + "|" + std::to_string(s.peers) + "|" + (s.lost ? "true" : "false");
  std::lock_guard lock(mu_);
  auto it = shown_.find(room_id);
  const bool changed = it == shown_.end() || it->second != key;
  shown_[std::string(room_id)] = key;
  return changed;
}

void LANPath::MarkDirect(std::string_view room_id) {
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  int64_t& t = last_[std::string(room_id)];
  // A new entry starts at 0, and the maximum keeps the time from going back when the clock does or
  // sends finish out of order.
  t = std::max(t, now);
}

void LANPath::WithdrawGone(const std::set<std::string, std::less<>>& live) {
  for (const std::string& room : disc_->ActiveRooms()) {
    if (live.contains(room)) continue;
    disc_->WithdrawRoom(room);
    std::lock_guard lock(mu_);
    // Only the peers are dropped; last_ stays, so a room that comes back can still show as lost.
    peers_.erase(room);
  }
}

void LANPath::Close() {
  // Announcements go before the listener they point to. The destructor calls this again after an
  // explicit Close, so both steps must bear repeating.
  if (disc_) disc_->Withdraw();
  // The loop is over: no pass dials any more, so the I/O thread goes too.
  if (tr_) tr_->Shutdown();
}

}  // namespace quorel::teamsync
