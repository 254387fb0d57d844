// Room events and the message history of the team-chat store.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// The columns a timeline reads of each stored event: its number and id, then
// for a listing the head written beside it (the event without body, sealed copies
// and signature; the body's first bytes; its size), and the whole event only
// where there is no head; for Messages the whole event.
constexpr std::string_view kWholeColumns = "e.seq, e.event_id, NULL, NULL, NULL, e.event_json";
// Both column lists keep the same six positions, so ReadEvents can read either. The CASE returns
// the full JSON only for a row without a head, which spares a listing from loading large bodies
// and sealed copies.
constexpr std::string_view kHeadColumns =
    "e.seq, e.event_id, h.slim_json, h.head, h.body_size, "
    "CASE WHEN h.slim_json IS NULL THEN e.event_json END";
// A LEFT JOIN, so that an event without a head still comes back, with NULL in the head columns.
constexpr std::string_view kHeadJoin =
    "LEFT JOIN event_heads h ON h.room_id = e.room_id AND h.event_id = e.event_id";

// The event as a listing shows it: no sealed copies or signature, the body
// cut to `head_bytes`.
void CutToHead(RoomEvent& e, size_t head_bytes) {
  // Payloads and signature are dropped, so an event cut here can be shown but no longer opened or
  // verified.
  e.payloads.reset();
  e.sig.reset();
  if (e.body.size() > head_bytes) e.body.resize(head_bytes);
}

// Reads rows of the columns above; a row that does not decode is logged and
// left out. With `head_bytes`, each event is cut to its head, and those read
// whole (no head stored) are kept whole in `unheaded` too, by their ids.
Result<std::vector<ListedEvent>> ReadEvents(
    sqlite::Statement& stmt, std::string_view room_id, std::optional<size_t> head_bytes,
    std::vector<std::pair<std::string, RoomEvent>>& unheaded) {
  std::vector<ListedEvent> events;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // Column 2 is the slim JSON; it is NULL both for a whole read and for a listing row without a
    // head, and the event then comes from column 5.
    const bool has_head = !stmt.IsNull(2);
    auto ev = teamproto::FromJson<RoomEvent>(stmt.Text(has_head ? 2 : 5));
    if (!ev) {
      base::Log("team-chat", "room {}: stored event left out: {}", room_id, ev.error().What());
      // One damaged row does not hide the rest of the history, but the caller may get fewer events
      // than its limit.
      continue;
    }
    // The seq column decides over the number inside the JSON.
    ev->seq = stmt.Int(0);
    int64_t size = 0;
    if (has_head) {
      // The slim JSON has no body, so the stored first bytes fill it in; the size comes from its
      // own column because those bytes may be just a part.
      ev->body = stmt.Blob(3);
      size = stmt.Int(4);
    } else {
      size = static_cast<int64_t>(ev->body.size());
      // Copied before the cut below, since PutHead needs the full body to record its true size.
      if (head_bytes) unheaded.emplace_back(stmt.String(1), *ev);
    }
    if (head_bytes) CutToHead(*ev, *head_bytes);
    events.push_back({std::move(ev).value(), size});
  }
  return events;
}

// The event's JSON without its body, sealed copies and signature; the event
// is given back as it came.
std::string SlimJson(RoomEvent& e) {
  // The three fields are moved out and back instead of copying the event, which may hold a large
  // body and many sealed copies.
  Bytes body = std::exchange(e.body, {});
  auto payloads = std::exchange(e.payloads, std::nullopt);
  auto sig = std::exchange(e.sig, std::nullopt);
  std::string json = teamproto::ToJson(e);
  e.body = std::move(body);
  e.payloads = std::move(payloads);
  e.sig = std::move(sig);
  return json;
}

}  // namespace

