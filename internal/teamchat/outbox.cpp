// The outbox of the team-chat store: events queued for sending.

#include "internal/base/json.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// ScanOutbox reads these by position (held_keys is 5, last_error is 8), so a change of order here
// must be made there too.
constexpr std::string_view kItemColumns =
    "id, room_id, event_json, state, no_recipients, held_keys, skipped_keys, waiting_direct, "
    "last_error";

// An empty list is stored as "" and not as "[]", so that clearing an item that was never marked
// compares equal in MarkOutboxKeys.
std::string KeysJson(const std::vector<HeldKey>& keys) {
  if (keys.empty()) return "";
  base::JsonWriter w;
  teamproto::Write(w, keys);
  return w.Take();
}

// Text that does not parse gives an empty list, so one damaged mark does not make the whole queue
// unreadable.
std::vector<HeldKey> ParseKeys(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = teamproto::FromJson<std::vector<HeldKey>>(text);
  return parsed ? std::move(parsed).value() : std::vector<HeldKey>{};
}

// Undecodable stored values leave their fields empty.
Result<std::vector<OutboxItem>> ScanOutbox(sqlite::Statement& stmt) {
  std::vector<OutboxItem> items;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    OutboxItem item;
    item.id = stmt.String(0);
    item.room_id = stmt.String(1);
    if (auto ev = teamproto::FromJson<RoomEvent>(stmt.Text(2))) item.event = std::move(ev).value();
    item.state = stmt.String(3);
    item.no_recipients = stmt.Int(4) != 0;
    item.held_keys = ParseKeys(stmt.Text(5));
    item.skipped_keys = ParseKeys(stmt.Text(6));
    item.waiting_direct = stmt.Int(7) != 0;
    item.last_error = stmt.String(8);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Flags and key lists appear only when set, so a reader must take a missing field as false or
// empty. last_error is not written.
void Write(base::JsonWriter& w, const OutboxItem& item) {
  w.BeginObject().Field("id", item.id).Field("room_id", item.room_id);
  w.Key("event");
  teamproto::Write(w, item.event);
  w.Field("state", item.state);
  if (item.no_recipients) w.Field("no_recipients", true);
  if (!item.held_keys.empty()) {
    w.Key("held_keys");
    teamproto::Write(w, item.held_keys);
  }
  if (!item.skipped_keys.empty()) {
    w.Key("skipped_keys");
    teamproto::Write(w, item.skipped_keys);
  }
  if (item.waiting_direct) w.Field("waiting_direct", true);
  w.EndObject();
}

// The returned id belongs to the queue item and differs from event.id. The marking, state and
// reset methods take this id, while DropFailedOutbox searches by event id. Id and JSON are made
// before the lock, which then covers only the database work.
Result<std::string> Store::AddOutbox(std::string_view room_id, const RoomEvent& event) {
  QUOREL_ASSIGN_OR_RETURN(std::string id, NewID());
  const std::string json = teamproto::ToJson(event);
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO outbox (id, room_id, event_json, state, created_at) "
                   "VALUES (?1, ?2, ?3, 'pending', ?4)"));
  stmt.Bind(1, id).Bind(2, room_id).Bind(3, json).Bind(4, Now());
  QUOREL_RETURN_IF_ERROR(stmt.Run());
  return id;
}

// Items of all rooms, oldest first. rowid settles equal creation times, so items queued at the
// same moment keep the order they were added in.
Result<std::vector<OutboxItem>> Store::PendingOutbox() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare(
          fmt::format("SELECT {} FROM outbox WHERE state = 'pending' ORDER BY created_at, rowid",
                      kItemColumns)));
  return ScanOutbox(stmt);
}

Result<std::vector<OutboxItem>> Store::PendingOutboxByRoom(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare(fmt::format("SELECT {} FROM outbox WHERE room_id = ?1 AND state = 'pending' "
                               "ORDER BY created_at, rowid",
                               kItemColumns)));
  stmt.Bind(1, room_id);
  return ScanOutbox(stmt);
}

