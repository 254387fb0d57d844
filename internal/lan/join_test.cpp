/*
 * Runs the join exchange between machines on the loopback address, then checks peer order, the
 * message decoders, the parsing of discovery records and the mDNS lookup. A Machine that calls
 * Host stores the room and starts to listen, and only then does its Peer carry a usable port.
 * ListFinder stands in for discovery with a fixed list, so JoinLANRoom meets just the machines a
 * test names. Clocks are fixed at kNow, which makes the age of an invite code exact.
 */
#include "internal/lan/join.h"

#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/lan/discovery.h"
#include "internal/lan/frame.h"
#include "internal/lan/join_messages.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/lan/testing/lan_side.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::lan {
namespace {

constexpr std::string_view kRoom = "j01n000000000001";
constexpr std::string_view kSecret = "s3cret-of-the-room";
// Milliseconds, like kDay below: 24 * 3600 * 1000 is 86,400,000.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 24 * 3600 * 1000;

TransportOptions At(std::function<int64_t()> now) {
  TransportOptions options;
  options.now_ms = std::move(now);
  return options;
}

// One side of the exchange with its own store, keys and transport. The default clock stands still
// at kNow, the instant from which Host counts back the age of its code.
struct Machine : testing::LANSide {
  explicit Machine(
      std::string name, std::function<int64_t()> now = [] { return kNow; })
      : LANSide(kRoom, At(std::move(now))) {
    EXPECT_TRUE(store->SetProfile(name));
  }
  // The record another machine's store needs to know this one as a member, made from this
  // machine's own keys and profile.
  teamproto::Member AsMember(std::string role = "member") {
    return teamchat::testing::MemberOf(*crypto, kRoom, store->MyProfile(), std::move(role));
  }
  // A member of the room that issued a code `age_ms` ago.
  void Host(std::vector<Machine*> others, int64_t age_ms = kDay) {
    teamproto::Room r;
    r.id = std::string(kRoom);
    r.name = "room";
    r.created_at = 1;
    ASSERT_TRUE(store->SaveRoom(r));
    // Only the host is stored as owner; the others take the default role. The ASSERT macros return
    // from Host alone, so after a failure here the test goes on with port still 0.
    ASSERT_TRUE(store->SaveMember(kRoom, AsMember("owner")));
    for (Machine* o : others) ASSERT_TRUE(store->SaveMember(kRoom, o->AsMember()));
    ASSERT_TRUE(store->SaveInvite(kRoom, kSecret));
    // The issue time is set back from the fixed clock: the default age of one day keeps the room
    // open, while 15 days is past the limit of 14.
    ASSERT_TRUE(store->NoteInviteIssued(kRoom, kNow - age_ms));
    // Port 0 lets the system choose a free one, so several machines can listen side by side in one
    // test.
    port = transport->Listen(0).value();
  }
  LANPeer Peer() const { return {"127.0.0.1", port, id.fingerprint, "", ""}; }

