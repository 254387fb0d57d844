/*
 * Drives LANTransport over loopback and checks what a peer receives, the error texts and the close
 * codes. Each Side is an installation with its own store, keys and transport; in the shared
 * fixture two of them list each other as members, a listens and b dials. RawTest leaves b's
 * transport out: it dials with b's certificate, writes hand-made frames and reads how a ends the
 * connection, so malformed and wrongly signed input can be sent. The remaining tests cover the
 * order of Listen, Close and Shutdown, missing parts, and address parsing.
 */
#include "internal/lan/transport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/lan/frame.h"
#include "internal/lan/join_messages.h"
#include "internal/lan/testing/lan_side.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::lan {
namespace {

constexpr std::string_view kRoom = "r00m0000000000a1";

// One installation; rooms and member records default to kRoom.
struct Side : testing::LANSide {
  explicit Side(TransportOptions options = {}) : LANSide(kRoom, options) {}
  // Membership is one-way: this lists the other side in this store only, so two sides that should
  // accept each other need a call in each direction. The room must have been made first.
  void Add(const Side& other, std::string_view room = kRoom) {
    ASSERT_TRUE(store->SaveMember(room, other.AsMember()));
  }
};

// Null when the error carries no close from the peer, so tests assert on the pointer before they
// read the code. Keep the error alive while the pointer is in use.
const CloseInfo* CloseOf(const base::Error& e) { return e.Payload<CloseInfo>(); }

base::Context Ctx() { return base::Context::Background(); }

// Two members of one room, A listening.
class TransportTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Both directions of Add are needed because each end checks the other's hello against its own
  // store.
  void SetUp() override {
    a.MakeRoom();
    b.MakeRoom();
    a.Add(b);
    b.Add(a);
    a.Listen();
  }
  std::string Host() const { return GetParam(); }
  Side a, b;
};

// Runs each test of the suite once over IPv4 and once over IPv6, against the same kind of
// listener.
INSTANTIATE_TEST_SUITE_P(Loopback, TransportTest, ::testing::Values("127.0.0.1", "::1"));

TEST_P(TransportTest, SendDeliversTheFrameAndIsAcknowledged) {
  auto seen = b.transport->Send(Ctx(), kRoom, a.PeerAt(Host()), "hello frame");
  ASSERT_TRUE(seen) << seen.error().What();
  EXPECT_EQ(seen->user_id, a.crypto->UserID());
  EXPECT_EQ(seen->fingerprint, a.id.fingerprint);
  EXPECT_EQ(seen->host, Host());
  // The handler runs on a's connection thread, so wait for the frame before reading the vectors.
  // ASSERT stops the test here if none came, which keeps the index 0 below in range.
  ASSERT_EQ(a.WaitFrames(1), 1u);
  EXPECT_EQ(a.frames[0], "hello frame");
  EXPECT_EQ(a.from[0].user_id, b.crypto->UserID());
  EXPECT_EQ(a.from[0].fingerprint, b.id.fingerprint);
  EXPECT_EQ(a.from[0].host, Host());
}

TEST_P(TransportTest, LargestFramePassesOneMoreByteIsRefusedBeforeDialling) {
  std::string big(kMaxFrame, 'x');
  auto seen = b.transport->Send(Ctx(), kRoom, a.PeerAt(Host()), big);
  ASSERT_TRUE(seen) << seen.error().What();
  ASSERT_EQ(a.WaitFrames(1), 1u);
  EXPECT_EQ(a.frames[0].size(), kMaxFrame);

  // Now 4194304 + 1 = 4194305 bytes, the two numbers in the expected message.
  big.push_back('x');
  // Port 1 on a host nobody listens on: a dial would fail differently.
  auto r = b.transport->Send(Ctx(), kRoom, LANPeer{"192.0.2.1", 1, a.id.fingerprint, "", ""}, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "teamchat: кадр 4194305 байт больше предела 4194304");
}

