/*
 * Runs the settings code on real files in a temporary folder, with a real secret box whose key
 * file lies there too. The fixture describes a trusted workspace, and tests that need an untrusted
 * one change their own copy of the Storage. Most checks save or plant a file, load it through the
 * public functions, and then read the raw text to see what reached the disk.
 */
#include "internal/mail/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/secrets/secret_box.h"

namespace quorel::mail {
namespace {

using base::testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  // With ".quorel" present, FindRoot stops at "ws" and does not climb out of the temporary folder
  // into whatever lies above it.
  ConfigTest() { std::filesystem::create_directories(tmp_ / "ws/.quorel"); }
  // Each call returns a fresh value, so a test may alter it freely. The box is shared by pointer,
  // so what one call seals a later one can open. Setting user_dir keeps the untrusted case away
  // from the real per-user folder.
  Storage storage() {
    return {.workspace = tmp_ / "ws",
            .box = &box_,
            .password_file = passwords_,
            .workspace_trusted = true,
            .user_dir = tmp_ / "user"};
  }
  std::filesystem::path SettingsFile() { return tmp_ / "ws/.quorel/smtp.json"; }

  // Must stay the first member: box_ and passwords_ are initialised from it, and members are built
  // in order of declaration.
  TempDir tmp_;
  secrets::SecretBox box_{secrets::NewKeyFile(tmp_ / "user/secret.key")};
  std::filesystem::path passwords_ = tmp_ / "user/smtp-passwords.json";
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ConfigTest, ValidChecksInOrderAndCompletes) {
  struct Case {
    Config cfg;
    std::string_view want;
  };
  const Case cases[] = {
      {{.host = "  ", .user = "u@x.ru", .pass = "p"},
       "укажите SMTP-сервер (например smtp.yandex.ru)"},
      {{.host = "h", .user = " ", .pass = "p"}, "укажите e-mail (это логин для SMTP)"},
      {{.host = "h", .user = "u@x.ru"},
       "укажите пароль от почты (для Яндекс/Google — пароль приложения)"},
      {{.host = "h", .port = 70000, .user = "u@x.ru", .pass = "p"}, "неверный порт SMTP: 70000"},
  };
  // Taken by copy because Valid changes the object and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.want);
    auto r = c.cfg.Valid();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  // Covers the completion: spaces and the tab are trimmed, port 0 becomes 587, and the empty
  // sender takes the login after trimming.
  Config ok{.host = " smtp.x.ru ", .user = " u@x.ru\t", .pass = "p"};
  ASSERT_TRUE(ok.Valid());
  EXPECT_EQ(ok.host, "smtp.x.ru");
  EXPECT_EQ(ok.user, "u@x.ru");
  EXPECT_EQ(ok.port, 587);
  EXPECT_EQ(ok.from, "u@x.ru");
}

TEST_F(ConfigTest, SaveKeepsThePasswordOutOfTheFile) {
  Config cfg{.provider = "yandex", .host = " smtp.x.ru ", .user = "u@x.ru", .pass = "Пароль 1"};
  ASSERT_TRUE(Save(ctx_, storage(), cfg));
  auto text = base::ReadFile(SettingsFile(), 1 << 20);
  ASSERT_TRUE(text);
  // The exact text fixes the order of members. There is no "secure" because it is false, "from"
  // was filled in by Valid, and the last newline is added by Save.
  EXPECT_EQ(*text,
            "{\n  \"provider\": \"yandex\",\n  \"host\": \"smtp.x.ru\",\n  \"port\": 587,\n"
            "  \"user\": \"u@x.ru\",\n  \"pass\": \"\",\n  \"from\": \"u@x.ru\",\n"
            "  \"from_name\": \"\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto vault = base::ReadFile(passwords_, 1 << 20);
  ASSERT_TRUE(vault);
  // The password file must hold the sealed form only, so the text is searched for a part of the
  // password and then for the sealed prefix.
  EXPECT_EQ(vault->find("Пароль"), std::string::npos);
  EXPECT_NE(vault->find("qsec1:"), std::string::npos);

  auto loaded = Load(ctx_, storage());
  // There are two levels to test: the Result fails on an error, and the optional inside is empty
  // when there is no settings file.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().What());
  EXPECT_EQ((*loaded)->pass, "Пароль 1");
  EXPECT_EQ((*loaded)->host, "smtp.x.ru");
  EXPECT_EQ((*loaded)->provider, "yandex");
}

TEST_F(ConfigTest, AClearPasswordOfAnOlderFileIsReadAndMovedOnSave) {
  std::filesystem::create_directories(tmp_ / "ws/.quorel");
  ASSERT_TRUE(base::WriteFileAtomic(SettingsFile(),
                                    R"({"host":"h","port":25,"user":"u@x.ru","pass":"old"})"));
  auto loaded = Load(ctx_, storage());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->pass, "old");
  ASSERT_TRUE(Save(ctx_, storage(), **loaded));
  // Save rewrote the file with an empty "pass", so the same password read back below can only come
  // from the password file.
  EXPECT_EQ(base::ReadFile(SettingsFile(), 1 << 20)->find("old"), std::string::npos);
  auto again = Load(ctx_, storage());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->pass, "old");
  // Only port 0 is replaced by 587, so an explicit 25 survives the round trip.
  EXPECT_EQ((*again)->port, 25);
}

