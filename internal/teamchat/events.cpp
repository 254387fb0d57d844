// Room events and the message history of the team-chat store.

#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// The columns a timeline reads of each stored event: the whole event, or for
// a listing of heads the event without its body, sealed copies and signature,
// then the body's first ?4 characters of base64, the base64's length and its
// last two characters (the padding), so the rest of a long row stays in
// SQLite.
constexpr std::string_view kWholeColumns = "event_json";
constexpr std::string_view kHeadColumns =
    "json_remove(event_json, '$.body', '$.payloads', '$.sig'), "
    "substr(json_extract(event_json, '$.body'), 1, ?4), "
    "length(json_extract(event_json, '$.body')), "
    "substr(json_extract(event_json, '$.body'), -2)";

// Reads rows of the columns above; a row that does not decode is logged and
// left out.
Result<std::vector<ListedEvent>> ReadEvents(sqlite::Statement& stmt, std::string_view room_id,
                                            bool heads) {
  std::vector<ListedEvent> events;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    auto ev = teamproto::FromJson<RoomEvent>(stmt.Text(0));
    if (ev && heads && !stmt.IsNull(1)) {
      auto head = base::DecodeBase64(stmt.Text(1));
      if (!head) {
        ev = std::unexpected(head.error());
      } else {
        const std::string_view pad = stmt.Text(3);
        ev->body = std::move(head).value();
        events.push_back({std::move(ev).value(),
                          stmt.Int(2) / 4 * 3 - std::count(pad.begin(), pad.end(), '=')});
        continue;
      }
    }
    if (!ev) {
      base::Log("team-chat", "room {}: stored event left out: {}", room_id, ev.error().What());
      continue;
    }
    const auto size = static_cast<int64_t>(ev->body.size());
    events.push_back({std::move(ev).value(), size});
  }
  return events;
}

}  // namespace

Result<int64_t> Store::DirectSeqLocked(sqlite::Connection& conn, std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT MIN(seq) FROM events WHERE room_id = ?1"));
  stmt.Bind(1, room_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (row && !stmt.IsNull(0) && stmt.Int(0) < 0) return stmt.Int(0) - 1;
  return int64_t{-1};
}

struct Store::EventWriter {
  explicit EventWriter(sqlite::Connection& c) : conn(c) {}

  // The statement of `sql` in `slot`, prepared on first use and reset for
  // new bindings after that.
  Result<sqlite::Statement*> Use(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    if (slot) {
      slot->Reset();
    } else {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(sql));
      slot.emplace(std::move(stmt));
    }
    return &*slot;
  }

  sqlite::Connection& conn;
  std::optional<sqlite::Statement> find;
  std::optional<sqlite::Statement> insert;
};

Result<> Store::VacateSeqLocked(sqlite::Connection& conn, std::string_view room_id, int64_t seq,
                                std::string_view event_id) {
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
  if (holder == event_id) return Ok();
  QUOREL_ASSIGN_OR_RETURN(int64_t local, DirectSeqLocked(conn, room_id));
  if (auto ev = teamproto::FromJson<RoomEvent>(json)) {
    ev->seq = local;
    json = teamproto::ToJson(*ev);
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE events SET seq = ?1, event_json = ?2 WHERE room_id = ?3 AND "
                   "event_id = ?4"));
  upd.Bind(1, local).Bind(2, json).Bind(3, room_id).Bind(4, holder);
  return upd.Run();
}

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
    sel->Reset();
  }
  if (pulled && event.seq > 0 && stored_seq != event.seq) {
    QUOREL_RETURN_IF_ERROR(VacateSeqLocked(conn, event.room_id, event.seq, event.id));
  }
  if (!stored_seq) {
    if (event.seq <= 0) {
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
    return ins->Run();
  }
  if (pulled && *stored_seq > 0 && event.seq > 0 && *stored_seq != event.seq) {
    // The stored copy stays; it takes the pulled number.
    auto decoded = teamproto::FromJson<RoomEvent>(stored_json);
    RoomEvent stored = decoded ? std::move(decoded).value() : event;
    stored.seq = event.seq;
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement upd,
        conn.Prepare("UPDATE events SET seq = ?1, event_json = ?2 WHERE room_id = ?3 AND "
                     "event_id = ?4"));
    upd.Bind(1, event.seq).Bind(2, teamproto::ToJson(stored)).Bind(3, event.room_id).Bind(4,
                                                                                        event.id);
    return upd.Run();
  }
  // The first copy wins, except that a relay copy numbers a direct one.
  if (*stored_seq > 0 || event.seq <= 0) return Ok();
  if (auto stored = teamproto::FromJson<RoomEvent>(stored_json)) {
    if (!stored->path.empty()) event.path = stored->path;
    if (event.body.empty()) event.body = stored->body;
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE events SET seq = ?1, event_json = ?2 WHERE room_id = ?3 AND "
                   "event_id = ?4"));
  upd.Bind(1, event.seq).Bind(2, teamproto::ToJson(event)).Bind(3, event.room_id).Bind(4, event.id);
  return upd.Run();
}

Result<> Store::SaveEvent(const RoomEvent& event) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  EventWriter writer(conn);
  return SaveEventLocked(writer, event);
}