  int port = 0;
};

// Gives the same list at once whatever the room or timeout, so the result of a join depends only
// on the machines in the list.
class ListFinder final : public PeerFinder {
 public:
  explicit ListFinder(std::vector<LANPeer> peers) : peers_(std::move(peers)) {}
  base::Result<std::vector<LANPeer>> Find(const base::Context&, std::string_view,
                                          base::Duration) override {
    return peers_;
  }
  std::vector<LANPeer> peers_;
};

base::Context Ctx() { return base::Context::Background(); }

// A test can pass a wrong secret while the room and the inviter's fingerprint stay right, so that
// the secret alone is the cause of a refusal.
teamchat::Invite InviteFor(const Machine& inviter, std::string secret = std::string(kSecret)) {
  teamchat::Invite inv;
  inv.room_id = std::string(kRoom);
  inv.invite_secret = std::move(secret);
  inv.inviter_fp = inviter.id.fingerprint;
  return inv;
}

// Null when the error carries no CloseInfo, which is why the tests assert on the pointer before
// they read the code or reason.
const CloseInfo* CloseOf(const base::Error& e) { return e.Payload<CloseInfo>(); }

// Alice and Bob each store the other, so their answers overlap and the merge has to fold them. Bob
// stands first in the list although the invite names Alice.
TEST(LANJoinTest, TwoAcceptorsMergeTheirMembersAndArePinned) {
  Machine alice("Alice"), bob("Bob"), newcomer("Newcomer");
  alice.Host({&bob});
  bob.Host({&alice});
  ListFinder finder({bob.Peer(), alice.Peer()});
  base::testing::LogCapture log;
  auto members =
      JoinLANRoom(Ctx(), &*newcomer.store, newcomer.crypto.get(), InviteFor(alice), finder);
  ASSERT_TRUE(members) << members.error().What();
  std::set<std::string> uids;
  for (const auto& m : *members) uids.insert(m.user_id);
  EXPECT_EQ(uids, (std::set<std::string>{alice.crypto->UserID(), bob.crypto->UserID(),
                                         newcomer.crypto->UserID()}));
  // The set above hides repeated ids, so the length of the list is checked too: three entries for
  // three ids means that none came twice.
  EXPECT_EQ(members->size(), 3u);
  // A pin ties the user id to the certificate fingerprint of the machine that admitted the
  // newcomer, and both acceptors must have one.
  EXPECT_EQ(newcomer.store->KnownFingerprint(kRoom, alice.crypto->UserID()), alice.id.fingerprint);
  EXPECT_EQ(newcomer.store->KnownFingerprint(kRoom, bob.crypto->UserID()), bob.id.fingerprint);
  // Both acceptors stored the newcomer with its display name.
  EXPECT_TRUE(alice.store->IsMember(kRoom, newcomer.crypto->UserID()));
  EXPECT_TRUE(bob.store->IsMember(kRoom, newcomer.crypto->UserID()));
  EXPECT_TRUE(log.Contains("приняли 2 из 2 соседей, состав 3")) << log.Text();
  // The acceptor's own keys are those of its signed hello; the stored
  // signature of its X25519 key travels along.
  for (const auto& m : *members) {
    if (m.user_id != alice.crypto->UserID()) continue;
    EXPECT_EQ(m.x25519_pub, alice.crypto->X25519Pub());
    EXPECT_FALSE(m.x25519_sig.empty());
  }
}

// Asks twice: straight through the transport, where the close code and reason can be read, then
// through JoinLANRoom, which puts its own prefix before the transport's error.
TEST(LANJoinTest, WrongSecretIsCode5) {
  Machine alice("Alice"), newcomer("Newcomer");
  alice.Host({});
  auto r = newcomer.transport->Join(Ctx(), kRoom, alice.Peer(), "wrong", "Newcomer");
  ASSERT_FALSE(r);
  ASSERT_NE(CloseOf(r.error()), nullptr) << r.error().What();
  EXPECT_EQ(CloseOf(r.error())->code, kCloseBadProof);
  EXPECT_EQ(CloseOf(r.error())->reason, "секрет приглашения не сходится");
  // A refused request must not leave the newcomer in the acceptor's member list.
  EXPECT_FALSE(alice.store->IsMember(kRoom, newcomer.crypto->UserID()));

  ListFinder finder({alice.Peer()});
  auto joined = JoinLANRoom(Ctx(), &*newcomer.store, newcomer.crypto.get(),
                            InviteFor(alice, "wrong"), finder);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().What().starts_with(
      "никто не принял вход: teamchat: сосед не ответил на вход: "))
      << joined.error().What();
}

