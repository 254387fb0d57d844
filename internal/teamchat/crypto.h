#pragma once
// Crypto: the user's team-chat identity in one workspace (an Ed25519 identity
// key, an X25519 key-agreement key and the user id derived from the first).
// It signs and verifies room events, seals an event's body for each recipient
// and opens the copy sealed for this user, and signs the handshake byte
// strings. Immutable after NewCrypto; every method is safe on any thread.
//
// Envelope ("pairwise-x25519-aesgcm"): an ephemeral X25519 agreement with the
// recipient's key, HKDF-SHA256 (salt "quorel-seal", info = room id) to an
// AES-256-GCM key, a random 12-byte nonce, no additional data. Known weakness
// kept for the peers that speak this format: the sealed copy is bound to the
// room but not to the event, so a member of the room can re-attribute a copy
// sealed for him to another event of the room.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/teamproto/records.h"

namespace quorel::teamchat {

using teamproto::Bytes;

// Every refused event signature wraps this.
inline constexpr base::ErrorId kBadSignature{"teamchat: подпись события не подтверждена"};

inline constexpr std::string_view kEnvelopeSalt = "quorel-seal";

struct PrivateKeys {
  Bytes identity;  // Ed25519: 32-byte seed followed by the 32-byte public key
  Bytes x25519;    // 32 bytes
};

// Where NewCrypto gets the keys; created on first use by the implementation.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual base::Result<PrivateKeys> GetOrCreateKeys() = 0;
};

// What the local-network path needs of an identity.
class LANSigner {
 public:
  virtual ~LANSigner() = default;
  virtual const Bytes& IdentityPub() const = 0;
  virtual base::Result<Bytes> SignLANHello(std::string_view room_id, std::string_view nonce,
                                           std::string_view x25519_pub) const = 0;
  virtual const std::string& UserID() const = 0;
  virtual Bytes X25519Pub() const = 0;
};

class Crypto final : public LANSigner {
 public:
  // Builds the identity from the store's keys. Errors: the store's; "teamchat:
  // ключ личности повреждён" for an identity key that is not 64 bytes or whose
  // seed does not give the stored public half; an X25519 key that is refused.
  static base::Result<std::unique_ptr<Crypto>> New(KeyStore& keys);
  ~Crypto() override;
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;

  const std::string& UserID() const override { return user_id_; }
  const Bytes& IdentityPub() const override { return identity_pub_; }
  Bytes X25519Pub() const override { return x25519_pub_; }

  // Sets event.sig over the canonical bytes.
  base::Result<> Sign(teamproto::RoomEvent& event) const;
  // Seals event.body for each recipient other than this user, in order, into
  // event.payloads (replacing it). A recipient key that is not a usable
  // X25519 key or a failing random source ends the whole call with an error.
  base::Result<> Encrypt(teamproto::RoomEvent& event,
                         const std::vector<teamproto::Member>& recipients) const;
  // The body sealed for this user (the first copy addressed to it).
  base::Result<Bytes> Decrypt(const teamproto::RoomEvent& event) const;

  // Signature over `nonce` as given, and the own X25519 public key.
  base::Result<std::pair<Bytes, Bytes>> AuthSig(std::string_view nonce) const;
  // Signature over RelayKeyMessage(room, own user id, own X25519 key).
  base::Result<Bytes> KeySig(std::string_view room_id) const;
  // Signature over ProfileMessage(room, own user id, profile).
  base::Result<Bytes> ProfileSig(std::string_view room_id, std::string_view profile) const;
  base::Result<Bytes> SignLANHello(std::string_view room_id, std::string_view nonce,
                                   std::string_view x25519_pub) const override;

  // The six signed headers of a relay file-block request, in this order:
  // X-TC-Room, X-TC-File, X-TC-Action, X-TC-TS (`unix_seconds`), X-TC-Pub and
  // X-TC-Sig, the signature over "teamchat-file-v1\n<action>\n<room>\n<file>\n<ts>".
  struct Header {
    std::string name;
    std::string value;
  };
  base::Result<std::vector<Header>> FileAuthHeaders(std::string_view action,
                                                    std::string_view room_id,
                                                    std::string_view file_id,
                                                    int64_t unix_seconds) const;

 private:
  struct Keys;
  Crypto(std::unique_ptr<Keys> keys, std::string user_id, Bytes identity_pub, Bytes x25519_pub);
  base::Result<Bytes> SignBytes(std::string_view message) const;

  std::unique_ptr<Keys> keys_;
  std::string user_id_;
  Bytes identity_pub_;
  Bytes x25519_pub_;
};

// The bytes an event signature covers: the event without sig, body, seq and
// the local annotations, as compact JSON by the record rules.
std::string CanonicalBytes(const teamproto::RoomEvent& event);

// Checks event.sig against the author's identity key; errors wrap kBadSignature.
base::Result<> VerifyEvent(const teamproto::RoomEvent& event, std::string_view author_pub);

// HKDF-SHA256(shared, salt kEnvelopeSalt, info room id), 32 bytes.
base::Result<Bytes> DeriveKey(std::string_view shared, std::string_view room_id);

// `n` bytes from the cryptographic random source; its failure is an error.
base::Result<Bytes> RandomBytes(size_t n);

// A new Ed25519 private key (seed ‖ public) and a new X25519 private key.
base::Result<Bytes> NewEd25519Key();
base::Result<Bytes> NewX25519Key();

}  // namespace quorel::teamchat
