// Reply drafts of the team-chat store: written by the assistant, approved or
// rejected by the user.

#include "internal/base/json.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {

using base::Ok;
using base::Result;

// The state is not written out; the items that Drafts returns are all pending.
void Write(base::JsonWriter& w, const DraftItem& d) {
  w.BeginObject()
      .Field("id", d.id)
      .Field("room_id", d.room_id)
      .Field("text", d.text)
      .Field("created_at", d.created_at)
      .EndObject();
}

// The item is built first and then bound field by field, so the caller gets back the same id and
// time that the row holds.
Result<DraftItem> Store::AddDraft(std::string_view room_id, std::string_view text) {
  QUOREL_ASSIGN_OR_RETURN(std::string id, NewID());
  DraftItem d{std::move(id), std::string(room_id), std::string(text), Now()};
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO drafts (id, room_id, text, state, created_at) "
                   "VALUES (?1, ?2, ?3, 'pending', ?4)"));
  stmt.Bind(1, d.id).Bind(2, d.room_id).Bind(3, d.text).Bind(4, d.created_at);
  QUOREL_RETURN_IF_ERROR(stmt.Run());
  return d;
}

// Gives no value, not an empty list, when nothing is pending. Drafts made at the same time keep
// their order of insertion through rowid.
Result<std::optional<std::vector<DraftItem>>> Store::Drafts() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT id, room_id, text, created_at FROM drafts WHERE state = 'pending' "
                   "ORDER BY created_at, rowid"));
  std::optional<std::vector<DraftItem>> out;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // The list comes into being with the first row, which keeps "none" apart from an empty list.
    if (!out) out.emplace();
    out->push_back({stmt.String(0), stmt.String(1), stmt.String(2), stmt.Int(3)});
  }
  return out;
}

// Reads and marks the draft in one transaction, then returns its text for the caller to use. A
// second approval of the same id finds no pending row and gives kNotFound.
Result<DraftItem> Store::ApproveDraft(std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  DraftItem d;
  {
    // The inner block ends the read statement before the update and the commit.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT id, room_id, text, created_at FROM drafts "
                     "WHERE id = ?1 AND state = 'pending'"));
    sel.Bind(1, id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::MakeError(base::kNotFound, "teamchat: черновик {} не найден", id);
    d = {sel.String(0), sel.String(1), sel.String(2), sel.Int(3)};
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement upd,
      conn.Prepare("UPDATE drafts SET state = 'approved' WHERE id = ?1 AND state = 'pending'"));
  upd.Bind(1, id);
  QUOREL_RETURN_IF_ERROR(upd.Run());
  QUOREL_RETURN_IF_ERROR(tx.Commit());
  return d;
}

// An id that matches no row changes nothing, and SQLite does not count that as an error, unlike
// the kNotFound of ApproveDraft.
Result<> Store::RejectDraft(std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd,
                          conn.Prepare("UPDATE drafts SET state = 'rejected' WHERE id = ?1"));
  upd.Bind(1, id);
  return upd.Run();
}

}  // namespace quorel::teamchat
