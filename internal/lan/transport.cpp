/*
 * Carries chat frames and room joins directly between two machines over QUIC, after each end has
 * shown a signed hello. On the dialling side Send and Join go through DialPeer and ExchangeHellos;
 * on the listening side OnAccept gives each connection its own thread, which runs Serve. The
 * dialler speaks first, and both ends judge the other's hello with CheckHello. Serve then hands
 * frames to the handler, or passes a join to ServeJoin, where both sides prove that they know the
 * invite secret. One mutex guards the closed and listening flags, the port, the open connections
 * and the count of running threads that Close waits for.
 */
#include "internal/lan/transport.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/lan/frame.h"
#include "internal/lan/join_messages.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::lan {
namespace {

// Compares in a time that does not depend on where the bytes differ, so a wrong proof does not
// reveal how much of it was right. The length may show; it is the same for each proof.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Serve sends the code and the text to the peer as it closes; ExchangeHellos puts both into the
// error it returns.
HelloCheck Refuse(uint64_t code, base::Error err) {
  HelloCheck c;
  c.code = code;
  c.err = std::move(err);
  return c;
}

base::Result<> WriteFrame(QuicConn& conn, std::string_view payload) {
  return conn.Write(EncodeLANFrame(payload));
}

base::Error NotBuilt() { return base::MakeError("teamchat: транспорт прямого соединения не собран"); }

}  // namespace

