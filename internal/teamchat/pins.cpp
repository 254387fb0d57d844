// Key pins, trust states and key alerts of the team-chat store.

#include <map>

#include "internal/base/json.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// A user id is derived from the identity key, so the same function serves as the fingerprint. A
// key that is not 32 bytes gives "", which callers treat as no usable key.
std::string FingerprintOf(std::string_view identity_pub) {
  return identity_pub.size() == 32 ? teamproto::UserIDFromIdentity(identity_pub) : "";
}

// Reads by position and must follow the order of kPinColumns.
Pin ReadPin(const sqlite::Statement& stmt) {
  Pin p;
  p.user_id = stmt.String(0);
  p.fp = stmt.String(1);
  p.profile = stmt.String(2);
  p.first_seen = stmt.Int(3);
  p.accepted = stmt.Int(4) != 0;
  p.rejected = stmt.Int(5) != 0;
  p.accepted_source = stmt.String(6);
  return p;
}

constexpr std::string_view kPinColumns =
    "user_id, fp, COALESCE(profile, ''), first_seen, accepted, rejected, accepted_source";

// An X25519 key that can be agreed with: 32 bytes and not all zero.
bool UsableX25519(std::string_view key) {
  return key.size() == 32 && key.find_first_not_of('\0') != std::string_view::npos;
}

}  // namespace

// Pending, changed and rejected keys are all untrusted.
bool Trusted(std::string_view key_state) {
  return key_state == kKeySelf || key_state == kKeyAccepted;
}

// Rejection is tested first, so it wins if both flags are set; with neither flag the pin is still
// undecided.
std::string StateOf(const Pin& pin) {
  if (pin.rejected) return std::string(kKeyRejected);
  if (pin.accepted) return std::string(kKeyAccepted);
  return std::string(kKeyPending);
}

void Write(base::JsonWriter& w, const Pin& pin) {
  w.BeginObject()
      .Field("user_id", pin.user_id)
      .Field("fp", pin.fp)
      .Field("profile", pin.profile)
      .Field("first_seen", pin.first_seen)
      .Field("accepted", pin.accepted)
      .Field("rejected", pin.rejected);
  if (!pin.accepted_source.empty()) w.Field("accepted_source", pin.accepted_source);
  w.EndObject();
}

void Write(base::JsonWriter& w, const KeyAlert& a) {
  w.BeginObject()
      .Field("room_id", a.room_id)
      .Field("user_id", a.user_id)
      .Field("fp", a.fp)
      .Field("profile", a.profile)
      .Field("kind", a.kind)
      .EndObject();
}

// The caller must hold mu_. Pins come in the order they were first seen, with rowid settling ties.
Result<std::vector<Pin>> Store::PinsLocked(sqlite::Connection& conn, std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare(fmt::format("SELECT {} FROM pins WHERE room_id = ?1 ORDER BY first_seen, rowid",
                               kPinColumns)));
  stmt.Bind(1, room_id);
  std::vector<Pin> pins;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    pins.push_back(ReadPin(stmt));
  }
  return pins;
}

// An empty optional means there is no pin, which callers must keep apart from a database error.
Result<std::optional<Pin>> Store::PinLocked(sqlite::Connection& conn, std::string_view room_id,
                                            std::string_view user_id) {
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare(
          fmt::format("SELECT {} FROM pins WHERE room_id = ?1 AND user_id = ?2", kPinColumns)));
  stmt.Bind(1, room_id).Bind(2, user_id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<Pin>();
  return std::optional<Pin>(ReadPin(stmt));
}

// A user without a pin is absent from the map, so the caller has to choose the default; Recipients
// takes pending.
Result<std::map<std::string, std::string>> Store::KeyStatesLocked(sqlite::Connection& conn,
                                                                  std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Pin> pins, PinsLocked(conn, room_id));
  std::map<std::string, std::string> states;
  for (const Pin& p : pins) states[p.user_id] = StateOf(p);
  return states;
}

Result<std::vector<Pin>> Store::Pins(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return PinsLocked(conn, room_id);
}

Result<std::optional<Pin>> Store::PinFor(std::string_view room_id, std::string_view user_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return PinLocked(conn, room_id, user_id);
}

Result<std::map<std::string, std::string>> Store::KeyStates(std::string_view room_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  return KeyStatesLocked(conn, room_id);
}