// Gives the next number for an event that has no relay number. Such events count downwards from
// -1, so a lower number is a later arrival: with a minimum of -3 the result is -4, with a minimum
// of 5 or an empty room it is -1. The callers here hold mu_, so the number cannot be taken in
// between.
Result<int64_t> Store::DirectSeqLocked(sqlite::Connection& conn, std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT MIN(seq) FROM events WHERE room_id = ?1"));
  stmt.Bind(1, room_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (row && !stmt.IsNull(0) && stmt.Int(0) < 0) return stmt.Int(0) - 1;
  return int64_t{-1};
}

// Keeps the prepared statements of one batch, so that saving many events does not prepare the same
// SQL again for each. It borrows the connection, which must outlive it.
struct Store::EventWriter {
  explicit EventWriter(sqlite::Connection& c) : conn(c) {}

  // The statement of `sql` in `slot`, prepared on first use and reset for
  // new bindings after that.
  Result<sqlite::Statement*> Use(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    // The pointer handed out points into the slot: the next Use of the same slot resets that
    // statement, so one use must be finished before the next begins.
    if (slot) {
      slot->Reset();
    } else {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(sql));
      slot.emplace(std::move(stmt));
    }
    return &*slot;
  }

  // Writes the listing's head of the stored event of `room_id` and `event_id`,
  // stored now as `e`.
  Result<> PutHead(std::string_view room_id, std::string_view event_id, RoomEvent& e) {
    // Replaces an earlier head, so a rewritten event does not go on showing its old text in
    // listings.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement * put,
        Use(head,
            "INSERT OR REPLACE INTO event_heads (room_id, event_id, slim_json, head, "
            "body_size) VALUES (?1, ?2, ?3, ?4, ?5)"));
    const std::string_view body(e.body.data(), e.body.size());
    // Only the first kListingHeadMax bytes are stored, but the size is that of the full body, so a
    // listing can tell that the text goes on.
    put->Bind(1, room_id)
        .Bind(2, event_id)
        .Bind(3, SlimJson(e))
        .BindBlob(4, body.substr(0, kListingHeadMax))
        .Bind(5, static_cast<int64_t>(e.body.size()));
    return put->Run();
  }

  // Stores `e` over the stored event of `room_id` and `event_id`, number and
  // all, with its head.
  Result<> Rewrite(std::string_view room_id, std::string_view event_id, RoomEvent& e) {
    // The number is kept twice, in the column and inside the JSON; both are written from e so that
    // they agree. The row's created_at stays as first stored.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement * upd,
        Use(update,
            "UPDATE events SET seq = ?1, event_json = ?2 WHERE room_id = ?3 AND "
            "event_id = ?4"));
    upd->Bind(1, e.seq).Bind(2, teamproto::ToJson(e)).Bind(3, room_id).Bind(4, event_id);
    QUOREL_RETURN_IF_ERROR(upd->Run());
    return PutHead(room_id, event_id, e);
  }

  sqlite::Connection& conn;
  // SaveEventLocked uses find and insert, Rewrite uses update, and PutHead uses head. They are
  // separate slots because one save may need several of them.
  std::optional<sqlite::Statement> find;
  std::optional<sqlite::Statement> insert;
  std::optional<sqlite::Statement> update;
  std::optional<sqlite::Statement> head;
};

// Frees the number seq for the event event_id by moving another event that holds it to the next
// local number. If A holds 7, the lowest number in the room is -2 and B arrives with 7, then A
// becomes -3 and B can take 7.
Result<> Store::VacateSeqLocked(EventWriter& writer, std::string_view room_id, int64_t seq,
                                std::string_view event_id) {
  sqlite::Connection& conn = writer.conn;
  std::string holder, json;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_id, event_json FROM events WHERE room_id = ?1 AND seq = ?2"));
    sel.Bind(1, room_id).Bind(2, seq);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return Ok();
    holder = sel.String(0);
    json = sel.String(1);
  }
  // The event already stands at its own number, so there is nothing to move.
  if (holder == event_id) return Ok();
  QUOREL_ASSIGN_OR_RETURN(int64_t local, DirectSeqLocked(conn, room_id));
  // Goes through Rewrite so that the number inside the JSON moves together with the column.
  if (auto ev = teamproto::FromJson<RoomEvent>(json)) {
    ev->seq = local;
    return writer.Rewrite(room_id, holder, *ev);
  }
  // A row that does not decode keeps its JSON; it moves all the same.
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE events SET seq = ?1 WHERE room_id = ?2 AND event_id = ?3"));
  upd.Bind(1, local).Bind(2, room_id).Bind(3, holder);
  return upd.Run();
}

