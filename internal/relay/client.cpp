/*
 * Speaks the relay protocol for one room: requests go out as JSON text frames, and replies are
 * read back from the same connection. Client keeps one authenticated connection, and its requests
 * each write one message and then take the next frame that is not a push as the answer, so
 * requests must not overlap. Registering and joining a room use a private connection for a single
 * exchange instead. Both ways open connections through the same address check. The connection and
 * user id are shared under a mutex, while reads run outside it so that Close can interrupt them.
 */
#include "internal/relay/client.h"

#include <utility>

#include "internal/relay/address_guard.h"
#include "internal/relay/ws_connection.h"
#include "internal/teamchat/crypto.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::relay {
namespace {

using teamproto::ClientMsg;
using teamproto::ServerMsg;

// The options hold a plain pointer, so a resolver passed in stays the caller's and must outlive
// each use of those options.
tools::HostResolver& ResolverOf(const RelayOptions& options) {
  return options.resolver != nullptr ? *options.resolver : tools::SystemResolver::Get();
}

// The address check, then the connection to the addresses it resolved.
base::Result<std::unique_ptr<WsConnection>> Open(const base::Context& ctx, std::string_view url,
                                                 const RelayOptions& options) {
  // Dial gets the checked target and not the URL. A name whose DNS answer changes after the check
  // therefore cannot lead the connection to another address.
  QUOREL_ASSIGN_OR_RETURN(RelayTarget target, ResolveRelayTarget(ctx, url, ResolverOf(options)));
  return WsConnection::Dial(ctx, target);
}

base::Result<ServerMsg> Decode(std::string_view frame) {
  auto msg = teamproto::FromJson<ServerMsg>(frame);
  // The prefix sets a malformed frame apart from an "error" sent by the relay, which becomes a
  // RelayError.
  if (!msg) return std::unexpected(msg.error().Wrap("relay message"));
  return msg;
}

// The type of a frame that is a JSON object with a text "type", else empty.
std::string PeekType(std::string_view frame) {
  // Works on frames that ServerMsg rejects: {"type":"presence","presence":"not a list"} still
  // yields "presence", which lets Read recognise a malformed push.
  auto j = base::ParseJson(frame);
  if (!j || !j->is_object()) return "";
  auto it = j->find("type");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// One request and one reply on a private connection, closed with 1000 on
// every way out.
base::Result<ServerMsg> OneShot(const base::Context& ctx, std::string_view url,
                                const ClientMsg& msg, const RelayOptions& options) {
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<WsConnection> conn, Open(ctx, url, options));
  // The macros return early on failure. Inside a lambda they leave only the lambda, so the Close
  // below runs after a failed write or read as well.
  auto reply = [&]() -> base::Result<ServerMsg> {
    QUOREL_RETURN_IF_ERROR(conn->WriteText(ctx, teamproto::ToJson(msg)));
    // Takes exactly one frame. A push that comes first is treated as the reply and fails the
    // caller's check of the type.
    QUOREL_ASSIGN_OR_RETURN(std::string frame, conn->ReadMessage(ctx));
    return Decode(frame);
  }();
  (void)conn->Close(1000);
  // The outcome of closing is dropped; a reply already received counts even if the close fails.
  return reply;
}

}  // namespace

// The signature covers these exact bytes, so the prefix, the separators and the order of room and
// user are part of the protocol.
std::string RelayAuthNonce(std::string_view room_id, std::string_view user_id) {
  std::string nonce = "quorel-relay-auth-v1|";
  nonce.append(room_id).append("|").append(user_id);
  return nonce;
}

// A push type missing from this list would be returned by Read as the answer to a request, and the
// real answer would then be taken by the next request.
bool IsPushType(std::string_view type) {
  return type == "event" || type == "joined" || type == "typing" || type == "presence" ||
         type == "delivered" || type == "read_receipt";
}

Client::Client(std::string url, std::string room_id, std::string profile, RelayOptions options)
    : url_(std::move(url)),
      room_id_(std::move(room_id)),
      profile_(std::move(profile)),
      options_(options) {}

Client::~Client() { (void)Close(); }

// Hands out a shared reference, so the caller can use the connection without holding mu_ while
// Close drops the client's own.
std::shared_ptr<WsConnection> Client::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// Tells whether a connection is held, not whether it still works: a failed read leaves conn_ in
// place until Close or the next Connect.
bool Client::connected() const { return Conn() != nullptr; }

std::string Client::user_id() const {
  std::lock_guard lock(mu_);
  return user_id_;
}