// The secret is right here, so only the age of the code can refuse the join. The close code is
// kCloseBadHello and not kCloseBadProof, which keeps a closed room apart from a wrong secret.
TEST(LANJoinTest, NewestCodeOlderThan14DaysClosesTheRoom) {
  Machine alice("Alice"), newcomer("Newcomer");
  alice.Host({}, 15 * kDay);
  auto r = newcomer.transport->Join(Ctx(), kRoom, alice.Peer(), kSecret, "Newcomer");
  ASSERT_FALSE(r);
  ASSERT_NE(CloseOf(r.error()), nullptr) << r.error().What();
  EXPECT_EQ(CloseOf(r.error())->code, kCloseBadHello);
  EXPECT_EQ(CloseOf(r.error())->reason, "teamchat: вступление в комнату закрыто");
}

// Bob is already in Alice's store, so his request must be answered without adding him again: the
// list stays at two members.
TEST(LANJoinTest, AMemberAskingAgainGetsTheAnswer) {
  Machine alice("Alice"), bob("Bob");
  alice.Host({&bob});
  auto r = bob.transport->Join(Ctx(), kRoom, alice.Peer(), kSecret, "Bob");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->peer.user_id, alice.crypto->UserID());
  // Alice's own role is untouched.
  const auto stored = alice.store->Members(kRoom).value();
  for (const auto& m : stored) {
    if (m.user_id == alice.crypto->UserID()) EXPECT_EQ(m.role, "owner");
  }
}

// The folded start "Very long name " takes 15 characters, so 49 of the 80 x's fill the name up to
// 64. All of it is ASCII, hence size() in bytes equals the count of code points.
TEST(LANJoinTest, LongProfileIsFoldedAndCut) {
  Machine alice("Alice"), newcomer("Newcomer");
  alice.Host({});
  std::string profile = "  Very   long\tname " + std::string(80, 'x');
  auto r = newcomer.transport->Join(Ctx(), kRoom, alice.Peer(), kSecret, profile);
  ASSERT_TRUE(r) << r.error().What();
  const auto stored = alice.store->Members(kRoom).value();
  for (const auto& m : stored) {
    if (m.user_id != newcomer.crypto->UserID()) continue;
    // The acceptor stores the folded name and not the text the joiner sent.
    EXPECT_EQ(m.profile, LANDisplayName(profile));
    EXPECT_EQ(m.profile.size(), 64u);
    EXPECT_TRUE(m.profile.starts_with("Very long name x"));
  }
}

// The fingerprint is given in capitals and matches both lower-case b entries. They move to the
// front, while a and c keep their order behind them.
TEST(LANJoinTest, InviterComesFirst) {
  auto peer = [](std::string fp) { return LANPeer{"h", 1, std::move(fp), "", ""}; };
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::string upper_b(64, 'B');
  auto ordered = OrderLANPeers({peer(a), peer(b), peer(c), peer(b)}, upper_b);
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered[0].fingerprint, b);
  EXPECT_EQ(ordered[1].fingerprint, b);
  EXPECT_EQ(ordered[2].fingerprint, a);
  EXPECT_EQ(ordered[3].fingerprint, c);
  // With no inviter to look for, the list must come back as given, so c stays ahead of a.
  EXPECT_EQ(OrderLANPeers({peer(c), peer(a)}, "")[0].fingerprint, c);
}

TEST(LANJoinTest, NobodyAnswers) {
  Machine newcomer("Newcomer");
  ListFinder finder({});
  auto r = JoinLANRoom(Ctx(), &*newcomer.store, newcomer.crypto.get(), InviteFor(newcomer), finder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("в локальной сети никто не отвечает"));
  // The finder still returns nobody, yet the error is about the invitation: its fields are checked
  // before an empty search is reported.
  teamchat::Invite empty;
  EXPECT_EQ(
      JoinLANRoom(Ctx(), &*newcomer.store, newcomer.crypto.get(), empty, finder).error().What(),
      "teamchat: в приглашении нет комнаты или секрета");
}