// Stores one event under the rule that the first copy wins. A new event is inserted; a direct copy
// takes the relay number when the relay copy arrives; with pulled set, a relay number that differs
// replaces the stored one. In the remaining cases the stored row stays untouched. It runs inside
// the caller's transaction, as it may change two events and their heads.
Result<> Store::SaveEventLocked(EventWriter& writer, RoomEvent event, bool pulled) {
  sqlite::Connection& conn = writer.conn;
  std::optional<int64_t> stored_seq;
  std::string stored_json;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement * sel,
        writer.Use(writer.find,
                   "SELECT seq, event_json FROM events WHERE room_id = ?1 AND event_id = ?2"));
    sel->Bind(1, event.room_id).Bind(2, event.id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel->Step());
    if (row) {
      stored_seq = sel->Int(0);
      stored_json = sel->String(1);
    }
    // Ends the read before the table is written to; the values needed are already copied out.
    sel->Reset();
  }
  // An empty stored_seq compares unequal to any number, so this also clears the place for an event
  // that is not stored yet.
  if (pulled && event.seq > 0 && stored_seq != event.seq) {
    QUOREL_RETURN_IF_ERROR(VacateSeqLocked(writer, event.room_id, event.seq, event.id));
  }
  if (!stored_seq) {
    if (event.seq <= 0) {
      // Without a relay number the event gets a local negative one, which is written into the JSON
      // as well.
      QUOREL_ASSIGN_OR_RETURN(event.seq, DirectSeqLocked(conn, event.room_id));
    }
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement * ins,
        writer.Use(writer.insert,
                   "INSERT INTO events (room_id, seq, event_id, event_json, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(room_id, event_id) DO NOTHING"));
    ins->Bind(1, event.room_id)
        .Bind(2, event.seq)
        .Bind(3, event.id)
        .Bind(4, teamproto::ToJson(event))
        .Bind(5, Now());
    QUOREL_RETURN_IF_ERROR(ins->Run());
    return writer.PutHead(event.room_id, event.id, event);
  }
  // Applies when a pull numbers a known event differently: stored at 4 and pulled at 9, it moves
  // to 9 and keeps its stored content, including a body that may already be decrypted.
  if (pulled && *stored_seq > 0 && event.seq > 0 && *stored_seq != event.seq) {
    // The stored copy stays; it takes the pulled number.
    auto decoded = teamproto::FromJson<RoomEvent>(stored_json);
    // If the stored JSON cannot be decoded there is nothing to keep, and the pulled event takes
    // its place.
    RoomEvent stored = decoded ? std::move(decoded).value() : event;
    stored.seq = event.seq;
    return writer.Rewrite(event.room_id, event.id, stored);
  }
  // The first copy wins, except that a relay copy numbers a direct one.
  if (*stored_seq > 0 || event.seq <= 0) return Ok();
  // Reached when the stored event has a local number and the new one a relay number, say -2 and
  // 12. The relay copy takes over the row, but keeps the path on which the event first came and,
  // if it has no body, the text already held.
  if (auto stored = teamproto::FromJson<RoomEvent>(stored_json)) {
    if (!stored->path.empty()) event.path = stored->path;
    if (event.body.empty()) event.body = stored->body;
  }
  return writer.Rewrite(event.room_id, event.id, event);
}

Result<> Store::SaveEvent(const RoomEvent& event) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  // The event, any it moves aside and their heads, all or none.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  {
    EventWriter writer(conn);
    QUOREL_RETURN_IF_ERROR(SaveEventLocked(writer, event));
  }
  return tx.Commit();
}

