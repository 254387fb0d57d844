/*
 * Checks how a display name is chosen, stored and spread over a user's rows, and how a chat
 * transport mode is parsed and kept, against a store backed by an SQLite file. Account lookups are
 * replaced by fixed closures, so the table of default names does not depend on the machine.
 * Results are read through the store's getters and, where the stored rows matter, by plain SQL on
 * the file, which shows what was written rather than what a getter makes of it.
 */
#include "internal/teamchat/profile.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::Identity;
using teamchat::testing::TestStore;

// Both closures hold their own copies of the arguments, so the source may outlive them. A name
// missing from the map is unset (nullopt), while one mapped to "" is set but blank; the table
// below has cases for both.
AccountSource FakeAccount(std::map<std::string, std::string> env,
                          std::optional<std::string> account) {
  return {[env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          [account] { return account; }};
}

// Reads through a connection of its own and joins the first column of the rows with ";", so two
// rows holding "a" give "a;a". A failed step ends the loop just as the last row does.
std::string Query(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto stmt = conn.Prepare(sql).value();
  std::string out;
  for (;;) {
    auto row = stmt.Step();
    if (!row || !*row) break;
    if (!out.empty()) out += ";";
    out += stmt.Blob(0);
  }
  return out;
}

TEST(ProfileTest, DefaultNameChain) {
  const std::string fifty(50, 'a');
  const std::string forty(40, 'b');
  // Each "ж" takes two bytes in UTF-8, so this string is 90 bytes long. A cut at 40 bytes would
  // leave 20 letters; the case expects 40.
  std::string cyr;
  for (int i = 0; i < 45; ++i) cyr += "ж";
  std::string cyr40;
  for (int i = 0; i < 40; ++i) cyr40 += "ж";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> account;
    std::string want;
  };
  // In the last case 39 letters, a space and "tail" make 44 code points. The first 40 end in the
  // space, so only a second trim gives the 39 letters wanted.
  const Case kCases[] = {
      {"username wins", {{"USERNAME", "  Анна "}, {"USER", "anna"}}, "acct", "Анна"},
      {"blank username", {{"USERNAME", "  "}, {"USER", " anna\t"}}, "acct", "anna"},
      {"account", {{"USER", ""}}, " acct ", "acct"},
      {"nothing", {}, std::nullopt, "Пользователь"},
      {"blank account", {}, "   ", "Пользователь"},
      {"cut at 40", {{"USER", fifty}}, std::nullopt, std::string(40, 'a')},
      {"exactly 40", {{"USER", forty}}, std::nullopt, forty},
      {"cut counts code points", {{"USER", cyr}}, std::nullopt, cyr40},
      {"trimmed after the cut", {{"USER", std::string(39, 'c') + " tail"}}, std::nullopt,
       std::string(39, 'c')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultProfileName(FakeAccount(c.env, c.account)), c.want);
  }
  // The system source always gives some name.
  EXPECT_FALSE(DefaultProfileName().empty());
}

TEST(ProfileTest, NewStoreDefaultsAndApply) {
  TestStore s;
  EXPECT_EQ(s->MyProfile(), "Nemo");
  // The getter answers with a name even though none has been set, so this flag is what tells the
  // two states apart.
  EXPECT_FALSE(s->ProfileSet());
  EXPECT_EQ(s->TransportMode(), "auto");
  EXPECT_EQ(ReadSettingsState(*s), (SettingsState{true, "Nemo", false, "auto"}));

  ASSERT_TRUE(ApplyProfile(*s, "  ", FakeAccount({{"USER", " ivan "}}, std::nullopt)));
  EXPECT_EQ(s->MyProfile(), "ivan");
  // A name set earlier is kept by a blank apply.
  ASSERT_TRUE(ApplyProfile(*s, "", FakeAccount({{"USER", "other"}}, std::nullopt)));
  EXPECT_EQ(s->MyProfile(), "ivan");
  ASSERT_TRUE(ApplyProfile(*s, " Иван ", FakeAccount({}, std::nullopt)));
  EXPECT_EQ(s->MyProfile(), "Иван");

  // A blank name given to SetProfile still counts as set: the getter falls back to "Nemo", but the
  // flag is on. The blank apply that follows therefore keeps this state instead of storing "x".
  ASSERT_TRUE(s->SetProfile("   ").has_value());
  EXPECT_EQ(s->MyProfile(), "Nemo");
  EXPECT_TRUE(s->ProfileSet());
  ASSERT_TRUE(ApplyProfile(*s, "", FakeAccount({{"USER", "x"}}, std::nullopt)));
  EXPECT_EQ(s->MyProfile(), "Nemo");
  EXPECT_EQ(Query(s.db_path(), "SELECT value FROM meta WHERE key = 'profile_set'"), "1");

  // The limit of 40 code points belongs to the default name; a name set explicitly is kept at its
  // full 100 characters.
  const std::string hundred(100, 'n');
  ASSERT_TRUE(s->SetProfile(hundred).has_value());
  EXPECT_EQ(s->MyProfile(), hundred);

  base::JsonWriter w;
  Write(w, ReadSettingsState(*s));
  EXPECT_EQ(w.str(), R"({"read_receipts":true,"profile":")" + hundred +
                         R"(","profile_set":true,"chat_transport":"auto"})");
}

