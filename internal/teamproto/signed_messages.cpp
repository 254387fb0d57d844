/*
 * Builds the byte strings that members sign and checks Ed25519 signatures over them. The message
 * builders, except the relay nonce, go through one framing helper, so signer and verifier get the
 * same bytes from the same fields. The two member checks rebuild the message from their arguments,
 * require the user id to match the identity key, and then hand over to the plain OpenSSL
 * verification. No state is kept between calls.
 */
#include "internal/teamproto/signed_messages.h"

#include <cstdint>
#include <initializer_list>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/digest.h"

namespace quorel::teamproto {
namespace {

// The length goes out high byte first, so "r1" becomes 00 00 00 02 72 31. It keeps field borders
// in the signed bytes: without it the pairs "ab", "c" and "a", "bc" would give the same message.
void AppendLengthPrefixed(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(field);
}

// `tag` followed by each field, length-prefixed.
std::string Framed(std::string_view tag, std::initializer_list<std::string_view> fields) {
  // The tag goes in without a length of its own. An empty field is not skipped: it still adds four
  // zero bytes, so the number of fields stays fixed for each tag.
  std::string out(tag);
  for (std::string_view f : fields) AppendLengthPrefixed(out, f);
  return out;
}

// Whether `sig` is the identity key's signature over `message`, the user id
// being exactly the key's fingerprint.
bool VerifyByIdentity(std::string_view user_id, std::string_view identity_pub,
                      std::string_view message, std::string_view sig) {
  // UserIDFromIdentity hashes a key of any length, so the size is checked here. The id comparison
  // ties the signature to the claimed user; without it, a signature by some other key would pass
  // under this id. It is exact, so an id in upper-case hex fails.
  if (identity_pub.size() != 32 || UserIDFromIdentity(identity_pub) != user_id) return false;
  return VerifyEd25519(identity_pub, message, sig);
}

// Lets unique_ptr free the OpenSSL key on each return path of VerifyEd25519.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string UserIDFromIdentity(std::string_view identity_pub) {
  // Without this case an absent key would get the hash of zero bytes and look like a real id.
  if (identity_pub.empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity_pub.data()), identity_pub.size(), digest);
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string RelayKeyMessage(std::string_view room_id, std::string_view user_id,
                            std::string_view x25519_pub) {
  return Framed("quorel-relay-key-v1", {room_id, user_id, x25519_pub});
}

std::string ProfileMessage(std::string_view room_id, std::string_view user_id,
                           std::string_view profile) {
  return Framed("quorel-profile-v1", {room_id, user_id, profile});
}

bool VerifyProfile(std::string_view room_id, std::string_view user_id,
                   std::string_view identity_pub, std::string_view profile, std::string_view sig) {
  return VerifyByIdentity(user_id, identity_pub, ProfileMessage(room_id, user_id, profile), sig);
}

std::string LANHelloMessage(std::string_view room_id, std::string_view user_id,
                            std::string_view nonce, std::string_view x25519_pub) {
  return Framed("quorel-lan-hello-v1", {room_id, user_id, nonce, x25519_pub});
}

// The caller passes the domain, so a join and its acknowledgement over the same four fields still
// differ in their bytes and one can't stand in for the other.
std::string LANJoinMessage(std::string_view domain, std::string_view room_id,
                           std::string_view user_id, std::string_view joiner_nonce,
                           std::string_view inviter_nonce) {
  return Framed(domain, {room_id, user_id, joiner_nonce, inviter_nonce});
}

std::string RelayAuthNonce(std::string_view room_id, std::string_view user_id) {
  std::string out = "quorel-relay-auth-v1|";
  out.append(room_id);
  out.push_back('|');
  out.append(user_id);
  return out;
}

bool VerifyEd25519(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Ed25519 needs this one-shot call, as it has no incremental update. Just 1 means a match: a
  // mismatch gives 0, and an error may give a negative value, which would count as true without
  // the comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool VerifyRelayKey(std::string_view room_id, std::string_view user_id,
                    std::string_view identity_pub, std::string_view x25519_pub,
                    std::string_view sig) {
  return VerifyByIdentity(user_id, identity_pub, RelayKeyMessage(room_id, user_id, x25519_pub), sig);
}

}  // namespace quorel::teamproto
