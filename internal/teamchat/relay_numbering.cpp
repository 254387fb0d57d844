// A relay that started its numbering over: the store's side of resyncing a
// room from the relay's start without losing the history's order or what the
// relay no longer has.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Result;

// The copy of a stored event that goes to the relay again: what the relay
// numbered or the store noted about it locally is not part of it.
RoomEvent AsSentAgain(RoomEvent e) {
  e.seq = 0;
  e.path.clear();
  e.status.clear();
  e.key_state.clear();
  e.held_keys.clear();
  e.skipped_keys.clear();
  e.outbox_id.clear();
  e.fail_reason.clear();
  e.payloads.reset();
  e.sig.reset();
  return e;
}

}  // namespace

Result<bool> Store::RestartRelayNumbering(std::string_view room_id) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  QUOREL_ASSIGN_OR_RETURN(RelayNumbering was, NumberingLocked(conn, room_id));
  int64_t top = 0;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE room_id = ?1 AND seq > 0"));
    sel.Bind(1, room_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (row) top = sel.Int(0);
  }
  const int64_t base = std::max(was.base + was.cursor, top);
  int64_t listed = 0;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT COUNT(*) FROM members WHERE room_id = ?1 AND relay_state = 'listed'"));
    sel.Bind(1, room_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (row) listed = sel.Int(0);
  }
  if (base == was.base && was.cursor == 0 && listed == 0) return false;

  // The lowest position every other member of the room is known to have
  // received; what I wrote above it may have reached somebody only through
  // the relay that lost it.
  int64_t floor = base;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT COALESCE(w.delivered_seq, 0) FROM members m LEFT JOIN watermarks w "
                     "ON w.room_id = m.room_id AND w.user_id = m.user_id "
                     "WHERE m.room_id = ?1 AND m.user_id != ?2 AND m.relay_state != 'gone'"));
    sel.Bind(1, room_id).Bind(2, own);
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
      if (!row) break;
      floor = std::min(floor, sel.Int(0));
    }
  }
  std::vector<RoomEvent> again;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_json FROM events WHERE room_id = ?1 AND seq > ?2 AND "
                     "seq <= ?3 ORDER BY seq"));
    sel.Bind(1, room_id).Bind(2, std::max<int64_t>(floor, 0)).Bind(3, base);
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
      if (!row) break;
      auto ev = teamproto::FromJson<RoomEvent>(sel.Text(0));
      if (!ev || own.empty() || ev->author_user_id != own) continue;
      // Without its plaintext an event cannot be sealed again.
      if (ev->body.empty() && ev->payloads && !ev->payloads->empty()) continue;
      again.push_back(AsSentAgain(std::move(ev).value()));
    }
  }
  std::set<std::string> queued;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_json FROM outbox WHERE room_id = ?1 AND state != 'sent'"));
    sel.Bind(1, room_id);
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
      if (!row) break;
      if (auto ev = teamproto::FromJson<RoomEvent>(sel.Text(0))) queued.insert(ev->id);
    }
  }
  for (const RoomEvent& e : again) {
    if (queued.contains(e.id)) continue;
    QUOREL_ASSIGN_OR_RETURN(std::string id, NewID());
    // Queued at the time it was written, so it goes before what came later.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement ins,
        conn.Prepare("INSERT INTO outbox (id, room_id, event_json, state, created_at) "
                     "VALUES (?1, ?2, ?3, 'pending', ?4)"));
    ins.Bind(1, id).Bind(2, room_id).Bind(3, teamproto::ToJson(e)).Bind(4, e.created_at);
    QUOREL_RETURN_IF_ERROR(ins.Run());
  }
  {
    // What each other member is known to hold of the history: its marks
    // from the relay's new numbering do not reach past it (see Watermarks).
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement keep,
        conn.Prepare("INSERT INTO watermarks (room_id, user_id, delivered_seq, read_seq, kept_seq) "
                     "SELECT room_id, user_id, 0, 0, 0 FROM members WHERE room_id = ?1 AND "
                     "user_id != ?2 AND relay_state != 'gone' "
                     "ON CONFLICT(room_id, user_id) DO UPDATE SET kept_seq = CASE "
                     "WHEN kept_seq >= 0 THEN MIN(kept_seq, delivered_seq) ELSE delivered_seq END"));
    keep.Bind(1, room_id).Bind(2, own);
    QUOREL_RETURN_IF_ERROR(keep.Run());
  }
  for (std::string_view sql : {
           // What failed against the relay that lost everything goes once more.
           "UPDATE outbox SET state = 'pending', attempts = 0, last_error = '' "
           "WHERE room_id = ?1 AND state = 'failed'",
           // Who it listed is still in the room until it answers again.
           "UPDATE members SET relay_state = 'forgotten' WHERE room_id = ?1 AND "
           "relay_state = 'listed'",
       }) {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd, conn.Prepare(sql));
    upd.Bind(1, room_id);
    QUOREL_RETURN_IF_ERROR(upd.Run());
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE rooms SET seq_base = ?1, last_seq = 0 WHERE id = ?2"));
  upd.Bind(1, base).Bind(2, room_id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  QUOREL_RETURN_IF_ERROR(tx.Commit());
  return true;
}

}  // namespace quorel::teamchat
