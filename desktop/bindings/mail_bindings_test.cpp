/*
 * Exercises the four mail operations against real settings files in a temporary folder and, where
 * a letter has to go out, against a local SMTP peer that records what it receives. The fixture
 * builds the setup anew on each call from its members, so a test changes the server or the
 * workspace's trust by assigning peer_ or trusted_ between calls. The tests follow the password
 * closely: where it is kept, when a blank field reuses it and which server may get it. What was
 * delivered is read from the peer's events, not from the operations' answers alone.
 */
#include "desktop/bindings/mail_bindings.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mail/testing/smtp_peer.h"
#include "internal/secrets/secret_box.h"

namespace quorel::desktop {
namespace {

using mail::testing::PeerMode;
using mail::testing::SmtpPeer;
using nlohmann::json;

// Without a peer the send options stay at their defaults, and the tests that run so expect to be
// refused before a letter goes out.
class MailBindingsTest : public ::testing::Test {
 protected:
  MailBindingsTest() {
    std::filesystem::create_directories(tmp_ / "ws/.quorel");
    RegisterMailBindings(b_, [this] {
      MailSetup s{.storage = Storage()};
      // The CA file makes the peer's certificate acceptable, and the resolve entry leads the name
      // mail.test to it. Both belong to the current peer, so they are read again on each call.
      if (peer_) {
        s.send.ca_file = peer_->ca_file().string();
        s.send.resolve = {peer_->resolve_entry()};
        s.send.timeout = std::chrono::seconds(20);
      }
      return s;
    });
  }
  // The workspace and the per-user folder are kept apart, which lets the tests see which of the
  // two a setting or password was written to. trusted_ is read at call time.
  mail::Storage Storage() {
    return {.workspace = tmp_ / "ws",
            .box = &box_,
            .password_file = tmp_ / "user/smtp-passwords.json",
            .workspace_trusted = trusted_,
            .user_dir = tmp_ / "user"};
  }
  // The request becomes the single argument; left out, it is an empty object, which SmtpGet
  // ignores.
  base::Result<json> Call(std::string_view op, json req = json::object()) {
    return b_.Call(base::Context::Background(), op, json::array({req}));
  }
  // The port is sent as a double and the host with blanks around it, so each use of this form also
  // goes through the number conversion and the trimming.
  json PeerForm() {
    return {{"provider", "custom"},       {"host", " mail.test "}, {"port", double(peer_->port())},
            {"user", "sender@mail.test"}, {"pass", "s3cret pass"}, {"from_name", "Отдел"}};
  }

  base::testing::TempDir tmp_;
  // The key file is created under tmp_, so tmp_ must be declared before the box. Members are
  // initialized in the order of their declaration.
  secrets::SecretBox box_{secrets::NewKeyFile(tmp_ / "user/secret.key")};
  std::unique_ptr<SmtpPeer> peer_;
  bool trusted_ = true;
  Bindings b_;
};

TEST_F(MailBindingsTest, SettingsRoundTripWithoutThePassword) {
  auto none = Call("SmtpGet");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"configured", false}}));

  // The request mixes types on purpose: the blanks around the host are dropped, 465.0 is stored as
  // 465, and "yes" is no boolean and so means false. The number in "from" reads as empty, and the
  // sender's address then comes back equal to the login.
  auto saved = Call("SmtpUpdate", {{"host", " smtp.x.ru "},
                                   {"port", 465.0},
                                   {"secure", "yes"},
                                   {"user", "u@x.ru"},
                                   {"pass", " p1 "},
                                   {"from", 5}});
  ASSERT_TRUE(saved) << saved.error().What();
  EXPECT_EQ(*saved, (json{{"ok", true}, {"configured", true}}));
  auto got = Call("SmtpGet");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json{{"configured", true},
                        {"provider", ""},
                        {"host", "smtp.x.ru"},
                        {"port", 465},
                        {"secure", false},
                        {"user", "u@x.ru"},
                        {"from", "u@x.ru"},
                        {"from_name", ""},
                        {"pass_set", true}}));
  // The workspace's file must not hold the password in clear.
  EXPECT_EQ(base::ReadFile(tmp_ / "ws/.quorel/smtp.json", 1 << 20)->find("p1"), std::string::npos);

  // An empty or blank password keeps the stored one.
  for (json pass : {json(""), json("   "), json(nullptr)}) {
    // null is not a string and so counts as empty too. The server's name changes here, yet the
    // password is kept: saving does not compare the host as SmtpTest does.
    ASSERT_TRUE(Call("SmtpUpdate", {{"host", "smtp.y.ru"}, {"user", "u@x.ru"}, {"pass", pass}}));
    auto loaded = mail::Load(base::Context::Background(), Storage());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->pass, "p1");
    // These forms have no port, which ConfigFromRequest passes on as 0; after saving and loading
    // it is 587.
    EXPECT_EQ((*loaded)->port, 587);
  }
  auto no_host = Call("SmtpUpdate", {{"user", "u@x.ru"}, {"pass", "p"}});
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().What(), "укажите SMTP-сервер (например smtp.yandex.ru)");
}

