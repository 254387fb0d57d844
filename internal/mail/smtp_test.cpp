/*
 * Exercises Send and Test end to end against a local SMTP server. A typical case starts an
 * SmtpPeer in one mode, builds the settings with For and Options, sends, and then checks both the
 * returned error text and the events the peer recorded. The events show what reached the server,
 * so a case can prove that no login or letter got through after a failed step. The last cases need
 * no peer, because they cover refused input, a closed port and the loopback test itself.
 */
#include "internal/mail/smtp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/mail/testing/smtp_peer.h"

namespace quorel::mail {
namespace {

using testing::FromBase64;
using testing::PeerMode;
using testing::PeerOptions;
using testing::SmtpPeer;

// For and Options belong together: For names a host that is not loopback, and Options makes that
// name resolve to the peer and makes its certificate verifiable.
class SmtpSendTest : public ::testing::Test {
 protected:
  // Settings for the peer under the name "mail.test", which is not this
  // machine's name, so STARTTLS is required as for any outside server.
  Config For(const SmtpPeer& peer, bool secure = false) {
    // The user and password equal the defaults of PeerOptions, so the login succeeds unless a case
    // changes one of them. No `from` is set, which is why the letters are expected to carry the
    // login as envelope sender.
    return Config{.host = "mail.test", .port = peer.port(), .secure = secure,
                  .user = "sender@mail.test", .pass = "s3cret pass", .from_name = "Отдел"};
  }
  SendOptions Options(const SmtpPeer& peer) {
    // The test CA must be passed because the system's bundle does not know it. `connect_timeout`
    // keeps its default.
    return {.timeout = std::chrono::seconds(20), .ca_file = peer.ca_file().string(),
            .resolve = {peer.resolve_entry()}};
  }
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SmtpSendTest, StartTlsLetterArrivesWhole) {
  SmtpPeer peer({.mode = PeerMode::kStartTls});
  // The body mixes a bare LF, a CRLF, an empty line, a leading dot and a missing final line end.
  // SMTP ends the data with a line holding a single dot, so the leading dot must be doubled on the
  // way and restored by the server.
  const std::string body = "Строка 1\nСтрока 2\r\n.точка в начале\n\nконец";
  auto r = Send(ctx_, For(peer), {"  a@x.ru ", "", "b@y.ru"}, "Письмо в регион", body,
                Options(peer));
  ASSERT_TRUE(r) << r.error().What();

  auto auth = peer.Events("auth");
  // A fatal check, because the lines below index the first element.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
  EXPECT_TRUE(auth[0]["ok"]);
  EXPECT_TRUE(auth[0]["tls"]);
  auto mail = peer.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  const nlohmann::json& m = mail[0];
  EXPECT_TRUE(m["tls"]);
  EXPECT_EQ(m["mail_from"], "sender@mail.test");
  // The blank recipient is gone and the padded one trimmed, both in the envelope (`rcpt`) and in
  // the To header (`to`).
  EXPECT_EQ(m["rcpt"], (nlohmann::json{"a@x.ru", "b@y.ru"}));
  EXPECT_EQ(m["to"], (nlohmann::json{"a@x.ru", "b@y.ru"}));
  EXPECT_EQ(m["subject"], "Письмо в регион");
  EXPECT_EQ(m["from_name"], "Отдел");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["cte"], "quoted-printable");
  EXPECT_EQ(m["mime_version"], "1.0");
  EXPECT_EQ(m["defects"], nlohmann::json::array());
  // The end of data puts a line end after a body that has none.
  EXPECT_EQ(FromBase64(m["body"].get<std::string>()),
            "Строка 1\r\nСтрока 2\r\n.точка в начале\r\n\r\nконец\r\n");
  const std::string raw = FromBase64(m["raw"].get<std::string>());
  EXPECT_NE(raw.find("\r\nTo: a@x.ru, b@y.ru\r\n"), std::string::npos) << raw;
  // Header text outside ASCII has to travel as an encoded word. The parsed subject above shows it
  // decodes back; this shows the form on the wire.
  EXPECT_NE(raw.find("Subject: =?utf-8?q?"), std::string::npos) << raw;
}

TEST_F(SmtpSendTest, ImplicitTlsOnSecureAndAsciiSubjectUnchanged) {
  SmtpPeer peer({.mode = PeerMode::kTls});
  ASSERT_TRUE(Send(ctx_, For(peer, true), {"a@x.ru"}, "Plain ASCII", "hi", Options(peer)));
  auto mail = peer.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_TRUE(mail[0]["tls"]);
  // A subject of plain ASCII must go out as it is, not as an encoded word.
  EXPECT_NE(FromBase64(mail[0]["raw"].get<std::string>()).find("\r\nSubject: Plain ASCII\r\n"),
            std::string::npos);
}

TEST_F(SmtpSendTest, LongParagraphAndSubjectArriveIntactInShortLines) {
  SmtpPeer peer({.mode = PeerMode::kStartTls});
  std::string paragraph;
  // 10,000 Cyrillic letters are 20,000 bytes of UTF-8, and quoted-printable writes each of those
  // bytes as three characters, so this one paragraph needs many soft line breaks. The different
  // letter at every seventh place makes a lost or moved piece show up in the comparison.
  for (int i = 0; i < 10'000; ++i) paragraph += i % 7 == 6 ? "ю" : "Ж";
  std::string subject;
  // Spaces stand at indexes 9, 19 and so on up to 299, so the subject also ends in a space that
  // must survive folding and encoding.
  for (int i = 0; i < 300; ++i) subject += i % 10 == 9 ? " " : "щ";
  std::vector<std::string> recipients;
  // Forty addresses come to well over 700 characters, so the To header must be folded too.
  for (int i = 0; i < 40; ++i) recipients.push_back(fmt::format("region{}@mail.test", i));
  // The last two lines end in blanks, which quoted-printable must encode at a line end or they may
  // be lost in transit.
  const std::string body = "Уважаемые коллеги!\n" + paragraph + "\n. \nС уважением  \n";
  auto r = Send(ctx_, For(peer), recipients, subject, body, Options(peer));
  ASSERT_TRUE(r) << r.error().What();

  auto mail = peer.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  const nlohmann::json& m = mail[0];
  EXPECT_EQ(m["subject"], subject);
  EXPECT_EQ(m["to"].size(), recipients.size());
  EXPECT_EQ(m["from_name"], "Отдел");
  EXPECT_EQ(m["defects"], nlohmann::json::array());
  EXPECT_EQ(FromBase64(m["body"].get<std::string>()),
            "Уважаемые коллеги!\r\n" + paragraph + "\r\n. \r\nС уважением  \r\n");
  // Every line within RFC 5322's recommended 78 characters.
  const std::string raw = FromBase64(m["raw"].get<std::string>());
  // Measures each raw line without its CRLF. When no line end is left, `end` becomes the size and
  // `start` moves past it, which ends the loop.
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    EXPECT_LE(end - start, 78u) << raw.substr(start, end - start);
    start = end + 2;
  }
}

TEST_F(SmtpSendTest, TestLetterGoesToTheLogin) {
  SmtpPeer peer({.mode = PeerMode::kStartTls});
  // The `mail::` is needed: inside a fixture a bare `Test` would name the base class
  // ::testing::Test.
  ASSERT_TRUE(mail::Test(ctx_, For(peer), "  ", Options(peer)));
  auto mail = peer.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0]["rcpt"], (nlohmann::json{"sender@mail.test"}));
  EXPECT_EQ(mail[0]["subject"], "Проверка почты quorel");
  EXPECT_EQ(FromBase64(mail[0]["body"].get<std::string>()),
            "Если вы видите это письмо — почта настроена правильно.\r\n\r\n— quorel\r\n");
}