Result<RelayNumbering> Store::NumberingLocked(sqlite::Connection& conn,
                                              std::string_view room_id) {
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

Result<bool> Store::SaveEvents(std::string_view room_id, const std::vector<RoomEvent>& events,
                               int64_t from, int64_t last_seq) {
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
  if (numbering.cursor != from) return false;
  {
    EventWriter writer(conn);
    for (RoomEvent e : events) {
      if (e.seq > 0) e.seq += numbering.base;
      QUOREL_RETURN_IF_ERROR(SaveEventLocked(writer, std::move(e), true));
    }
  }
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd,
                          conn.Prepare("UPDATE rooms SET last_seq = ?1 WHERE id = ?2"));
  upd.Bind(1, last_seq).Bind(2, room_id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  QUOREL_RETURN_IF_ERROR(tx.Commit());
  return true;
}

Result<> Store::SaveRelayEvent(RoomEvent event) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(RelayNumbering numbering, NumberingLocked(conn, event.room_id));
  if (event.seq > 0) event.seq += numbering.base;
  // An event of the history sent again takes the number the relay gave it
  // now, as a pulled one does: where it stood, someone may not hold it.
  bool renumbered = false;
  if (event.seq > numbering.base) {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT seq FROM events WHERE room_id = ?1 AND event_id = ?2"));
    sel.Bind(1, event.room_id).Bind(2, event.id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    renumbered = row && sel.Int(0) > 0 && sel.Int(0) <= numbering.base;
  }
  EventWriter writer(conn);
  return SaveEventLocked(writer, std::move(event), renumbered);
}

Result<bool> Store::HasEvent(std::string_view room_id, std::string_view event_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT 1 FROM events WHERE room_id = ?1 AND event_id = ?2"));
  sel.Bind(1, room_id).Bind(2, event_id);
  return sel.Step();
}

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
  QUOREL_ASSIGN_OR_RETURN(std::vector<ListedEvent> listed,
                          Timeline(room_id, since, limit, std::nullopt));
  std::vector<RoomEvent> out;
  out.reserve(listed.size());
  for (ListedEvent& l : listed) out.push_back(std::move(l.event));
  return out;
}

Result<std::vector<ListedEvent>> Store::Listing(std::string_view room_id, int64_t limit,
                                                size_t head_bytes) {
  return Timeline(room_id, 0, limit, head_bytes);
}

Result<std::vector<ListedEvent>> Store::Timeline(std::string_view room_id, int64_t since,
                                                 int64_t limit,
                                                 std::optional<size_t> head_bytes) {
  const bool heads = head_bytes.has_value();
  const std::string_view columns = heads ? kHeadColumns : kWholeColumns;
  // Whole groups of four base64 characters: at least the head's bytes.
  const auto head_chars = static_cast<int64_t>(heads ? (*head_bytes + 2) / 3 * 4 : 0);
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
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
        conn.Prepare(fmt::format("SELECT {} FROM events WHERE room_id = ?1 AND {}", columns,
                                 since != 0 ? "seq > ?2 ORDER BY seq LIMIT ?3"
                                            : "seq > 0 ORDER BY seq DESC LIMIT ?3")));
    stmt.Bind(1, room_id).Bind(2, since).Bind(3, limit);
    if (heads) stmt.Bind(4, head_chars);
    QUOREL_ASSIGN_OR_RETURN(out, ReadEvents(stmt, room_id, heads));
    if (since == 0) std::reverse(out.begin(), out.end());
    for (ListedEvent& l : out) annotate(l.event);
  }
  if (since != 0) return out;

  int64_t direct_count = 0;
  {
    // More negative numbers are more recent: the newest first, then reversed.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare(fmt::format("SELECT {} FROM events WHERE room_id = ?1 AND seq < 0 "
                                 "ORDER BY seq LIMIT ?2",
                                 columns)));
    stmt.Bind(1, room_id).Bind(2, limit);
    if (heads) stmt.Bind(4, head_chars);
    QUOREL_ASSIGN_OR_RETURN(std::vector<ListedEvent> direct, ReadEvents(stmt, room_id, heads));
    std::reverse(direct.begin(), direct.end());
    for (ListedEvent& l : direct) {
      annotate(l.event);
      l.event.seq = last_seq + ++direct_count;
      out.push_back(std::move(l));
    }
  }

  QUOREL_ASSIGN_OR_RETURN(std::vector<OutboxItem> items, PendingByRoomLocked(conn, room_id));
  bool has_relay = true;
  {
    auto stmt = conn.Prepare("SELECT relay_url FROM rooms WHERE id = ?1");
    if (stmt) {
      stmt->Bind(1, room_id);
      auto row = stmt->Step();
      if (row && *row) has_relay = !stmt->Text(0).empty();
    }
  }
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
    e.seq = last_seq + direct_count + ++i;
    e.outbox_id = item.id;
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
    if (heads) {
      e.payloads.reset();
      e.sig.reset();
      if (e.body.size() > *head_bytes) e.body.resize(*head_bytes);
    }
    out.push_back({std::move(e), size});
  }
  return out;
}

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

base::Result<> Store::SetEventBody(std::string_view room_id, std::string_view event_id,
                                   std::string_view body) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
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
  ev.body = std::string(body);
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE events SET event_json = ?1 WHERE room_id = ?2 AND event_id = ?3"));
  upd.Bind(1, teamproto::ToJson(ev)).Bind(2, room_id).Bind(3, event_id);
  return upd.Run();
}

}  // namespace quorel::teamchat
