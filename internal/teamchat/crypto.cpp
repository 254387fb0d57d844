/*
 * Implements a user's signing identity and the sealing of event bodies for individual recipients,
 * on top of OpenSSL. Crypto::New loads and checks the keys, and the signing methods then build
 * their byte strings and pass them to SignBytes. Encrypt takes each recipient through an ephemeral
 * key, Agree, DeriveKey and SealGcm; Decrypt repeats Agree and DeriveKey from the other side and
 * ends in OpenGcm. Sign and VerifyEvent both reduce the event with CanonicalBytes, so they work on
 * the same input. Failures come back as Result values, those of OpenSSL mostly worded by Ssl.
 */
#include "internal/teamchat/crypto.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "internal/base/base64.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;
using teamproto::EncryptedConv;
using teamproto::RoomEvent;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The library's last error, "step: reason".
base::Error Ssl(std::string_view step) {
  // Takes the earliest queued error and drops the others, so a later failure on this thread can't
  // report a stale reason. Code 0 means the queue was empty, and the message then names the step
  // alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::MakeError("teamchat: {}", step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::MakeError("teamchat: {}: {}", step, buf);
}

Result<Pkey> X25519Public(std::string_view pub) {
  if (pub.size() != 32) {
    return base::MakeError(base::kInvalidArgument, "teamchat: ключ X25519 {} байт, ожидается 32",
                           pub.size());
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(pub), pub.size()));
  if (!key) return Ssl("ключ X25519 не принят");
  return key;
}

Result<Pkey> X25519Private(std::string_view priv) {
  if (priv.size() != 32) {
    return base::MakeError(base::kInvalidArgument,
                           "teamchat: закрытый ключ X25519 {} байт, ожидается 32", priv.size());
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(priv), priv.size()));
  if (!key) return Ssl("закрытый ключ X25519 не принят");
  return key;
}

// Serves both key types, since Ed25519 and X25519 public keys are 32 bytes each. `len` goes in as
// the buffer's capacity and comes back as the number of bytes written.
Result<Bytes> RawPublic(EVP_PKEY* key) {
  Bytes out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, U(out), &len) != 1 || len != 32) {
    return Ssl("открытый ключ");
  }
  return out;
}

// X25519 agreement; an all-zero result (a low-order peer key) is refused.
Result<Bytes> Agree(EVP_PKEY* priv, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) {
    return Ssl("согласование ключей");
  }
  Bytes shared(32, '\0');
  size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), U(shared), &len) != 1 || len != 32) {
    return Ssl("согласование ключей");
  }
  static const Bytes kZero(32, '\0');
  if (CRYPTO_memcmp(shared.data(), kZero.data(), 32) == 0) {
    return base::MakeError(base::kInvalidArgument, "teamchat: согласование ключей дало ноль");
  }
  return shared;
}

// Returns the ciphertext with the 16-byte tag appended, the layout OpenGcm expects: a 5-byte body
// gives 21 bytes, an empty one just the tag. A key and nonce pair must not be used for two
// messages, which GCM does not tolerate.
Result<Bytes> SealGcm(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 16, '\0');
  int len = 0;
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // nonce itself is loaded. The tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, U(out) + plain.size()) != 1) {
    return Ssl("шифрование");
  }
  return out;
}

Result<Bytes> OpenGcm(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < 16) {
    return base::MakeError(base::kInvalidArgument, "teamchat: конверт короче метки");
  }
  // Splits off the trailing tag: 21 sealed bytes give n = 5 bytes of ciphertext and a tag starting
  // at offset 5.
  const size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(n, '\0');
  Bytes tag(sealed.substr(n));
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), U(out), &len, U(sealed), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, U(tag)) != 1) {
    return Ssl("расшифровка");
  }
  int tail = 0;
  // The final call is what compares the tag. Until it succeeds the bytes in `out` are
  // unauthenticated, so they are returned only after it. The error queue is emptied on a mismatch
  // because the message here doesn't use it.
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &tail) != 1) {
    ERR_clear_error();
    return base::MakeError(base::kInvalidArgument,
                           "teamchat: cipher: message authentication failed");
  }
  return out;
}