TEST_P(TransportTest, SendToNonMemberIsRefusedAfterTheHello) {
  Side c;
  c.MakeRoom();
  c.Add(b);  // c lets b in, b does not list c
  c.Listen();
  auto r = b.transport->Send(Ctx(), kRoom, c.PeerAt(Host()), "x");
  ASSERT_FALSE(r);
  // The refusal is b's own: it reads c's hello, finds no such member in its store and keeps the
  // data frame back, so c's handler sees nothing.
  EXPECT_EQ(r.error().What(), "teamchat: собеседник не участник комнаты (код закрытия 1)");
  EXPECT_EQ(c.frames.size(), 0u);
}

TEST_P(TransportTest, WrongExpectedFingerprintFailsTheHandshake) {
  LANPeer peer = a.PeerAt(Host());
  // A well-formed fingerprint of the wrong installation gets past the check for a missing
  // fingerprint and fails only when a's certificate is compared during the handshake.
  peer.fingerprint = b.id.fingerprint;
  auto r = b.transport->Send(Ctx(), kRoom, peer, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kLANPinMismatch)) << r.error().What();
}

TEST_P(TransportTest, ChangedCertificateOfAPinnedMemberIsCode3) {
  // A pinned another certificate for b.
  ASSERT_TRUE(a.store->PinLANFingerprint(kRoom, b.crypto->UserID(), std::string(64, 'a')));
  // The fingerprint b expects of a is correct, so b's side of the handshake passes; it is a that
  // compares b's certificate with the pin and closes.
  auto r = b.transport->Send(Ctx(), kRoom, a.PeerAt(Host()), "x");
  ASSERT_FALSE(r);
  const CloseInfo* info = CloseOf(r.error());
  ASSERT_NE(info, nullptr) << r.error().What();
  EXPECT_EQ(info->code, kCloseBadPin);
  EXPECT_EQ(info->reason, "teamchat: отпечаток сертификата не совпадает с ожидаемым");
}

TEST_P(TransportTest, UnknownRoomAndClosedJoinAreCode1) {
  Side c;
  c.MakeRoom("another-room");
  c.MakeRoom();
  // With a listed here, c has no reason to refuse a's hello in the second half, which leaves the
  // refusal to a.
  c.Add(a);
  auto r = c.transport->Send(Ctx(), "another-room",
                             LANPeer{Host(), a.transport->Port(), a.id.fingerprint, "", ""}, "x");
  ASSERT_FALSE(r);
  ASSERT_NE(CloseOf(r.error()), nullptr) << r.error().What();
  EXPECT_EQ(CloseOf(r.error())->code, kCloseBadHello);
  EXPECT_EQ(CloseOf(r.error())->reason, "teamchat: комната по отпечатку не найдена");

  // c is no member of a's room and a has issued no invite.
  r = c.transport->Send(Ctx(), kRoom, a.PeerAt(Host()), "x");
  ASSERT_FALSE(r);
  ASSERT_NE(CloseOf(r.error()), nullptr) << r.error().What();
  EXPECT_EQ(CloseOf(r.error())->code, kCloseBadHello);
  // A non-member's hello is treated as a possible join, so the reason speaks of joining although c
  // only wanted to send a frame.
  EXPECT_EQ(CloseOf(r.error())->reason, "teamchat: вступление в комнату закрыто");
}

