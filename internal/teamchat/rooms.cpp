// Rooms and members of the team-chat store.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// DeleteRoom runs the same DELETE on each of these tables, so each needs a room_id column. A new
// table with rows per room belongs here too. The rooms table is left out because its key column is
// id.
constexpr std::string_view kRoomTables[] = {
    "members", "pins",       "lan_pins", "events",           "outbox",       "drafts",
    "invites", "watermarks", "presence", "desired_presence", "file_uploads",
};

// Works byte by byte: "\tAB12 " becomes "ab12". The casts matter because the cctype functions are
// undefined for negative char values.
std::string TrimLower(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name shown for a member whose row holds `heard` (the last name a relay
// or a peer passed on): the one pinned with its key, when there is one.
std::string ShownName(std::string_view heard, std::string_view identity_pub, const Pin* pin) {
  // The pinned name counts only if the key in the row still derives to the pinned fingerprint.
  // Without that test a name pinned for one key could be shown for a row holding another.
  if (pin != nullptr && !pin->profile.empty() && identity_pub.size() == 32 &&
      teamproto::UserIDFromIdentity(identity_pub) == pin->fp) {
    return pin->profile;
  }
  return std::string(heard);
}

// Stores absent bytes as NULL, which is what the later updates in SaveMemberLocked look for when
// they fill in a missing key.
void BindBytesOrNull(sqlite::Statement& stmt, int index, std::string_view bytes) {
  if (bytes.empty()) {
    stmt.BindNull(index);
  } else {
    stmt.BindBlob(index, bytes);
  }
}

}  // namespace

Result<std::vector<teamproto::Room>> Store::Rooms() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  // The sixth column is a position in the whole history, not the relay's own cursor. If the relay
  // restarts at seq_base 0 and last_seq 120, RestartRelayNumbering stores 120 and 0, and the sum
  // stays 120. The rowid settles the order of rooms created at the same time.
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT id, name, relay_url, policy_json, created_at, seq_base + last_seq "
                   "FROM rooms ORDER BY created_at, rowid"));
  std::vector<teamproto::Room> rooms;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    teamproto::Room r;
    r.id = stmt.String(0);
    r.name = stmt.String(1);
    r.relay_url = stmt.String(2);
    // A policy that does not decode stays empty.
    if (auto policy = teamproto::FromJson<teamproto::RoomPolicy>(stmt.Text(3))) {
      r.policy = std::move(policy).value();
    }
    r.created_at = stmt.Int(4);
    r.last_seq = stmt.Int(5);
    rooms.push_back(std::move(r));
  }
  return rooms;
}

// Takes no lock itself because Rooms() locks mu_. Moving the match out is fine, as the list is a
// local copy.
Result<teamproto::Room> Store::Room(std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamproto::Room> rooms, Rooms());
  for (teamproto::Room& r : rooms) {
    if (r.id == room_id) return std::move(r);
  }
  return base::MakeError(base::kNotFound, "teamchat: комната {} не найдена", room_id);
}

// Hashes each stored room id and compares it with the trimmed, lowercased input. A failed read
// gives nullopt, the same as no match.
std::optional<std::string> Store::RoomByHash(std::string_view hash) {
  auto rooms = Rooms();
  if (!rooms) return std::nullopt;
  const std::string want = TrimLower(hash);
  for (const teamproto::Room& r : *rooms) {
    if (RoomHash(r.id) == want) return r.id;
  }
  return std::nullopt;
}

// Saving a known room changes its name, relay and policy only. Leaving last_seq alone matters,
// since a Room from Rooms() carries the sum with seq_base: with base 100 and cursor 20 it says
// 120, and writing that back would move the cursor.
Result<> Store::SaveRoom(const teamproto::Room& room) {
  const std::string policy = teamproto::ToJson(room.policy);
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO rooms (id, name, relay_url, policy_json, created_at, last_seq) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                   "name = excluded.name, relay_url = excluded.relay_url, "
                   "policy_json = excluded.policy_json"));
  stmt.Bind(1, room.id)
      .Bind(2, room.name)
      .Bind(3, room.relay_url)
      .Bind(4, policy)
      .Bind(5, room.created_at)
      .Bind(6, room.last_seq);
  return stmt.Run();
}

