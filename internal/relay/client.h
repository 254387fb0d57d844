#pragma once
// The relay client of one room: JSON messages in WebSocket text frames over one
// authenticated connection, and the short connections that register a room
// ("create_room") and join one by invite ("join"). Every address passes
// ValidateRelayURL before it is dialled, and only the addresses that check
// resolved are dialled.
//
// A Client serves one thread at a time (a room pass, a push listener, a typing
// call); Close may be called from another thread and ends a blocked read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/relay/relay_error.h"
#include "internal/teamproto/records.h"

namespace quorel::tools {
class HostResolver;
}
namespace quorel::teamchat {
class Crypto;
}

namespace quorel::relay {

class WsConnection;

// Knobs of the relay connections; the defaults are the production ones.
struct RelayOptions {
  // Name resolution for the address check (the system's when null).
  tools::HostResolver* resolver = nullptr;
};

// Version of the relay protocol written into "auth", "create_room", "join".
inline constexpr int64_t kRelayProto = 2;

// The bytes signed in the handshake: "quorel-relay-auth-v1|<room>|<user>".
std::string RelayAuthNonce(std::string_view room_id, std::string_view user_id);

// Whether a server message type is one of the relay's pushes ("event",
// "joined", "typing", "presence", "delivered", "read_receipt").
bool IsPushType(std::string_view type);

class Client {
 public:
  // An unconnected client of `room_id` on the relay at `url` (ws:// or wss://);
  // `profile` is my display name for the handshake.
  Client(std::string url, std::string room_id, std::string profile, RelayOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the address, dials, and authenticates as `identity` ("auth" with
  // the static nonce, its signature, my X25519 key and its key signature,
  // proto 2, my profile and its signature). Any reply but "error" completes
  // the handshake. On failure the client stays unconnected. May be called
  // again after Close.
  base::Result<> Connect(const base::Context& ctx, const teamchat::Crypto& identity);

  // "post" with exactly this event; the relay's sequence number of it.
  // Errors: "relay: <relay's text>" for "error", "relay: unexpected response:
  // <type>" for another reply.
  base::Result<int64_t> Post(const base::Context& ctx, const teamproto::RoomEvent& event);

  struct SyncResult {
    std::vector<teamproto::RoomEvent> events;
    std::vector<teamproto::Watermark> watermarks;
  };
  // "sync" for the events after `since` (0 leaves since_seq out); any reply
  // but "error" gives its events and watermarks (empty when absent).
  base::Result<SyncResult> Sync(const base::Context& ctx, int64_t since);

  // "get_members"; any reply but "error" gives its members.
  base::Result<std::vector<teamproto::Member>> GetMembers(const base::Context& ctx);

  // "set_presence" with `status`, and "typing"; both want "ok".
  base::Result<> SetPresence(const base::Context& ctx, std::string_view status);
  base::Result<> SetTyping(const base::Context& ctx);

  // Writes one message (room_id is not filled in here); no reply is read.
  // The mark-read report uses it. ErrNotConnected without a connection.
  base::Result<> Send(const base::Context& ctx, const teamproto::ClientMsg& msg);

  // The next reply: pushes are passed over, "error" becomes
  // "relay: <text>", a frame that does not decode is an error.
  base::Result<teamproto::ServerMsg> Read(const base::Context& ctx);

  // The next frame as it came, pushes included (for the push listener, which
  // decodes it and skips what does not decode). A read error ends the
  // connection's use.
  base::Result<std::string> ReadFrame(const base::Context& ctx);

  // Closes the connection with status 1000; no error without a connection.
  base::Result<> Close();

  bool connected() const;
  const std::string& url() const { return url_; }
  const std::string& room_id() const { return room_id_; }
  const std::string& profile() const { return profile_; }
  // Filled in by Connect.
  std::string user_id() const;

 private:
  std::shared_ptr<WsConnection> Conn() const;
  base::Result<> SendRequest(const base::Context& ctx, const teamproto::ClientMsg& msg);

  const std::string url_;
  const std::string room_id_;
  const std::string profile_;
  const RelayOptions options_;
  mutable std::mutex mu_;  // guards conn_ and user_id_; writes and Close hold it
  // Shared with an operation in progress on the client's thread, so Close from
  // another thread never frees it under that operation.
  std::shared_ptr<WsConnection> conn_;
  std::string user_id_;
};

// Registers a room on the relay over a connection of its own ("create_room"
// with proto 2, name, policy, my keys, profile, invite secret, and key_sig and
// profile_sig when the room id is not empty); returns the room id the relay
// confirmed. A reply other than "ok" with a room id: "relay: create_room:
// <type>".
base::Result<std::string> RegisterRoomOnRelay(const base::Context& ctx, std::string_view url,
                                              std::string_view room_id, std::string_view name,
                                              const teamchat::Crypto& identity,
                                              const teamproto::RoomPolicy& policy,
                                              std::string_view invite_secret,
                                              std::string_view profile,
                                              RelayOptions options = {});

// Joins a room by its invite secret over a connection of its own ("join");
// returns the room's members. A reply other than "ok" (the relay refused the
// join: an unknown room, a secret not accepted): "relay: join: <type>:
// <relay's text>", the one error here that carries kRelayError; an address
// that fails its check or a relay that cannot be reached does not.
base::Result<std::vector<teamproto::Member>> JoinRoom(const base::Context& ctx,
                                                      std::string_view url,
                                                      std::string_view room_id,
                                                      std::string_view invite_secret,
                                                      const teamchat::Crypto& identity,
                                                      std::string_view profile,
                                                      RelayOptions options = {});

}  // namespace quorel::relay