// Raw access: b's certificate, own bytes on the stream.
class RawTest : public TransportTest {
 protected:
  std::unique_ptr<QuicConn> Dial() {
    if (!engine_) engine_ = QuicEngine::New(b.id).value();
    auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(10));
    // The cancel function is stored and not called, so the context is not cancelled when Dial
    // returns.
    cancels_.push_back(cancel);
    auto conn = engine_->Dial(ctx, Host(), a.transport->Port(), a.id.fingerprint);
    EXPECT_TRUE(conn) << conn.error().What();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE((*conn)->OpenStream());
    return std::move(*conn);
  }
  // Reads until the connection ends; the accepting side's close.
  CloseInfo Drain(QuicConn& conn) {
    // Frames that arrive, such as a's hello and the acknowledgement, are dropped; only a read
    // error ends the loop. A clean end is reported as code 0 with its own reason text. 999 is none
    // of the transport's close codes, so an unexpected failure such as a timeout shows up as a
    // mismatch with its text in the reason.
    for (;;) {
      auto f = ReadLANFrame(conn, kMaxFrame);
      if (f) continue;
      if (const CloseInfo* info = CloseOf(f.error())) return *info;
      if (f.error().Is(kEndOfStream)) return CloseInfo{0, "end of stream"};
      return CloseInfo{999, f.error().What()};
    }
  }
  // Builds a valid hello from b for the given connection; tests then spoil one field. The binding
  // covers this connection's exporter value, so the result is good on this connection only. With
  // bind false, bind_sig stays empty, like a peer that does not know the key.
  LANHello SignedHello(QuicConn& conn, std::string nonce, bool bind = true) {
    LANHello h;
    h.room_hash = teamchat::RoomHash(kRoom);
    h.user_id = b.crypto->UserID();
    h.identity_pub = b.crypto->IdentityPub();
    h.x25519_pub = b.crypto->X25519Pub();
    h.nonce = std::move(nonce);
    // Sign after the nonce is set, and from h.nonce: the parameter has been moved from.
    h.sig = b.crypto->SignLANHello(kRoom, h.nonce, h.x25519_pub).value();
    if (bind) {
      h.bind_sig =
          b.signer->SignBinding(HelloBindingMessage(kRoom, h.user_id, h.nonce, conn.Exporter()))
              .value();
    }
    return h;
  }
  // Made by the first Dial and reused by later ones; as a fixture member it outlives the
  // connections, which are locals of the test bodies.
  std::unique_ptr<QuicEngine> engine_;
  std::vector<base::CancelFunc> cancels_;
};

// A derived fixture does not inherit the instantiation above; without its own, these tests would
// not run.
INSTANTIATE_TEST_SUITE_P(Loopback, RawTest, ::testing::Values("127.0.0.1", "::1"));