Result<Pkey> Ed25519FromSeed(std::string_view seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return Ssl("ключ личности не принят");
  return key;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The destructor is defaulted further down
// for the same reason: unique_ptr needs the complete type to delete it.
struct Crypto::Keys {
  Pkey identity;
  Pkey x25519;
};

Crypto::Crypto(std::unique_ptr<Keys> keys, std::string user_id, Bytes identity_pub,
               Bytes x25519_pub)
    : keys_(std::move(keys)),
      user_id_(std::move(user_id)),
      identity_pub_(std::move(identity_pub)),
      x25519_pub_(std::move(x25519_pub)) {}

Crypto::~Crypto() = default;

Result<std::unique_ptr<Crypto>> Crypto::New(KeyStore& store) {
  QUOREL_ASSIGN_OR_RETURN(PrivateKeys priv, store.GetOrCreateKeys());
  static constexpr base::ErrorId kDamaged{"teamchat: ключ личности повреждён"};
  if (priv.identity.size() != 64) return base::Error(kDamaged);
  auto keys = std::make_unique<Keys>();
  // Bytes 0 to 31 are the seed and 32 to 63 the stored public key. OpenSSL derives the public key
  // from the seed again, and the comparison below catches halves that don't belong together.
  auto identity = Ed25519FromSeed(std::string_view(priv.identity).substr(0, 32));
  if (!identity) return base::Error(kDamaged);
  keys->identity = std::move(identity).value();
  QUOREL_ASSIGN_OR_RETURN(Bytes identity_pub, RawPublic(keys->identity.get()));
  if (CRYPTO_memcmp(identity_pub.data(), priv.identity.data() + 32, 32) != 0) {
    return base::Error(kDamaged);
  }
  QUOREL_ASSIGN_OR_RETURN(keys->x25519, X25519Private(priv.x25519));
  QUOREL_ASSIGN_OR_RETURN(Bytes x25519_pub, RawPublic(keys->x25519.get()));
  // Both keys now live in OpenSSL objects and the stored public half has been compared, so the raw
  // copies are no longer needed. Wiping any earlier would break those steps.
  OPENSSL_cleanse(priv.identity.data(), priv.identity.size());
  OPENSSL_cleanse(priv.x25519.data(), priv.x25519.size());
  // The user id is computed from the public key, and VerifyEvent relies on this link to tie a key
  // to an author.
  std::string uid = teamproto::UserIDFromIdentity(identity_pub);
  return std::unique_ptr<Crypto>(
      new Crypto(std::move(keys), std::move(uid), std::move(identity_pub), std::move(x25519_pub)));
}

Result<Bytes> Crypto::SignBytes(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(64, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the whole
  // message in one EVP_DigestSign call, not in updates.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keys_->identity.get()) != 1 ||
      EVP_DigestSign(ctx.get(), U(sig), &len, U(message), message.size()) != 1 || len != 64) {
    return Ssl("подпись");
  }
  return sig;
}

// CanonicalBytes keeps `payloads`, so an event has to be encrypted before it is signed; sealing it
// again afterwards changes the signed input. An earlier `sig` is left out of that input, so
// signing again is possible.
Result<> Crypto::Sign(RoomEvent& event) const {
  QUOREL_ASSIGN_OR_RETURN(Bytes sig, SignBytes(CanonicalBytes(event)));
  event.sig = std::move(sig);
  return Ok();
}

Result<> Crypto::Encrypt(RoomEvent& event, const std::vector<teamproto::Member>& recipients) const {
  // Old copies go first and new ones are attached only after the loop, so an error leaves the
  // event with no payloads, not a partial set. The same holds when this user is the only
  // recipient.
  event.payloads.reset();
  std::vector<EncryptedConv> copies;
  for (const teamproto::Member& m : recipients) {
    if (m.user_id == user_id_) continue;
    QUOREL_ASSIGN_OR_RETURN(Pkey peer, X25519Public(m.x25519_pub));
    // Each recipient gets a fresh ephemeral key, so the copies of one body are sealed under
    // unrelated keys. The raw private bytes are wiped as soon as `eph` holds them.
    QUOREL_ASSIGN_OR_RETURN(Bytes eph_priv, RandomBytes(32));
    QUOREL_ASSIGN_OR_RETURN(Pkey eph, X25519Private(eph_priv));
    OPENSSL_cleanse(eph_priv.data(), eph_priv.size());
    QUOREL_ASSIGN_OR_RETURN(Bytes shared, Agree(eph.get(), peer.get()));
    // The room id enters the key, so a copy moved to an event with another room id derives a
    // different key and fails the tag check in OpenGcm.
    QUOREL_ASSIGN_OR_RETURN(Bytes key, DeriveKey(shared, event.room_id));
    OPENSSL_cleanse(shared.data(), shared.size());
    QUOREL_ASSIGN_OR_RETURN(Bytes nonce, RandomBytes(12));
    QUOREL_ASSIGN_OR_RETURN(Bytes ct, SealGcm(key, nonce, event.body));
    OPENSSL_cleanse(key.data(), key.size());
    // The recipient needs the ephemeral public key to reach the same shared secret: Decrypt
    // combines it with its own private key, while this side combined the ephemeral private key
    // with the recipient's public one.
    QUOREL_ASSIGN_OR_RETURN(Bytes eph_pub, RawPublic(eph.get()));
    EncryptedConv c;
    c.to = m.user_id;
    c.alg = std::string(teamproto::kSealAlg);
    c.ep = std::move(eph_pub);
    c.n = std::move(nonce);
    c.ct = std::move(ct);
    copies.push_back(std::move(c));
  }
  if (!copies.empty()) event.payloads = std::move(copies);
  return Ok();
}

Result<Bytes> Crypto::Decrypt(const RoomEvent& event) const {
  // Points into event.payloads, which the const reference keeps unmodified here, so the copy
  // needn't be duplicated.
  const EncryptedConv* mine = nullptr;
  if (event.payloads.has_value()) {
    for (const EncryptedConv& c : *event.payloads) {
      if (c.to == user_id_) {
        mine = &c;
        break;
      }
    }
  }
  if (mine == nullptr) return base::MakeError(base::kNotFound, "no payload for me");
  if (mine->alg != teamproto::kSealAlg) {
    return base::MakeError(base::kInvalidArgument, "unsupported alg \"{}\"", mine->alg);
  }
  QUOREL_ASSIGN_OR_RETURN(Pkey peer, X25519Public(mine->ep.value_or("")));
  QUOREL_ASSIGN_OR_RETURN(Bytes shared, Agree(keys_->x25519.get(), peer.get()));
  QUOREL_ASSIGN_OR_RETURN(Bytes key, DeriveKey(shared, event.room_id));
  OPENSSL_cleanse(shared.data(), shared.size());
  const Bytes nonce = mine->n.value_or("");
  // OpenGcm sets the cipher's nonce length from whatever it is given, so the 12 bytes that Encrypt
  // produces are enforced here.
  if (nonce.size() != 12) {
    return base::MakeError(base::kInvalidArgument, "teamchat: nonce конверта {} байт, ожидается {}",
                           nonce.size(), 12);
  }
  // The Result is kept, not unwrapped, so that the key is wiped whether or not opening succeeded.
  auto plain = OpenGcm(key, nonce, mine->ct.value_or(""));
  OPENSSL_cleanse(key.data(), key.size());
  return plain;
}

Result<std::pair<Bytes, Bytes>> Crypto::AuthSig(std::string_view nonce) const {
  QUOREL_ASSIGN_OR_RETURN(Bytes sig, SignBytes(nonce));
  return std::make_pair(std::move(sig), x25519_pub_);
}

Result<Bytes> Crypto::KeySig(std::string_view room_id) const {
  return SignBytes(teamproto::RelayKeyMessage(room_id, user_id_, x25519_pub_));
}

// Signs the key passed by the caller, unlike KeySig, which signs the identity's own `x25519_pub_`.
Result<Bytes> Crypto::SignLANHello(std::string_view room_id, std::string_view nonce,
                                   std::string_view x25519_pub) const {
  return SignBytes(teamproto::LANHelloMessage(room_id, user_id_, nonce, x25519_pub));
}

Result<std::vector<Crypto::Header>> Crypto::FileAuthHeaders(std::string_view action,
                                                            std::string_view room_id,
                                                            std::string_view file_id,
                                                            int64_t unix_seconds) const {
  // One string feeds both the signed text and the X-TC-TS header, so they can't differ. Action a,
  // room r, file f and time 5 sign "teamchat-file-v1\na\nr\nf\n5".
  std::string ts = std::to_string(unix_seconds);
  std::string text = fmt::format("teamchat-file-v1\n{}\n{}\n{}\n{}", action, room_id, file_id, ts);
  QUOREL_ASSIGN_OR_RETURN(Bytes sig, SignBytes(text));
  return std::vector<Header>{{"X-TC-Room", std::string(room_id)},
                             {"X-TC-File", std::string(file_id)},
                             {"X-TC-Action", std::string(action)},
                             {"X-TC-TS", ts},
                             {"X-TC-Pub", base::EncodeBase64(identity_pub_)},
                             {"X-TC-Sig", base::EncodeBase64(sig)}};
}

// Works on a copy, so the caller's event keeps its fields. The cleared fields may differ between
// signer and verifier without breaking the signature; clearing one more or one fewer would
// invalidate signatures already made.
std::string CanonicalBytes(const RoomEvent& event) {
  RoomEvent copy = event;
  copy.sig.reset();
  copy.body.clear();
  copy.seq = 0;
  copy.status.clear();
  copy.outbox_id.clear();
  copy.key_state.clear();
  copy.held_keys.clear();
  copy.skipped_keys.clear();
  copy.path.clear();
  copy.fail_reason.clear();
  return teamproto::ToJson(copy);
}

Result<> VerifyEvent(const RoomEvent& event, std::string_view author_pub) {
  auto bad = [](std::string text) { return base::Error(kBadSignature, std::move(text)); };
  const std::string_view prefix = kBadSignature.text;
  if (author_pub.size() != 32) {
    return bad(fmt::format("{}: нет открытого ключа автора", prefix));
  }
  // A valid signature proves only that the holder of `author_pub` signed. This check ties that key
  // to the claimed author; without it another user's key could vouch for the event.
  if (teamproto::UserIDFromIdentity(author_pub) != event.author_user_id) {
    return bad(fmt::format("{}: ключ не принадлежит автору {}", prefix, event.author_user_id));
  }
  if (!event.sig.has_value() || event.sig->size() != 64) {
    return bad(fmt::format("{}: подписи нет", prefix));
  }
  if (!teamproto::VerifyEd25519(author_pub, CanonicalBytes(event), *event.sig)) {
    return bad(fmt::format("{}: событие {} автора {}", prefix, event.id, event.author_user_id));
  }
  return Ok();
}

Result<Bytes> DeriveKey(std::string_view shared, std::string_view room_id) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Ssl("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Ssl("HKDF");
  std::string digest = "SHA256";
  // The parameter constructors take non-const pointers, hence local copies that must live until
  // the derive call returns. `ikm` is thus a second copy of the secret, and it is wiped before
  // `rc` is examined so that failure clears it too.
  std::string ikm(shared), salt(kEnvelopeSalt), info(room_id);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(32, '\0');
  const int rc = EVP_KDF_derive(ctx.get(), U(out), out.size(), params);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (rc != 1) return Ssl("HKDF");
  return out;
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n, '\0');
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) return Ssl("случайные байты");
  return out;
}

// Produces the 64-byte seed and public key layout that Crypto::New checks.
Result<Bytes> NewEd25519Key() {
  QUOREL_ASSIGN_OR_RETURN(Bytes seed, RandomBytes(32));
  QUOREL_ASSIGN_OR_RETURN(Pkey key, Ed25519FromSeed(seed));
  QUOREL_ASSIGN_OR_RETURN(Bytes pub, RawPublic(key.get()));
  return seed + pub;
}

// Random bytes suffice because X25519 fixes the required bits of the scalar when it is used. The
// public half isn't stored; Crypto::New derives it.
Result<Bytes> NewX25519Key() { return RandomBytes(32); }

}  // namespace quorel::teamchat