Result<> Store::SetRoomAssistantRead(std::string_view room_id, std::string_view mode) {
  if (room_id.empty()) return base::Error(kRoomNotFound);
  // Read and write under one hold, touching policy_json alone, so a cursor or
  // name written meanwhile by another thread is never set back.
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  teamproto::RoomPolicy policy;
  {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                            conn.Prepare("SELECT policy_json FROM rooms WHERE id = ?1"));
    sel.Bind(1, room_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::Error(kRoomNotFound);
    // A stored policy that does not decode leaves the default one in place, and the update below
    // then writes that default with the new mode.
    if (auto p = teamproto::FromJson<teamproto::RoomPolicy>(sel.Text(0))) policy = *p;
  }
  policy.assistant_read = std::string(mode);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement upd,
                          conn.Prepare("UPDATE rooms SET policy_json = ?1 WHERE id = ?2"));
  upd.Bind(1, teamproto::ToJson(policy)).Bind(2, room_id);
  return upd.Run();
}

// All deletes share one transaction, so a failure halfway leaves the room whole. Looking for the
// room first makes an unknown id report kRoomNotFound instead of succeeding with nothing deleted.
Result<> Store::DeleteRoom(std::string_view room_id) {
  if (room_id.empty()) return base::Error(kRoomNotFound);
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement sel,
                            conn.Prepare("SELECT 1 FROM rooms WHERE id = ?1"));
    sel.Bind(1, room_id);
    QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
    if (!row) return base::Error(kRoomNotFound);  // the transaction rolls back
  }
  for (std::string_view table : kRoomTables) {
    // Table names come from the constant list above.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement del,
                            conn.Prepare(fmt::format("DELETE FROM {} WHERE room_id = ?1", table)));
    del.Bind(1, room_id);
    QUOREL_RETURN_IF_ERROR(del.Run());
  }
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement del, conn.Prepare("DELETE FROM rooms WHERE id = ?1"));
  del.Bind(1, room_id);
  QUOREL_RETURN_IF_ERROR(del.Run());
  return tx.Commit();
}

// The caller holds mu_ and passes in its connection. Rows are read first and names settled in a
// second pass, because the name to show depends on the pins as well as on the row.
Result<std::vector<Member>> Store::MembersLocked(sqlite::Connection& conn,
                                                 std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT user_id, identity_pub, x25519_pub, role, status, profile, x25519_sig, "
                   "relay_state FROM members WHERE room_id = ?1 ORDER BY rowid"));
  stmt.Bind(1, room_id);
  std::vector<Member> members;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    Member m;
    m.user_id = stmt.String(0);
    m.identity_pub = stmt.Blob(1);
    m.x25519_pub = stmt.Blob(2);
    m.role = stmt.String(3);
    m.status = stmt.String(4);
    m.profile = stmt.String(5);
    m.x25519_sig = stmt.Blob(6);
    // The relay no longer lists the member: the row stays (its key still
    // checks what it wrote), but the member is not in the room.
    if (stmt.String(7) == "gone") m.status = std::string(kMemberRemoved);
    members.push_back(std::move(m));
  }
  // Ends the read of members before PinsLocked queries on the same connection.
  stmt.Reset();
  QUOREL_ASSIGN_OR_RETURN(std::vector<Pin> pins, PinsLocked(conn, room_id));
  // The keys are views into the strings of pins and the values point at its elements, so pins must
  // stay alive and unchanged while the map is used.
  std::map<std::string_view, const Pin*> pin_of;
  for (const Pin& p : pins) pin_of.emplace(p.user_id, &p);
  for (Member& m : members) {
    auto it = pin_of.find(m.user_id);
    m.profile = ShownName(m.profile, m.identity_pub, it == pin_of.end() ? nullptr : it->second);
  }
  return members;
}