TEST_P(RawTest, CloseCodeTable) {
  struct Case {
    std::string name;
    // A function rather than a string, because a hello can be signed only once the connection and
    // its exporter value exist.
    std::function<std::string(QuicConn&)> bytes;
    uint64_t code;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"hello over the limit",
       [](QuicConn&) { return EncodeLANFrame(std::string(kMaxHello + 1, ' ')); }, kCloseBadHello,
       "hello не прочитан"},
      {"largest hello is read, then not parsed",
       [](QuicConn&) { return EncodeLANFrame(std::string(kMaxHello, ' ')); }, kCloseBadHello,
       "hello не разобран"},
      {"not a hello", [](QuicConn&) { return EncodeLANFrame("[1,2]"); }, kCloseBadHello,
       "hello не разобран"},
      {"empty nonce",
       [this](QuicConn& c) { return EncodeLANFrame(EncodeHello(SignedHello(c, ""))); },
       kCloseBadHello, "teamchat: hello неверной формы"},
      {"nonce of 65 bytes",
       [this](QuicConn& c) {
         // The signature covers this long nonce too, so the refusal is about form (code 1), not
         // the signature (code 2).
         return EncodeLANFrame(EncodeHello(SignedHello(c, std::string(65, 'n'))));
       },
       kCloseBadHello, "teamchat: hello неверной формы"},
      {"short signature",
       [this](QuicConn& c) {
         LANHello h = SignedHello(c, std::string(16, 'n'));
         // One byte short of an Ed25519 signature's 64, so the length check answers before any
         // verification.
         h.sig.resize(63);
         return EncodeLANFrame(EncodeHello(h));
       },
       kCloseBadSignature, "teamchat: ключ или подпись неверной длины"},
      {"bad signature",
       [this](QuicConn& c) {
         LANHello h = SignedHello(c, std::string(16, 'n'));
         // Flipping one bit keeps the length at 64, so the check gets as far as verifying.
         h.sig[0] ^= 1;
         return EncodeLANFrame(EncodeHello(h));
       },
       kCloseBadSignature, "teamchat: подпись hello неверна"},
      {"binding of another connection",
       [this](QuicConn& c) {
         LANHello h = SignedHello(c, std::string(16, 'n'));
         // Stands for a replayed hello: the binding has the right size and key but another
         // exporter value, while the plain signature remains valid.
         h.bind_sig = b.signer
                          ->SignBinding(HelloBindingMessage(kRoom, h.user_id, h.nonce,
                                                            std::string(kBindingSize, 'e')))
                          .value();
         return EncodeLANFrame(EncodeHello(h));
       },
       kCloseBadSignature, "teamchat: привязка hello к соединению неверна"},
      {"user id of another key",
       [this](QuicConn& c) {
         LANHello h = SignedHello(c, std::string(16, 'n'));
         // The key and signature are still b's. The binding covers the user id as well, so getting
         // code 1 rather than 2 shows that the id is compared with the key before the binding is
         // verified.
         h.user_id = a.crypto->UserID();
         return EncodeLANFrame(EncodeHello(h));
       },
       kCloseBadHello, "teamchat: user_id не сходится с ключом"},
      {"data frame over the limit",
       [this](QuicConn& c) {
         std::string head = EncodeLANFrame(EncodeHello(SignedHello(c, std::string(16, 'n'))));
         // The length prefix is four bytes, high byte first: 0x00400001 is 4194304 + 1. The
         // explicit size 4 is needed because the literal starts with a zero byte.
         head += std::string("\x00\x40\x00\x01", 4);  // 4,194,305
         return head;
       },
       kCloseBadFrame, "кадр не прочитан"},
      {"frame cut short",
       [this](QuicConn& c) {
         std::string head = EncodeLANFrame(EncodeHello(SignedHello(c, std::string(16, 'n'))));
         // The prefix announces 0x10 = 16 bytes, but 5 follow before the stream ends.
         head += std::string("\x00\x00\x00\x10", 4) + "short";
         return head;
       },
       kCloseBadFrame, "кадр не прочитан"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh connection, since a closes the refused one. The same a serves them
    // all and remembers that b has sent a binding, so every well-formed hello in the table carries
    // one.
    auto conn = Dial();
    ASSERT_TRUE(conn->Write(c.bytes(*conn)));
    // The stream's end tells the peer a frame was cut short; where the first
    // bytes already settle it, the peer may have closed before it goes out.
    (void)conn->Finish();
    CloseInfo got = Drain(*conn);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST_P(RawTest, HelloWithoutBindingIsRefusedOnceTheMemberSentOne) {
  {
    auto conn = Dial();
    ASSERT_TRUE(conn->Write(EncodeLANFrame(EncodeHello(SignedHello(*conn, "n1", false)))));
    ASSERT_TRUE(conn->Write(EncodeLANFrame("data")));
    ASSERT_TRUE(conn->Finish());
    EXPECT_EQ(Drain(*conn).reason, "end of stream");  // served as before
  }
  {
    auto conn = Dial();
    ASSERT_TRUE(conn->Write(EncodeLANFrame(EncodeHello(SignedHello(*conn, "n2", true)))));
    ASSERT_TRUE(conn->Finish());
    // Draining to the end also means a is done with this hello before the third connection is
    // dialled; the order of the three connections is the point of the test.
    EXPECT_EQ(Drain(*conn).reason, "end of stream");
  }
  auto conn = Dial();
  ASSERT_TRUE(conn->Write(EncodeLANFrame(EncodeHello(SignedHello(*conn, "n3", false)))));
  // The refusal needs only the hello: the connection may be closed before the
  // end of the stream gets out.
  (void)conn->Finish();
  CloseInfo got = Drain(*conn);
  EXPECT_EQ(got.code, kCloseBadSignature);
  EXPECT_EQ(got.reason, "teamchat: hello без привязки к соединению");
}

TEST_P(RawTest, SeveralFramesEmptyOnesSkippedOneAcknowledgement) {
  auto conn = Dial();
  std::string bytes = EncodeLANFrame(EncodeHello(SignedHello(*conn, std::string(16, 'n'))));
  // All frames go out in one write, so a has to separate them by their length prefixes.
  bytes += EncodeLANFrame("one") + EncodeLANFrame("") + EncodeLANFrame("two");
  ASSERT_TRUE(conn->Write(bytes));
  ASSERT_TRUE(conn->Finish());
  auto hello = ReadLANFrame(*conn, kMaxHello);
  ASSERT_TRUE(hello) << hello.error().What();
  EXPECT_TRUE(DecodeHello(*hello));
  // A limit of 0 lets only an empty frame through, which is the form of the acknowledgement.
  auto ack = ReadLANFrame(*conn, 0);
  ASSERT_TRUE(ack) << ack.error().What();
  EXPECT_TRUE(ack->empty());
  ASSERT_EQ(a.WaitFrames(2), 2u);
  EXPECT_EQ(a.frames, (std::vector<std::string>{"one", "two"}));
}

TEST(TransportLifecycleTest, CloseTwiceListenAfterCloseAndSecondListen) {
  Side a;
  a.MakeRoom();
  uint16_t port = a.Listen();
  ASSERT_NE(port, 0);
  auto again = a.transport->Listen(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "teamchat: транспорт уже слушает");
  // The refused second Listen must leave the first listener and its port as they were.
  EXPECT_EQ(a.transport->Port(), port);
  a.transport->Close();
  a.transport->Close();
  auto after = a.transport->Listen(0);
  ASSERT_FALSE(after);
  // Close is final: the answer is "closed", not "already listening", and the transport cannot be
  // started again.
  EXPECT_EQ(after.error().What(), "teamchat: транспорт уже закрыт");
}

TEST(TransportLifecycleTest, ShutdownEndsTheDiallingSideToo) {
  Side a, b;
  a.MakeRoom();
  b.MakeRoom();
  a.Add(b);
  b.Add(a);
  a.Listen();
  // Closed only, B still dials; shut down, it cannot.
  b.transport->Close();
  ASSERT_TRUE(b.transport->Send(Ctx(), kRoom, a.PeerAt("127.0.0.1"), "still"));
  b.transport->Shutdown();
  b.transport->Shutdown();
  auto sent = b.transport->Send(Ctx(), kRoom, a.PeerAt("127.0.0.1"), "gone");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().What(), "teamchat: транспорт уже закрыт");
  EXPECT_EQ(a.WaitFrames(1), 1u);
}

TEST(TransportLifecycleTest, MissingPartsAreReported) {
  LANTransport bare(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.Listen(0).error().What(), "teamchat: нет справочника комнат для прямого пути");
  // The empty peer would be refused too, so this text shows that the transport's own parts are
  // checked first.
  EXPECT_EQ(bare.Send(Ctx(), kRoom, LANPeer{}, "x").error().What(),
            "teamchat: транспорт прямого соединения не собран");
  Side a;
  // Likewise the frame is checked before the peer, which here has neither address nor fingerprint.
  EXPECT_EQ(a.transport->Send(Ctx(), kRoom, LANPeer{}, "").error().What(), "teamchat: пустой кадр");
  EXPECT_EQ(
      a.transport->Send(Ctx(), kRoom, LANPeer{"127.0.0.1", 1, "abc", "", ""}, "x").error().What(),
      "teamchat: сосед без адреса или отпечатка");
}

TEST(LANSplitAddrTest, Table) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    bool ok;
  };
  // An IPv6 host needs brackets: "::1:5" could be port 5 on ::1 or a whole address, so it is
  // refused. 65535 is the highest port; 65536 fails.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:5000", "127.0.0.1", 5000, true},
                                         {"[fe80::1%eth0]:7", "fe80::1%eth0", 7, true},
                                         {"[::1]:65535", "::1", 65535, true},
                                         {"::1:5", "", 0, false},
                                         {"host:port", "", 0, false},
                                         {"", "", 0, false},
                                         {"1.2.3.4:65536", "", 0, false}}) {
    SCOPED_TRACE(c.in);
    auto r = LANSplitAddr(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    // A failed parse holds no value, so host and port may be read only on success.
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

}  // namespace
}  // namespace quorel::lan