Result<std::vector<OutboxItem>> Store::OpenOutboxByRoom(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return PendingByRoomLocked(conn, room_id);
}

// The caller must already hold mu_ and pass its connection. Despite the name, failed items are
// returned along with the pending ones.
Result<std::vector<OutboxItem>> Store::PendingByRoomLocked(sqlite::Connection& conn,
                                                           std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare(fmt::format("SELECT {} FROM outbox WHERE room_id = ?1 AND state IN "
                               "('pending', 'failed') ORDER BY created_at, rowid",
                               kItemColumns)));
  stmt.Bind(1, room_id);
  return ScanOutbox(stmt);
}

// Writes without comparing and does not report a change; an unknown id updates no row and is not
// an error.
Result<> Store::MarkOutboxNoRecipients(std::string_view id, bool flag) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("UPDATE outbox SET no_recipients = ?1 WHERE id = ?2"));
  stmt.Bind(1, flag ? 1 : 0).Bind(2, id);
  return stmt.Run();
}

// Returns whether the stored flag changed. On a new item, setting true gives true, and setting
// true again gives false without a write.
Result<bool> Store::MarkOutboxWaitingDirect(std::string_view id, bool flag) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  {
    // The inner scope ends the SELECT before the UPDATE is prepared.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                            conn.Prepare("SELECT waiting_direct FROM outbox WHERE id = ?1"));
    sel.Bind(1, id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::MakeError(base::kNotFound, "teamchat: нет элемента очереди {}", id);
    if ((sel.Int(0) != 0) == flag) return false;
  }
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd,
                          conn.Prepare("UPDATE outbox SET waiting_direct = ?1 WHERE id = ?2"));
  upd.Bind(1, flag ? 1 : 0).Bind(2, id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  return true;
}

// Returns whether the column changed, judged by comparing JSON text. The same keys in another
// order therefore count as a change and are written again.
Result<bool> Store::MarkOutboxKeys(std::string_view id, std::string_view column,
                                   const std::vector<HeldKey>& keys) {
  // SQL cannot bind a column name as a parameter, so the name is formatted into the statement.
  // This check keeps other columns, such as state, out of reach.
  if (column != "held_keys" && column != "skipped_keys") {
    return base::MakeError(base::kInvalidArgument,
                           "teamchat: неизвестная колонка пометки получателей \"{}\"", column);
  }
  const std::string value = KeysJson(keys);
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  {
    // The column is one of the two names checked above.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare(fmt::format("SELECT {} FROM outbox WHERE id = ?1", column)));
    sel.Bind(1, id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::MakeError(base::kNotFound, "teamchat: нет элемента очереди {}", id);
    if (sel.Text(0) == value) return false;
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare(fmt::format("UPDATE outbox SET {} = ?1 WHERE id = ?2", column)));
  upd.Bind(1, value).Bind(2, id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  return true;
}

Result<bool> Store::MarkOutboxHeldKeys(std::string_view id, const std::vector<HeldKey>& keys) {
  return MarkOutboxKeys(id, "held_keys", keys);
}

Result<bool> Store::MarkOutboxSkippedKeys(std::string_view id, const std::vector<HeldKey>& keys) {
  return MarkOutboxKeys(id, "skipped_keys", keys);
}

// The state is stored as given. The queue reads look only for 'pending' and 'failed', so an item
// with another value drops out of them. An unknown id is not an error.
Result<> Store::SetOutboxState(std::string_view id, std::string_view state) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("UPDATE outbox SET state = ?1 WHERE id = ?2"));
  stmt.Bind(1, state).Bind(2, id);
  return stmt.Run();
}