TEST_F(SmtpSendTest, ServerHidingStartTlsNeverGetsTheCredentials) {
  SmtpPeer peer({.mode = PeerMode::kPlain});
  auto r = Send(ctx_, For(peer), {"a@x.ru"}, "s", "b", Options(peer));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("не удалось включить шифрование (STARTTLS): "))
      << r.error().What();
  EXPECT_TRUE(peer.Events("auth").empty());
  EXPECT_TRUE(peer.Events("mail").empty());
}

TEST_F(SmtpSendTest, LoopbackServerWithoutStartTlsIsUsedInClear) {
  SmtpPeer peer({.mode = PeerMode::kPlain});
  Config cfg = For(peer);
  // The same kind of peer, now addressed as loopback. Neither a CA file nor a resolve entry is
  // needed, since no TLS takes place.
  cfg.host = "127.0.0.1";
  ASSERT_TRUE(Send(ctx_, cfg, {"a@x.ru"}, "s", "b", {.timeout = std::chrono::seconds(20)}));
  auto auth = peer.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_FALSE(auth[0]["tls"]);
  EXPECT_EQ(peer.Events("mail").size(), 1u);
}

// Each block starts its own peer, so the events of one failure cannot be mistaken for those of
// another.
TEST_F(SmtpSendTest, FailingStepsHaveTheirMessages) {
  {
    SCOPED_TRACE("wrong password");
    SmtpPeer peer({.mode = PeerMode::kStartTls});
    Config cfg = For(peer);
    cfg.pass = "wrong";
    auto r = Send(ctx_, cfg, {"a@x.ru"}, "s", "b", Options(peer));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(
        "авторизация не удалась — проверьте e-mail и пароль: 535"))
        << r.error().What();
    EXPECT_TRUE(peer.Events("mail").empty());
  }
  {
    SCOPED_TRACE("second recipient refused");
    // One refused recipient fails the whole send: the first address was acceptable, but no letter
    // is delivered to it either.
    SmtpPeer peer({.mode = PeerMode::kStartTls, .reject = {"bad@x.ru"}});
    auto r = Send(ctx_, For(peer), {"a@x.ru", "bad@x.ru", "c@x.ru"}, "s", "b", Options(peer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "получатель bad@x.ru отклонён: 550 5.1.1 no such user");
    EXPECT_TRUE(peer.Events("mail").empty());
  }
  {
    SCOPED_TRACE("server offering no AUTH");
    SmtpPeer peer({.mode = PeerMode::kNoAuth});
    Config cfg = For(peer);
    // A loopback host allows a session without TLS, so the failure falls at the login step and not
    // at STARTTLS.
    cfg.host = "127.0.0.1";
    auto r = Send(ctx_, cfg, {"a@x.ru"}, "s", "b", {.timeout = std::chrono::seconds(20)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("авторизация не удалась")) << r.error().What();
    EXPECT_TRUE(peer.Events("mail").empty());
  }
  {
    SCOPED_TRACE("certificate not trusted");
    SmtpPeer peer({.mode = PeerMode::kStartTls});
    SendOptions o = Options(peer);
    // With no CA file the system's bundle applies, and it does not know the test CA. Verification
    // fails during the STARTTLS step, before the credentials are sent.
    o.ca_file.clear();
    auto r = Send(ctx_, For(peer), {"a@x.ru"}, "s", "b", o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("не удалось включить шифрование (STARTTLS): "))
        << r.error().What();
    EXPECT_TRUE(peer.Events("auth").empty());
  }
  {
    SCOPED_TRACE("implicit TLS with an untrusted certificate");
    SmtpPeer peer({.mode = PeerMode::kTls});
    SendOptions o = Options(peer);
    // Under implicit TLS the handshake is part of connecting, so the same certificate problem is
    // reported as a connection error with host and port.
    o.ca_file.clear();
    auto r = Send(ctx_, For(peer, true), {"a@x.ru"}, "s", "b", o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(
        "не удалось подключиться к mail.test:" + std::to_string(peer.port()) + ": "))
        << r.error().What();
  }
}

TEST_F(SmtpSendTest, SilentServerEndsWithTheGreetingError) {
  SmtpPeer peer({.mode = PeerMode::kSilent});
  SendOptions o = Options(peer);
  // The case runs until the whole-exchange timeout expires, so two seconds replace the usual
  // twenty.
  o.timeout = std::chrono::seconds(2);
  auto r = Send(ctx_, For(peer), {"a@x.ru"}, "s", "b", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("SMTP-приветствие не удалось: ")) << r.error().What();
}

TEST_F(SmtpSendTest, RefusalsBeforeAnyConnection) {
  // No server is expected on port 1. An attempt to connect would give a connection error, so the
  // exact texts below prove that the input was refused first.
  const Config cfg{.host = "127.0.0.1", .port = 1, .user = "u@x.ru", .pass = "p"};
  struct Case {
    Config cfg;
    std::vector<std::string> to;
    std::string_view want;
  };
  Config no_host = cfg;
  no_host.host = "";
  Config bad_from = cfg;
  bad_from.from = "u@x.ru>\r\nX: y";
  // A CR LF inside an address would end the SMTP command line early. Such recipients and senders
  // are refused, and the message shows the line end in escaped form.
  const Case cases[] = {
      {cfg, {" ", ""}, "нет адресов получателя"},
      {no_host, {"a@x.ru"}, "укажите SMTP-сервер (например smtp.yandex.ru)"},
      {cfg, {"a@x.ru\r\nDATA"}, "недопустимый адрес: \"a@x.ru\\r\\nDATA\""},
      {bad_from, {"a@x.ru"}, "недопустимый адрес: \"u@x.ru>\\r\\nX: y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Send(ctx_, c.cfg, c.to, "s", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
}

TEST_F(SmtpSendTest, ClosedPortIsAConnectError) {
  // An IPv6 address must appear in brackets in the message, or its colons would run into the port.
  const Config cfg{.host = "::1", .port = 1, .user = "u@x.ru", .pass = "p"};
  auto r = Send(ctx_, cfg, {"a@x.ru"}, "s", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("не удалось подключиться к [::1]:1: "))
      << r.error().What();
}

TEST(LoopbackHostTest, OnlyThisMachine) {
  for (std::string_view h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // "localhost.evil.com" only begins with the loopback name, and "::2" differs from ::1 in the
  // last digit; a prefix match would let such names through.
  for (std::string_view h : {"mail.test", "10.0.0.1", "localhost.evil.com", "::2", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace quorel::mail