base::Result<> Client::Connect(const base::Context& ctx, const teamchat::Crypto& identity) {
  (void)Close();
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<WsConnection> conn, Open(ctx, url_, options_));
  {
    // Stored before the handshake because Send and Read take the connection from conn_. This also
    // lets Close on another thread cut a handshake short, and it means that connected() is already
    // true while authentication is running.
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
    user_id_ = identity.UserID();
  }
  auto handshake = [&]() -> base::Result<> {
    ClientMsg auth;
    auth.type = "auth";
    auth.room_id = room_id_;
    auth.user_id = identity.UserID();
    auth.nonce = RelayAuthNonce(room_id_, auth.user_id);
    // AuthSig returns a pair: the signature of the nonce first, the X25519 public key second.
    QUOREL_ASSIGN_OR_RETURN(auto signed_nonce, identity.AuthSig(auth.nonce));
    auth.sig = std::move(signed_nonce.first);
    auth.x25519_pub = std::move(signed_nonce.second);
    QUOREL_ASSIGN_OR_RETURN(auth.key_sig, identity.KeySig(room_id_));
    auth.proto = kRelayProto;
    auth.profile = profile_;
    // An empty profile is sent without a signature, as in the two one-shot requests below.
    if (!profile_.empty()) {
      QUOREL_ASSIGN_OR_RETURN(auth.profile_sig, identity.ProfileSig(room_id_, profile_));
    }
    QUOREL_RETURN_IF_ERROR(Send(ctx, auth));
    // Read passes over pushes and turns "error" into a failure. The type of any other reply is not
    // looked at.
    QUOREL_RETURN_IF_ERROR(Read(ctx));
    return base::Ok();
  }();
  // A failure in signing, writing or reading ends here too, so no half-authenticated connection
  // stays in conn_.
  if (!handshake) (void)Close();
  return handshake;
}

base::Result<> Client::Send(const base::Context& ctx, const ClientMsg& msg) {
  std::string text = teamproto::ToJson(msg);
  // Held through the write: two sends cannot overlap, and a Close that comes meanwhile waits until
  // the write returns.
  std::lock_guard lock(mu_);
  if (!conn_) return std::unexpected(ErrNotConnected());
  return conn_->WriteText(ctx, text);
}

base::Result<std::string> Client::ReadFrame(const base::Context& ctx) {
  // The lock is released before the read. If it were held, Close could not reach conn_ to end a
  // read that is blocked.
  std::shared_ptr<WsConnection> conn = Conn();
  if (!conn) return std::unexpected(ErrNotConnected());
  return conn->ReadMessage(ctx);
}

// One context covers the whole wait, however many pushes are passed over before the reply.
base::Result<ServerMsg> Client::Read(const base::Context& ctx) {
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(std::string frame, ReadFrame(ctx));
    auto msg = Decode(frame);
    if (!msg) {
      // A push that does not decode is passed over like any push: the reply
      // awaited is still to come.
      if (IsPushType(PeekType(frame))) continue;
      return std::unexpected(msg.error());
    }
    if (IsPushType(msg->type)) continue;
    if (msg->type == "error") return std::unexpected(RelayError(msg->error));
    return msg;
  }
}

// Only the order ties a reply to its request here, so each caller must Read the answer before the
// next request is sent.
base::Result<> Client::SendRequest(const base::Context& ctx, const ClientMsg& msg) {
  return Send(ctx, msg);
}

base::Result<int64_t> Client::Post(const base::Context& ctx, const teamproto::RoomEvent& event) {
  ClientMsg msg;
  msg.type = "post";
  msg.room_id = room_id_;
  msg.events.push_back(event);
  QUOREL_RETURN_IF_ERROR(SendRequest(ctx, msg));
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, Read(ctx));
  if (reply.type != "ok") return std::unexpected(RelayError("unexpected response: " + reply.type));
  return reply.seq;
}

base::Result<Client::SyncResult> Client::Sync(const base::Context& ctx, int64_t since) {
  ClientMsg msg;
  msg.type = "sync";
  msg.room_id = room_id_;
  msg.since_seq = since;
  QUOREL_RETURN_IF_ERROR(SendRequest(ctx, msg));
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, Read(ctx));
  return SyncResult{std::move(reply.events), std::move(reply.watermarks)};
}

