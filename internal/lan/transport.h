#pragma once
// LANTransport: the direct path's QUIC listener and dialler. A connection
// carries one stream of frames: each side's hello first, then data frames and
// an acknowledgement, or the join exchange of a newcomer. Accepted
// connections are served on a thread each (at most 64 at once); Send and
// Join run on their callers' threads. Thread-safe.
//
// Hello binding: besides the signed hello, ours carry "bind_sig", the
// member's Ed25519 signature over HelloBindingMessage with this connection's
// TLS exporter value, so a hello replayed on another connection is refused
// (close code 2). Peers that do not know the key ignore it. A peer's binding
// is required from the moment it has sent one to this transport (per room and
// user, for the transport's life); a peer that never sent one is served as
// before: such a peer's hello can still be replayed by another host at first
// contact, before any certificate of that member is pinned.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/lan/hello.h"
#include "internal/lan/identity.h"
#include "internal/lan/quic.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/records.h"

namespace quorel::lan {

// Close codes of the accepting side.
inline constexpr uint64_t kCloseOK = 0;
inline constexpr uint64_t kCloseBadHello = 1;
inline constexpr uint64_t kCloseBadSignature = 2;
inline constexpr uint64_t kCloseBadPin = 3;
inline constexpr uint64_t kCloseBadFrame = 4;
inline constexpr uint64_t kCloseBadProof = 5;

// Joins are taken for this long after the newest invite code was issued.
inline constexpr int64_t kJoinWindowMs = int64_t{14} * 24 * 3600 * 1000;
// The reason a room that takes no one in any more closes a join with
// (kCloseBadHello).
inline constexpr std::string_view kJoinClosedReason = "вступление в комнату закрыто";

struct LANPeer {
  std::string host;
  int port = 0;
  std::string fingerprint;
  std::string name;
  std::string user_id;
  bool operator==(const LANPeer&) const = default;
};

// The member identity that signs hellos.
class LANSigner {
 public:
  virtual ~LANSigner() = default;
  virtual const std::string& IdentityPub() const = 0;
  virtual base::Result<std::string> SignLANHello(std::string_view room_id, std::string_view nonce,
                                                 std::string_view x25519_pub) const = 0;
  virtual const std::string& UserID() const = 0;
  virtual std::string X25519Pub() const = 0;
  // Ed25519 signature by the identity key over the message as given.
  virtual base::Result<std::string> SignBinding(std::string_view message) const = 0;
  // The signature that binds my X25519 key to the room (a member record's
  // x25519_sig).
  virtual base::Result<std::string> KeySig(std::string_view room_id) const = 0;
};

class CryptoSigner final : public LANSigner {
 public:
  explicit CryptoSigner(const teamchat::Crypto& crypto) : cr_(crypto) {}
  const std::string& IdentityPub() const override { return cr_.IdentityPub(); }
  base::Result<std::string> SignLANHello(std::string_view room_id, std::string_view nonce,
                                         std::string_view x25519_pub) const override {
    return cr_.SignLANHello(room_id, nonce, x25519_pub);
  }
  const std::string& UserID() const override { return cr_.UserID(); }
  std::string X25519Pub() const override { return cr_.X25519Pub(); }
  base::Result<std::string> SignBinding(std::string_view message) const override {
    QUOREL_ASSIGN_OR_RETURN(auto pair, cr_.AuthSig(message));
    return pair.first;
  }
  base::Result<std::string> KeySig(std::string_view room_id) const override {
    return cr_.KeySig(room_id);
  }

 private:
  const teamchat::Crypto& cr_;
};

// The room directory the transport consults.
class LANDirectory {
 public:
  virtual ~LANDirectory() = default;
  virtual base::Result<std::vector<teamproto::Member>> AddLANMember(
      std::string_view room_id, const teamproto::Member& member) = 0;
  virtual std::optional<std::string> InviteSecret(std::string_view room_id) = 0;
  // Unix ms of the newest invite code issued for the room; 0 when none.
  virtual int64_t InviteIssuedAt(std::string_view room_id) = 0;
  virtual bool IsMember(std::string_view room_id, std::string_view user_id) = 0;
  virtual std::optional<std::string> KnownFingerprint(std::string_view room_id,
                                                      std::string_view user_id) = 0;
  // Whether the member is known to speak the hello bound to its connection
  // (remembered with its pins); Note records that it does.
  virtual bool SpeaksBoundHello(std::string_view room_id, std::string_view user_id) = 0;
  virtual base::Result<> NoteBoundHello(std::string_view room_id, std::string_view user_id) = 0;
  virtual std::string MyProfile() = 0;
  virtual void NoteLANProfile(std::string_view room_id, std::string_view user_id,
                              std::string_view profile) = 0;
  virtual std::optional<std::string> RoomByHash(std::string_view hash) = 0;
  // The room's member rows (the join answer of a member).
  virtual base::Result<std::vector<teamproto::Member>> Members(std::string_view room_id) = 0;
};

class StoreDirectory final : public LANDirectory {
 public:
  explicit StoreDirectory(teamchat::Store& store) : st_(store) {}
  base::Result<std::vector<teamproto::Member>> AddLANMember(
      std::string_view room_id, const teamproto::Member& member) override {
    return st_.AddLANMember(room_id, member);
  }
  std::optional<std::string> InviteSecret(std::string_view room_id) override {
    return st_.InviteSecret(room_id);
  }
  int64_t InviteIssuedAt(std::string_view room_id) override { return st_.InviteIssuedAt(room_id); }
  bool IsMember(std::string_view room_id, std::string_view user_id) override {
    return st_.IsMember(room_id, user_id);
  }
  std::optional<std::string> KnownFingerprint(std::string_view room_id,
                                              std::string_view user_id) override {
    return st_.KnownFingerprint(room_id, user_id);
  }
  bool SpeaksBoundHello(std::string_view room_id, std::string_view user_id) override {
    return st_.LANBoundHello(room_id, user_id);
  }
  base::Result<> NoteBoundHello(std::string_view room_id, std::string_view user_id) override {
    return st_.MarkLANBoundHello(room_id, user_id);
  }
  std::string MyProfile() override { return st_.MyProfile(); }
  void NoteLANProfile(std::string_view room_id, std::string_view user_id,
                      std::string_view profile) override {
    st_.NoteLANProfile(room_id, user_id, profile);
  }
  std::optional<std::string> RoomByHash(std::string_view hash) override {
    return st_.RoomByHash(hash);
  }
  base::Result<std::vector<teamproto::Member>> Members(std::string_view room_id) override {
    return st_.Members(room_id);
  }

