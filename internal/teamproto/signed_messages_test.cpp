/*
 * Checks the signed byte strings against hand-written bytes and the verifiers against real
 * signatures. Sign makes a signature with the private half of a published key pair, and the tables
 * then present it with one input changed at a time. A false result therefore comes from that one
 * change, and the valid row shows that the signature itself is good.
 */
#include "internal/teamproto/signed_messages.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quorel::teamproto {
namespace {

// Turns each pair of digits into one byte, so "9d61" gives 0x9d 0x61. A last unpaired digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, test 1.
const std::string kSeed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// The signature size is set to 64 beforehand, since EVP_DigestSign takes the buffer size through
// len. The digest is null, as on the verifying side.
std::string Sign(std::string_view seed, std::string_view msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

TEST(SignedMessagesTest, RelayKeyMessageGolden) {
  const std::string key(32, 'K');
  const std::string msg = RelayKeyMessage("r1", "u", key);
  // The pieces with zero bytes carry explicit lengths, because a std::string made from a bare
  // literal would stop at the first zero. The total is 19 for the tag, 6 and 5 for the two ids, 4
  // for the last length and 32 for the key: 66.
  const std::string want = std::string("quorel-relay-key-v1") + std::string("\0\0\0\x02r1", 6) +
                           std::string("\0\0\0\x01u", 5) + std::string("\0\0\0\x20", 4) + key;
  EXPECT_EQ(msg.size(), 66u);
  EXPECT_EQ(msg, want);
  EXPECT_EQ(RelayKeyMessage("", "", ""),
            std::string("quorel-relay-key-v1") + std::string(12, '\0'));
}

TEST(SignedMessagesTest, OtherMessagesGolden) {
  // The empty user and key each leave a bare zero length, so the part after the tag is 5 + 4 + 5 +
  // 4 = 18 bytes.
  EXPECT_EQ(LANHelloMessage("r", "", "n", ""),
            std::string("quorel-lan-hello-v1") +
                std::string("\0\0\0\x01r\0\0\0\0\0\0\0\x01n\0\0\0\0", 18));
  EXPECT_EQ(LANJoinMessage(kLANJoinAckDomain, "r", "u", "", "m"),
            std::string("quorel-lan-join-ack-v1") +
                std::string("\0\0\0\x01r\0\0\0\x01u\0\0\0\0\0\0\0\x01m", 19));
  // The domain has 18 characters, and four empty fields add four bytes each.
  EXPECT_EQ(LANJoinMessage(kLANJoinDomain, "", "", "", "").size(), 18u + 16u);
  EXPECT_EQ(RelayAuthNonce("room", "user"), "quorel-relay-auth-v1|room|user");
}

TEST(SignedMessagesTest, UserIDFromIdentity) {
  EXPECT_EQ(UserIDFromIdentity(""), "");
  EXPECT_EQ(UserIDFromIdentity(kPub), "21fe31dfa154a261");
  // A 31-byte key still gets an id; the 32-byte rule belongs to the verifiers.
  EXPECT_EQ(UserIDFromIdentity(std::string(31, '\0')), "fd08be957bda07dc");
}

TEST(SignedMessagesTest, VerifyRelayKeyTable) {
  const std::string uid = UserIDFromIdentity(kPub);
  const std::string x(32, 'x');
  const std::string other_x(32, 'y');
  const std::string sig = Sign(kSeed, RelayKeyMessage("room", uid, x));
  // The id contains hex letters, so upper-casing really changes it: 21fe31dfa154a261 becomes
  // 21FE31DFA154A261.
  std::string upper = uid;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string name;
    std::string room, user, id_pub, x_pub, sig;
    bool want;
  };
  // The rows fail at different stages. A short key, an upper-case id or a foreign id is refused
  // before OpenSSL is called, and so is the 63-byte signature. The other room and the other x25519
  // key get as far as the signature check and fail there because the rebuilt message differs.
  const Case cases[] = {
      {"valid", "room", uid, kPub, x, sig, true},
      {"31-byte identity key", "room", uid, kPub.substr(0, 31), x, sig, false},
      {"63-byte signature", "room", uid, kPub, x, sig.substr(0, 63), false},
      {"upper-case user id", "room", upper, kPub, x, sig, false},
      {"another room", "other", uid, kPub, x, sig, false},
      {"another member's x25519 key", "room", uid, kPub, other_x, sig, false},
      {"user id of another key", "room", "0000000000000000", kPub, x, sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyRelayKey(c.room, c.user, c.id_pub, c.x_pub, c.sig), c.want);
  }
}

// A display name in its member's own word: bound to the room, the member and
// the name itself.
TEST(SignedMessagesTest, VerifyProfileTable) {
  const std::string uid = UserIDFromIdentity(kPub);
  // The length prefix counts bytes, not letters: three Cyrillic letters take two bytes each in
  // UTF-8, hence 6.
  EXPECT_EQ(ProfileMessage("r", "u", "Аня"),
            std::string("quorel-profile-v1") + std::string("\0\0\0\x01r\0\0\0\x01u\0\0\0\x06", 14) +
                "Аня");
  const std::string sig = Sign(kSeed, ProfileMessage("room", uid, "Анна"));
  struct Case {
    std::string name;
    std::string room, user, id_pub, profile, sig;
    bool want;
  };
  // The empty signature must come back as a plain false from the 64-byte check, so a member
  // without a signed name is simply not verified.
  const Case cases[] = {
      {"valid", "room", uid, kPub, "Анна", sig, true},
      {"another name", "room", uid, kPub, "Борис", sig, false},
      {"another room", "other", uid, kPub, "Анна", sig, false},
      {"user id of another key", "room", "0000000000000000", kPub, "Анна", sig, false},
      {"no signature", "room", uid, kPub, "Анна", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyProfile(c.room, c.user, c.id_pub, c.profile, c.sig), c.want);
  }
}

}  // namespace
}  // namespace quorel::teamproto