// HMAC-SHA256 keyed with the invite secret, returned as 32 raw bytes. The joiner's nonce comes
// first at both ends: Join passes its own nonce and then the peer's, ServeJoin the peer's and then
// its own. The request and the answer use different domains, so a proof sent one way cannot be
// returned as the other.
std::string LANJoinProof(std::string_view secret, std::string_view domain,
                         std::string_view room_id, std::string_view user_id,
                         std::string_view joiner_nonce, std::string_view inviter_nonce) {
  const std::string msg =
      teamproto::LANJoinMessage(domain, room_id, user_id, joiner_nonce, inviter_nonce);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Splits "host:port" or "[host]:port". "[::1]:80" gives "::1" and 80, as the bracket closes at
// index 4 and the port starts at index 6. An empty host and port 0 pass here; DialPeer refuses
// both.
base::Result<std::pair<std::string, int>> LANSplitAddr(std::string_view address) {
  if (address.empty()) return base::MakeError("teamchat: нет адреса");
  std::string_view host, port;
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return base::MakeError("teamchat: адрес {} не разобран", address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::MakeError("teamchat: адрес {} не разобран", address);
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 address needs brackets. For a bare "::1" the last colon leaves ":" as the host,
    // which still holds a colon, so it is refused rather than cut in the wrong place.
    if (host.find(':') != std::string_view::npos) {
      return base::MakeError("teamchat: адрес {} не разобран", address);
    }
  }
  int p = 0;
  // Five digits make 99999 at most, so the sum below cannot overflow an int; the range is checked
  // after the loop.
  if (port.empty() || port.size() > 5) return base::MakeError("teamchat: порт {} не разобран", port);
  for (char c : port) {
    if (c < '0' || c > '9') return base::MakeError("teamchat: порт {} не разобран", port);
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return base::MakeError("teamchat: порт {} не разобран", port);
  return std::pair<std::string, int>(std::string(host), p);
}

// An engine that cannot be made does not fail the constructor: the error is kept and returned by
// Listen, Send and Join. Without an identity there is neither an engine nor an error, which is why
// those methods test `id_` before they read `engine_err_`.
LANTransport::LANTransport(const LANIdentity* identity, const LANSigner* signer,
                           LANDirectory* dir, FrameHandler handler, TransportOptions options)
    : id_(identity), signer_(signer), dir_(dir), handler_(std::move(handler)),
      opt_(std::move(options)) {
  if (id_ != nullptr) {
    QuicOptions q;
    q.handshake_timeout = opt_.dial_timeout;
    q.idle_timeout = opt_.stream_idle;
    q.max_accepted = opt_.max_accepted;
    auto engine = QuicEngine::New(*id_, q);
    if (engine) {
      engine_ = std::move(*engine);
    } else {
      engine_err_ = engine.error();
    }
  }
}

// Close comes first because the connection threads use this object; when it returns they have
// finished with it, and the engine can be shut down.
LANTransport::~LANTransport() {
  Close();
  if (engine_) engine_->Shutdown("транспорт закрыт");
}

int64_t LANTransport::NowMs() const {
  if (opt_.now_ms) return opt_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the mutex twice, with the engine's Listen between the two. OnAccept needs the same mutex,
// and a connection may come in before the engine's call has returned.
base::Result<uint16_t> LANTransport::Listen(uint16_t port) {
  if (dir_ == nullptr) return base::MakeError("teamchat: нет справочника комнат для прямого пути");
  if (id_ == nullptr) return base::MakeError("teamchat: нет сертификата прямого соединения");
  if (!engine_) return std::unexpected(*engine_err_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::MakeError("teamchat: транспорт уже закрыт");
    if (listening_) return base::MakeError("teamchat: транспорт уже слушает");
    // The claim makes a second caller fail at once while the first is still binding.
    listening_ = true;  // claimed; a failure below gives it back
  }
  auto bound = engine_->Listen(port, [this](std::unique_ptr<QuicConn> conn) {
    OnAccept(std::move(conn));
  });
  std::lock_guard lock(mu_);
  if (!bound) {
    listening_ = false;
    return std::unexpected(bound.error());
  }
  if (closed_) {
    // Close ran meanwhile: its StopListening may have come first.
    engine_->StopListening();
    return base::MakeError("teamchat: транспорт уже закрыт");
  }
  // `port` may be 0 to let the system choose, so the port kept is the one really bound.
  port_ = *bound;
  return *bound;
}

uint16_t LANTransport::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// May be called again: a later call closes nothing anew but still waits for the threads to end.
void LANTransport::Close() {
  std::vector<QuicConn*> conns;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      port_ = 0;
      conns.assign(conns_.begin(), conns_.end());
      // Done under the mutex because a connection's thread frees it under the same mutex, so these
      // pointers cannot go stale here. The close makes a thread that is blocked in a read return.
      for (QuicConn* c : conns) c->Close(kCloseOK, "транспорт закрыт");
    }
  }
  // The mutex is free again here, as the threads need it to sign off before the wait below can
  // end.
  if (engine_) engine_->StopListening();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void LANTransport::Shutdown() {
  Close();
  if (engine_) engine_->Shutdown("транспорт закрыт");
}

void LANTransport::OnAccept(std::unique_ptr<QuicConn> conn) {
  std::lock_guard lock(mu_);
  // Checked under the mutex that Close takes, so a connection is either in the set when Close goes
  // through it or is turned away here.
  if (closed_) {
    conn->Close(kCloseOK, "транспорт закрыт");
    return;
  }
  QuicConn* raw = conn.get();
  conns_.insert(raw);
  // Counted before the thread starts; otherwise Close could see zero and return while a thread is
  // about to use this object.
  ++running_;
  std::thread([this, conn = std::move(conn)]() mutable {
    // An exception that left a thread would end the whole process, so it stops at this connection.
    try {
      Serve(*conn);
    } catch (const std::exception& e) {
      base::Log("team-chat lan", "соединение: {}", e.what());
    }
    conn->Close(kCloseOK, "");
    // The connection leaves the set and is freed before the count drops, so none is left when
    // Close returns. Notifying under the mutex keeps the waiting Close, and a destructor behind
    // it, from going on while the condition variable is still in use.
    std::lock_guard lock(mu_);
    conns_.erase(conn.get());
    conn.reset();
    --running_;
    cv_.notify_all();
  }).detach();
}

// Open while the room has an invite secret with a known issue time no more than kJoinWindowMs ago.
// `why` is written just when the answer is no, and may be null.
bool LANTransport::JoinOpen(std::string_view room_id, std::string* why) {
  auto secret = dir_->InviteSecret(room_id);
  const int64_t issued = dir_->InviteIssuedAt(room_id);
  const bool open = secret && issued > 0 && NowMs() - issued <= kJoinWindowMs;
  if (!open && why != nullptr) *why = kJoinClosedReason;
  return open;
}

// The hello names the room by its hash, while the signature covers the room id itself, so the
// receiver must already know the room to check it.
base::Result<LANHello> LANTransport::NewHello(std::string_view room_id,
                                              std::string_view exporter) {
  LANHello h;
  h.nonce.resize(kNonceSize);
  base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.nonce.data()), kNonceSize));
  h.room_hash = teamchat::RoomHash(room_id);
  h.user_id = signer_->UserID();
  h.identity_pub = signer_->IdentityPub();
  h.x25519_pub = signer_->X25519Pub();
  QUOREL_ASSIGN_OR_RETURN(h.sig, signer_->SignLANHello(room_id, h.nonce, h.x25519_pub));
  h.profile = dir_->MyProfile();
  // The second signature also covers this connection's exporter value. The other end checks it
  // against its own, so a hello copied into a connection with another value does not verify.
  if (!exporter.empty()) {
    QUOREL_ASSIGN_OR_RETURN(
        h.bind_sig,
        signer_->SignBinding(HelloBindingMessage(room_id, h.user_id, h.nonce, exporter)));
  }
  return h;
}