 private:
  teamchat::Store& st_;
};

// Called for every non-empty data frame from a member, on its connection's
// thread, frames of one connection in order.
using FrameHandler = std::function<void(const LANPeer& peer, std::string_view payload)>;

struct TransportOptions {
  base::Duration dial_timeout = 5s;   // bounds one Send or Join
  base::Duration stream_idle = 30s;   // the accepting side's read deadline
  base::Duration close_grace = 2s;    // waiting for the peer's close
  size_t max_accepted = 64;
  std::function<int64_t()> now_ms;   // Unix ms; the system clock when empty
};

// What the hello check decided.
struct HelloCheck {
  std::string room_id;
  std::string cert_fp;
  bool member = false;
  uint64_t code = 0;
  std::optional<base::Error> err;
};

enum class NonMemberRule { kAccepting, kRefuse, kAdmit };

struct JoinResult {
  std::vector<teamproto::Member> members;
  LANPeer peer;
};

class LANTransport {
 public:
  // Borrows everything; the identity, signer and directory may be null (the
  // operations then fail as documented).
  LANTransport(const LANIdentity* identity, const LANSigner* signer, LANDirectory* dir,
               FrameHandler handler, TransportOptions options = {});
  ~LANTransport();
  LANTransport(const LANTransport&) = delete;
  LANTransport& operator=(const LANTransport&) = delete;

  // The port listened on. Errors: "teamchat: нет справочника комнат для
  // прямого пути", "teamchat: нет сертификата прямого соединения",
  // "teamchat: транспорт уже слушает", "teamchat: транспорт уже закрыт", the
  // socket's.
  base::Result<uint16_t> Listen(uint16_t port);
  uint16_t Port() const;
  // Stops listening, closes accepted connections (code 0, "транспорт закрыт")
  // and waits for their threads; may be called more than once.
  void Close();
  // Close, and the dialling side ends too: the I/O thread stops, and Send
  // and Join fail with "teamchat: транспорт уже закрыт". For an owner that
  // is done with the transport; may be called more than once.
  void Shutdown();

  // One data frame to one peer, acknowledged; the peer as seen.
  base::Result<LANPeer> Send(const base::Context& ctx, std::string_view room_id,
                             const LANPeer& peer, std::string_view frame);
  // The joiner's side of the join exchange with one peer.
  base::Result<JoinResult> Join(const base::Context& ctx, std::string_view room_id,
                                const LANPeer& peer, std::string_view secret,
                                std::string_view profile);

  // The hello check (exposed for tests).
  HelloCheck CheckHello(const LANHello& hello, std::string_view peer_cert_der,
                        std::string_view exporter, std::optional<std::string_view> known_room,
                        std::optional<std::string_view> expected_fp, NonMemberRule rule);
  base::Result<LANHello> NewHello(std::string_view room_id, std::string_view exporter);

 private:
  void OnAccept(std::unique_ptr<QuicConn> conn);
  void Serve(QuicConn& conn);
  void ServeJoin(QuicConn& conn, std::string_view room_id, const LANHello& own,
                 const LANHello& peer, std::string_view request);
  bool JoinOpen(std::string_view room_id, std::string* why);
  int64_t NowMs() const;
  base::Result<std::unique_ptr<QuicConn>> DialPeer(const base::Context& ctx, const LANPeer& peer,
                                                   std::string& expected);
  base::Result<std::pair<LANHello, HelloCheck>> ExchangeHellos(QuicConn& conn,
                                                               std::string_view room_id,
                                                               std::string_view expected,
                                                               NonMemberRule rule,
                                                               LANHello& own);
  void Done();

  const LANIdentity* id_;
  const LANSigner* signer_;
  LANDirectory* dir_;
  FrameHandler handler_;
  const TransportOptions opt_;
  std::unique_ptr<QuicEngine> engine_;
  std::optional<base::Error> engine_err_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false;        // guarded by mu_
  uint16_t port_ = 0;             // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::set<QuicConn*> conns_;     // guarded by mu_
  int running_ = 0;               // serving threads; guarded by mu_

};

// "teamchat: кадр прямого пути ..." helpers of the join exchange and the
// proofs: HMAC-SHA256 keyed with the secret's text over LANJoinMessage.
std::string LANJoinProof(std::string_view secret, std::string_view domain,
                         std::string_view room_id, std::string_view user_id,
                         std::string_view joiner_nonce, std::string_view inviter_nonce);

// Host and port of "host:port" or "[v6%zone]:port".
base::Result<std::pair<std::string, int>> LANSplitAddr(std::string_view address);

}  // namespace quorel::lan