// Reads the cursor and the base in one step. The cursor is in the relay's own numbers; the base is
// added to those numbers to get the ones stored in events.
Result<RelayNumbering> Store::NumberingLocked(sqlite::Connection& conn, std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT last_seq, seq_base FROM rooms WHERE id = ?1"));
  stmt.Bind(1, room_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return base::MakeError(base::kNotFound, "teamchat: комната {} не найдена", room_id);
  return RelayNumbering{stmt.Int(0), stmt.Int(1)};
}

Result<RelayNumbering> Store::Numbering(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return NumberingLocked(conn, room_id);
}

// Stores one pulled page and moves the cursor from `from` to last_seq, all in one transaction.
// False means that the cursor was no longer at `from` and nothing was stored, so the caller has to
// start again from the current one.
Result<bool> Store::SaveEvents(std::string_view room_id, const std::vector<RoomEvent>& events,
                               int64_t from, int64_t last_seq) {
  // The whole page is checked before anything is written, so one foreign event refuses all of
  // them.
  for (const RoomEvent& e : events) {
    if (e.room_id != room_id) {
      return base::MakeError(base::kInvalidArgument, "teamchat: событие {} не из комнаты {}", e.id,
                             room_id);
    }
  }
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  QUOREL_ASSIGN_OR_RETURN(RelayNumbering numbering, NumberingLocked(conn, room_id));
  // If a pull began at 40 and another has since moved the cursor to 55, this page is out of date;
  // storing it would set the cursor by stale data.
  if (numbering.cursor != from) return false;
  {
    EventWriter writer(conn);
    for (RoomEvent e : events) {
      // With a base of 100 the relay's 7 is stored as 107. A number of zero or below is no relay
      // number and stays as it is.
      if (e.seq > 0) e.seq += numbering.base;
      QUOREL_RETURN_IF_ERROR(SaveEventLocked(writer, std::move(e), true));
    }
  }
  // The cursor is stored without the base, as it is compared with `from`. Moving it in the same
  // transaction keeps it from running ahead of the events it stands for.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd,
                          conn.Prepare("UPDATE rooms SET last_seq = ?1 WHERE id = ?2"));
  upd.Bind(1, last_seq).Bind(2, room_id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  QUOREL_RETURN_IF_ERROR(tx.Commit());
  return true;
}

// Stores a single event from the relay and leaves the cursor alone, so a later pull still covers
// that number.
Result<> Store::SaveRelayEvent(RoomEvent event) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  QUOREL_ASSIGN_OR_RETURN(RelayNumbering numbering, NumberingLocked(conn, event.room_id));
  if (event.seq > 0) event.seq += numbering.base;
  // An event of the history sent again takes the number the relay gave it
  // now, as a pulled one does: where it stood, someone may not hold it.
  bool renumbered = false;
  // Numbers above the base belong to the current relay numbering, those from 1 to the base to the
  // history before it.
  if (event.seq > numbering.base) {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT seq FROM events WHERE room_id = ?1 AND event_id = ?2"));
    sel.Bind(1, event.room_id).Bind(2, event.id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    // With a base of 100, an event stored at 40 and sent again as relay number 3 moves to 103. One
    // stored at 102 is already in the current numbering and keeps its place.
    renumbered = row && sel.Int(0) > 0 && sel.Int(0) <= numbering.base;
  }
  {
    EventWriter writer(conn);
    QUOREL_RETURN_IF_ERROR(SaveEventLocked(writer, std::move(event), renumbered));
  }
  return tx.Commit();
}

// Looks at the history only; an event still waiting in the outbox does not count.
Result<bool> Store::HasEvent(std::string_view room_id, std::string_view event_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT 1 FROM events WHERE room_id = ?1 AND event_id = ?2"));
  sel.Bind(1, room_id).Bind(2, event_id);
  return sel.Step();
}

// Looks in the history first and then among the unsent events, so an event can be found before it
// was ever delivered.
Result<RoomEvent> Store::Event(std::string_view room_id, std::string_view event_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_json FROM events WHERE room_id = ?1 AND event_id = ?2"));
    sel.Bind(1, room_id).Bind(2, event_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (row) return teamproto::FromJson<RoomEvent>(sel.Text(0));
  }
  // The lookup goes by the id inside the JSON, so the room's outbox rows are decoded one after
  // another. A row that does not decode ends the search with its error, unlike in QueuedByMe.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                          conn.Prepare("SELECT event_json FROM outbox WHERE room_id = ?1"));
  sel.Bind(1, room_id);
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) break;
    QUOREL_ASSIGN_OR_RETURN(RoomEvent ev, teamproto::FromJson<RoomEvent>(sel.Text(0)));
    if (ev.id == event_id) return ev;
  }
  return base::MakeError(base::kNotFound, "teamchat: событие {} не найдено", event_id);
}