// Runs its checks in a fixed order and stops at the first that fails, with the close code for it.
// The listening side passes no room and no fingerprint and finds the room by hash; the dialling
// side passes both. On success the result holds the room, the certificate's fingerprint and
// whether the peer is a member.
HelloCheck LANTransport::CheckHello(const LANHello& hello, std::string_view peer_cert_der,
                                    std::string_view exporter,
                                    std::optional<std::string_view> known_room,
                                    std::optional<std::string_view> expected_fp,
                                    NonMemberRule rule) {
  // 1. a certificate
  if (peer_cert_der.empty()) {
    return Refuse(kCloseBadHello, base::MakeError("teamchat: у собеседника нет сертификата"));
  }
  const std::string cert_fp = FingerprintOfCert(peer_cert_der);
  // 2. the expected fingerprint
  if (expected_fp && !VerifyLANPin(peer_cert_der, *expected_fp)) {
    return Refuse(kCloseBadPin, base::Error(kLANPinMismatch));
  }
  // 3. the room
  std::string room;
  const std::string hash = base::ToLowerAscii(hello.room_hash);
  if (known_room) {
    if (teamchat::RoomHash(*known_room) != hash) {
      return Refuse(kCloseBadHello,
                    base::MakeError("teamchat: комната не сходится с приглашением"));
    }
    room = std::string(*known_room);
  } else {
    auto found = dir_->RoomByHash(hash);
    if (!found) {
      return Refuse(kCloseBadHello, base::MakeError("teamchat: комната по отпечатку не найдена"));
    }
    room = *found;
  }
  // 4. key and signature lengths
  if (hello.identity_pub.size() != 32 || hello.sig.size() != 64) {
    return Refuse(kCloseBadSignature,
                  base::MakeError("teamchat: ключ или подпись неверной длины"));
  }
  // 5. form
  if (hello.nonce.empty() || hello.nonce.size() > 64 || hello.x25519_pub.size() != 32) {
    return Refuse(kCloseBadHello, base::MakeError("teamchat: hello неверной формы"));
  }
  // 6. user id
  if (hello.user_id.empty() || hello.user_id != teamproto::UserIDFromIdentity(hello.identity_pub)) {
    return Refuse(kCloseBadHello, base::MakeError("teamchat: user_id не сходится с ключом"));
  }
  // 7. signature
  if (!teamproto::VerifyEd25519(
          hello.identity_pub,
          teamproto::LANHelloMessage(room, hello.user_id, hello.nonce, hello.x25519_pub),
          hello.sig)) {
    return Refuse(kCloseBadSignature, base::MakeError("teamchat: подпись hello неверна"));
  }
  // The binding to this connection: checked when sent, required of a member
  // once seen (the directory keeps that across restarts).
  if (!hello.bind_sig.empty()) {
    if (exporter.empty() ||
        !teamproto::VerifyEd25519(
            hello.identity_pub,
            HelloBindingMessage(room, hello.user_id, hello.nonce, exporter), hello.bind_sig)) {
      return Refuse(kCloseBadSignature,
                    base::MakeError("teamchat: привязка hello к соединению неверна"));
    }
  } else if (dir_->SpeaksBoundHello(room, hello.user_id)) {
    return Refuse(kCloseBadSignature, base::MakeError("teamchat: hello без привязки к соединению"));
  }
  // 8. the stored pin
  if (auto pin = dir_->KnownFingerprint(room, hello.user_id);
      pin && base::ToLowerAscii(base::TrimSpace(*pin)) != cert_fp) {
    return Refuse(kCloseBadPin, base::Error(kLANPinMismatch));
  }
  // Remembered of those let in only, so a stranger leaves nothing behind.
  auto let_in = [&](HelloCheck ok) {
    if (!hello.bind_sig.empty() && !dir_->SpeaksBoundHello(room, hello.user_id)) {
      // A failure to store this is logged and the peer is let in all the same.
      if (auto noted = dir_->NoteBoundHello(room, hello.user_id); !noted) {
        base::Log("team-chat lan", "привязка hello участника {} не запомнена: {}", hello.user_id,
                  noted.error());
      }
    }
    return ok;
  };
  HelloCheck ok;
  ok.room_id = room;
  ok.cert_fp = cert_fp;
  // 9. membership
  if (dir_->IsMember(room, hello.user_id)) {
    dir_->NoteLANProfile(room, hello.user_id, LANDisplayName(hello.profile));
    ok.member = true;
    return let_in(ok);
  }
  // 10. the non-member rule
  switch (rule) {
    case NonMemberRule::kAdmit:
      return let_in(ok);
    case NonMemberRule::kRefuse:
      return Refuse(kCloseBadHello, base::MakeError("teamchat: собеседник не участник комнаты"));
    case NonMemberRule::kAccepting: {
      std::string why;
      if (JoinOpen(room, &why)) return let_in(ok);
      return Refuse(kCloseBadHello, base::MakeError("teamchat: {}", why));
    }
  }
  return ok;
}