// The order of the checks decides the answer. A missing room or user id gives pending, the user's
// own id gives self without looking at pins, and no pin gives pending. Only when the presented key
// matches the pinned fingerprint do the pin's flags count; otherwise the key is changed.
Result<std::string> Store::KeyStateOf(std::string_view room_id, std::string_view user_id,
                                      std::string_view identity_pub) {
  if (room_id.empty() || user_id.empty()) return std::string(kKeyPending);
  const std::string own = MyUserID();
  if (!own.empty() && user_id == own) return std::string(kKeySelf);
  const std::string fp = FingerprintOf(identity_pub);
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(std::optional<Pin> pin, PinLocked(conn, room_id, user_id));
  if (!pin) return std::string(kKeyPending);
  // A key of the wrong length has an empty fingerprint; the first test keeps it from matching a
  // pin whose fingerprint is empty as well.
  if (!fp.empty() && fp == pin->fp) return StateOf(*pin);
  return std::string(kKeyChanged);
}

// Writes the two flags as opposites: accepting gives 1 and 0, rejecting 0 and 1. An earlier
// decision can be reversed this way. The fingerprint is not touched, so the decision applies to
// the key already pinned.
Result<> Store::SetPinAccepted(std::string_view room_id, std::string_view user_id, bool accept) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("UPDATE pins SET accepted = ?1, rejected = ?2, accepted_source = 'human' "
                   "WHERE room_id = ?3 AND user_id = ?4"));
  stmt.Bind(1, accept ? 1 : 0).Bind(2, accept ? 0 : 1).Bind(3, room_id).Bind(4, user_id);
  QUOREL_RETURN_IF_ERROR(stmt.Run());
  // SQLite counts matched rows even when their values stay the same, so repeating a decision
  // succeeds and zero means there is no pin.
  if (conn.Changes() == 0) {
    return base::MakeError(base::kNotFound, "teamchat: нет закреплённого ключа {}", user_id);
  }
  return Ok();
}

// Sorts the room's members into trusted, held (still undecided) and skipped (rejected or without
// usable keys). The user's own entry and entries without an id stay in `members` but go into none
// of the three lists.
Result<Recipients> Store::Recipients(std::string_view room_id) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  teamchat::Recipients out;
  QUOREL_ASSIGN_OR_RETURN(out.members, MembersLocked(conn, room_id));
  // A member the relay removed gets nothing and counts for nobody.
  std::erase_if(out.members, [](const Member& m) { return m.status == kMemberRemoved; });
  QUOREL_ASSIGN_OR_RETURN(auto states, KeyStatesLocked(conn, room_id));
  for (const Member& m : out.members) {
    if (m.user_id.empty() || m.user_id == own) continue;
    HeldKey k;
    k.user_id = m.user_id;
    k.profile = m.profile;
    k.fp = FingerprintOf(m.identity_pub);
    // Checked before trust, because nothing can be encrypted to such a member. Even an accepted
    // member ends up in skipped with no_key set.
    if (m.identity_pub.size() != 32 || !UsableX25519(m.x25519_pub)) {
      k.no_key = true;
      out.skipped.push_back(std::move(k));
      continue;
    }
    auto it = states.find(m.user_id);
    const std::string state = it == states.end() ? std::string(kKeyPending) : it->second;
    if (Trusted(state)) {
      out.trusted.push_back(m);
    } else if (state == kKeyRejected) {
      k.rejected = true;
      out.skipped.push_back(std::move(k));
    } else {
      // The map holds only accepted, rejected and pending, so what reaches this branch is pending.
      out.held.push_back(std::move(k));
    }
  }
  return out;
}

// Tells whether another user with an accepted pin in the room uses this profile name. If u1 is
// accepted as "lead" and u2 is pending as "lead", a call leaving out u2 counts one row and gives
// true. A failed query counts as no duplicate. The caller must hold mu_.
bool Store::DuplicateProfileLocked(sqlite::Connection& conn, std::string_view room_id,
                                   std::string_view profile, std::string_view leave_out,
                                   std::string_view own_uid) {
  if (profile.empty()) return false;
  auto stmt = conn.Prepare(
      "SELECT COUNT(*) FROM pins WHERE room_id = ?1 AND profile = ?2 AND accepted = 1 "
      "AND user_id != ?3 AND user_id != ?4");
  if (!stmt) return false;
  stmt->Bind(1, room_id).Bind(2, profile).Bind(3, leave_out).Bind(4, own_uid);
  auto row = stmt->Step();
  return row && *row && stmt->Int(0) > 0;
}