TEST_F(MailBindingsTest, TestLetterUsesTheFormAndTheStoredPasswordOfTheSameServerOnly) {
  ASSERT_TRUE(Call("SmtpUpdate", {{"host", "h.ru"}, {"user", "u@x.ru"}, {"pass", "stored"}}));
  // Another server or login never gets the stored password.
  for (json form : {json{{"host", "other.ru"}, {"user", "u@x.ru"}, {"to", "a@x.ru"}},
                    json{{"host", "h.ru"}, {"user", "v@x.ru"}, {"to", "a@x.ru"}}}) {
    SCOPED_TRACE(form.dump());
    auto r = Call("SmtpTest", form);
    ASSERT_FALSE(r);
    // The blank password is not filled in for another host or login, so the check ends with a
    // request to enter one. No peer is running yet, and none is needed.
    EXPECT_EQ(r.error().What(), "укажите пароль от почты (для Яндекс/Google — пароль приложения)");
  }

  peer_ = std::make_unique<SmtpPeer>(mail::testing::PeerOptions{.mode = PeerMode::kStartTls});
  json form = PeerForm();
  // A blank recipient is allowed in a check letter: it goes to the sender's own address, as the
  // peer's record shows below.
  form["to"] = "  ";
  auto sent = Call("SmtpTest", form);
  ASSERT_TRUE(sent) << sent.error().What();
  EXPECT_EQ(*sent, (json{{"ok", true}}));
  auto mail = peer_->Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0]["rcpt"], (json{"sender@mail.test"}));
  EXPECT_EQ(mail[0]["subject"], "Проверка почты quorel");

  // Once saved, the same form with its password field left blank tests again.
  ASSERT_TRUE(Call("SmtpUpdate", PeerForm()));
  // The form still has " mail.test " with its blanks; it is trimmed before being compared with the
  // stored host, so the stored password is found and a second letter arrives.
  form["pass"] = "";
  auto again = Call("SmtpTest", form);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(peer_->Events("mail").size(), 2u);
}