// Plays the listening side of one connection: reads the hello, checks it, answers with its own,
// then takes frames or a join. A plain return leaves the closing to OnAccept, with kCloseOK; where
// the peer should learn of a failure the code closes first with its own code.
void LANTransport::Serve(QuicConn& conn) {
  conn.SetDeadline(std::chrono::steady_clock::now() + opt_.stream_idle);
  if (!conn.WaitStream()) return;
  auto raw = ReadLANFrame(conn, kMaxHello);
  if (!raw) {
    conn.Close(kCloseBadHello, "hello не прочитан");
    return;
  }
  auto hello = DecodeHello(*raw);
  if (!hello) {
    conn.Close(kCloseBadHello, "hello не разобран");
    return;
  }
  const std::string exporter = conn.Exporter();
  HelloCheck check = CheckHello(*hello, conn.PeerCertDer(), exporter, std::nullopt, std::nullopt,
                                NonMemberRule::kAccepting);
  if (check.err) {
    conn.Close(check.code, check.err->What());
    return;
  }
  // Sent after the peer's hello has passed, so a refused caller gets a close code and a reason but
  // no keys or profile.
  auto own = NewHello(check.room_id, exporter);
  if (!own || !WriteFrame(conn, EncodeHello(*own))) return;

  // A non-member gets this far only through an open invite, so the one frame read from it has to
  // be a join request and never reaches the handler.
  if (!check.member) {
    auto request = ReadLANFrame(conn, kMaxFrame);
    if (!request) {
      conn.Close(kCloseBadFrame, "запрос входа не прочитан");
      return;
    }
    ServeJoin(conn, check.room_id, *own, *hello, *request);
    return;
  }

  auto [host, port] = conn.Remote();
  LANPeer peer{host, port, check.cert_fp, "", hello->user_id};
  bool first = true;
  for (;;) {
    auto frame = ReadLANFrame(conn, kMaxFrame);
    if (!frame) {
      // The end of the stream means that the sender has finished, and the empty frame is the
      // confirmation Send waits for. It says the frames were read, not that the handler succeeded.
      // The wait keeps OnAccept from closing at once, which in QUIC could discard the confirmation
      // on its way.
      if (frame.error().Is(kEndOfStream)) {
        if (WriteFrame(conn, "") && conn.Finish()) {
          conn.WaitEnded(std::chrono::steady_clock::now() + opt_.close_grace);
        }
      } else {
        conn.Close(kCloseBadFrame, "кадр не прочитан");
      }
      return;
    }
    if (first) {
      // Just the first frame may be a join request; a later one of the same form goes to the
      // handler.
      first = false;
      // A member that asks to join again gets the answer rather than silence.
      if (auto req = DecodeJoinRequest(*frame); req && req->kind == "join_request") {
        ServeJoin(conn, check.room_id, *own, *hello, *frame);
        return;
      }
    }
    if (frame->empty() || !handler_) continue;
    // A throwing handler costs one frame: it is logged, and the loop reads on.
    try {
      handler_(peer, *frame);
    } catch (const std::exception& e) {
      base::Log("team-chat lan", "обработчик кадра: {}", e.what());
    }
  }
}