// The request's key signature travels along; a peer's unreadable one is
// left out, the request still taken.
TEST(LANJoinMessagesTest, RequestCarriesTheKeySignatureAndToleratesABadOne) {
  LANJoinRequest req{"join_request", std::string(kRoom), "", std::string(32, 'p')};
  req.x25519_sig = std::string(64, 'g');
  auto back = DecodeJoinRequest(EncodeJoinRequest(req));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->x25519_sig, req.x25519_sig);
  EXPECT_EQ(back->proof, req.proof);
  // The two ways a byte field can be unreadable: a string that is not base64, and a value that is
  // not a string at all.
  for (const char* sig : {"\"x25519_sig\":\"не base64\"", "\"x25519_sig\":7"}) {
    SCOPED_TRACE(sig);
    // Doubled braces are fmt's escape for single ones. The proof is the padded base64 of the word
    // checked below.
    auto r = DecodeJoinRequest(fmt::format(
        "{{\"kind\":\"join_request\",\"room_id\":\"{}\",\"proof\":\"cHJvb2Y=\",{}}}", kRoom, sig));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_TRUE(r->x25519_sig.empty());
    EXPECT_EQ(r->proof, "proof");
  }
}

// Every byte of a valid message changed, and every cut: the decoders give a
// value or a clear error, never a crash.
TEST(LANDecoderFaultTest, MutatedHelloJoinAndFramesAreRefusedCleanly) {
  // The hello and the request have their optional fields filled, so that those bytes are changed
  // and cut as well. The Cyrillic profile lets a cut fall inside a multi-byte character.
  LANHello h;
  h.room_hash = "0123456789abcdef";
  h.user_id = "00112233445566778";
  h.identity_pub = std::string(32, 'i');
  h.x25519_pub = std::string(32, 'x');
  h.nonce = std::string(16, 'n');
  h.sig = std::string(64, 's');
  h.profile = "Имя";
  h.bind_sig = std::string(64, 'b');
  LANJoinRequest req{"join_request", std::string(kRoom), "Имя", std::string(32, 'p')};
  req.x25519_sig = std::string(64, 'g');
  teamproto::Member m;
  m.user_id = "u";
  m.identity_pub = std::string(32, 'k');
  LANJoinResponse resp{"join_response", {m}, std::string(32, 'p'), ""};
  const std::vector<std::string> samples = {EncodeHello(h), EncodeJoinRequest(req),
                                            EncodeJoinResponse(resp)};
  // Bytes likely to upset a parser: JSON punctuation, the escape character, NUL, base64 padding, a
  // digit, and 0xff, which is never valid in UTF-8.
  const char kBytes[] = {'\0', '"', '{', '}', '[', ':', ',', '\\', 'A', '=', '\xff', '9'};
  int decoded = 0, refused = 0;
  for (const std::string& sample : samples) {
    for (size_t i = 0; i < sample.size(); ++i) {
      for (char b : kBytes) {
        std::string bad = sample;
        bad[i] = b;
        // The second text is the sample cut before byte i, empty when i is 0. Each text goes to
        // all three decoders, so every decoder also meets the other messages' shapes.
        for (const std::string& text : {bad, sample.substr(0, i)}) {
          auto r1 = DecodeHello(text);
          auto r2 = DecodeJoinRequest(text);
          auto r3 = DecodeJoinResponse(text);
          (r1 ? decoded : refused)++;
          if (!r1) {
            EXPECT_EQ(r1.error().What(), "teamchat: hello не разобран");
          }
          if (!r2) {
            EXPECT_EQ(r2.error().What(), "teamchat: запрос входа не разобран");
          }
          if (!r3) {
            EXPECT_EQ(r3.error().What(), "teamchat: ответ на вход не разобран");
          }
          // Framed and cut anywhere: a frame, a clean end or a clear error.
          std::string framed = EncodeLANFrame(text);
          // The cut moves along with i. At i = 0 at most three bytes are left, fewer than the
          // four-byte length that opens a frame; later cuts fall inside the body or leave the
          // frame whole.
          StringSource src(framed.substr(0, std::min(framed.size(), i + 3)));
          auto f = ReadLANFrame(src, kMaxHello);
          if (!f) {
            EXPECT_TRUE(f.error().Is(kEndOfStream) || f.error().What() == "teamchat: кадр оборван")
                << f.error().What();
          }
        }
      }
    }
  }
  // Only the hello decoder is counted. Both numbers must be above zero, or the loop would have
  // tried just one of the two outcomes.
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
  // Four 0xff bytes announce a length of 4294967295. The source holds nothing after them, so the
  // limit has to be applied to the length before any body is read.
  StringSource huge(std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(ReadLANFrame(huge, kMaxFrame).error().What(),
            "teamchat: кадр 4294967295 байт больше предела 4194304");
}

TEST(LANDiscoveryTest, ParseLANEntryTable) {
  const std::string fp(64, 'a'), own(64, 'b'), hash = "0011223344556677";
  // The SRV port of 9000 differs from the 7000 used in the TXT field, so the expected port shows
  // which of the two was taken.
  auto entry = [&](std::vector<std::string> txt, int srv = 9000) {
    LANEntry e;
    e.txt = std::move(txt);
    e.srv_port = srv;
    e.ipv4 = "192.168.1.5";
    e.first_addr = "192.168.1.5";
    return e;
  };
  // Refused entries leave port at 0, since it is compared only when ok is true.
  struct Case {
    std::string name;
    LANEntry e;
    bool ok;
    int port = 0;
  };
  // Keys match in any case and with spaces around them. A port field wins over the SRV port, and a
  // bad one refuses the entry instead of falling back to 9000. Of two values for one key the later
  // counts.
  std::vector<Case> cases = {
      {"valid", entry({"v=1", "fp=" + fp, "room=" + hash, "port=7000"}), true, 7000},
      {"keys in capitals with spaces",
       entry({" V = 1", "FP =" + std::string(64, 'A'), "Room= " + std::string("0011223344556677"),
              "PORT=7000"}),
       true, 7000},
      {"srv port without port field", entry({"v=1", "fp=" + fp, "room=" + hash}), true, 9000},
      {"v=2", entry({"v=2", "fp=" + fp, "room=" + hash}), false},
      {"no v", entry({"fp=" + fp, "room=" + hash}), false},
      {"fp of 63", entry({"v=1", "fp=" + fp.substr(1), "room=" + hash}), false},
      {"own", entry({"v=1", "fp=" + own, "room=" + hash}), false},
      {"other room", entry({"v=1", "fp=" + fp, "room=ffffffffffffffff"}), false},
      {"room hash in capitals", entry({"v=1", "fp=" + fp, "room=0011223344556677"}), true, 9000},
      {"port 0", entry({"v=1", "fp=" + fp, "room=" + hash, "port=0"}), false},
      {"port not a number", entry({"v=1", "fp=" + fp, "room=" + hash, "port=x"}), false},
      {"later value wins", entry({"v=2", "v=1", "fp=" + fp, "room=" + hash}), true, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLANEntry(c.e, hash, own);
    // Has to be an ASSERT: the checks below dereference p whenever the case expects a peer.
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p->port, c.port);
      EXPECT_EQ(p->host, "192.168.1.5");
      // Also holds for the case with the fingerprint in capitals, so the parser gives it back in
      // lower case.
      EXPECT_EQ(p->fingerprint, fp);
    }
  }
  // With no IPv4 address and no first address the IPv6 one is used, its zone kept.
  LANEntry v6 = entry({"v=1", "fp=" + fp, "room=" + hash});
  v6.ipv4.clear();
  v6.first_addr.clear();
  v6.ipv6 = "fe80::1%eth0";
  EXPECT_EQ(ParseLANEntry(v6, hash, own)->host, "fe80::1%eth0");
}