Result<std::vector<Member>> Store::Members(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return MembersLocked(conn, room_id);
}

// Gives the name to show and, where it differs, the name being claimed. With an accepted pin
// "Anna" and a row that says "Boss", shown is "Anna" and claimed is "Boss". While the pin is
// undecided claimed stays empty, and so it does for the user's own row.
Result<std::map<std::string, MemberName>> Store::MemberNames(std::string_view room_id) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(std::vector<Pin> pins, PinsLocked(conn, room_id));
  std::map<std::string_view, const Pin*> pin_of;
  for (const Pin& p : pins) pin_of.emplace(p.user_id, &p);
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("SELECT user_id, identity_pub, profile FROM members WHERE room_id = ?1"));
  stmt.Bind(1, room_id);
  std::map<std::string, MemberName> names;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    const std::string user = stmt.String(0);
    const std::string heard = stmt.String(2);
    auto it = pin_of.find(user);
    const Pin* pin = it == pin_of.end() ? nullptr : it->second;
    MemberName name{ShownName(heard, stmt.Blob(1), pin), ""};
    // Only a trusted key keeps a name of its own against what is heard.
    if (user != own && pin != nullptr && pin->accepted && !heard.empty() && heard != name.shown) {
      name.claimed = heard;
    }
    names.emplace(user, std::move(name));
  }
  return names;
}

// Includes members the relay no longer lists, since Members() returns them with the removed
// status. Their keys are still needed to check what they wrote.
Result<std::map<std::string, Bytes>> Store::MemberPubs(std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Member> members, Members(room_id));
  std::map<std::string, Bytes> pubs;
  for (Member& m : members) {
    if (!m.user_id.empty() && !m.identity_pub.empty()) {
      pubs[m.user_id] = std::move(m.identity_pub);
    }
  }
  return pubs;
}

// Tells whether a row exists, without looking at status or relay_state, so a member marked "gone"
// still counts. Any database failure reads as false.
bool Store::IsMember(std::string_view room_id, std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return false;
  auto stmt = conn->Prepare("SELECT COUNT(*) FROM members WHERE room_id = ?1 AND user_id = ?2");
  if (!stmt) return false;
  stmt->Bind(1, room_id).Bind(2, user_id);
  auto row = stmt->Step();
  return row && *row && stmt->Int(0) > 0;
}