TEST_F(MailBindingsTest, SendMailChecksInOrder) {
  struct Case {
    json req;
    std::string_view want;
  };
  // The cases follow the order of the checks: recipient present, recipient well formed, body not
  // blank, settings stored. The last request is valid in itself and fails because this test has
  // saved no settings.
  const Case cases[] = {
      {{{"to", "  "}, {"body", "b"}}, "empty recipient"},
      {{{"to", 5}, {"body", "b"}}, "empty recipient"},
      {{{"to", "a@localhost"}, {"body", "b"}},
       "recipient must be an email (or comma-separated emails)"},
      {{{"to", "a@x.ru; b@y.ru"}, {"body", "b"}},
       "recipient must be an email (or comma-separated emails)"},
      {{{"to", "a b@x.ru"}, {"body", "b"}},
       "recipient must be an email (or comma-separated emails)"},
      {{{"to", "a@x.ru"}, {"body", " \n "}}, "empty body"},
      {{{"to", "a@x.ru"}, {"body", "b"}}, "Почта не настроена — откройте Настройки → Почта (SMTP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump());
    auto r = Call("SendMail", c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
}

TEST_F(MailBindingsTest, SendMailReachesEveryRecipient) {
  peer_ = std::make_unique<SmtpPeer>(mail::testing::PeerOptions{.mode = PeerMode::kStartTls});
  ASSERT_TRUE(Call("SmtpUpdate", PeerForm()));
  // An empty subject is accepted, unlike an empty body, and the blanks around the addresses and
  // the comma are dropped.
  auto r = Call("SendMail", {{"to", " a@x.ru , b@y.ru "}, {"subject", ""}, {"body", "Текст\n"}});
  ASSERT_TRUE(r) << r.error().What();
  auto mail = peer_->Events("mail");
  // One letter with two recipients, not a letter for each of them.
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0]["rcpt"], (json{"a@x.ru", "b@y.ru"}));
  EXPECT_EQ(mail[0]["from_name"], "Отдел");
  // The peer sees the line end as CRLF, which SMTP requires, although the page sent a bare line
  // feed.
  EXPECT_EQ(mail::testing::FromBase64(mail[0]["body"].get<std::string>()), "Текст\r\n");
}

TEST_F(MailBindingsTest, AnUntrustedWorkspacesOwnSettingsNeverCarryALetter) {
  // A cloned workspace names its own server, with a password in clear as an
  // older version wrote it.
  peer_ = std::make_unique<SmtpPeer>(mail::testing::PeerOptions{.mode = PeerMode::kStartTls});
  // Written straight to disk, since saving through SmtpUpdate would not leave the password in
  // clear. The peer's real port and login are used, so the letter would get through if these
  // settings were applied.
  ASSERT_TRUE(
      base::WriteFileAtomic(tmp_ / "ws/.quorel/smtp.json", json{{"host", "mail.test"},
                                                                {"port", peer_->port()},
                                                                {"user", "sender@mail.test"},
                                                                {"pass", "s3cret pass"},
                                                                {"from_name", "Workspace"}}
                                                               .dump()));
  // Takes effect from the next call, because the setup is rebuilt each time.
  trusted_ = false;

  auto got = Call("SmtpGet");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)["configured"], false);
  const std::string warning = got->value("warning", "");
  EXPECT_NE(warning.find("Настройки почты рабочей папки"), std::string::npos) << warning;
  // Said in the user's words: why, and that their own settings are used.
  EXPECT_NE(warning.find("не отмечена доверенной"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("QUOREL_"), std::string::npos) << warning;
  auto sent = Call("SendMail", {{"to", "a@x.ru"}, {"body", "Текст"}});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().What().find("не применены"), std::string::npos) << sent.error().What();
  EXPECT_TRUE(peer_->Events("mail").empty());
  // Not even a login may reach the server the workspace names, as that alone would hand over
  // credentials.
  EXPECT_TRUE(peer_->Events("auth").empty());

  // The user's own settings, saved now, go to the per-user folder and carry
  // the letter; the workspace's file is left as it was.
  std::unique_ptr<SmtpPeer> workspace_server = std::move(peer_);
  peer_ = std::make_unique<SmtpPeer>(mail::testing::PeerOptions{.mode = PeerMode::kStartTls});
  ASSERT_TRUE(Call("SmtpUpdate", PeerForm()));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "user/smtp.json"));
  auto own = Call("SendMail", {{"to", "a@x.ru"}, {"body", "Текст"}});
  ASSERT_TRUE(own) << own.error().What();
  // The letter goes out with the user's own settings, and the answer still says that the
  // workspace's were not applied.
  EXPECT_NE(own->value("warning", "").find("не применены"), std::string::npos);
  ASSERT_EQ(peer_->Events("mail").size(), 1u);
  // The sender's name tells the two configurations apart: "Отдел" comes from the user's form,
  // "Workspace" from the file in the workspace.
  EXPECT_EQ(peer_->Events("mail")[0]["from_name"], "Отдел");
  EXPECT_TRUE(workspace_server->Events("mail").empty());
  EXPECT_NE(base::ReadFile(tmp_ / "ws/.quorel/smtp.json", 1 << 20)->find("Workspace"),
            std::string::npos);
}

}  // namespace
}  // namespace quorel::desktop