TEST(ProfileTest, SetProfileRenamesOwnRowsInEveryRoomOnly) {
  TestStore s;
  const std::string own = s->MyUserID();
  // The member row needs the store's own identity key, because SaveMember refuses a 32-byte key
  // whose derived id differs from user_id.
  auto keys = s->GetOrCreateKeys().value();
  teamchat::testing::FixedKeys own_keys(keys);
  auto own_crypto = Crypto::New(own_keys).value();
  Identity other;
  for (std::string room : {"r1", "r2"}) {
    teamproto::Member me;
    me.user_id = own;
    me.identity_pub = own_crypto->IdentityPub();
    me.role = "owner";
    me.status = "active";
    me.profile = "old";
    ASSERT_TRUE(s->SaveMember(room, me).has_value());
    ASSERT_TRUE(s->SaveMember(room, other.AsMember(room, "Пётр")).has_value());
  }
  // One call that names no room has to reach both tables in both rooms. The pins rows exist
  // because SaveMember pins the key of each member it stores.
  ASSERT_TRUE(s->SetProfile(" Новое ").has_value());
  EXPECT_EQ(Query(s.db_path(), "SELECT profile FROM members WHERE user_id = '" + own +
                                   "' ORDER BY room_id"),
            "Новое;Новое");
  EXPECT_EQ(Query(s.db_path(),
                  "SELECT profile FROM pins WHERE user_id = '" + own + "' ORDER BY room_id"),
            "Новое;Новое");
  EXPECT_EQ(Query(s.db_path(), "SELECT profile FROM members WHERE user_id = '" + other.uid() +
                                   "' ORDER BY room_id"),
            "Пётр;Пётр");
  EXPECT_EQ(Query(s.db_path(),
                  "SELECT profile FROM pins WHERE user_id = '" + other.uid() + "' ORDER BY room_id"),
            "Пётр;Пётр");
}

TEST(TransportModeTest, ParseTable) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused
  };
  // Blanks are dropped at the ends only, so " Relay " passes and "re lay" does not. Empty input is
  // a valid request for "auto".
  const Case kCases[] = {
      {"", "auto"},       {"auto", "auto"},   {" Relay ", "relay"}, {"LAN", "lan"},
      {"\tlan\n", "lan"}, {"relays", ""},     {"re lay", ""},       {"direct", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseTransportMode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(),
                fmt::format("teamchat: неизвестный путь доставки {}", base::Quote(c.in)));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TransportModeTest, StoredModeAndRefusalChangesNothing) {
  TestStore s;
  ASSERT_TRUE(s->SetTransportMode(" Relay ").has_value());
  EXPECT_EQ(s->TransportMode(), "relay");
  EXPECT_EQ(Query(s.db_path(), "SELECT value FROM meta WHERE key = 'chat_transport'"), "relay");
  auto bad = s->SetTransportMode("pigeon");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "teamchat: неизвестный путь доставки \"pigeon\"");
  EXPECT_EQ(s->TransportMode(), "relay");
  ASSERT_TRUE(s->SetTransportMode("").has_value());
  EXPECT_EQ(s->TransportMode(), "auto");

  // A stored value that is not a mode reads as "auto".
  s.Close();
  {
    // The bad value is written by SQL while the store is closed, since SetTransportMode would
    // refuse it.
    auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
    auto conn = db->Acquire(base::Context::Background()).value();
    ASSERT_TRUE(conn.Exec("UPDATE meta SET value = 'pigeon' WHERE key = 'chat_transport'"));
  }
  s.Reopen();
  EXPECT_EQ(s->TransportMode(), "auto");
  EXPECT_EQ(ReadSettingsState(*s).chat_transport, "auto");
}

}  // namespace
}  // namespace quorel::teamchat