Result<std::vector<RoomEvent>> Store::Messages(std::string_view room_id, int64_t since,
                                               int64_t limit) {
  // Timeline takes mu_ itself, so the lock must not be held here.
  QUOREL_ASSIGN_OR_RETURN(std::vector<ListedEvent> listed,
                          Timeline(room_id, since, limit, std::nullopt));
  std::vector<RoomEvent> out;
  out.reserve(listed.size());
  for (ListedEvent& l : listed) out.push_back(std::move(l.event));
  return out;
}

Result<std::vector<ListedEvent>> Store::Listing(std::string_view room_id, int64_t limit,
                                                size_t head_bytes) {
  // A since of 0 asks for the latest part of the room, including direct and unsent events.
  return Timeline(room_id, 0, limit, head_bytes);
}

// With since set, returns the relay-numbered events after it, oldest first, up to limit. With
// since 0 it joins three parts: the latest numbered events, the direct ones, and the unsent ones
// from the outbox. The limit applies to the first two parts separately and not to the third, so
// the result can be longer than limit.
Result<std::vector<ListedEvent>> Store::Timeline(std::string_view room_id, int64_t since,
                                                 int64_t limit, std::optional<size_t> head_bytes) {
  const bool heads = head_bytes.has_value();
  // Stored heads hold no more than this, so rows with a head and rows read whole are cut to the
  // same length.
  if (heads) head_bytes = std::min(*head_bytes, kListingHeadMax);
  const std::string from = fmt::format(
      "SELECT {} FROM events e {}", heads ? kHeadColumns : kWholeColumns, heads ? kHeadJoin : "");
  std::vector<std::pair<std::string, RoomEvent>> unheaded;  // read whole for want of a head
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  // The highest relay number in the room, or 0 if there is none; direct and unsent events are
  // shown with numbers that follow it.
  int64_t last_seq = 0;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE room_id = ?1 AND seq > 0"));
    stmt.Bind(1, room_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) last_seq = stmt.Int(0);
  }
  QUOREL_ASSIGN_OR_RETURN(auto states, KeyStatesLocked(conn, room_id));
  if (limit < 1) limit = 100;
  // Marks events whose author's key is not trusted. An author without a stored state counts as
  // pending; the user's own events and those without an author are left alone.
  auto annotate = [&](RoomEvent& e) {
    if (e.author_user_id.empty() || e.author_user_id == own) return;
    auto it = states.find(e.author_user_id);
    const std::string state = it == states.end() ? std::string(kKeyPending) : it->second;
    if (!Trusted(state)) e.key_state = state;
  };

  std::vector<ListedEvent> out;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare(fmt::format("{} WHERE e.room_id = ?1 AND {}", from,
                                 since != 0 ? "e.seq > ?2 ORDER BY e.seq LIMIT ?3"
                                            : "e.seq > 0 ORDER BY e.seq DESC LIMIT ?3")));
    // The query for since 0 does not mention ?2, but its ?3 makes SQLite count three parameters,
    // so binding the second is still valid.
    stmt.Bind(1, room_id).Bind(2, since).Bind(3, limit);
    QUOREL_ASSIGN_OR_RETURN(out, ReadEvents(stmt, room_id, head_bytes, unheaded));
    // The descending query picks the newest rows; reversing puts them back in reading order.
    if (since == 0) std::reverse(out.begin(), out.end());
    for (ListedEvent& l : out) annotate(l.event);
  }
  if (since != 0) return out;

  int64_t direct_count = 0;
  {
    // More negative numbers are more recent: the newest first, then reversed.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare(
            fmt::format("{} WHERE e.room_id = ?1 AND e.seq < 0 ORDER BY e.seq LIMIT ?2", from)));
    stmt.Bind(1, room_id).Bind(2, limit);
    QUOREL_ASSIGN_OR_RETURN(std::vector<ListedEvent> direct,
                            ReadEvents(stmt, room_id, head_bytes, unheaded));
    std::reverse(direct.begin(), direct.end());
    for (ListedEvent& l : direct) {
      annotate(l.event);
      // The number is for display and is not stored. With last_seq 40, a limit of 2 and direct
      // events -1, -2 and -3, the query gives -3 and -2; reversed, they are shown as -2 at 41 and
      // -3 at 42.
      l.event.seq = last_seq + ++direct_count;
      out.push_back(std::move(l));
    }
  }

  QUOREL_ASSIGN_OR_RETURN(std::vector<OutboxItem> items, PendingByRoomLocked(conn, room_id));
  // Starts as true and a failed read is ignored, so a database error does not make messages look
  // as if they had no way out.
  bool has_relay = true;
  {
    auto stmt = conn.Prepare("SELECT relay_url FROM rooms WHERE id = ?1");
    if (stmt) {
      stmt->Bind(1, room_id);
      auto row = stmt->Step();
      if (row && *row) has_relay = !stmt->Text(0).empty();
    }
  }
  // There is no channel only when the room has no relay address and the mode allows nothing but
  // the relay.
  const bool has_channel = has_relay || TransportModeLocked(conn) != "relay";
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stored,
      conn.Prepare("SELECT 1 FROM events WHERE room_id = ?1 AND event_id = ?2"));
  int64_t i = 0;
  for (OutboxItem& item : items) {
    // Sent again after the relay lost it: shown where the history has it.
    stored.Reset();
    stored.Bind(1, room_id).Bind(2, item.event.id);
    QUOREL_ASSIGN_OR_RETURN(bool already, stored.Step());
    if (already) continue;
    RoomEvent e = std::move(item.event);
    if (e.author_user_id.empty()) e.author_user_id = own;
    // Continues after the direct events: with last_seq 40 and two of those, the first unsent one
    // shown gets 43. Items skipped above use up no number.
    e.seq = last_seq + direct_count + ++i;
    e.outbox_id = item.id;
    // The first condition that holds gives the status, so the order is a ranking: a final failure
    // hides every other cause, and a missing channel is told before key trouble.
    if (item.state == "failed") {
      e.status = "failed";
      e.fail_reason = std::move(item.last_error);
    } else if (item.waiting_direct) {
      e.status = "waiting_direct";
    } else if (!has_channel) {
      e.status = "no_channel";
    } else if (!item.held_keys.empty()) {
      e.status = "unconfirmed_key";
      e.held_keys = std::move(item.held_keys);
      e.skipped_keys = std::move(item.skipped_keys);
    } else if (item.no_recipients) {
      e.status = "no_recipients";
    } else if (!item.skipped_keys.empty()) {
      e.status = "rejected_recipients";
      e.skipped_keys = std::move(item.skipped_keys);
    } else if (!item.last_error.empty()) {
      // Refused or not carried at its last attempt; the next pass tries again.
      e.status = "retrying";
      e.fail_reason = std::move(item.last_error);
    } else {
      e.status = "queued";
    }
    // The user's own unsent text: few rows, read whole and cut here.
    const auto size = static_cast<int64_t>(e.body.size());
    if (heads) CutToHead(e, *head_bytes);
    out.push_back({std::move(e), size});
  }
  // Rows an older program stored get their heads now, for the next listing.
  if (!unheaded.empty()) {
    // Runs in a lambda so that the error macros return from it and not from Timeline. The listing
    // is already complete, so a failure here is logged and the events are still returned.
    auto put = [&]() -> Result<> {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
      EventWriter writer(conn);
      // Uses the id from the event_id column, not the one in the JSON, so that the head is found
      // again by the join.
      for (auto& [id, e] : unheaded) QUOREL_RETURN_IF_ERROR(writer.PutHead(room_id, id, e));
      return tx.Commit();
    }();
    if (!put) base::Log("team-chat", "room {}: heads not stored: {}", room_id, put.error().What());
  }
  return out;
}