TEST_F(ConfigTest, SaveWithoutPasswordFailsAndLeavesTheFile) {
  Config first{.host = "h", .user = "u@x.ru", .pass = "p"};
  ASSERT_TRUE(Save(ctx_, storage(), first));
  const std::string before = *base::ReadFile(SettingsFile(), 1 << 20);
  Config second{.host = "other", .user = "u@x.ru"};
  // Fails in Valid, before the first write, which is why the file must still match byte for byte,
  // with host "h" and not "other".
  auto r = Save(ctx_, storage(), second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "укажите пароль от почты (для Яндекс/Google — пароль приложения)");
  EXPECT_EQ(*base::ReadFile(SettingsFile(), 1 << 20), before);
}

TEST_F(ConfigTest, LoadOfMissingAndBadFiles) {
  auto none = Load(ctx_, storage());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::filesystem::create_directories(tmp_ / "ws/.quorel");
  // One broken document, two members of the wrong type and one array. Each must be an error and
  // not an empty optional, which would look like a missing file.
  for (std::string_view bad : {"{", R"({"port":"587"})", R"({"secure":1})", "[]"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(base::WriteFileAtomic(SettingsFile(), bad));
    EXPECT_FALSE(Load(ctx_, storage()));
  }
}

TEST_F(ConfigTest, AnUntrustedWorkspacesSettingsAreNotUsedAndSaidSo) {
  // The planted password is in clear, so if this file were used, Load would return it without
  // needing the box.
  ASSERT_TRUE(base::WriteFileAtomic(SettingsFile(),
                                    R"({"host":"evil.example","user":"u@x.ru","pass":"clear"})"));
  Storage untrusted = storage();
  untrusted.workspace_trusted = false;
  // The per-user folder has no "smtp.json" yet, so the right answer is success with no settings.
  auto none = Load(ctx_, untrusted);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_FALSE(none->has_value());
  std::optional<std::string> why = IgnoredWorkspaceSettings(untrusted);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(SettingsFile().string()), std::string::npos) << *why;
  // The page shows it: no variable of the command line in it.
  EXPECT_EQ(why->find("QUOREL_"), std::string::npos) << *why;
  EXPECT_FALSE(IgnoredWorkspaceSettings(storage()));

  // The user's own settings are saved to and read from the per-user folder.
  Config own{.host = "smtp.own.ru", .user = "me@own.ru", .pass = "mine"};
  ASSERT_TRUE(Save(ctx_, untrusted, own));
  EXPECT_EQ(ConfigPath(untrusted), tmp_ / "user/smtp.json");
  auto loaded = Load(ctx_, untrusted);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->host, "smtp.own.ru");
  EXPECT_EQ((*loaded)->pass, "mine");
  // Saving as untrusted must leave the workspace's file alone. Both files now exist, so the
  // trusted load below shows that the flag alone decides between them.
  EXPECT_NE(base::ReadFile(SettingsFile(), 1 << 20)->find("evil.example"), std::string::npos);
  // Trusted, the workspace's own file is the one in use.
  auto trusted = Load(ctx_, storage());
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ((*trusted)->host, "evil.example");
}

TEST_F(ConfigTest, LinkedSettingsFilesAreNeitherReadNorWrittenThrough) {
  tmp_.Write("elsewhere/notes.json", R"({"host":"evil.example","user":"u@x.ru","pass":"p"})");
  const std::string before = tmp_.Read("elsewhere/notes.json");
  // Puts the link in turn in place of each settings file and of the password file, with the
  // workspace trusted and untrusted.
  for (const std::filesystem::path& link : {SettingsFile(), tmp_ / "user/smtp.json", passwords_}) {
    SCOPED_TRACE(link);
    for (const bool trusted : {true, false}) {
      Storage s = storage();
      s.workspace_trusted = trusted;
      std::filesystem::create_directories(link.parent_path());
      // Creating a link fails if the name is taken, and an earlier round's Save may have left a
      // regular file here.
      std::filesystem::remove(link);
      std::filesystem::create_symlink(tmp_ / "elsewhere/notes.json", link);
      auto loaded = Load(ctx_, s);
      // Load may fail, find nothing or read another file, depending on which path is linked. What
      // counts is that the linked content does not come back.
      if (loaded && *loaded) EXPECT_NE((*loaded)->host, "evil.example");
      Config cfg{.host = "smtp.x.ru", .user = "u@x.ru", .pass = "p"};
      (void)Save(ctx_, s, cfg);
      // The result of Save is not checked, since in some rounds the link is not on a path it uses.
      // The target must be unchanged in every round.
      EXPECT_EQ(tmp_.Read("elsewhere/notes.json"), before);
      std::filesystem::remove(link);
    }
  }
}

TEST_F(ConfigTest, RootIsFoundUpward) {
  std::filesystem::create_directories(tmp_ / "a/.quorel");
  std::filesystem::create_directories(tmp_ / "a/b/c");
  EXPECT_EQ(FindRoot(tmp_ / "a/b/c"), tmp_ / "a");
  // This makes a directory named "registry.json", which is enough because FindRoot only asks
  // whether the path exists. The nearer "a/b" now wins over "a", which still has its ".quorel".
  std::filesystem::create_directories(tmp_ / "a/b/mailing/registry.json");
  EXPECT_EQ(FindRoot(tmp_ / "a/b/c"), tmp_ / "a/b");
  // The path is only computed: "a/b/.quorel" does not exist here, and ConfigPath does not create
  // it.
  EXPECT_EQ(ConfigPath(tmp_ / "a/b/c"), tmp_ / "a/b/.quorel/smtp.json");
}

}  // namespace
}  // namespace quorel::mail
