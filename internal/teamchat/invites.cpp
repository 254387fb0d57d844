// The invite secrets of the team-chat store: one per room, sealed at rest.
// Secrets never reach a log line or an error text.

#include "internal/sqlite/database.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// The label ties a sealed secret to its room, for example "teamchat.invites.r1". Sealing and
// opening both take it from here, so a changed format would no longer match the label that stored
// secrets were sealed under.
std::string InviteLabel(std::string_view room_id) {
  return fmt::format("teamchat.invites.{}", room_id);
}

// Returns the column as stored, possibly still sealed. An empty optional means no row, which
// differs from a row holding an empty string and from a failed query. Callers hold mu_.
Result<std::optional<std::string>> StoredInvite(sqlite::Connection& conn,
                                                std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                          conn.Prepare("SELECT secret FROM invites WHERE room_id = ?1"));
  sel.Bind(1, room_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(sel.String(0));
}

}  // namespace

// A value that is not sealed is returned as it stands. It touches no database connection:
// EnsureInvite calls it once under mu_ and once after releasing it, GetInvite only after.
Result<std::string> Store::OpenInviteLocked(std::string_view room_id, std::string_view stored) {
  if (!secrets::IsSealed(stored)) return std::string(stored);
  auto plain = secrets_->Open(ctx_, stored, InviteLabel(room_id));
  if (!plain) return plain.error().Wrap("teamchat: секрет приглашения не открывается");
  return plain;
}

// Overwrites whatever secret the room had, unlike EnsureInvite. Sealing happens before mu_ is
// taken, so the lock covers only the database work. On conflict only the secret column changes;
// created_at and issued_at keep their values.
Result<> Store::SaveInvite(std::string_view room_id, std::string_view secret) {
  QUOREL_ASSIGN_OR_RETURN(std::string sealed, secrets_->Seal(ctx_, secret, InviteLabel(room_id)));
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO invites (room_id, secret, created_at) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(room_id) DO UPDATE SET secret = excluded.secret"));
  stmt.Bind(1, room_id).Bind(2, sealed).Bind(3, Now());
  return stmt.Run();
}

// The lock ends with the read, and the secret is opened outside it. A room without a row gives
// kNotFound; a secret that does not open gives its own error.
Result<std::string> Store::GetInvite(std::string_view room_id) {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(mu_);
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
    QUOREL_ASSIGN_OR_RETURN(stored, StoredInvite(conn, room_id));
  }
  if (!stored) {
    return base::MakeError(base::kNotFound, "teamchat: у комнаты {} нет секрета приглашения",
                           room_id);
  }
  return OpenInviteLocked(room_id, *stored);
}

// Folds a missing row, an empty secret, a failed query and a secret that does not open into
// nullopt. Callers that must tell them apart use GetInvite.
std::optional<std::string> Store::InviteSecret(std::string_view room_id) {
  auto secret = GetInvite(room_id);
  if (!secret || secret->empty()) return std::nullopt;
  return std::move(secret).value();
}

// Returns the secret the room ends up with, which need not be `fresh`: if the row already holds
// "A" and `fresh` is "B", the result is "A" and nothing is written.
Result<std::string> Store::EnsureInvite(std::string_view room_id, std::string_view fresh) {
  // An empty secret would count as unusable on the next call and be replaced.
  if (fresh.empty()) {
    return base::MakeError(base::kInvalidArgument, "teamchat: пустой секрет приглашения");
  }
  QUOREL_ASSIGN_OR_RETURN(std::string sealed, secrets_->Seal(ctx_, fresh, InviteLabel(room_id)));
  std::optional<std::string> stored;
  {
    // Held from the first read to the read-back, so of two threads calling on this store for a new
    // room, the second finds the first one's secret and returns it.
    std::lock_guard lock(mu_);
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
    QUOREL_ASSIGN_OR_RETURN(stored, StoredInvite(conn, room_id));
    bool usable = false;
    if (stored && !stored->empty()) {
      // A secret that does not open (the per-user key unavailable) is an
      // error, never replaced: the codes already given out carry it.
      QUOREL_ASSIGN_OR_RETURN(std::string plain, OpenInviteLocked(room_id, *stored));
      // A sealed value can be non-empty and still open to an empty secret, so the plain text
      // decides.
      usable = !plain.empty();
    }
    if (!usable) {
      // No secret or an empty one: the fresh one takes its place (created_at
      // of an existing row is kept).
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement stmt,
          conn.Prepare("INSERT INTO invites (room_id, secret, created_at) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(room_id) DO UPDATE SET secret = excluded.secret"));
      stmt.Bind(1, room_id).Bind(2, sealed).Bind(3, Now());
      QUOREL_RETURN_IF_ERROR(stmt.Run());
    }
    // Read back from the table so that both paths return what is stored.
    QUOREL_ASSIGN_OR_RETURN(stored, StoredInvite(conn, room_id));
  }
  if (!stored) return base::MakeError(base::kInternal, "teamchat: секрет приглашения не сохранён");
  return OpenInviteLocked(room_id, *stored);
}

// Updates an existing row only, so the secret has to be saved first.
Result<> Store::NoteInviteIssued(std::string_view room_id, int64_t issued_at_ms) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("UPDATE invites SET issued_at = ?1 WHERE room_id = ?2"));
  stmt.Bind(1, issued_at_ms).Bind(2, room_id);
  QUOREL_RETURN_IF_ERROR(stmt.Run());
  // An UPDATE that matches no row still succeeds in SQLite; the change count is what reveals the
  // missing room.
  if (conn.Changes() == 0) {
    return base::MakeError(base::kNotFound, "teamchat: у комнаты {} нет секрета приглашения",
                           room_id);
  }
  return Ok();
}

// Milliseconds, as NoteInviteIssued stored them. A missing row and any database failure both give
// 0, so 0 does not prove that no code was issued.
int64_t Store::InviteIssuedAt(std::string_view room_id) {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return 0;
  auto stmt = conn->Prepare("SELECT issued_at FROM invites WHERE room_id = ?1");
  if (!stmt) return 0;
  stmt->Bind(1, room_id);
  auto row = stmt->Step();
  if (!row || !*row) return 0;
  return stmt->Int(0);
}

}  // namespace quorel::teamchat