// Compares a member list with the pins and collects alerts without changing either. The checks run
// from forged to changed to pending, and the first that applies ends the member's turn; only
// pending can bring a second alert, for impersonation. The user himself and members without an id
// or a 32-byte identity key are passed over.
Result<std::vector<KeyAlert>> Store::CheckMemberKeys(std::string_view room_id,
                                                     const std::vector<Member>& members) {
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(std::vector<Pin> pins, PinsLocked(conn, room_id));
  std::map<std::string, Pin> by_user;
  // std::move here is only a cast: the pair copies user_id as its key before the pin is moved into
  // its value.
  for (Pin& p : pins) by_user.emplace(p.user_id, std::move(p));
  std::vector<KeyAlert> alerts;
  for (const Member& m : members) {
    const std::string fp = FingerprintOf(m.identity_pub);
    if (m.user_id.empty() || fp.empty() || m.user_id == own) continue;
    auto alert = [&](std::string_view kind, std::string profile) {
      alerts.push_back(
          KeyAlert{std::string(room_id), m.user_id, fp, std::move(profile), std::string(kind)});
    };
    auto it = by_user.find(m.user_id);
    // The pointer stays valid because the map is not modified after it is filled.
    const Pin* pin = it == by_user.end() ? nullptr : &it->second;
    // A key that is not the user id's own, or an X25519 key not signed by it.
    if (fp != m.user_id ||
        (!m.x25519_sig.empty() && !teamproto::VerifyRelayKey(room_id, m.user_id, m.identity_pub,
                                                             m.x25519_pub, m.x25519_sig))) {
      // Prefers the name on record to the one that arrives with the failing key.
      alert(kAlertKeyForged, pin != nullptr && !pin->profile.empty() ? pin->profile : m.profile);
      continue;
    }
    // A member without a pin is reported the same way as one whose pin holds a different
    // fingerprint.
    if (pin == nullptr || pin->fp != fp) {
      alert(kAlertKeyChanged, m.profile);
      continue;
    }
    // Once the user has decided on this very key, there is nothing left to ask.
    if (pin->accepted || pin->rejected) continue;
    alert(kAlertKeyPending, pin->profile.empty() ? m.profile : pin->profile);
    // The order is the reverse of the line above: the duplicate check goes by the name the member
    // uses now and falls back to the pinned one.
    const std::string name = m.profile.empty() ? pin->profile : m.profile;
    if (DuplicateProfileLocked(conn, room_id, name, m.user_id, own)) {
      alert(kAlertKeyImpersonation, name);
    }
  }
  return alerts;
}

// The alert for a single user's key, or nothing if the ids are incomplete, the key is malformed,
// the user is oneself, or the matching pin is already decided. It gives at most one alert, so
// impersonation takes the place of pending here, whereas CheckMemberKeys reports both.
Result<std::optional<KeyAlert>> Store::KeyAlertFor(std::string_view room_id,
                                                   std::string_view user_id,
                                                   std::string_view identity_pub) {
  const std::string fp = FingerprintOf(identity_pub);
  if (room_id.empty() || user_id.empty() || fp.empty()) return std::optional<KeyAlert>();
  const std::string own = MyUserID();
  if (!own.empty() && user_id == own) return std::optional<KeyAlert>();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(std::optional<Pin> pin, PinLocked(conn, room_id, user_id));
  // The kind starts empty and is filled in by whichever branch below returns the alert.
  KeyAlert a{std::string(room_id), std::string(user_id), fp, pin ? pin->profile : "", ""};
  if (!pin || pin->fp != fp) {
    a.kind = kAlertKeyChanged;
    return std::optional<KeyAlert>(std::move(a));
  }
  if (pin->accepted || pin->rejected) return std::optional<KeyAlert>();
  a.kind = DuplicateProfileLocked(conn, room_id, pin->profile, user_id, own)
               ? kAlertKeyImpersonation
               : kAlertKeyPending;
  return std::optional<KeyAlert>(std::move(a));
}

}  // namespace quorel::teamchat