base::Result<std::vector<teamproto::Member>> Client::GetMembers(const base::Context& ctx) {
  ClientMsg msg;
  msg.type = "get_members";
  msg.room_id = room_id_;
  QUOREL_RETURN_IF_ERROR(SendRequest(ctx, msg));
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, Read(ctx));
  return std::move(reply.members);
}

base::Result<> Client::SetPresence(const base::Context& ctx, std::string_view status) {
  ClientMsg msg;
  msg.type = "set_presence";
  msg.room_id = room_id_;
  // user_id() takes and releases mu_ before Send locks it again; the mutex is not recursive, so
  // the two must not be nested.
  msg.user_id = user_id();
  msg.status = std::string(status);
  QUOREL_RETURN_IF_ERROR(SendRequest(ctx, msg));
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, Read(ctx));
  if (reply.type != "ok") return std::unexpected(RelayError("unexpected response: " + reply.type));
  return base::Ok();
}

base::Result<> Client::SetTyping(const base::Context& ctx) {
  ClientMsg msg;
  msg.type = "typing";
  msg.room_id = room_id_;
  msg.user_id = user_id();
  QUOREL_RETURN_IF_ERROR(SendRequest(ctx, msg));
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, Read(ctx));
  if (reply.type != "ok") return std::unexpected(RelayError("unexpected response: " + reply.type));
  return base::Ok();
}

base::Result<> Client::Close() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock means that of two threads closing at once only one
    // closes the connection. The other finds null and returns without error.
    conn = std::move(conn_);
    conn_.reset();
  }
  if (!conn) return base::Ok();
  // Outside mu_: a read blocked on another thread is cut, then waited for.
  return conn->Close(1000);
}

base::Result<std::string> RegisterRoomOnRelay(const base::Context& ctx, std::string_view url,
                                              std::string_view room_id, std::string_view name,
                                              const teamchat::Crypto& identity,
                                              const teamproto::RoomPolicy& policy,
                                              std::string_view invite_secret,
                                              std::string_view profile, RelayOptions options) {
  ClientMsg msg;
  msg.type = "create_room";
  msg.proto = kRelayProto;
  msg.room_id = std::string(room_id);
  msg.name = std::string(name);
  msg.policy = policy;
  msg.user_id = identity.UserID();
  msg.identity_pub = identity.IdentityPub();
  msg.x25519_pub = identity.X25519Pub();
  msg.profile = std::string(profile);
  msg.invite_secret = std::string(invite_secret);
  // An empty id asks the relay to choose one. The signatures cover the room id, so there is
  // nothing to sign yet.
  if (!room_id.empty()) {
    QUOREL_ASSIGN_OR_RETURN(msg.key_sig, identity.KeySig(room_id));
    if (!profile.empty()) {
      QUOREL_ASSIGN_OR_RETURN(msg.profile_sig, identity.ProfileSig(room_id, profile));
    }
  }
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, OneShot(ctx, url, msg, options));
  // "ok" without a room id counts as a failure, since the caller would not know which room was
  // made; the error then reads "relay: create_room: ok".
  if (reply.type == "ok" && !reply.room_id.empty()) return reply.room_id;
  return std::unexpected(RelayError("create_room: " + reply.type));
}

base::Result<std::vector<teamproto::Member>> JoinRoom(const base::Context& ctx,
                                                      std::string_view url,
                                                      std::string_view room_id,
                                                      std::string_view invite_secret,
                                                      const teamchat::Crypto& identity,
                                                      std::string_view profile,
                                                      RelayOptions options) {
  ClientMsg msg;
  msg.type = "join";
  msg.proto = kRelayProto;
  msg.room_id = std::string(room_id);
  msg.invite_secret = std::string(invite_secret);
  msg.user_id = identity.UserID();
  msg.identity_pub = identity.IdentityPub();
  msg.x25519_pub = identity.X25519Pub();
  msg.profile = std::string(profile);
  // Signed unconditionally, unlike in registration: a room that is joined must already have an id.
  QUOREL_ASSIGN_OR_RETURN(msg.key_sig, identity.KeySig(room_id));
  if (!profile.empty()) {
    QUOREL_ASSIGN_OR_RETURN(msg.profile_sig, identity.ProfileSig(room_id, profile));
  }
  QUOREL_ASSIGN_OR_RETURN(ServerMsg reply, OneShot(ctx, url, msg, options));
  if (reply.type == "ok") return std::move(reply.members);
  // Gives both the type and the relay's text, for example "relay: join: error: invite not
  // accepted".
  return std::unexpected(RelayError("join: " + reply.type + ": " + reply.error));
}

}  // namespace quorel::relay
