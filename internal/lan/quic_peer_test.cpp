// The direct path against an independent peer: testing/quic_peer, a Go
// program on quic-go and Go's TLS that speaks the frames, hellos, ALPN and
// certificate rules on its own. Our dialler against its listener, its dialler
// against our listener, and its bad hellos refused with their close codes.
// The program is built by the fixture test lan.quic_peer_build, which passes
// its path in QUOREL_QUIC_PEER; without it the suite is skipped.

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/lan/testing/lan_side.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::lan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kRoom = "90a1b2c3d4e5f607";

// One running Go peer of the room, driven by JSON lines.
class GoPeer {
 public:
  // Starts the program and reads its "ready" line; fails the test when it cannot.
  // `seed`: its identity (a new one when empty); each start has a certificate
  // of its own.
  static std::unique_ptr<GoPeer> Start(const std::string& program, std::string seed = "") {
    base::ProcessOptions o;
    if (seed.empty()) seed = base::RandomHex(32);
    o.argv = {program, "-room", std::string(kRoom), "-seed", seed};
    auto child = base::ChildProcess::Start(o);
    EXPECT_TRUE(child) << child.error().What();
    if (!child) return nullptr;
    auto peer = std::unique_ptr<GoPeer>(new GoPeer(std::move(*child)));
    peer->ready_ = peer->Next("ready");
    if (peer->ready_.is_null()) return nullptr;
    return peer;
  }

  ~GoPeer() {
    child_->CloseStdin();
    child_->Terminate(2s);
  }

  int port() const { return ready_.value("port", 0); }
  std::string fingerprint() const { return ready_.value("fp", ""); }
  std::string user_id() const { return ready_.value("user_id", ""); }
  // Its member record for the room: keys and the room's key signature.
  teamproto::Member AsMember() const {
    teamproto::Member m;
    m.user_id = user_id();
    m.identity_pub = Bytes("identity_pub");
    m.x25519_pub = Bytes("x25519_pub");
    m.x25519_sig = Bytes("key_sig");
    m.role = "member";
    m.status = "active";
    return m;
  }

  void Command(const json& op) {
    auto w = child_->Write(Ctx(), op.dump() + "\n");
    ASSERT_TRUE(w) << w.error().What();
  }
  // The next event of this kind (others are kept for later); null after 15
  // seconds or at the end of its output.
  json Next(std::string_view kind) { return NextOf({kind}); }
  json NextOf(std::initializer_list<std::string_view> kinds) {
    auto match = [&](const json& e) {
      for (std::string_view k : kinds) {
        if (e.value("event", "") == k) return true;
      }
      return false;
    };
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (match(*it)) {
        json e = std::move(*it);
        kept_.erase(it);
        return e;
      }
    }
    auto [ctx, cancel] = base::WithTimeout(Ctx(), 15s);
    base::ScopedCancel scoped(cancel);
    for (;;) {
      auto line = child_->ReadLine(ctx, 1 << 20);
      if (!line) {
        ADD_FAILURE() << "no " << *kinds.begin() << " event: " << line.error().What()
                      << "; its stderr: " << child_->StderrTail();
        return json();
      }
      json e = json::parse(*line, nullptr, false);
      if (match(e)) return e;
      kept_.push_back(std::move(e));
    }
  }

 private:
  explicit GoPeer(std::unique_ptr<base::ChildProcess> child) : child_(std::move(child)) {}
  static base::Context Ctx() { return base::Context::Background(); }
  std::string Bytes(const char* key) const {
    return base::DecodeBase64(ready_.value(key, "")).value_or("");
  }

  std::unique_ptr<base::ChildProcess> child_;
  json ready_;
  std::vector<json> kept_;
};

// Our installation: a real store with the room, its identity and transport.
struct Ours : testing::LANSide {
  Ours() : LANSide(kRoom) { MakeRoom(); }
};

class QuicPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("QUOREL_QUIC_PEER");
    if (program == nullptr || !std::filesystem::exists(program)) {
      GTEST_SKIP() << "the Go peer is not built: run through CTest (the fixture "
                      "lan.quic_peer_build needs golang-go and "
                      "golang-github-lucas-clemente-quic-go-dev, see scripts/install-deps.sh)";
    }
    program_ = program;
    go_ = GoPeer::Start(program_);
    ASSERT_NE(go_, nullptr);
  }

  // Makes the Go peer a member of our room and us one of its.
  void Befriend(GoPeer& go) {
    ASSERT_TRUE(ours_.store->SaveMember(kRoom, go.AsMember()));
    go.Command(
        {{"op", "trust"}, {"user_id", ours_.crypto->UserID()}, {"fp", ours_.id.fingerprint}});
    ASSERT_FALSE(go.Next("trusted").is_null());
  }

  json GoDials(GoPeer& go, std::string_view frame, std::string_view hello = "good") {
    go.Command({{"op", "dial"},
                {"addr", fmt::format("127.0.0.1:{}", ours_.transport->Port())},
                {"fp", ours_.id.fingerprint},
                {"frame", frame},
                {"hello", hello}});
    return go.NextOf({"sent", "closed", "error"});
  }

  std::string program_;
  std::unique_ptr<GoPeer> go_;
  Ours ours_;
};

TEST_F(QuicPeerTest, OurDiallerDeliversToItsListener) {
  Befriend(*go_);
  const LANPeer target{"127.0.0.1", go_->port(), go_->fingerprint(), "", ""};
  auto seen = ours_.transport->Send(base::Context::Background(), kRoom, target, "from ngtcp2");
  ASSERT_TRUE(seen) << seen.error().What();
  EXPECT_EQ(seen->user_id, go_->user_id());
  EXPECT_EQ(seen->fingerprint, go_->fingerprint());
  EXPECT_EQ(seen->name, "Go Peer");

  json got = go_->Next("accepted");
  EXPECT_EQ(got.value("user_id", ""), ours_.crypto->UserID());
  EXPECT_EQ(got.value("fp", ""), ours_.id.fingerprint);
  // Our binding checks out against Go's own TLS exporter of the connection.
  EXPECT_EQ(got.value("bind", ""), "ok");
  ASSERT_EQ(got["frames"].size(), 1u) << got.dump();
  EXPECT_EQ(got["frames"][0].value("text", ""), "from ngtcp2");

  // A frame of 1 MiB crosses both flow controls.
  const std::string big(1 << 20, 'b');
  seen = ours_.transport->Send(base::Context::Background(), kRoom, target, big);
  ASSERT_TRUE(seen) << seen.error().What();
  got = go_->Next("accepted");
  ASSERT_EQ(got["frames"].size(), 1u) << got.dump();
  EXPECT_EQ(got["frames"][0].value("size", 0), 1 << 20);
}

TEST_F(QuicPeerTest, ItsDiallerDeliversToOurListener) {
  Befriend(*go_);
  ASSERT_TRUE(ours_.transport->Listen(0));
  json sent = GoDials(*go_, "from quic-go");
  ASSERT_EQ(sent.value("event", ""), "sent") << sent.dump();
  EXPECT_EQ(sent.value("peer_user", ""), ours_.crypto->UserID());
  EXPECT_EQ(sent.value("bind", ""), "ok");
  ASSERT_EQ(ours_.WaitFrames(1), 1u);
  EXPECT_EQ(ours_.frames[0], "from quic-go");
  EXPECT_EQ(ours_.from[0].user_id, go_->user_id());
  EXPECT_EQ(ours_.from[0].fingerprint, go_->fingerprint());
  EXPECT_EQ(ours_.from[0].host, "127.0.0.1");
}

TEST_F(QuicPeerTest, ItsBadHellosAreRefusedWithTheirCloseCodes) {
  Befriend(*go_);
  ASSERT_TRUE(ours_.transport->Listen(0));
  struct Case {
    std::string hello;
    uint64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"not-json", kCloseBadHello, "hello не разобран"},
      {"wrong-room", kCloseBadHello, "teamchat: комната по отпечатку не найдена"},
      {"long-nonce", kCloseBadHello, "teamchat: hello неверной формы"},
      {"bad-sig", kCloseBadSignature, "teamchat: подпись hello неверна"},
      {"bad-bind", kCloseBadSignature, "teamchat: привязка hello к соединению неверна"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hello);
    json got = GoDials(*go_, "never delivered", c.hello);
    ASSERT_EQ(got.value("event", ""), "closed") << got.dump();
    EXPECT_EQ(got.value("code", uint64_t{999}), c.code);
    EXPECT_EQ(got.value("reason", ""), c.reason);
  }
  // A peer that is no member of our room, with no invite issued.
  auto stranger = GoPeer::Start(program_);
  ASSERT_NE(stranger, nullptr);
  json got = GoDials(*stranger, "never delivered");
  ASSERT_EQ(got.value("event", ""), "closed") << got.dump();
  EXPECT_EQ(got.value("code", uint64_t{999}), kCloseBadHello);
  EXPECT_EQ(got.value("reason", ""), "teamchat: вступление в комнату закрыто");
  EXPECT_TRUE(ours_.frames.empty());
}

