// Watermarks, presence, the own read position and the read-receipt setting of
// the team-chat store.

#include <algorithm>

#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {

using base::Ok;
using base::Result;

// Shifts the relay's positions into the store's own numbering, merges them so that they only rise,
// and tells whether either one rose. With a base of 100, a relayed 5/3 is stored as 105/103.
Result<bool> Store::SaveWatermark(std::string_view room_id, const teamproto::Watermark& relayed) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  // A position covers only what the relay numbered since it last started
  // over: none of it reaches back into the history stored before.
  auto numbering = NumberingLocked(conn, room_id);
  // kNotFound only means that no numbering is recorded, and the base is then 0. Any other error
  // stops here, before anything is written.
  if (!numbering && !numbering.error().Is(base::kNotFound)) return numbering.error();
  const int64_t base = numbering ? numbering->base : 0;
  teamproto::Watermark mark = relayed;
  // Zero stays zero: adding the base would turn "nothing yet" into a claim on the whole earlier
  // history.
  if (mark.delivered_seq > 0) mark.delivered_seq += base;
  if (mark.read_seq > 0) mark.read_seq += base;
  // A member without a row counts as 0/0, so a first mark at zero is stored but does not count as
  // a rise.
  int64_t delivered = 0, read = 0;
  {
    // The block ends the SELECT statement before the upsert runs on the same connection.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement sel,
        conn.Prepare("SELECT delivered_seq, read_seq FROM watermarks "
                     "WHERE room_id = ?1 AND user_id = ?2"));
    sel.Bind(1, room_id).Bind(2, mark.user_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (row) {
      delivered = sel.Int(0);
      read = sel.Int(1);
    }
  }
  // Has to be worked out before the upsert, which overwrites the old values. With 5/3 stored, an
  // incoming 4/7 rises because of read alone, and MAX then keeps 5/7.
  const bool rose = mark.delivered_seq > delivered || mark.read_seq > read;
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement up,
      conn.Prepare("INSERT INTO watermarks (room_id, user_id, delivered_seq, read_seq) "
                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(room_id, user_id) DO UPDATE SET "
                   "delivered_seq = MAX(delivered_seq, excluded.delivered_seq), "
                   "read_seq = MAX(read_seq, excluded.read_seq)"));
  up.Bind(1, room_id).Bind(2, mark.user_id).Bind(3, mark.delivered_seq).Bind(4, mark.read_seq);
  QUOREL_RETURN_IF_ERROR(up.Run());
  return rose;
}

// Returns the room's marks in rowid order, lowered where the stored history has a gap for that
// member. Only the returned copy is lowered; the table keeps the full values. A room without rows
// gives nullopt, not an empty list.
Result<std::optional<std::vector<teamproto::Watermark>>> Store::Watermarks(
    std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT user_id, delivered_seq, read_seq, kept_seq FROM watermarks "
                   "WHERE room_id = ?1 ORDER BY rowid"));
  stmt.Bind(1, room_id);
  std::optional<std::vector<teamproto::Watermark>> out;
  std::vector<int64_t> kept;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    if (!out) out.emplace();
    out->push_back({stmt.String(0), stmt.Int(1), stmt.Int(2)});
    // Runs parallel to out: kept[i] belongs to (*out)[i], so the two must be filled together.
    kept.push_back(stmt.Int(3));
  }
  // The finished read is reset before other queries use the connection.
  stmt.Reset();
  if (!out) return out;
  // A relay that started over numbers on above the stored history; a mark it
  // gives covers that history only as far as the member is known to hold it:
  // up to the first event above what it held then that still waits there.
  auto numbering = NumberingLocked(conn, room_id);
  // Without a numbering there is no boundary to cap against, so the marks go out as stored.
  if (!numbering) return out;
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement gap,
      conn.Prepare("SELECT MIN(seq) FROM events WHERE room_id = ?1 AND seq > ?2 AND seq <= ?3"));
  for (size_t i = 0; i < out->size(); ++i) {
    // A negative kept_seq sets no limit for this member.
    if (kept[i] < 0) continue;
    gap.Reset();
    gap.Bind(1, room_id).Bind(2, kept[i]).Bind(3, numbering->base);
    QUOREL_ASSIGN_OR_RETURN(bool row, gap.Step());
    // MIN over no rows still yields one row, holding NULL. That NULL is the sign that no event
    // lies above kept and up to the base, so no cap applies.
    if (!row || gap.IsNull(0)) continue;
    // Example: with kept 40, base 100 and the first stored event after 40 at 45, the cap is 44,
    // and a mark of 105/103 is returned as 44/44. A mark already below the cap stays as it is.
    const int64_t cap = gap.Int(0) - 1;
    teamproto::Watermark& w = (*out)[i];
    w.delivered_seq = std::min(w.delivered_seq, cap);
    w.read_seq = std::min(w.read_seq, cap);
  }
  return out;
}