// The row stays in the table after sending; only its state takes it out of the queue reads.
Result<> Store::MarkOutboxSent(std::string_view id) { return SetOutboxState(id, "sent"); }
Result<> Store::MarkOutboxFailed(std::string_view id) { return SetOutboxState(id, "failed"); }

// Counts one more failed attempt and returns the new total: 1 after the first failure, 2 after the
// second. The state is left alone, so the item stays pending until the caller marks it failed.
Result<int64_t> Store::FailOutboxAttempt(std::string_view id, std::string_view error) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement upd,
        conn.Prepare("UPDATE outbox SET attempts = attempts + 1, last_error = ?1 WHERE id = ?2"));
    upd.Bind(1, error).Bind(2, id);
    QUOREL_RETURN_IF_ERROR(upd.Run());
  }
  // The lock is still held, so the count read is the one just written. An unknown id shows up only
  // here, because the UPDATE passes over it silently.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                          conn.Prepare("SELECT attempts FROM outbox WHERE id = ?1"));
  sel.Bind(1, id);
  QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
  if (!row) return base::MakeError(base::kNotFound, "teamchat: нет элемента очереди {}", id);
  return sel.Int(0);
}

// Records an error without counting an attempt. The state condition protects the last error of an
// item that has already failed. A non-empty error also makes a pending item eligible for
// DropFailedOutbox.
Result<> Store::NoteOutboxError(std::string_view id, std::string_view error) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE outbox SET last_error = ?1 WHERE id = ?2 AND state = 'pending'"));
  upd.Bind(1, error).Bind(2, id);
  return upd.Run();
}

// Resets the named item whatever its state, plus the failed items of the same room. With "a" and
// "c" failed in one room and "d" in another, resetting "c" brings back "a" and "c" but not "d".
// Creation times stay, so items return to their old places; key marks stay too.
Result<> Store::ResetOutbox(std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("UPDATE outbox SET state = 'pending', attempts = 0, last_error = '' "
                   "WHERE id = ?1 OR (state = 'failed' AND room_id = "
                   "(SELECT room_id FROM outbox WHERE id = ?1))"));
  stmt.Bind(1, id);
  return stmt.Run();
}

// Takes back an unsent event together with the queued events that refer to it, such as its edits
// and reactions, which would otherwise lose their target. Returns the queue id of the event's own
// item, or nothing if no such item qualifies.
Result<std::optional<std::string>> Store::DropFailedOutbox(std::string_view room_id,
                                                           std::string_view event_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  std::optional<std::string> failed;
  std::vector<std::string> drop;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT id, state, event_json, last_error FROM outbox WHERE room_id = ?1 "
                     "AND state IN ('pending', 'failed')"));
    sel.Bind(1, room_id);
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
      if (!row) break;
      auto ev = teamproto::FromJson<RoomEvent>(sel.Text(2));
      // An item that cannot be decoded has no ids to compare, so it stays in the queue.
      if (!ev) continue;
      // A refused item waiting for its next attempt is taken back alike.
      const bool unsent = sel.Text(1) == "failed" || !sel.Text(3).empty();
      if (ev->id == event_id && unsent) {
        failed = sel.String(0);
        drop.push_back(*failed);
      } else if (ev->ref_event_id == event_id) {
        // Collected even before the event itself is found, since the rows come in no set order.
        // Whether anything is deleted is decided after the loop.
        drop.push_back(sel.String(0));
      }
    }
  }
  // If the event is pending with no error yet, its edit may already be in `drop`, but `failed` is
  // empty and nothing is deleted.
  if (!failed) return std::optional<std::string>();
  // One transaction, so the event and those referring to it go together or not at all.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  for (const std::string& id : drop) {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement del,
                            conn.Prepare("DELETE FROM outbox WHERE id = ?1"));
    del.Bind(1, id);
    QUOREL_RETURN_IF_ERROR(del.Run());
  }
  QUOREL_RETURN_IF_ERROR(tx.Commit());
  return failed;
}

}  // namespace quorel::teamchat