TEST(LANDiscoveryTest, AnnouncementTextAndNames) {
  // The fingerprint and room hash are put in lower case and the name is folded, while the fields
  // keep a fixed order with the version first.
  auto txt = AnnouncementTXT(std::string(64, 'A'), "00112233AABBCCDD", 4242, "  Anna   Maria ");
  EXPECT_EQ(txt,
            (std::vector<std::string>{"v=1", "fp=" + std::string(64, 'a'), "room=00112233aabbccdd",
                                      "port=4242", "name=Anna Maria"}));
  // A blank name folds to nothing, and its field is then left out: four strings instead of five.
  EXPECT_EQ(AnnouncementTXT(std::string(64, 'a'), "h", 1, " ").size(), 4u);
  // 64 four-byte characters: the TXT string stays within 255 bytes.
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  // The 64 characters take 256 bytes and "name=" five more, 261 in all, so the name must be cut by
  // bytes although it is within the limit of code points.
  EXPECT_LE(AnnouncementTXT(std::string(64, 'a'), "h", 1, emoji).back().size(), 255u);
  // The name uses the first eight characters of the fingerprint and of the room hash.
  EXPECT_EQ(InstanceName(std::string(64, 'f'), "0123456789abcdef"), "quorel-ffffffff-01234567");
}