// Gives the pull cursor in the relay's own numbers, without the base; it is not the highest number
// stored in events.
Result<int64_t> Store::LastSeq(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT last_seq FROM rooms WHERE id = ?1"));
  stmt.Bind(1, room_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return base::MakeError(base::kNotFound, "teamchat: комната {} не найдена", room_id);
  return stmt.Int(0);
}

// Sets the cursor whatever its present value, also backwards; SaveEvents is the one that compares
// first.
Result<> Store::UpdateLastSeq(std::string_view room_id, int64_t seq) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("UPDATE rooms SET last_seq = ?1 WHERE id = ?2"));
  stmt.Bind(1, seq).Bind(2, room_id);
  return stmt.Run();
}

}  // namespace quorel::teamchat

namespace quorel::teamchat {

// Rows marked as sent are left out, so true means that the event still waits or has failed. Rows
// that do not decode are skipped.
base::Result<bool> Store::QueuedByMe(std::string_view room_id, std::string_view event_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT event_json FROM outbox WHERE room_id = ?1 AND state != 'sent'"));
  sel.Bind(1, room_id);
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return false;
    auto ev = teamproto::FromJson<RoomEvent>(sel.Text(0));
    if (ev && ev->id == event_id) return true;
  }
}

// Finds events that still have sealed copies but no text, for example to try them again once the
// author's key is accepted. By seq, direct events come first and the latest of them leads: -2, -1,
// 5.
base::Result<std::vector<RoomEvent>> Store::UndecryptedByAuthor(std::string_view room_id,
                                                                std::string_view user_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT event_json FROM events WHERE room_id = ?1 ORDER BY seq"));
  sel.Bind(1, room_id);
  std::vector<RoomEvent> out;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) break;
    auto ev = teamproto::FromJson<RoomEvent>(sel.Text(0));
    if (!ev) continue;
    if (ev->author_user_id == user_id && ev->body.empty() && ev->payloads &&
        !ev->payloads->empty()) {
      out.push_back(std::move(ev).value());
    }
  }
  return out;
}

// Puts the text into a stored event and renews its head in the same transaction; otherwise
// listings would go on showing the old head. An unknown event gives kNotFound.
base::Result<> Store::SetEventBody(std::string_view room_id, std::string_view event_id,
                                   std::string_view body) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  RoomEvent ev;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT event_json FROM events WHERE room_id = ?1 AND event_id = ?2"));
    sel.Bind(1, room_id).Bind(2, event_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::MakeError(base::kNotFound, "teamchat: событие {} не найдено", event_id);
    QUOREL_ASSIGN_OR_RETURN(ev, teamproto::FromJson<RoomEvent>(sel.Text(0)));
  }
  // The body is outside the signed bytes, so the stored signature still verifies; the sealed
  // copies are kept too.
  ev.body = std::string(body);
  // Only the JSON changes; the event keeps its number and so its place in the history.
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE events SET event_json = ?1 WHERE room_id = ?2 AND event_id = ?3"));
  upd.Bind(1, teamproto::ToJson(ev)).Bind(2, room_id).Bind(3, event_id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  {
    EventWriter writer(conn);
    QUOREL_RETURN_IF_ERROR(writer.PutHead(room_id, event_id, ev));
  }
  return tx.Commit();
}

}  // namespace quorel::teamchat