// Returns "" when the name is unset, blank or unreadable, with no fallback name, so
// SaveMemberLocked can tell that there is nothing to put in the user's own row. For "  Anna " b is
// 2 and e is 5, and four characters are taken.
std::string Store::MyProfileLocked(sqlite::Connection& conn) {
  auto stmt = conn.Prepare("SELECT value FROM meta WHERE key = 'profile'");
  if (!stmt) return "";
  auto row = stmt->Step();
  if (!row || !*row) return "";
  std::string v = stmt->String(0);
  size_t b = v.find_first_not_of(" \t\r\n");
  size_t e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

// Ties a user id in a room to the fingerprint of the key first seen for it. The result says
// whether the pin is new, already known, or contradicted by another key. The caller holds mu_, and
// own_word says that the name comes from the member itself.
Result<int> Store::PinMemberLocked(sqlite::Connection& conn, std::string_view room_id,
                                   std::string_view user_id, std::string_view identity_pub,
                                   std::string_view profile, bool own_word,
                                   std::string_view own_uid) {
  const std::string fp =
      identity_pub.size() == 32 ? teamproto::UserIDFromIdentity(identity_pub) : "";
  // Without a 32-byte key there is no fingerprint to pin. Nothing is written, and kPinKnown tells
  // the caller there is no news.
  if (room_id.empty() || user_id.empty() || fp.empty()) return kPinKnown;
  const bool self = !own_uid.empty() && user_id == own_uid;
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT fp, COALESCE(profile, ''), accepted FROM pins WHERE room_id = ?1 AND "
                   "user_id = ?2"));
  sel.Bind(1, room_id).Bind(2, user_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
  // The user's own key is accepted at once with the source "self"; the key of anyone else starts
  // undecided, with accepted at 0.
  if (!row) {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement ins,
        conn.Prepare("INSERT INTO pins (room_id, user_id, fp, profile, first_seen, accepted, "
                     "rejected, accepted_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)"));
    ins.Bind(1, room_id)
        .Bind(2, user_id)
        .Bind(3, fp)
        .Bind(4, profile)
        .Bind(5, Now())
        .Bind(6, self ? 1 : 0)
        .Bind(7, self ? "self" : "");
    QUOREL_RETURN_IF_ERROR(ins.Run());
    return kPinNew;
  }
  // Returns before the rename below, so a different key changes neither the stored fingerprint nor
  // the name pinned with it.
  if (sel.String(0) != fp) return kPinKeyChanged;
  // A trusted key keeps the name pinned with it unless the member itself
  // gives another; an undecided one has no name to keep yet.
  const bool may_rename = own_word || sel.Int(2) == 0 || sel.Text(1).empty();
  // With an accepted pin named "Anna", a name "Boss" passed on by the relay is dropped, but the
  // same name as the member's own word replaces it. An undecided pin takes "Boss" either way. An
  // empty name does not erase a stored one.
  if (!profile.empty() && sel.Text(1) != profile && may_rename) {
    // The old pin's columns are all read by now; the statement is released before the same row is
    // updated.
    sel.Reset();
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement upd,
        conn.Prepare("UPDATE pins SET profile = ?1 WHERE room_id = ?2 AND user_id = ?3"));
    upd.Bind(1, profile).Bind(2, room_id).Bind(3, user_id);
    QUOREL_RETURN_IF_ERROR(upd.Run());
  }
  return kPinKnown;
}