// Runs of white space fold to one space, the ends are trimmed, and the name
// never holds more than 64 code points.
TEST(LANDiscoveryTest, DisplayNameFoldsAndCuts) {
  const std::string a63(63, 'a'), a64(64, 'a');
  std::string zh63;
  for (int i = 0; i < 63; ++i) zh63 += "ж";
  struct Case {
    std::string name, in, want;
  };
  // The cases around the limit check that a space is kept only if a letter still fits after it.
  // The Cyrillic name has 63 letters in 126 bytes, which shows that code points are counted and
  // not bytes.
  const std::vector<Case> cases = {
      {"folded", "  Anna \t\n  Maria ", "Anna Maria"},
      {"blank", " \t ", ""},
      {"long", std::string(70, 'z'), std::string(64, 'z')},
      {"space would be the 64th", a63 + " b", a63},
      {"space after 64", a64 + " b", a64},
      {"space as the 63rd", std::string(62, 'a') + " b", std::string(62, 'a') + " b"},
      {"two-byte letters", "  " + zh63 + " ж", zh63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LANDisplayName(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorel::lan

namespace quorel::lan {
namespace {

// The result depends on the machine running the test: with a daemon that answers, the checks below
// do not apply and the test is skipped.
TEST(MdnsDiscoveryTest, WithoutADaemonFailsClearlyAndLogsOnce) {
  Machine m("M");
  MdnsDiscovery d(&m.id);
  base::testing::LogCapture log;
  auto found = d.Find(Ctx(), kRoom, std::chrono::milliseconds(200));
  auto announced = d.AnnounceRoom(kRoom, 4242, "M");
  if (found) {
    GTEST_SKIP() << "an avahi-daemon answers here";
  }
  EXPECT_TRUE(found.error().What().starts_with("teamchat: поиск в локальной сети недоступен: "))
      << found.error().What();
  ASSERT_FALSE(announced);
  // Two failed calls may log one line at most. There may be none, because the flag is shared by
  // the whole process and an earlier failure may have set it.
  EXPECT_LE(log.Lines().size(), 1u);
  // Without an identity there is no fingerprint to publish, and the call ends before it tries to
  // reach a daemon.
  MdnsDiscovery none(nullptr);
  EXPECT_EQ(none.AnnounceRoom(kRoom, 1, "").error().What(),
            "teamchat: нет сертификата прямого соединения");
  // The room and the port are checked before the client is created, so these errors name the bad
  // argument and not the missing daemon.
  EXPECT_EQ(d.AnnounceRoom(" ", 1, "").error().What(), "teamchat: объявление без комнаты");
  EXPECT_EQ(d.AnnounceRoom(kRoom, 0, "").error().What(),
            "teamchat: порт объявления 0 вне диапазона");
}

}  // namespace
}  // namespace quorel::lan
