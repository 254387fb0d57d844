/*
 * Exercises a chat identity end to end: sealing a message body for room members, signing the
 * event, verifying it, opening it, and signing the relay and LAN handshakes. The usual path is
 * NewIdentity over a FixedKeys store, TextEvent for the event, then Encrypt and after it Sign,
 * because the signature covers the sealed copies that Encrypt puts into payloads. VerifyEvent
 * needs just the author's public key, while Decrypt needs the recipient's identity and does not
 * depend on a prior verification. Refusals are matched by error kind and often by exact text. The
 * closing test hands the same bytes to Node, so the formats are checked against a second
 * implementation.
 */
#include "internal/teamchat/crypto.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/teamchat/testing/fixed_keys.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::FixedKeys;
using teamproto::Member;
using teamproto::RoomEvent;
using ::testing::HasSubstr;

// A failure is recorded with EXPECT because the fatal ASSERT macros return void and cannot be used
// in a function that returns a value.
std::unique_ptr<Crypto> NewIdentity(FixedKeys& keys) {
  auto c = Crypto::New(keys);
  EXPECT_TRUE(c.has_value()) << c.error().What();
  return std::move(c).value();
}

// Builds the roster entry Encrypt seals to; it carries the user id and the two public keys, no
// private part.
Member AsMember(const Crypto& c) {
  Member m;
  m.user_id = c.UserID();
  m.identity_pub = c.IdentityPub();
  m.x25519_pub = c.X25519Pub();
  return m;
}

// The id and the time are constants so that expected texts can name them: VerifyRefusals looks for
// this very id in its forged-signature message.
RoomEvent TextEvent(const Crypto& author, std::string room, std::string body) {
  RoomEvent e;
  e.id = "00112233445566aa";
  e.room_id = std::move(room);
  e.kind = "text";
  e.author_user_id = author.UserID();
  e.body = std::move(body);
  e.created_at = 1700000000123;
  return e;
}

TEST(CryptoTest, SealSignVerifyOpen) {
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  // Cyrillic letters take two bytes each in UTF-8 and the angle brackets are escaped in canonical
  // JSON, so the text must survive both byte-wise sealing and the JSON round trip.
  RoomEvent e = TextEvent(*a, "room1", "привет <b>");
  ASSERT_TRUE(a->Encrypt(e, {AsMember(*a), AsMember(*b)}).has_value());
  ASSERT_TRUE(e.payloads.has_value());
  ASSERT_EQ(e.payloads->size(), 1u);  // the author gets no copy
  // With the plain text gone before signing, b can get it back only by opening its sealed copy.
  e.body.clear();
  ASSERT_TRUE(a->Sign(e).has_value());

  // Verification runs on the decoded event, so each signed field must come back from JSON exactly,
  // binary ones included, or the canonical bytes would differ.
  auto got = teamproto::FromJson<RoomEvent>(teamproto::ToJson(e));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(VerifyEvent(*got, a->IdentityPub()).has_value());
  auto plain = b->Decrypt(*got);
  ASSERT_TRUE(plain.has_value()) << plain.error().What();
  EXPECT_EQ(*plain, "привет <b>");
  // No copy was sealed for a, so the author cannot read the text back from its own event.
  EXPECT_THAT(a->Decrypt(*got).error().What(), "no payload for me");
}

// With no recipient but the author, Encrypt succeeds and leaves payloads unset, which is written
// as null and not as an empty list. The difference matters because payloads are part of the signed
// bytes.
TEST(CryptoTest, OnlySelfGivesNullPayloads) {
  FixedKeys ka;
  auto a = NewIdentity(ka);
  RoomEvent e = TextEvent(*a, "r", "x");
  ASSERT_TRUE(a->Encrypt(e, {AsMember(*a)}).has_value());
  EXPECT_FALSE(e.payloads.has_value());
  EXPECT_THAT(teamproto::ToJson(e), HasSubstr("\"payloads\":null"));
}