// Answers a join on a connection whose hellos have been exchanged. Before the proof has been
// checked no member is added or listed. After that a failure to store is reported in the response,
// without a proof.
void LANTransport::ServeJoin(QuicConn& conn, std::string_view room_id, const LANHello& own,
                             const LANHello& peer, std::string_view request) {
  auto req = DecodeJoinRequest(request);
  if (!req || req->kind != "join_request" || req->room_id != room_id) {
    conn.Close(kCloseBadFrame, "ожидался запрос входа");
    return;
  }
  std::string why;
  // Asked again because a known member comes here without the check in CheckHello, and because the
  // window may have closed since a newcomer's hello.
  if (!JoinOpen(room_id, &why)) {
    conn.Close(kCloseBadHello, why);
    return;
  }
  const std::string secret = *dir_->InviteSecret(room_id);
  const std::string want = LANJoinProof(secret, teamproto::kLANJoinDomain, room_id, peer.user_id,
                                        peer.nonce, own.nonce);
  if (!SameBytes(want, req->proof)) {
    conn.Close(kCloseBadProof, "секрет приглашения не сходится");
    return;
  }
  LANJoinResponse resp;
  resp.kind = "join_response";
  base::Result<std::vector<teamproto::Member>> members = std::vector<teamproto::Member>();
  // Someone who is already a member just gets the list, and the stored record stays as it is.
  if (dir_->IsMember(room_id, peer.user_id)) {
    members = dir_->Members(room_id);
  } else {
    // Id and keys come from the hello, whose signature was checked; the request adds the profile
    // and the key signature.
    teamproto::Member m;
    m.user_id = peer.user_id;
    m.identity_pub = peer.identity_pub;
    m.x25519_pub = peer.x25519_pub;
    m.role = "member";
    m.status = "active";
    m.profile = LANDisplayName(req->profile);
    // Kept only when it binds the key of the hello to this room.
    if (teamproto::VerifyRelayKey(room_id, m.user_id, m.identity_pub, m.x25519_pub,
                                  req->x25519_sig)) {
      m.x25519_sig = req->x25519_sig;
    }
    members = dir_->AddLANMember(room_id, m);
  }
  if (!members) {
    resp.error = "участник не сохранён";
  } else {
    resp.members = std::move(*members);
    // My own record goes out with my keys and the signature that binds my
    // X25519 key to the room, however it was stored (a room's creator and a
    // member who joined here keep none): without it the joiner keeps no
    // X25519 key for me and could never write to me.
    for (teamproto::Member& m : resp.members) {
      if (m.user_id != signer_->UserID()) continue;
      m.identity_pub = signer_->IdentityPub();
      m.x25519_pub = signer_->X25519Pub();
      if (auto sig = signer_->KeySig(room_id)) m.x25519_sig = std::move(*sig);
    }
    // Made with this side's own user id and the second domain, so the joiner can tell that the
    // acceptor knows the secret too.
    resp.proof = LANJoinProof(secret, teamproto::kLANJoinAckDomain, room_id, signer_->UserID(),
                              peer.nonce, own.nonce);
  }
  if (!WriteFrame(conn, EncodeJoinResponse(resp)) || !conn.Finish()) return;
  // One deadline covers both the joiner's empty frame and the end of the connection. If the frame
  // does not come, the new member stays stored.
  const auto grace = std::chrono::steady_clock::now() + opt_.close_grace;
  conn.SetDeadline(grace);
  auto ack = ReadLANFrame(conn, 0);
  if (!ack) return;
  conn.WaitEnded(grace);
}