Result<> Store::SetDesiredPresence(std::string_view room_id, std::string_view status) {
  // The own id is fetched before mu_ is taken, the order kept by the other methods here that need
  // it.
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT OR REPLACE INTO desired_presence (room_id, user_id, status) "
                   "VALUES (?1, ?2, ?3)"));
  stmt.Bind(1, room_id).Bind(2, own).Bind(3, status);
  return stmt.Run();
}

// There is no way to report an error here: a failed connection or query reads as "online", just
// like a room for which nothing was chosen.
std::string Store::DesiredPresence(std::string_view room_id) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return "online";
  auto stmt =
      conn->Prepare("SELECT status FROM desired_presence WHERE room_id = ?1 AND user_id = ?2");
  if (!stmt) return "online";
  stmt->Bind(1, room_id).Bind(2, own);
  auto row = stmt->Step();
  if (!row || !*row) return "online";
  return stmt->String(0);
}

Result<> Store::SavePresence(std::string_view room_id, const teamproto::Presence& presence) {
  // A report without a user id is dropped and counts as success, so that no row with an empty id
  // appears.
  if (presence.user_id.empty()) return Ok();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("INSERT OR REPLACE INTO presence (room_id, user_id, status) "
                                       "VALUES (?1, ?2, ?3)"));
  stmt.Bind(1, room_id).Bind(2, presence.user_id).Bind(3, presence.status);
  return stmt.Run();
}

// SavePresence replaces the whole row, which gives it a new rowid, so a member whose status was
// saved again can move to the end of this list.
Result<std::vector<teamproto::Presence>> Store::Presence(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT user_id, status FROM presence WHERE room_id = ?1 ORDER BY rowid"));
  stmt.Bind(1, room_id);
  std::vector<teamproto::Presence> out;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    out.push_back({stmt.String(0), stmt.String(1)});
  }
  return out;
}

// seq is in the store's numbering, not the relay's. A new row starts with delivered 0, and an
// existing one keeps its delivered value. A lower seq changes nothing: 10 followed by 4 leaves 10.
Result<> Store::SetMyReadSeq(std::string_view room_id, int64_t seq) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement up,
      conn.Prepare("INSERT INTO watermarks (room_id, user_id, delivered_seq, read_seq) "
                   "VALUES (?1, ?2, 0, ?3) ON CONFLICT(room_id, user_id) DO UPDATE SET "
                   "read_seq = MAX(read_seq, excluded.read_seq)"));
  up.Bind(1, room_id).Bind(2, own).Bind(3, seq);
  return up.Run();
}

// Zero stands for "nothing read" and for a failed lookup alike.
int64_t Store::MyReadSeq(std::string_view room_id) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return 0;
  auto stmt = conn->Prepare("SELECT read_seq FROM watermarks WHERE room_id = ?1 AND user_id = ?2");
  if (!stmt) return 0;
  stmt->Bind(1, room_id).Bind(2, own);
  auto row = stmt->Step();
  if (!row || !*row) return 0;
  return stmt->Int(0);
}

// Undoes the shift made by SaveWatermark: with base 100, a stored 103 becomes 3. It holds no lock
// itself, because MyReadSeq takes mu_ on its own.
int64_t Store::MyRelayReadSeq(std::string_view room_id) {
  const int64_t read = MyReadSeq(room_id);
  auto numbering = Numbering(room_id);
  // A position at or below the base lies wholly in the history before the relay's present
  // numbering, so there is nothing to tell in the relay's numbers.
  if (!numbering || read <= numbering->base) return 0;
  return read - numbering->base;
}

Result<> Store::SetReadReceipts(bool on) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('read_receipts', ?1)"));
  stmt.Bind(1, on ? "true" : "false");
  return stmt.Run();
}

// Receipts count as on unless a stored value says otherwise; a missing row or a failed read also
// gives true.
bool Store::ReadReceipts() {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return true;
  auto stmt = conn->Prepare("SELECT value FROM meta WHERE key = 'read_receipts'");
  if (!stmt) return true;
  auto row = stmt->Step();
  if (!row || !*row) return true;
  const std::string_view v = stmt->Text(0);
  // The comparison is exact: an empty value means on, while "TRUE" or "1" means off.
  return v.empty() || v == "true";
}

}  // namespace quorel::teamchat