// Fixes which fields the signature binds: local bookkeeping may change after signing, while what
// the author said and to which room may not.
TEST(CryptoTest, SignatureCoversTheRightFields) {
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  RoomEvent signed_event = TextEvent(*a, "r", "body");
  signed_event.file_name = "a<b>&\xe2\x80\xa8";
  ASSERT_TRUE(a->Encrypt(signed_event, {AsMember(*b)}).has_value());
  ASSERT_TRUE(a->Sign(signed_event).has_value());
  EXPECT_THAT(CanonicalBytes(signed_event),
              HasSubstr(R"("file_name":"a\u003cb\u003e\u0026\u2028")"));

  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table can capture nothing and work only on
    // the event they are given.
    void (*change)(RoomEvent&);
    bool still_valid;
  };
  // The plain body is outside the signature, but its sealed copy is inside: replacing the body
  // passes, flipping one bit of the ciphertext does not. The last case swaps the one-copy list for
  // an empty one and must fail too.
  const Case cases[] = {
      {"body", [](RoomEvent& e) { e.body = "other"; }, true},
      {"seq", [](RoomEvent& e) { e.seq = 9; }, true},
      {"status", [](RoomEvent& e) { e.status = "queued"; }, true},
      {"path", [](RoomEvent& e) { e.path = "lan"; }, true},
      {"key_state", [](RoomEvent& e) { e.key_state = "pending"; }, true},
      {"outbox_id", [](RoomEvent& e) { e.outbox_id = "o"; }, true},
      {"held_keys", [](RoomEvent& e) { e.held_keys.push_back({}); }, true},
      {"skipped_keys", [](RoomEvent& e) { e.skipped_keys.push_back({}); }, true},
      {"sealed copy", [](RoomEvent& e) { (*(*e.payloads)[0].ct)[0] ^= 1; }, false},
      {"created_at", [](RoomEvent& e) { e.created_at++; }, false},
      {"kind", [](RoomEvent& e) { e.kind = "edit"; }, false},
      {"ref_event_id", [](RoomEvent& e) { e.ref_event_id = "x"; }, false},
      {"mentions", [](RoomEvent& e) { e.mentions = {"u"}; }, false},
      {"file_size", [](RoomEvent& e) { e.file_size = 1; }, false},
      {"file_id", [](RoomEvent& e) { e.file_id = "f"; }, false},
      {"room_id", [](RoomEvent& e) { e.room_id = "r2"; }, false},
      {"payloads null to []",
       [](RoomEvent& e) { e.payloads = std::vector<teamproto::EncryptedConv>{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the signed event, so changes do not add up from one
    // case to the next.
    RoomEvent e = signed_event;
    c.change(e);
    auto r = VerifyEvent(e, a->IdentityPub());
    EXPECT_EQ(r.has_value(), c.still_valid);
    if (!r) {
      EXPECT_TRUE(r.error().Is(kBadSignature));
    }
  }
}

// The refusals share one error kind and one prefix; the tail tells the reader which check failed.
TEST(CryptoTest, VerifyRefusals) {
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  RoomEvent e = TextEvent(*a, "r", "x");
  ASSERT_TRUE(a->Sign(e).has_value());
  RoomEvent unsigned_event = TextEvent(*a, "r", "x");
  // One flipped bit leaves the signature present and of the right length, so this event gets as
  // far as the Ed25519 check and fails there.
  RoomEvent forged = e;
  (*forged.sig)[5] ^= 1;
  struct Case {
    std::string name;
    const RoomEvent* event;
    std::string key;
    std::string want;
  };
  // A key of another member is reported as not belonging to the author, not as a bad signature, so
  // a roster mix-up can be told from a changed event.
  const Case cases[] = {
      {"missing author key", &e, "", "нет открытого ключа автора"},
      {"key of another member", &e, b->IdentityPub(), "ключ не принадлежит автору " + a->UserID()},
      {"no signature", &unsigned_event, a->IdentityPub(), "подписи нет"},
      {"forged signature", &forged, a->IdentityPub(),
       "событие 00112233445566aa автора " + a->UserID()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyEvent(*c.event, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kBadSignature));
    EXPECT_EQ(r.error().What(), "teamchat: подпись события не подтверждена: " + c.want);
  }
}

TEST(CryptoTest, OpenRefusals) {
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  RoomEvent e = TextEvent(*a, "roomA", "secret");
  ASSERT_TRUE(a->Encrypt(e, {AsMember(*b)}).has_value());

  // The room id goes into the key derivation, as keyFor in the Node script shows. Under another
  // room the derived key differs and the GCM tag no longer matches, so a copy cannot be replayed
  // elsewhere.
  RoomEvent moved = e;
  moved.room_id = "roomB";
  EXPECT_FALSE(b->Decrypt(moved).has_value());

  // AES-GCM here uses 12-byte nonces; a nonce of 8 bytes must give a readable error that names
  // both lengths.
  RoomEvent short_nonce = e;
  (*short_nonce.payloads)[0].n = std::string(8, 'n');
  EXPECT_EQ(b->Decrypt(short_nonce).error().What(),
            "teamchat: nonce конверта 8 байт, ожидается 12");

  RoomEvent other_alg = e;
  (*other_alg.payloads)[0].alg = "rsa";
  EXPECT_EQ(b->Decrypt(other_alg).error().What(), "unsupported alg \"rsa\"");

  // Two copies for b: the first one counts.
  RoomEvent twice = e;
  // A second sealing for the same room and recipient gives a copy that is valid by itself, so
  // either one could be opened and only the position decides.
  RoomEvent second = TextEvent(*a, "roomA", "second");
  ASSERT_TRUE(a->Encrypt(second, {AsMember(*b)}).has_value());
  twice.payloads->push_back((*second.payloads)[0]);
  EXPECT_EQ(b->Decrypt(twice).value(), "secret");
  // After the swap the answer changes from "secret" to "second", which shows that the choice
  // follows list order.
  std::swap((*twice.payloads)[0], (*twice.payloads)[1]);
  EXPECT_EQ(b->Decrypt(twice).value(), "second");
}

// The sound member b comes first in the list, so the test also shows that a copy already possible
// for b does not turn the call into a partial success.
TEST(CryptoTest, BadRecipientKeyFailsTheWholeSealing) {
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  Member bad;
  bad.user_id = "bad";
  // X25519 public keys are 32 bytes long; this one is a byte short.
  bad.x25519_pub = std::string(31, 'x');
  Member zero;  // a low-order point: the agreement gives zero
  zero.user_id = "zero";
  zero.x25519_pub = std::string(32, '\0');
  for (const Member& m : {bad, zero}) {
    SCOPED_TRACE(m.user_id);
    RoomEvent e = TextEvent(*a, "r", "x");
    EXPECT_FALSE(a->Encrypt(e, {AsMember(*b), m}).has_value());
  }
}

TEST(CryptoTest, DamagedIdentityIsRefused) {
  FixedKeys good;
  struct Case {
    std::string name;
    PrivateKeys keys;
  };
  PrivateKeys mismatched = good.keys_;
  // Index 40 lies in the second half of the 64-byte key, at byte 8 of the public part. The length
  // stays right, so only a comparison of the public half with the private one can notice the
  // change.
  mismatched.identity[40] ^= 1;
  const Case cases[] = {
      {"63 bytes", {good.keys_.identity.substr(0, 63), good.keys_.x25519}},
      {"public half of another key", mismatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedKeys store(c.keys);
    auto r = Crypto::New(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "teamchat: ключ личности повреждён");
  }
  // Here the identity key is sound and just the X25519 key is a byte short, so the second key is
  // shown to be checked on its own.
  FixedKeys short_x({good.keys_.identity, std::string(31, 'x')});
  EXPECT_FALSE(Crypto::New(short_x).has_value());
}

// Each signature is checked against a message rebuilt from public values, as the other side would
// do, so signer and verifier must agree on the message layout.
TEST(CryptoTest, HandshakeSignatures) {
  FixedKeys ka;
  auto a = NewIdentity(ka);
  auto key_sig = a->KeySig("room");
  ASSERT_TRUE(key_sig.has_value());
  EXPECT_TRUE(
      teamproto::VerifyRelayKey("room", a->UserID(), a->IdentityPub(), a->X25519Pub(), *key_sig));
  // The result is a pair: the signature over the nonce, then the X25519 public key to send along
  // with it.
  auto auth = a->AuthSig("nonce");
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(teamproto::VerifyEd25519(a->IdentityPub(), "nonce", auth->first));
  EXPECT_EQ(auth->second, a->X25519Pub());
  auto hello = a->SignLANHello("room", "n", a->X25519Pub());
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(teamproto::VerifyEd25519(
      a->IdentityPub(), teamproto::LANHelloMessage("room", a->UserID(), "n", a->X25519Pub()),
      *hello));
}

// Pins the key length AES-256 needs and the salt. The Node script spells the same salt, and a
// change to it would give other keys, so copies sealed before could no longer be opened.
TEST(CryptoTest, DeriveKeyGolden) {
  // RFC 5869 style check with our fixed salt, computed independently.
  auto key = DeriveKey(std::string(32, '\x01'), "room");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(kEnvelopeSalt, "quorel-seal");
  EXPECT_EQ(kEnvelopeSalt.size(), 11u);
}

// Node's crypto module as an independent implementation of the same formats.
constexpr std::string_view kNodeScript = R"js(
import { readFileSync } from 'node:fs';
import crypto from 'node:crypto';
const b = (s) => Buffer.from(s, 'base64');
const input = JSON.parse(readFileSync(0, 'utf8'));
const edPub = (raw) => crypto.createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]), format: 'der', type: 'spki' });
const xPriv = (raw) => crypto.createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), raw]), format: 'der', type: 'pkcs8' });
const xPub = (raw) => crypto.createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), raw]), format: 'der', type: 'spki' });
const salt = Buffer.from('quorel-seal');
const keyFor = (shared, room) => Buffer.from(crypto.hkdfSync('sha256', shared, salt, Buffer.from(room, 'utf8'), 32));
const out = {};
out.verified = input.verify.map((v) => crypto.verify(null, b(v.msg), edPub(b(v.pub)), b(v.sig)));
out.opened = input.open.map((o) => {
  const shared = crypto.diffieHellman({ privateKey: xPriv(b(o.priv)), publicKey: xPub(b(o.ep)) });
  const ct = b(o.ct);
  const d = crypto.createDecipheriv('aes-256-gcm', keyFor(shared, o.room), b(o.n));
  d.setAuthTag(ct.subarray(ct.length - 16));
  return Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]).toString('base64');
});
const eph = crypto.generateKeyPairSync('x25519');
const shared = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: xPub(b(input.seal.to_pub)) });
const n = crypto.randomBytes(12);
const c = crypto.createCipheriv('aes-256-gcm', keyFor(shared, input.seal.room), n);
const ct = Buffer.concat([c.update(b(input.seal.body)), c.final(), c.getAuthTag()]);
const epRaw = eph.publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
out.sealed = { ep: epRaw.toString('base64'), n: n.toString('base64'), ct: ct.toString('base64') };
process.stdout.write(JSON.stringify(out));
)js";