// Normalises the fingerprint into `expected`, which the caller then hands to ExchangeHellos, so
// the certificate is checked against the same value again with the hello.
base::Result<std::unique_ptr<QuicConn>> LANTransport::DialPeer(const base::Context& ctx,
                                                               const LANPeer& peer,
                                                               std::string& expected) {
  expected = base::ToLowerAscii(base::TrimSpace(peer.fingerprint));
  // The range is checked before the cast to 16 bits, where 65616 would turn into port 80.
  if (peer.host.empty() || peer.port < 1 || peer.port > 65535 || !IsFingerprint(expected)) {
    return base::MakeError("teamchat: сосед без адреса или отпечатка");
  }
  QUOREL_ASSIGN_OR_RETURN(auto conn, engine_->Dial(ctx, peer.host,
                                                   static_cast<uint16_t>(peer.port), expected));
  // Send and Join pass a context limited by dial_timeout, so that one limit covers the dial, the
  // hellos and the wait for the answer.
  conn->SetDeadline(ctx.Deadline());
  QUOREL_RETURN_IF_ERROR(conn->OpenStream());
  return conn;
}

// Writes first, because Serve says nothing until it has read a hello. `own` is handed back since
// Join needs its nonce for the proofs.
base::Result<std::pair<LANHello, HelloCheck>> LANTransport::ExchangeHellos(
    QuicConn& conn, std::string_view room_id, std::string_view expected, NonMemberRule rule,
    LANHello& own) {
  const std::string exporter = conn.Exporter();
  QUOREL_ASSIGN_OR_RETURN(own, NewHello(room_id, exporter));
  QUOREL_RETURN_IF_ERROR(WriteFrame(conn, EncodeHello(own)));
  auto raw = ReadLANFrame(conn, kMaxHello);
  if (!raw) {
    return base::Error::WithCause(
        fmt::format("teamchat: сосед не ответил на hello: {}", raw.error().What()), raw.error());
  }
  auto hello = DecodeHello(*raw);
  if (!hello) return base::MakeError("teamchat: hello соседа не разобран");
  HelloCheck check =
      CheckHello(*hello, conn.PeerCertDer(), exporter, room_id, expected, rule);
  if (check.err) {
    return base::Error::WithCause(
        fmt::format("{} (код закрытия {})", check.err->What(), check.code), *check.err);
  }
  return std::pair<LANHello, HelloCheck>(std::move(*hello), std::move(check));
}

base::Result<LANPeer> LANTransport::Send(const base::Context& ctx, std::string_view room_id,
                                         const LANPeer& peer, std::string_view frame) {
  if (id_ == nullptr || signer_ == nullptr || dir_ == nullptr) return NotBuilt();
  if (!engine_) return std::unexpected(*engine_err_);
  // An empty frame is the confirmation in this protocol, and Serve would skip it without calling
  // the handler.
  if (frame.empty()) return base::MakeError("teamchat: пустой кадр");
  if (frame.size() > kMaxFrame) {
    return base::MakeError("teamchat: кадр {} байт больше предела {}", frame.size(), kMaxFrame);
  }
  auto [dctx, cancel] = base::WithTimeout(ctx, opt_.dial_timeout);
  base::ScopedCancel scoped(cancel);
  std::string expected;
  QUOREL_ASSIGN_OR_RETURN(auto conn, DialPeer(dctx, peer, expected));
  LANHello own;
  // kRefuse stops here before the frame is written, so someone who is not a member of the room
  // never receives it.
  QUOREL_ASSIGN_OR_RETURN(auto hellos,
                          ExchangeHellos(*conn, room_id, expected, NonMemberRule::kRefuse, own));
  QUOREL_RETURN_IF_ERROR(WriteFrame(*conn, frame));
  // Must come before the read: Serve confirms once it sees the end of the stream, so without it
  // both ends would wait until a deadline.
  QUOREL_RETURN_IF_ERROR(conn->Finish());
  // An error here does not prove that the frame was lost, as Serve calls the handler before it
  // confirms. A repeated Send may deliver it twice.
  if (auto ack = ReadLANFrame(*conn, 0); !ack) {
    return base::Error::WithCause(
        fmt::format("teamchat: подтверждение не получено: {}", ack.error().What()), ack.error());
  }
  conn->Close(kCloseOK, "");
  // The address is the one dialled; fingerprint, profile and user id come from the checked
  // connection.
  return LANPeer{peer.host, peer.port, hellos.second.cert_fp, hellos.first.profile,
                 hellos.first.user_id};
}