// Settles the name and the proofs first, then writes the members row, fills in missing keys and
// pins the identity. The result is true when the member had no row before. The caller holds mu_;
// own_uid may be empty, and then no row is treated as the user's own.
Result<bool> Store::SaveMemberLocked(sqlite::Connection& conn, std::string_view room_id,
                                     const Member& in, std::string_view own_uid,
                                     X25519Proof proof) {
  Member m = in;
  bool own_profile = false;  // the user's own row takes the user's own name
  // The name stored in meta replaces whatever the caller passed for the user's own row, so an old
  // name echoed by a relay cannot come back.
  if (!own_uid.empty() && m.user_id == own_uid) {
    std::string own = MyProfileLocked(conn);
    if (!own.empty()) {
      m.profile = std::move(own);
      own_profile = true;
    }
  }
  // A user id is derived from the identity key, so a mismatch means the key belongs to someone
  // else. A key of another length skips this test, and the steps below then neither fill in keys
  // nor pin it.
  if (m.identity_pub.size() == 32 && teamproto::UserIDFromIdentity(m.identity_pub) != m.user_id) {
    return base::MakeError(base::kInvalidArgument,
                           "teamchat: ключ участника не соответствует его id {}", m.user_id);
  }
  // An X25519 key is kept only with proof that the member's identity key
  // bound it to this room.
  const bool x_proven =
      !m.x25519_pub.empty() &&
      (proof == X25519Proof::kVerified ||
       teamproto::VerifyRelayKey(room_id, m.user_id, m.identity_pub, m.x25519_pub, m.x25519_sig));
  // The unproven key is dropped but the member is still saved; a later save with proof can supply
  // it.
  if (!x_proven) {
    m.x25519_pub.clear();
    m.x25519_sig.clear();
  }
  // A name is the member's own word when its identity key signed it (a relay
  // passes it on but cannot make it), or when it comes from the member
  // itself over a path its key vouches for.
  const bool own_word =
      own_profile || proof == X25519Proof::kVerified ||
      (!m.profile_sig.empty() &&
       teamproto::VerifyProfile(room_id, m.user_id, m.identity_pub, m.profile, m.profile_sig));

  // Counted before the upsert, after which the row exists in any case. If the count fails,
  // existing stays 0 and the member is reported as new.
  int64_t existing = 0;
  {
    auto count = conn.Prepare("SELECT COUNT(*) FROM members WHERE room_id = ?1 AND user_id = ?2");
    if (count) {
      count->Bind(1, room_id).Bind(2, m.user_id);
      auto row = count->Step();
      if (row && *row) existing = count->Int(0);
    }
  }
  {
    // On conflict only role, status and profile are updated. The keys are left out on purpose, so
    // that saving a known member again cannot swap them; the two updates below are the only ways
    // to fill them in.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement up,
        conn.Prepare("INSERT INTO members (room_id, user_id, identity_pub, x25519_pub, role, "
                     "status, profile, x25519_sig) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                     "ON CONFLICT(room_id, user_id) DO UPDATE SET role = excluded.role, "
                     "status = excluded.status, profile = excluded.profile"));
    up.Bind(1, room_id).Bind(2, m.user_id);
    BindBytesOrNull(up, 3, m.identity_pub);
    BindBytesOrNull(up, 4, m.x25519_pub);
    up.Bind(5, m.role).Bind(6, m.status).Bind(7, m.profile);
    BindBytesOrNull(up, 8, m.x25519_sig);
    QUOREL_RETURN_IF_ERROR(up.Run());
  }
  if (m.identity_pub.size() == 32) {
    {
      // A missing or malformed stored key is replaced; a 32-byte one never.
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement fill,
          conn.Prepare("UPDATE members SET identity_pub = ?1, x25519_pub = ?2, x25519_sig = ?3, "
                       "profile = ?4 WHERE room_id = ?5 AND user_id = ?6 AND "
                       "(identity_pub IS NULL OR length(identity_pub) != 32)"));
      // Both X25519 columns are overwritten too, with NULL if nothing is proven, because the old
      // pair cannot be left beside a different identity key.
      fill.BindBlob(1, m.identity_pub);
      BindBytesOrNull(fill, 2, m.x25519_pub);
      BindBytesOrNull(fill, 3, m.x25519_sig);
      fill.Bind(4, m.profile).Bind(5, room_id).Bind(6, m.user_id);
      QUOREL_RETURN_IF_ERROR(fill.Run());
    }
    if (x_proven) {
      // A member first seen without an X25519 key gets it from a signed save
      // for the same identity key.
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement fill,
          conn.Prepare("UPDATE members SET x25519_pub = ?1, x25519_sig = ?2 WHERE room_id = ?3 "
                       "AND user_id = ?4 AND identity_pub = ?5 AND "
                       "(x25519_pub IS NULL OR length(x25519_pub) = 0)"));
      // The match on identity_pub keeps the new key from landing beside another identity: if the
      // row holds key A and the save came with key B, no row is updated. An X25519 key already
      // stored stays as well.
      fill.BindBlob(1, m.x25519_pub);
      BindBytesOrNull(fill, 2, m.x25519_sig);
      fill.Bind(3, room_id).Bind(4, m.user_id).BindBlob(5, m.identity_pub);
      QUOREL_RETURN_IF_ERROR(fill.Run());
    }
  }
  // Only a database error stops the save here. The pin's outcome, a changed key included, is not
  // passed on to the caller.
  QUOREL_RETURN_IF_ERROR(
      PinMemberLocked(conn, room_id, m.user_id, m.identity_pub, m.profile, own_word, own_uid));
  return existing == 0;
}

Result<bool> Store::SaveMember(std::string_view room_id, const Member& member, X25519Proof proof) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  auto saved = SaveMemberLocked(conn, room_id, member, own, proof);
  if (!saved)
    base::Log("team-chat", "member {} not saved: {}", member.user_id, saved.error().What());
  return saved;
}