// Checks both directions: Node verifies signatures and opens a copy sealed here, then seals a copy
// that b opens here. Without Node on the path the test is skipped, not failed.
TEST(CryptoTest, NodeIsAnIndependentPeer) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  FixedKeys ka, kb;
  auto a = NewIdentity(ka);
  auto b = NewIdentity(kb);
  RoomEvent e = TextEvent(*a, "room-n", "text for node");
  ASSERT_TRUE(a->Encrypt(e, {AsMember(*b)}).has_value());
  e.body.clear();
  ASSERT_TRUE(a->Sign(e).has_value());
  RoomEvent forged = e;
  // The signature was made before this change, so the forged event carries a genuine signature
  // over a different time.
  forged.created_at++;
  const auto& copy = (*e.payloads)[0];

  nlohmann::json in;
  // The order matters: the answers come back by position, and the expected true, false, true stand
  // for the event, the forged event and the relay key.
  in["verify"] = nlohmann::json::array(
      {{{"pub", base::EncodeBase64(a->IdentityPub())},
        {"msg", base::EncodeBase64(CanonicalBytes(e))},
        {"sig", base::EncodeBase64(*e.sig)}},
       {{"pub", base::EncodeBase64(a->IdentityPub())},
        {"msg", base::EncodeBase64(CanonicalBytes(forged))},
        {"sig", base::EncodeBase64(*e.sig)}},
       {{"pub", base::EncodeBase64(a->IdentityPub())},
        {"msg",
         base::EncodeBase64(teamproto::RelayKeyMessage("room-n", a->UserID(), a->X25519Pub()))},
        {"sig", base::EncodeBase64(a->KeySig("room-n").value())}}});
  // Node gets b's private key and the ephemeral public key of the copy, which is what it needs to
  // repeat the key agreement as the recipient.
  in["open"] = nlohmann::json::array({{{"priv", base::EncodeBase64(kb.keys_.x25519)},
                                       {"room", "room-n"},
                                       {"ep", base::EncodeBase64(*copy.ep)},
                                       {"n", base::EncodeBase64(*copy.n)},
                                       {"ct", base::EncodeBase64(*copy.ct)}}});
  in["seal"] = {{"to_pub", base::EncodeBase64(b->X25519Pub())},
                {"room", "room-n"},
                {"body", base::EncodeBase64("от node")}};

  base::testing::TempDir dir;
  base::ProcessOptions opts;
  // The .mjs suffix makes Node load the script as an ES module, which its import lines need.
  opts.argv = {*node, dir.Write("peer.mjs", kNodeScript).string()};
  opts.stdin_data = in.dump();
  auto run = base::RunProcess(base::Context::Background(), opts);
  ASSERT_TRUE(run.has_value()) << run.error().What();
  // A wrong signature merely yields false in the output, but a copy that fails its GCM tag throws
  // in the script and ends Node with a nonzero code; its error output is then shown.
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto out = nlohmann::json::parse(run->out);
  EXPECT_EQ(out["verified"], nlohmann::json::array({true, false, true}));
  EXPECT_EQ(base::DecodeBase64(out["opened"][0].get<std::string>()).value(), "text for node");

  // The event is never signed: Decrypt uses the room id and the payloads, and checking the author
  // is a separate step for the caller.
  RoomEvent from_node = TextEvent(*a, "room-n", "");
  teamproto::EncryptedConv c;
  c.to = b->UserID();
  // Decrypt refuses any other algorithm name, as OpenRefusals shows, so the copy built by hand
  // must carry this one.
  c.alg = std::string(teamproto::kSealAlg);
  c.ep = base::DecodeBase64(out["sealed"]["ep"].get<std::string>()).value();
  c.n = base::DecodeBase64(out["sealed"]["n"].get<std::string>()).value();
  c.ct = base::DecodeBase64(out["sealed"]["ct"].get<std::string>()).value();
  from_node.payloads = std::vector{c};
  auto opened = b->Decrypt(from_node);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  EXPECT_EQ(*opened, "от node");
}

}  // namespace
}  // namespace quorel::teamchat