// A member once seen with the bound hello is known to speak it, also after a
// restart and before any certificate of it is pinned: an unbound hello in
// its name (a captured one replayed from another certificate) is refused and
// pins nothing, and the member itself still gets through.
TEST_F(QuicPeerTest, AnUnboundHelloOfAMemberKnownToBindIsRefused) {
  const std::string seed = base::RandomHex(32);
  auto member = GoPeer::Start(program_, seed);
  ASSERT_NE(member, nullptr);
  Befriend(*member);
  ASSERT_TRUE(ours_.transport->Listen(0));
  json sent = GoDials(*member, "bound");
  ASSERT_EQ(sent.value("event", ""), "sent") << sent.dump();
  ASSERT_EQ(ours_.WaitFrames(1), 1u);
  EXPECT_FALSE(ours_.store->KnownFingerprint(kRoom, member->user_id()));

  // A restart: a new transport over the same store.
  ours_.transport.reset();
  ours_.transport = std::make_unique<LANTransport>(
      &ours_.id, ours_.signer.get(), ours_.dir.get(),
      [](const LANPeer&, std::string_view) { ADD_FAILURE() << "a frame got through"; });
  ASSERT_TRUE(ours_.transport->Listen(0));
  auto replayer = GoPeer::Start(program_, seed);
  ASSERT_NE(replayer, nullptr);
  ASSERT_NE(replayer->fingerprint(), member->fingerprint());
  replayer->Command(
      {{"op", "trust"}, {"user_id", ours_.crypto->UserID()}, {"fp", ours_.id.fingerprint}});
  ASSERT_FALSE(replayer->Next("trusted").is_null());
  json got = GoDials(*replayer, "replayed", "unbound");
  ASSERT_EQ(got.value("event", ""), "closed") << got.dump();
  EXPECT_EQ(got.value("code", uint64_t{999}), kCloseBadSignature);
  EXPECT_EQ(got.value("reason", ""), "teamchat: hello без привязки к соединению");
  EXPECT_FALSE(ours_.store->KnownFingerprint(kRoom, member->user_id()));
}

TEST_F(QuicPeerTest, CertificateRulesHoldAcrossImplementations) {
  Befriend(*go_);
  // Our dialler pins the fingerprint inside the handshake.
  LANPeer wrong{"127.0.0.1", go_->port(), std::string(64, 'a'), "", ""};
  auto r = ours_.transport->Send(base::Context::Background(), kRoom, wrong, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kLANPinMismatch)) << r.error().What();

  // Its listener pinned another certificate for us: code 3 reaches our dialler.
  go_->Command(
      {{"op", "trust"}, {"user_id", ours_.crypto->UserID()}, {"fp", std::string(64, 'b')}});
  ASSERT_FALSE(go_->Next("trusted").is_null());
  r = ours_.transport->Send(base::Context::Background(), kRoom,
                            LANPeer{"127.0.0.1", go_->port(), go_->fingerprint(), "", ""}, "x");
  ASSERT_FALSE(r);
  const CloseInfo* info = r.error().Payload<CloseInfo>();
  ASSERT_NE(info, nullptr) << r.error().What();
  EXPECT_EQ(info->code, kCloseBadPin);

  // Our listener keeps the pin it stored for the Go peer's user id.
  ASSERT_TRUE(ours_.transport->Listen(0));
  ASSERT_TRUE(ours_.store->PinLANFingerprint(kRoom, go_->user_id(), std::string(64, 'c')));
  json got = GoDials(*go_, "x");
  ASSERT_EQ(got.value("event", ""), "closed") << got.dump();
  EXPECT_EQ(got.value("code", uint64_t{999}), kCloseBadPin);
}

}  // namespace
}  // namespace quorel::lan
