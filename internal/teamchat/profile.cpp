/*
 * Settles the user's display name and the chat transport mode, and keeps both in the store's meta
 * table. ApplyProfile chooses the name: the one given, else the one already set, else a default
 * taken from the account. The account lookups come in as functions, so the choice does not depend
 * on the real environment. Store methods take mu_ themselves, except TransportModeLocked, which
 * leaves that to its caller. Failed reads fall back to a default, while failed writes are returned
 * as errors.
 */
#include "internal/teamchat/profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/base/text.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {

using base::Ok;
using base::Result;

// Surrounding spaces and letter case do not matter, and an empty text means automatic. An unknown
// mode is an error that quotes the text as it was given, before trimming.
Result<std::string> ParseTransportMode(std::string_view text) {
  const std::string mode = base::ToLowerAscii(base::TrimSpace(text));
  if (mode.empty() || mode == kTransportAuto) return std::string(kTransportAuto);
  if (mode == kTransportLAN || mode == kTransportRelay) return mode;
  return base::MakeError(base::kInvalidArgument, "teamchat: неизвестный путь доставки {}",
                         base::Quote(text));
}

AccountSource SystemAccount() {
  return {
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        // Copied at once, because the memory behind getenv can change when the environment is
        // modified.
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when the system names no limit, and the buffer then falls back to 16384
        // bytes.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user has no entry and signals that only by a null
        // found, so both are tested.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 ||
            found == nullptr || found->pw_name == nullptr) {
          return std::nullopt;
        }
        // pw_name points into buf, which ends with this function, so the name must be copied out.
        return std::string(found->pw_name);
      },
  };
}

// Tries USERNAME, then USER, then the account name, then a fixed word. A value made only of spaces
// counts as missing and lets the next source have its turn. Either function of the source may be
// unset.
std::string DefaultProfileName(const AccountSource& source) {
  std::string name;
  for (const char* var : {"USERNAME", "USER"}) {
    if (!source.env) break;
    if (auto v = source.env(var)) name = std::string(base::TrimSpace(*v));
    if (!name.empty()) break;
  }
  if (name.empty() && source.account) {
    if (auto v = source.account()) name = std::string(base::TrimSpace(*v));
  }
  if (name.empty()) name = "Пользователь";
  // Counted in runes, not bytes, so a Cyrillic name gets the same room as a Latin one. The second
  // trim is needed because the cut can fall right after a space.
  if (base::CountRunes(name) > kMaxDefaultProfile) {
    name = std::string(base::TrimSpace(base::TruncateRunes(name, kMaxDefaultProfile)));
  }
  return name;
}

Result<> ApplyProfile(Store& store, std::string_view name, const AccountSource& source) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (!trimmed.empty()) return store.SetProfile(trimmed);
  // A blank name never overwrites a profile that is already set; the default is only for a store
  // without one.
  if (store.ProfileSet()) return Ok();
  return store.SetProfile(DefaultProfileName(source));
}

// The getters each take the store's lock in turn, so it must not be held when this is called.
SettingsState ReadSettingsState(Store& store) {
  SettingsState s;
  s.read_receipts = store.ReadReceipts();
  s.profile = store.MyProfile();
  s.profile_set = store.ProfileSet();
  s.chat_transport = store.TransportMode();
  return s;
}

void Write(base::JsonWriter& w, const SettingsState& s) {
  w.BeginObject()
      .Field("read_receipts", s.read_receipts)
      .Field("profile", s.profile)
      .Field("profile_set", s.profile_set)
      .Field("chat_transport", s.chat_transport)
      .EndObject();
}

// ---- the store's side ----

Result<> Store::SetProfile(std::string_view name) {
  // A blank name is stored as kNoProfile, not as an empty string, which ProfileSet would read as
  // "not set".
  const std::string_view trimmed = base::TrimSpace(name);
  const std::string value = trimmed.empty() ? std::string(kNoProfile) : std::string(trimmed);
  const std::string own = MyUserID();
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  // One transaction covers meta, members and pins, so the new name shows up in all of them
  // together at the commit.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  for (std::string_view sql :
       {"INSERT OR REPLACE INTO meta (key, value) VALUES ('profile', ?1)",
        "INSERT OR REPLACE INTO meta (key, value) VALUES ('profile_set', '1')"}) {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(sql));
    // Only the first statement has a parameter; the second has nothing to bind.
    if (sql.find("?1") != std::string_view::npos) stmt.Bind(1, value);
    QUOREL_RETURN_IF_ERROR(stmt.Run());
  }
  // Without an own id there are no rows to rename. The updates name no room, so the new name
  // reaches the own rows in all rooms.
  if (!own.empty()) {
    for (std::string_view sql : {"UPDATE members SET profile = ?1 WHERE user_id = ?2",
                                 "UPDATE pins SET profile = ?1 WHERE user_id = ?2"}) {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(sql));
      stmt.Bind(1, value).Bind(2, own);
      QUOREL_RETURN_IF_ERROR(stmt.Run());
    }
  }
  return tx.Commit();
}

// Looks at the name itself: a missing row, an empty value and a failed read all count as not set.
bool Store::ProfileSet() {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return false;
  auto stmt = conn->Prepare("SELECT value FROM meta WHERE key = 'profile'");
  if (!stmt) return false;
  auto row = stmt->Step();
  return row && *row && !stmt->Text(0).empty();
}

std::string Store::MyProfile() {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return std::string(kNoProfile);
  auto stmt = conn->Prepare("SELECT value FROM meta WHERE key = 'profile'");
  if (!stmt) return std::string(kNoProfile);
  auto row = stmt->Step();
  if (!row || !*row || stmt->Text(0).empty()) return std::string(kNoProfile);
  return stmt->String(0);
}

// The caller must hold mu_. The stored text goes through ParseTransportMode again, so a value it
// does not know reads as automatic and not as an error.
std::string Store::TransportModeLocked(sqlite::Connection& conn) {
  auto stmt = conn.Prepare("SELECT value FROM meta WHERE key = 'chat_transport'");
  if (!stmt) return std::string(kTransportAuto);
  auto row = stmt->Step();
  if (!row || !*row) return std::string(kTransportAuto);
  auto mode = ParseTransportMode(stmt->Text(0));
  return mode ? std::move(mode).value() : std::string(kTransportAuto);
}

std::string Store::TransportMode() {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return std::string(kTransportAuto);
  return TransportModeLocked(*conn);
}

Result<> Store::SetTransportMode(std::string_view mode) {
  // Parsed before the lock and the write: an unknown mode returns its error and leaves the stored
  // one alone. What gets stored is the normalized form.
  QUOREL_ASSIGN_OR_RETURN(std::string parsed, ParseTransportMode(mode));
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('chat_transport', ?1)"));
  stmt.Bind(1, parsed);
  return stmt.Run();
}

}  // namespace quorel::teamchat