// Saves the relay's list and then settles who is in the room. True means that membership changed:
// someone new, gone or back. A changed role or name alone gives false.
Result<bool> Store::SaveMembers(std::string_view room_id, const std::vector<Member>& members) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  bool any_new = false;
  std::vector<std::string> listed;
  for (const Member& m : members) {
    // SaveMemberLocked makes the same test but fails, which would end the whole call. Here one bad
    // entry is skipped, and since it is not added to listed, a row of that id counts as not listed
    // below.
    if (m.identity_pub.size() == 32 && teamproto::UserIDFromIdentity(m.identity_pub) != m.user_id) {
      base::Log("team-chat", "member {} of room {} left out: its key belongs to {}", m.user_id,
                room_id, teamproto::UserIDFromIdentity(m.identity_pub));
      continue;
    }
    // An error returns before any relay_state is touched, so a list saved only in part does not
    // mark anyone as gone.
    QUOREL_ASSIGN_OR_RETURN(bool is_new,
                            SaveMemberLocked(conn, room_id, m, own, X25519Proof::kSignature));
    any_new = any_new || is_new;
    listed.push_back(m.user_id);
  }
  // The list is the relay's whole answer: who it lists is in the room, who
  // it listed before and lists no more is not. A member kept from before
  // these states is settled by this answer alike; one the relay forgot when
  // it started over stays in the room until it is listed again.
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement was,
      conn.Prepare("SELECT user_id, relay_state FROM members WHERE room_id = ?1"));
  was.Bind(1, room_id);
  std::vector<std::pair<std::string, std::string>> states;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, was.Step());
    if (!row) break;
    states.emplace_back(was.String(0), was.String(1));
  }
  // The states were copied out so that this read can end before the loop updates the same table.
  was.Reset();
  // For members absent from the answer, "listed" and "unsettled" become "gone", while "forgotten"
  // and "gone" stay as they are. An empty answer thus marks every listed or unsettled member as
  // gone.
  bool moved = false;
  for (const auto& [user, state] : states) {
    const bool in = std::find(listed.begin(), listed.end(), user) != listed.end();
    std::string_view now = state;
    if (in) {
      now = "listed";
    } else if (state == "listed" || state == "unsettled") {
      now = "gone";
    }
    if (now == state) continue;
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement set,
        conn.Prepare("UPDATE members SET relay_state = ?1 WHERE room_id = ?2 AND user_id = ?3"));
    set.Bind(1, now).Bind(2, room_id).Bind(3, user);
    QUOREL_RETURN_IF_ERROR(set.Run());
    // A member gone or back is news; a first listing of a known member is not.
    moved = moved || now == "gone" || state == "gone";
  }
  return any_new || moved;
}

// Best effort: failures are not reported, and one update may work without the other. Unlike
// PinMemberLocked it renames an accepted pin without asking whose word the name is, so the caller
// must have it from the member itself.
void Store::NoteLANProfile(std::string_view room_id, std::string_view user_id,
                           std::string_view profile) {
  if (profile.empty() || user_id.empty()) return;
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return;
  // Both tables need the name. With members alone updated, ShownName would go on returning the old
  // pinned one.
  for (std::string_view sql :
       {"UPDATE members SET profile = ?1 WHERE room_id = ?2 AND user_id = ?3",
        "UPDATE pins SET profile = ?1 WHERE room_id = ?2 AND user_id = ?3"}) {
    auto stmt = conn->Prepare(sql);
    if (!stmt) continue;
    stmt->Bind(1, profile).Bind(2, room_id).Bind(3, user_id);
    (void)stmt->Run();
  }
}

// The length test is needed because SaveMemberLocked checks the id against 32-byte keys only.
// kVerified makes it take the X25519 key without a signature and the name as the member's own
// word, so the caller must have verified the member first. Saving and listing lock separately, so
// the list may include another thread's changes.
Result<std::vector<Member>> Store::AddLANMember(std::string_view room_id, const Member& member) {
  if (member.user_id.empty() || member.identity_pub.size() != 32) {
    return base::MakeError(base::kInvalidArgument, "teamchat: участник без годного ключа");
  }
  QUOREL_RETURN_IF_ERROR(SaveMember(room_id, member, X25519Proof::kVerified));
  return Members(room_id);
}

}  // namespace quorel::teamchat