// Joins a room through a peer that holds the invite, and returns the member list it sent. The list
// is used only after the peer has proved that it knows the secret.
base::Result<JoinResult> LANTransport::Join(const base::Context& ctx, std::string_view room_id,
                                            const LANPeer& peer, std::string_view secret,
                                            std::string_view profile) {
  if (id_ == nullptr || signer_ == nullptr || dir_ == nullptr) return NotBuilt();
  if (!engine_) return std::unexpected(*engine_err_);
  if (room_id.empty() || secret.empty()) {
    return base::MakeError("teamchat: вступление без комнаты или секрета");
  }
  auto [dctx, cancel] = base::WithTimeout(ctx, opt_.dial_timeout);
  base::ScopedCancel scoped(cancel);
  std::string expected;
  QUOREL_ASSIGN_OR_RETURN(auto conn, DialPeer(dctx, peer, expected));
  LANHello own;
  QUOREL_ASSIGN_OR_RETURN(auto hellos,
                          ExchangeHellos(*conn, room_id, expected, NonMemberRule::kAdmit, own));
  const LANHello& theirs = hellos.first;
  LANJoinRequest req;
  req.kind = "join_request";
  req.room_id = std::string(room_id);
  req.profile = std::string(profile);
  req.proof = LANJoinProof(secret, teamproto::kLANJoinDomain, room_id, signer_->UserID(),
                           own.nonce, theirs.nonce);
  // The signature is optional: without it the acceptor still adds this member, but stores no
  // signature for its X25519 key.
  if (auto sig = signer_->KeySig(room_id)) req.x25519_sig = std::move(*sig);
  QUOREL_RETURN_IF_ERROR(WriteFrame(*conn, EncodeJoinRequest(req)));
  auto raw = ReadLANFrame(*conn, kMaxFrame);
  if (!raw) {
    return base::Error::WithCause(
        fmt::format("teamchat: сосед не ответил на вход: {}", raw.error().What()), raw.error());
  }
  auto resp = DecodeJoinResponse(*raw);
  if (!resp || resp->kind != "join_response") {
    return base::MakeError("teamchat: ответ на вход не разобран");
  }
  // Looked at before the proof, because ServeJoin sends no proof along with an error.
  if (!resp->error.empty()) {
    return base::MakeError("teamchat: сосед отказал во входе: {}", resp->error);
  }
  // The nonces stand in the same order as in the request, but the user id is now the acceptor's.
  const std::string want = LANJoinProof(secret, teamproto::kLANJoinAckDomain, room_id,
                                        theirs.user_id, own.nonce, theirs.nonce);
  if (!SameBytes(want, resp->proof)) {
    return base::MakeError("teamchat: сосед не доказал знание секрета приглашения");
  }
  // ServeJoin waits for this empty frame after its response; it tells that the response arrived
  // and was accepted.
  QUOREL_RETURN_IF_ERROR(WriteFrame(*conn, ""));
  QUOREL_RETURN_IF_ERROR(conn->Finish());
  // The acceptor's own keys are the ones its signed hello carried.
  for (teamproto::Member& m : resp->members) {
    if (m.user_id == theirs.user_id) {
      m.identity_pub = theirs.identity_pub;
      m.x25519_pub = theirs.x25519_pub;
    }
  }
  JoinResult result;
  result.members = std::move(resp->members);
  result.peer = LANPeer{peer.host, peer.port, hellos.second.cert_fp, theirs.profile,
                        theirs.user_id};
  conn->Close(kCloseOK, "");
  return result;
}

}  // namespace quorel::lan
