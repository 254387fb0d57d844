#pragma once
// The team-chat records that travel as JSON between installations, the relay
// and the page: room events with their sealed copies, rooms, members,
// policies, presence, watermarks and the relay's client and server messages.
// Pure values; the encoders and decoders are safe on any thread.
//
// Wire rules: keys in the declared order; "omitted when empty" keys only when
// they hold something; other keys always, an absent list or byte field as
// null; byte fields as standard padded base64. Readers take keys in any order
// and ignore unknown ones. Where a key is always written, a list or byte field
// keeps the difference between null and empty (std::optional), because the
// signed bytes of an event are rebuilt from the record on both sides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::teamproto {

// Raw bytes (keys, nonces, signatures, ciphertext).
using Bytes = std::string;

inline constexpr std::string_view kSealAlg = "pairwise-x25519-aesgcm";

struct EncryptedConv {
  std::string to;
  std::string alg;
  std::optional<Bytes> ep;  // ephemeral X25519 public key, 32 bytes
  std::optional<Bytes> n;   // AES-GCM nonce, 12 bytes
  std::optional<Bytes> ct;  // ciphertext followed by the 16-byte tag
  bool operator==(const EncryptedConv&) const = default;
};

struct HeldKey {
  std::string user_id;
  std::string profile;
  std::string fp;
  bool rejected = false;
  bool no_key = false;
  bool operator==(const HeldKey&) const = default;
};

struct RoomEvent {
  std::string id;
  std::string room_id;
  int64_t seq = 0;
  std::string kind;
  std::string author_user_id;
  std::string author_agent_id;
  std::string on_behalf_of_user_id;
  std::string reply_to;
  std::vector<std::string> mentions;
  std::string ref_event_id;
  bool remove = false;
  std::string outbox_id;
  std::string file_id;
  std::string file_name;
  int64_t file_size = 0;
  std::string file_mime;
  int64_t file_chunks = 0;
  int64_t file_dur_ms = 0;
  Bytes body;
  std::optional<std::vector<EncryptedConv>> payloads;  // nullopt: written as null
  std::optional<Bytes> sig;                            // nullopt: written as null
  int64_t created_at = 0;
  std::string status;
  std::string path;
  std::string key_state;
  std::vector<HeldKey> held_keys;
  std::vector<HeldKey> skipped_keys;
  std::string fail_reason;  // local: why an unsent message failed, in the user's words
  bool operator==(const RoomEvent&) const = default;
};

struct RoomPolicy {
  std::string assistant_read;
  bool assistant_draft = false;
  bool assistant_auto_send = false;
  std::string retention;
  bool operator==(const RoomPolicy&) const = default;
};

struct Member {
  std::string user_id;
  Bytes identity_pub;  // empty: written as null
  Bytes x25519_pub;    // empty: written as null
  Bytes x25519_sig;    // omitted when empty; not stored by the store's record
  std::string role;
  std::string status;
  std::string profile;
  bool operator==(const Member&) const = default;
};

struct Room {
  std::string id;
  std::string name;
  std::string relay_url;
  int64_t created_at = 0;
  RoomPolicy policy;
  std::optional<std::vector<Member>> members;  // nullopt: written as null
  int64_t last_seq = 0;
  bool operator==(const Room&) const = default;
};

struct Presence {
  std::string user_id;
  std::string status;
  bool operator==(const Presence&) const = default;
};

struct Watermark {
  std::string user_id;
  int64_t delivered_seq = 0;
  int64_t read_seq = 0;
  bool operator==(const Watermark&) const = default;
};

struct ClientMsg {
  std::string type;
  std::string room_id;
  std::string user_id;
  Bytes nonce;
  Bytes sig;
  Bytes identity_pub;
  Bytes x25519_pub;
  Bytes key_sig;
  int64_t proto = 0;
  std::string profile;
  int64_t since_seq = 0;
  int64_t last_read_seq = 0;
  std::vector<RoomEvent> events;
  std::string status;
  std::string name;
  RoomPolicy policy;
  std::string invite_secret;
  std::string target_user_id;
  bool operator==(const ClientMsg&) const = default;
};

struct ServerMsg {
  std::string type;
  std::string room_id;
  std::string error;
  int64_t seq = 0;
  std::string event_id;
  std::optional<RoomEvent> event;
  std::vector<RoomEvent> events;
  std::string user_id;
  std::string status;
  std::string invite;
  std::optional<Room> room;
  std::vector<Member> members;
  std::vector<Presence> presence;
  std::vector<Watermark> watermarks;
  bool operator==(const ServerMsg&) const = default;
};

// Writers: one value into a writer (so records nest), and the compact text.
void Write(base::JsonWriter& w, const EncryptedConv& v);
void Write(base::JsonWriter& w, const HeldKey& v);
void Write(base::JsonWriter& w, const RoomEvent& v);
void Write(base::JsonWriter& w, const RoomPolicy& v);
void Write(base::JsonWriter& w, const Member& v);
void Write(base::JsonWriter& w, const Room& v);
void Write(base::JsonWriter& w, const Presence& v);
void Write(base::JsonWriter& w, const Watermark& v);
void Write(base::JsonWriter& w, const ClientMsg& v);
void Write(base::JsonWriter& w, const ServerMsg& v);
// A list of held keys as a JSON array.
void Write(base::JsonWriter& w, const std::vector<HeldKey>& v);

template <class T>
std::string ToJson(const T& v) {
  base::JsonWriter w;
  Write(w, v);
  return w.Take();
}

// Readers: a parsed value into a record. A key of the wrong JSON type, a
// fractional or out-of-range integer or bad base64 is an error naming the key
// ("teamchat: поле "sig": …"); null reads as the zero value.
base::Result<> Read(const nlohmann::json& j, EncryptedConv& out);
base::Result<> Read(const nlohmann::json& j, HeldKey& out);
base::Result<> Read(const nlohmann::json& j, RoomEvent& out);
base::Result<> Read(const nlohmann::json& j, RoomPolicy& out);
base::Result<> Read(const nlohmann::json& j, Member& out);
base::Result<> Read(const nlohmann::json& j, Room& out);
base::Result<> Read(const nlohmann::json& j, Presence& out);
base::Result<> Read(const nlohmann::json& j, Watermark& out);
base::Result<> Read(const nlohmann::json& j, ClientMsg& out);
base::Result<> Read(const nlohmann::json& j, ServerMsg& out);
base::Result<> Read(const nlohmann::json& j, std::vector<HeldKey>& out);

// Parses JSON text into a record.
template <class T>
base::Result<T> FromJson(std::string_view text) {
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJson(text));
  T out{};
  QUOREL_RETURN_IF_ERROR(Read(j, out));
  return out;
}

}  // namespace quorel::teamproto
