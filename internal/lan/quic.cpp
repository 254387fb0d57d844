/*
 * Carries one byte stream per connection over QUIC, with ngtcp2 doing the transport and GnuTLS
 * doing TLS 1.3. A single I/O thread owns the sockets, the timers and the ngtcp2 and GnuTLS
 * objects. User threads hold a QuicConn handle, change flags and buffers in the shared
 * QuicConnState under its mutex, and poke an eventfd so that the loop acts on them. Results travel
 * back through the same state and its condition variable. Engine-wide requests go to the loop as
 * queued commands. A connection first becomes "ended", and its resources are released later, in
 * Reap.
 */
#include "internal/lan/quic.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/lan/hello.h"

namespace quorel::lan {
namespace {

// Length of the connection IDs made here. A short-header packet does not say how long its
// destination ID is, so ReadListener passes this same value to the decoder; if the two differed,
// lookups in by_cid would miss.
constexpr size_t kCidLen = 18;
// Size of each output buffer and also the payload limit given to ngtcp2 in Defaults. Raise both
// together or not at all.
constexpr size_t kMaxPacket = 1452;
constexpr size_t kRxBytes = 65536;  // the largest UDP datagram
// Bytes a peer may have in flight or unread on the stream. The window is given back only as the
// user reads, so this also bounds the unread part of QuicConnState::in.
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kConnWindow = 2 << 20;
// Only TLS 1.3 is offered, as QUIC needs it. The middlebox compatibility mode is off because QUIC
// does not permit it.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1";

// Monotonic nanoseconds. Every timestamp given to ngtcp2 and every expiry compared with it must
// come from this clock; a wall clock could step backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Expects a duration that is not negative; a negative one would wrap to a huge unsigned value.
uint64_t Nanos(base::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Random(uint8_t* dest, size_t n) { base::RandomBytes(std::span<uint8_t>(dest, n)); }

// Map key made of the raw ID bytes. They may include zeros, hence the explicit length.
std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The shared eventfd that wakes the I/O thread; outlives the engine while any
// connection handle still holds it.
struct Waker {
  int fd = -1;
  Waker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  // May be called from any thread. Pokes add up in the eventfd's counter, so several before one
  // wake-up cost a single pass. The write fails with a full counter, but then the descriptor is
  // readable already, so the result can be ignored.
  void Poke() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    // The first read resets the counter to zero and the next fails with EAGAIN, which ends the
    // loop because the descriptor is non-blocking.
    while (read(fd, &v, sizeof v) > 0) {
    }
  }
};

// Numeric host and port of a socket address; an empty host and port 0 for any other family.
std::pair<std::string, uint16_t> AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return {buf, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    // The dual-stack listener sees IPv4 peers as mapped IPv6 addresses. The last 4 of the 16 bytes
    // are the IPv4 address, so such a peer is shown in plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
      return {buf, ntohs(a.sin6_port)};
    }
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // A link-local address means nothing without its interface, so the scope is appended, as in
    // "%eth0", or as a number when the interface name cannot be found.
    if (a.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(a.sin6_scope_id, name) != nullptr) {
        host += "%" + std::string(name);
      } else {
        host += "%" + std::to_string(a.sin6_scope_id);
      }
    }
    return {host, ntohs(a.sin6_port)};
  }
  return {"", 0};
}

}  // namespace

// State shared by the I/O thread and the user's handle, kept alive by shared_ptr on both sides. It
// outlives the network connection: after Release the buffered input, the certificate and the end
// error can still be read.
struct QuicConnState {
  std::shared_ptr<Waker> waker;
  std::mutex mu;
  std::condition_variable_any cv;

  // Touched by the I/O thread only (under mu).
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // GnuTLS and the ngtcp2 crypto helpers keep a pointer to this member, so the state must not move
  // in memory.
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  // True while this connection is included in accepted_alive, so that Release subtracts it once.
  bool counted = false;
  // For an accepted connection this is the listener's descriptor, only borrowed. A dialled one has
  // its own socket, and own_fd tells Release to close it.
  int fd = -1;
  bool own_fd = false;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Keys under which by_cid may point here; filled on the accepting side only, and removed by
  // Release.
  std::vector<std::string> cids;
  // Set when a server handshake completes and cleared when Loop hands the connection to on_accept.
  // The handover waits because the handshake callback runs inside ngtcp2 with mu held.
  bool accept_pending = false;
  // Holds for one WritePackets pass: the stream can take no more data now, but other frames still
  // can go out.
  bool stream_blocked = false;
  // The QuicEngine::Impl, untyped; OnNewCid casts it back on the I/O thread.
  void* engine = nullptr;

  // Shared with the user thread (under mu).
  std::string expected_fp;
  bool pin_failed = false;
  bool handshake_done = false;
  bool ended = false;
  // Set whenever ended is true, which is why code that has checked ended dereferences it without a
  // test.
  std::optional<base::Error> end_err;
  int64_t stream_id = -1;
  bool want_open = false;
  // Received bytes; those before in_pos have been read already.
  std::string in;
  size_t in_pos = 0;
  bool in_fin = false;
  bool in_reset = false;
  // Bytes the user has read whose flow-control credit has not yet been returned to the peer. Drive
  // returns it and resets this to zero.
  uint64_t consumed = 0;
  // Written chunks not yet fully acknowledged. ngtcp2 keeps pointers into them for retransmission,
  // so a chunk must stay in place until OnAcked drops it. A deque does not move its elements when
  // one is added at the back; a vector would.
  std::deque<std::string> out;
  // Stream offset of the first byte of out.front(). It holds that out_front_off <= out_submitted
  // <= out_queued. After writes of 100 and 50 bytes, with 120 handed to ngtcp2 and 100
  // acknowledged, the three are 100, 120 and 150.
  uint64_t out_front_off = 0;
  uint64_t out_queued = 0;
  uint64_t out_submitted = 0;
  bool out_fin = false;
  bool out_fin_sent = false;
  std::optional<CloseInfo> close_req;
  std::string peer_cert;
  std::string exporter;
  // Limit for WaitStream, OpenStream and ReadSome; without a value they wait until something
  // happens.
  std::optional<base::SteadyTime> deadline;

  // Call with mu held. The first error wins, so a later cleanup cannot hide the real cause.
  // Nothing is freed here, because callers may still be using conn; Reap does that.
  void End(base::Error err) {
    if (!ended) {
      ended = true;
      end_err = std::move(err);
    }
    cv.notify_all();
  }
};

struct QuicEngine::Impl {
  LANIdentity id;
  QuicOptions opt;
  gnutls_certificate_credentials_t cred = nullptr;
  // Shared with each connection state, so that a handle left over after the engine is gone still
  // pokes an open descriptor.
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  int ep = -1;
  std::thread io;
  std::atomic<bool> shut{false};

  // Guards the command queue and the shutdown fields only. Commands run after it is released, so
  // they may post again.
  std::mutex q_mu;
  std::vector<std::function<void()>> cmds;  // guarded by q_mu
  bool stopped = false;                     // guarded by q_mu
  std::string shutdown_reason;              // guarded by q_mu

  // I/O thread only.
  int lfd = -1;
  sockaddr_storage laddr{};
  socklen_t llen = 0;
  std::function<void(std::unique_ptr<QuicConn>)> on_accept;
  // Two indexes for incoming packets: by connection ID for those sharing the listening socket, by
  // descriptor for dialled ones. The set "all" is what Loop and Reap walk.
  std::map<std::string, std::shared_ptr<QuicConnState>> by_cid;
  std::map<int, std::shared_ptr<QuicConnState>> by_fd;
  std::set<std::shared_ptr<QuicConnState>> all;
  size_t accepted_alive = 0;
  bool stop = false;
  // Datagrams are read into this one buffer (not a thread-local array: every
  // thread of the program would carry and clear that).
  std::unique_ptr<uint8_t[]> rx = std::make_unique_for_overwrite<uint8_t[]>(kRxBytes);
  ngtcp2_callbacks server_cbs{};
  ngtcp2_callbacks client_cbs{};

  // The I/O thread must have been joined before this runs. When New fails early there is no thread
  // yet, and this frees whatever had been made.
  ~Impl() {
    if (ep >= 0) close(ep);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  // False once shutdown has begun. Because stopped and the stop command are set under one lock,
  // nothing is queued behind the stop command, and what was queued before it runs in the same
  // batch or an earlier one.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(q_mu);
      if (stopped) return false;
      cmds.push_back(std::move(fn));
    }
    waker->Poke();
    return true;
  }

  // Runs fn on the I/O thread and waits for it.
  base::Result<> RunOnIO(std::function<base::Result<>()> fn) {
    // Must not be called on the I/O thread, which would then wait for itself. The promise sits in
    // a shared_ptr because std::function needs a copyable callable and a promise can only be
    // moved.
    auto done = std::make_shared<std::promise<base::Result<>>>();
    auto fut = done->get_future();
    if (!Post([fn = std::move(fn), done] { done->set_value(fn()); })) {
      return base::MakeError(base::kClosed, "teamchat: транспорт уже закрыт");
    }
    return fut.get();
  }

  void Loop();
  void ReadListener();
  void ReadOwn(QuicConnState& s);
  void NewServerConn(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t fromlen,
                     const uint8_t* data, size_t n);
  void InitClient(const std::shared_ptr<QuicConnState>& s);
  void ReadPacket(QuicConnState& s, const sockaddr_storage& from, socklen_t fromlen,
                  const uint8_t* data, size_t n);
  void Drive(QuicConnState& s);
  void WritePackets(QuicConnState& s);
  void SendClose(QuicConnState& s, const ngtcp2_connection_close_error& cc);
  void Fail(QuicConnState& s, int lib_error, std::string_view what);
  void SendRaw(QuicConnState& s, const uint8_t* data, size_t n);
  void Reap();
  void Release(QuicConnState& s);
  bool SetUpSession(QuicConnState& s);
  void CloseAll(std::string_view reason);
};

namespace {

QuicConnState* StateOf(void* user_data) { return static_cast<QuicConnState*>(user_data); }

// The crypto helpers reach the connection through this at call time, so conn must be set before
// the session is used.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnState*>(ref->user_data)->conn;
}

// Runs inside ngtcp2_conn_read_pkt with mu held by the caller, like the other stream callbacks.
int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                     const uint8_t* data, size_t datalen, void* user_data, void*) {
  QuicConnState* s = StateOf(user_data);
  // The accepting side adopts the first stream the peer opens. Bit 2 of a QUIC stream ID marks a
  // one-way stream: ID 0 is adopted, ID 2 is not.
  if (s->stream_id < 0 && s->server && !ngtcp2_conn_is_local_stream(conn, stream_id) &&
      (stream_id & 2) == 0) {
    s->stream_id = stream_id;
  }
  if (stream_id != s->stream_id) {
    // Only the first stream counts; give the window back for any other.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // No window is extended here, unlike for a foreign stream above. Credit returns only through
  // ReadSome and Drive, which makes a slow reader slow the sender down.
  s->in.append(reinterpret_cast<const char*>(data), datalen);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->in_fin = true;
  s->cv.notify_all();
  return 0;
}

int OnStreamOpen(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
  QuicConnState* s = StateOf(user_data);
  if (s->stream_id < 0 && s->server && !ngtcp2_conn_is_local_stream(conn, stream_id) &&
      (stream_id & 2) == 0) {
    s->stream_id = stream_id;
    s->cv.notify_all();
  }
  return 0;
}

// Drops chunks that are acknowledged to their last byte. With chunks of 100 and 50 bytes from
// offset 0, an acknowledgement up to 120 frees the first and keeps the second whole, since its
// tail may have to be sent again.
int OnAcked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
            void*) {
  QuicConnState* s = StateOf(user_data);
  if (stream_id != s->stream_id) return 0;
  const uint64_t acked = offset + datalen;
  while (!s->out.empty() && s->out_front_off + s->out.front().size() <= acked) {
    s->out_front_off += s->out.front().size();
    s->out.pop_front();
  }
  return 0;
}

int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  QuicConnState* s = StateOf(user_data);
  // A stream that closes without a FIN was cut short. Recording that lets ReadSome report an error
  // in place of a normal end.
  if (stream_id == s->stream_id && !s->in_fin) s->in_reset = true;
  s->cv.notify_all();
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  QuicConnState* s = StateOf(user_data);
  if (stream_id == s->stream_id && !s->in_fin) s->in_reset = true;
  s->cv.notify_all();
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
  QuicConnState* s = StateOf(user_data);
  gnutls_datum_t alpn{};
  // Both sides must have agreed on kALPN; otherwise the callback fails and with it the connection.
  if (gnutls_alpn_get_selected_protocol(s->session, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kALPN) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s->session, &n);
  if (certs != nullptr && n > 0) {
    // Copied because the datum belongs to the GnuTLS session, which Release frees while the handle
    // may still ask for the certificate.
    s->peer_cert.assign(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
  }
  char exp[kBindingSize];
  // Both ends of one TLS session derive the same value, which is what lets a signed hello be tied
  // to this session. If the export fails, the string stays empty.
  if (gnutls_prf_rfc5705(s->session, kBindingLabel.size(), kBindingLabel.data(), 0, "",
                         sizeof exp, exp) == 0) {
    s->exporter.assign(exp, sizeof exp);
  }
  s->handshake_done = true;
  if (s->server) s->accept_pending = true;
  s->cv.notify_all();
  return 0;
}

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// ngtcp2 asks for further IDs during the connection's life. On the accepting side each must be put
// in by_cid, or packets using it would not find their connection. A dialled connection is found by
// its own socket and needs no entry.
int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  QuicConnState* s = StateOf(user_data);
  uint8_t data[NGTCP2_MAX_CIDLEN];
  Random(data, cidlen);
  ngtcp2_cid_init(cid, data, cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (s->server) {
    auto* engine = static_cast<QuicEngine::Impl*>(s->engine);
    std::string key = CidKey(data, cidlen);
    s->cids.push_back(key);
    // Only a raw pointer is at hand, so the owning shared_ptr is looked up in "all". NewServerConn
    // inserts the state there before it feeds the first packet.
    for (const auto& live : engine->all) {
      if (live.get() == s) {
        engine->by_cid[key] = live;
        break;
      }
    }
  }
  return 0;
}

// The verify step of both sides: the accepting side takes any certificate
// (the hello decides); the dialling side requires the expected fingerprint.
int VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) return -1;
  QuicConnState* s = static_cast<QuicConnState*>(ref->user_data);
  // Any certificate passes on the accepting side, but one must be presented: SetUpSession requires
  // it.
  if (s->server) return 0;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::string_view der;
  if (certs != nullptr && n > 0) {
    der = std::string_view(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
  }
  // Without a certificate der is empty and goes through the same check. The flag lets Fail and
  // Dial report kLANPinMismatch, where the aborted handshake alone would give only a general TLS
  // failure.
  if (!VerifyLANPin(der, s->expected_fp)) {
    s->pin_failed = true;
    return -1;
  }
  return 0;
}

// Callbacks common to both roles. New adds those that differ: the handling of the client's first
// packet on one side, the client start and Retry on the other.
void FillCommon(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.stream_open = OnStreamOpen;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
}

// The packet path between a local and a remote address (ngtcp2 only reads them).
ngtcp2_path PathOf(const sockaddr_storage& local, socklen_t local_len,
                   const sockaddr_storage& remote, socklen_t remote_len) {
  // The path only points at the given storages, so it must not outlive them.
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&local));
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote));
  path.remote.addrlen = remote_len;
  return path;
}

// Settings common to both roles. The default calls must come first, since they overwrite the whole
// structures; callers then set the stream limits and the server-only fields.
void Defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params,
              const QuicOptions& opt) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = Nanos(opt.handshake_timeout);
  settings.max_tx_udp_payload_size = kMaxPacket;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout = Nanos(opt.idle_timeout);
}

// Meant for a connection on which ngtcp2 has just reported draining. An application close carries
// a CloseInfo payload, so callers can act on the code and reason; a transport error is given as
// text only.
base::Error PeerClosed(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    base::Error e(kConnClosed,
                  fmt::format("teamchat: соединение закрыто соседом: код {}: {}", cc.error_code,
                              reason));
    e.SetPayload(CloseInfo{cc.error_code, reason});
    return e;
  }
  return base::Error(kConnClosed, fmt::format("teamchat: соединение закрыто соседом: ошибка QUIC "
                                              "{:#x} {}",
                                              cc.error_code, reason));
}

}  // namespace

// Needs s.conn to exist already. On failure a session that was created stays in s.session, and
// Release frees it after the caller has ended the connection.
bool QuicEngine::Impl::SetUpSession(QuicConnState& s) {
  const unsigned flags = s.server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                     GNUTLS_NO_END_OF_EARLY_DATA)
                                  : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&s.session, flags) != 0) {
    // Release frees any non-null session, so the pointer must not keep a value from a failed init.
    s.session = nullptr;
    return false;
  }
  const bool server = s.server;
  if (gnutls_priority_set_direct(s.session, kPriority, nullptr) != 0) return false;
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s.session)
              : ngtcp2_crypto_gnutls_configure_client_session(s.session)) != 0) {
    return false;
  }
  // Set before the handshake starts: VerifyPeer and the crypto helpers find the connection through
  // this pointer.
  s.ref.get_conn = GetConn;
  s.ref.user_data = &s;
  gnutls_session_set_ptr(s.session, &s.ref);
  if (gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN.data())),
                      static_cast<unsigned>(kALPN.size())};
  if (gnutls_alpn_set_protocols(s.session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  // The hello stage needs the peer's certificate, so a client without one is turned away in the
  // handshake.
  if (server) gnutls_certificate_server_set_request(s.session, GNUTLS_CERT_REQUIRE);
  ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
  return true;
}

// Send errors are ignored on purpose. A datagram the kernel does not take is the same to QUIC as
// one lost on the way, and loss recovery sends the data again.
void QuicEngine::Impl::SendRaw(QuicConnState& s, const uint8_t* data, size_t n) {
  if (s.own_fd) {
    [[maybe_unused]] ssize_t r = send(s.fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    [[maybe_unused]] ssize_t r =
        sendto(s.fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&s.remote), s.remote_len);
  }
}

void QuicEngine::Impl::SendClose(QuicConnState& s, const ngtcp2_connection_close_error& cc) {
  // ngtcp2 writes no further close once either side has closed, so there is nothing to send in
  // these periods.
  if (s.conn == nullptr || ngtcp2_conn_is_in_closing_period(s.conn) ||
      ngtcp2_conn_is_in_draining_period(s.conn)) {
    return;
  }
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(s.conn, &ps.path, &pi, buf, sizeof buf, &cc, Now());
  if (n > 0) SendRaw(s, buf, static_cast<size_t>(n));
}

// Ends the connection after a local ngtcp2 error. The close packet goes first, while conn is still
// usable; a pin mismatch found by VerifyPeer then takes the place of the general error.
void QuicEngine::Impl::Fail(QuicConnState& s, int lib_error, std::string_view what) {
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, lib_error, nullptr, 0);
  SendClose(s, cc);
  if (!s.server && s.pin_failed) {
    s.End(base::Error(kLANPinMismatch));
    return;
  }
  s.End(base::Error(kConnClosed, fmt::format("teamchat: соединение прервано: {}: {}", what,
                                             ngtcp2_strerror(lib_error))));
}

void QuicEngine::Impl::ReadPacket(QuicConnState& s, const sockaddr_storage& from,
                                  socklen_t fromlen, const uint8_t* data, size_t n) {
  // A state stays in the lookup maps until Reap, so more packets of the same batch can arrive for
  // a connection that has just ended.
  if (s.ended || s.conn == nullptr) return;
  ngtcp2_path path = PathOf(s.local, s.local_len, from, fromlen);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(s.conn, &path, &pi, data, n, Now());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    s.End(PeerClosed(s.conn));
    return;
  }
  if (rv == NGTCP2_ERR_CLOSING) {
    s.End(base::Error(kConnClosed, "teamchat: соединение закрыто"));
    return;
  }
  Fail(s, rv, "пакет");
}

// Writes packets until ngtcp2 has no more to send or congestion control holds it back. Each round
// offers stream data if there is any, and otherwise only control frames such as acknowledgements
// and handshake data.
void QuicEngine::Impl::WritePackets(QuicConnState& s) {
  uint8_t buf[kMaxPacket];
  const ngtcp2_tstamp ts = Now();
  s.stream_blocked = false;
  // The cap keeps one busy connection from holding the I/O thread; the rest goes out on a later
  // pass.
  for (int round = 0; round < 4096; ++round) {
    ngtcp2_vec vec[16];
    size_t nv = 0;
    int64_t sid = -1;
    uint32_t flags = 0;
    uint64_t vlen = 0;
    if (s.stream_id >= 0 && !s.stream_blocked &&
        (s.out_submitted < s.out_queued || (s.out_fin && !s.out_fin_sent))) {
      sid = s.stream_id;
      uint64_t off = s.out_front_off;
      for (std::string& chunk : s.out) {
        const uint64_t end = off + chunk.size();
        if (end > s.out_submitted) {
          // Skips what ngtcp2 already has. With the first chunk covering offsets 1000 to 1100 and
          // out_submitted at 1030, skip is 30 and 70 bytes are offered; a following chunk of 50 is
          // offered whole, making vlen 120.
          const size_t skip = s.out_submitted > off ? static_cast<size_t>(s.out_submitted - off) : 0;
          vec[nv].base = reinterpret_cast<uint8_t*>(chunk.data()) + skip;
          vec[nv].len = chunk.size() - skip;
          vlen += vec[nv].len;
          if (++nv == std::size(vec)) break;
        }
        off = end;
      }
      // FIN is offered only when this batch reaches the end of the queue. With 20 small chunks
      // waiting, the first 16 fill vec, so the flag stays clear until the remaining 4 are offered.
      // With nothing left to send, FIN goes out alone.
      if (s.out_fin && s.out_submitted + vlen == s.out_queued) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, buf, sizeof buf, &ndatalen,
                                               flags, sid, nv ? vec : nullptr, nv, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The stream being blocked is no failure of the connection. The next round runs without
        // it, so that acknowledgements and window updates are not held up.
        s.stream_blocked = true;
        continue;
      }
      Fail(s, static_cast<int>(n), "запись");
      return;
    }
    if (ndatalen >= 0 && sid >= 0) {
      s.out_submitted += static_cast<uint64_t>(ndatalen);
      // A packet may take only part of the offered data and then carries no FIN. Only when the
      // whole queue has been submitted did the FIN go with it.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s.out_submitted == s.out_queued) {
        s.out_fin_sent = true;
      }
    }
    if (n == 0) break;
    SendRaw(s, buf, static_cast<size_t>(n));
  }
  // Pacing spreads what was written over the time its size takes at the
  // congestion window's rate per smoothed RTT. Before the first RTT sample
  // that RTT is the 333 ms guess, which would hold the next flight (the
  // dialler's certificate and Finished, then the first stream data) for about
  // 22 ms on any network; so the bytes are counted and paced from the first
  // sample on.
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(s.conn, &cs);
  if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(s.conn, ts);
}

// Brings one connection up to date with what the user asked for: close, open the stream, return
// read credit, then write. Call on the I/O thread with mu held; it does nothing after the end.
void QuicEngine::Impl::Drive(QuicConnState& s) {
  if (s.ended || s.conn == nullptr) return;
  if (s.close_req) {
    // What was written before the close still goes out first.
    if (s.handshake_done) WritePackets(s);
    // The write pass may itself have failed and ended the connection, with its own error already
    // recorded.
    if (s.ended) return;
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(
        &cc, s.close_req->code, reinterpret_cast<const uint8_t*>(s.close_req->reason.data()),
        s.close_req->reason.size());
    SendClose(s, cc);
    s.End(base::Error(kConnClosed, "teamchat: соединение закрыто"));
    return;
  }
  // A stream can be opened only after the handshake. If the peer's stream limit does not allow one
  // yet, want_open stays set and a later pass tries again.
  if (s.stream_id < 0 && s.want_open && s.handshake_done) {
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(s.conn, &sid, nullptr);
    if (rv == 0) {
      s.stream_id = sid;
      s.cv.notify_all();
    } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      Fail(s, rv, "поток");
      return;
    }
  }
  // Both windows must grow by the amount read. With only one extended, the other would run out and
  // stall the sender.
  if (s.consumed > 0 && s.stream_id >= 0) {
    ngtcp2_conn_extend_max_stream_offset(s.conn, s.stream_id, s.consumed);
    ngtcp2_conn_extend_max_offset(s.conn, s.consumed);
    s.consumed = 0;
  }
  WritePackets(s);
}

void QuicEngine::Impl::NewServerConn(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                                     socklen_t fromlen, const uint8_t* data, size_t n) {
  uint8_t scid_data[kCidLen];
  Random(scid_data, sizeof scid_data);
  // At the limit, or with nobody to accept, the refusal is sent without creating any state. The
  // IDs are swapped, because the client's source ID is the destination of the reply.
  if (accepted_alive >= opt.max_accepted || !on_accept) {
    uint8_t buf[kMaxPacket];
    ngtcp2_ssize k = ngtcp2_crypto_write_connection_close(
        buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (k > 0) {
      [[maybe_unused]] ssize_t r =
          sendto(lfd, buf, static_cast<size_t>(k), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), fromlen);
    }
    return;
  }
  auto s = std::make_shared<QuicConnState>();
  s->waker = waker;
  s->engine = this;
  s->server = true;
  s->fd = lfd;
  s->local = laddr;
  s->local_len = llen;
  s->remote = from;
  s->remote_len = fromlen;
  std::lock_guard lock(s->mu);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_data, sizeof scid_data);
  ngtcp2_path path = PathOf(s->local, s->local_len, s->remote, s->remote_len);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(settings, params, opt);
  // The dialling side opens the only stream; InitClient allows the peer none in the other
  // direction.
  params.initial_max_streams_bidi = 1;
  // The client compares this with the ID it first chose and drops the connection if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof params.stateless_reset_token);
  if (ngtcp2_conn_server_new(&s->conn, &hd.scid, &scid, &path, hd.version, &server_cbs, &settings,
                             &params, nullptr, s.get()) != 0) {
    s->conn = nullptr;
    return;
  }
  // Entered in "all" before anything below can fail, so that Reap frees conn and the session after
  // an End.
  all.insert(s);
  s->counted = true;
  ++accepted_alive;
  // The client keeps using the ID it invented until it has seen ours. Without the second key a
  // repeated first packet would look like a new connection.
  s->cids = {CidKey(scid.data, scid.datalen), CidKey(hd.dcid.data, hd.dcid.datalen)};
  for (const std::string& key : s->cids) by_cid[key] = s;
  if (!SetUpSession(*s)) {
    s->End(base::Error(kConnClosed, "teamchat: сеанс TLS не создан"));
    return;
  }
  // Only takes the packet in; the answer is written when Loop drives the connection later in the
  // same pass.
  ReadPacket(*s, from, fromlen, data, n);
}

// Second half of Dial, run as a command on the I/O thread. It sends the first flight itself
// through Drive.
void QuicEngine::Impl::InitClient(const std::shared_ptr<QuicConnState>& s) {
  std::lock_guard lock(s->mu);
  if (s->ended) return;
  uint8_t d[kCidLen], sc[kCidLen];
  Random(d, sizeof d);
  Random(sc, sizeof sc);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d, sizeof d);
  ngtcp2_cid_init(&scid, sc, sizeof sc);
  ngtcp2_path path = PathOf(s->local, s->local_len, s->remote, s->remote_len);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(settings, params, opt);
  params.initial_max_streams_bidi = 0;
  // From here the engine owns the socket. Registering first means that a failure below needs only
  // End: Reap then closes the descriptor and removes it from epoll.
  all.insert(s);
  by_fd[s->fd] = s;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
  if (ngtcp2_conn_client_new(&s->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_cbs,
                             &settings, &params, nullptr, s.get()) != 0) {
    s->conn = nullptr;
    s->End(base::Error(kConnClosed, "teamchat: соединение QUIC не создано"));
    return;
  }
  if (!SetUpSession(*s)) {
    s->End(base::Error(kConnClosed, "teamchat: сеанс TLS не создан"));
    return;
  }
  Drive(*s);
}

// Empties the listening socket, giving each datagram to the connection its destination ID names,
// or else trying it as the start of a new one. Datagrams that fit neither are dropped without an
// answer.
void QuicEngine::Impl::ReadListener() {
  uint8_t* buf = rx.get();
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(lfd, buf, kRxBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
    // An empty datagram also ends the loop. epoll is level-triggered here, so anything still
    // queued brings the thread back on the next pass.
    if (n <= 0) return;
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), kCidLen) != 0) continue;
    auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      std::shared_ptr<QuicConnState> s = it->second;
      std::lock_guard lock(s->mu);
      ReadPacket(*s, from, fromlen, buf, static_cast<size_t>(n));
      continue;
    }
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, buf, static_cast<size_t>(n)) != 0) continue;
    NewServerConn(hd, from, fromlen, buf, static_cast<size_t>(n));
  }
}

// The socket is connected, so the kernel passes on only datagrams from the dialled address and no
// ID lookup is needed.
void QuicEngine::Impl::ReadOwn(QuicConnState& s) {
  uint8_t* buf = rx.get();
  std::lock_guard lock(s.mu);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(s.fd, buf, kRxBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
    if (n <= 0) return;
    ReadPacket(s, from, fromlen, buf, static_cast<size_t>(n));
  }
}

// Frees the network side of an ended connection. Call with mu held and while another reference
// keeps s alive, since erasing map entries drops theirs.
void QuicEngine::Impl::Release(QuicConnState& s) {
  for (const std::string& key : s.cids) {
    auto it = by_cid.find(key);
    // The key may have been reassigned to a newer connection; only an entry that still points here
    // is removed.
    if (it != by_cid.end() && it->second.get() == &s) by_cid.erase(it);
  }
  s.cids.clear();
  if (s.own_fd && s.fd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    by_fd.erase(s.fd);
    close(s.fd);
    s.fd = -1;
  }
  if (s.counted) {
    --accepted_alive;
    s.counted = false;
  }
  if (s.conn != nullptr) {
    // conn refers to the TLS session, so it is deleted first.
    ngtcp2_conn_del(s.conn);
    s.conn = nullptr;
  }
  if (s.session != nullptr) {
    gnutls_deinit(s.session);
    s.session = nullptr;
  }
}

// Ended connections are gathered first and erased afterwards, since erasing while walking the set
// would invalidate the iterator. The extra references also keep each mutex alive until its lock is
// released.
void QuicEngine::Impl::Reap() {
  std::vector<std::shared_ptr<QuicConnState>> done;
  for (const auto& s : all) {
    std::lock_guard lock(s->mu);
    if (s->ended) {
      Release(*s);
      done.push_back(s);
    }
  }
  for (const auto& s : done) all.erase(s);
}

// Last step of the I/O thread. Peers get application code 0 with the reason, and waiting users are
// woken with an error. The listening socket closes only after that, because accepted connections
// send their close through it.
void QuicEngine::Impl::CloseAll(std::string_view reason) {
  for (const auto& s : all) {
    std::lock_guard lock(s->mu);
    if (!s->ended && s->conn != nullptr) {
      ngtcp2_connection_close_error cc{};
      ngtcp2_connection_close_error_set_application_error(
          &cc, 0, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      SendClose(*s, cc);
    }
    s->End(base::Error(kConnClosed, "teamchat: транспорт закрыт"));
  }
  Reap();
  if (lfd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, lfd, nullptr);
    close(lfd);
    lfd = -1;
  }
  on_accept = nullptr;
}

// One pass: sleep until the nearest timer or an event, run queued commands, read sockets, then
// handle timers and drive each live connection, hand over newly accepted ones, and release the
// ended. Driving them all is what lets a bare poke be enough for any change a user made.
void QuicEngine::Impl::Loop() {
  epoll_event evs[64];
  for (;;) {
    ngtcp2_tstamp now = Now();
    ngtcp2_tstamp next = UINT64_MAX;
    for (const auto& s : all) {
      std::lock_guard lock(s->mu);
      if (s->conn != nullptr && !s->ended) next = std::min(next, ngtcp2_conn_get_expiry(s->conn));
    }
    int timeout_ms = 1000;
    if (next != UINT64_MAX) {
      uint64_t left = next > now ? next - now : 0;
      // Rounded up to whole milliseconds: 2.5 ms left gives 3, and 0 left gives 0. Rounding down
      // would wake the thread before the timer is due and make it spin.
      timeout_ms = static_cast<int>(std::min<uint64_t>(1000, (left + 999999) / 1000000));
    }
    int n = epoll_wait(ep, evs, static_cast<int>(std::size(evs)), timeout_ms);
    // The wake-up is drained before the commands are taken: a command posted
    // after the drain pokes again, one posted before it is taken below.
    // Draining afterwards could swallow the poke of a command posted in
    // between, which then waited for the next packet or timer (up to 1 s).
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == waker->fd) waker->Drain();
    }
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lock(q_mu);
      todo.swap(cmds);
    }
    for (auto& fn : todo) fn();
    // Checked after the whole batch, so commands queued ahead of the stop still ran and their
    // waiters have answers.
    if (stop) break;
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == waker->fd) {
        continue;
      } else if (fd == lfd) {
        ReadListener();
      } else if (auto it = by_fd.find(fd); it != by_fd.end()) {
        std::shared_ptr<QuicConnState> s = it->second;
        ReadOwn(*s);
      }
    }
    now = Now();
    std::vector<std::shared_ptr<QuicConnState>> accepted;
    for (const auto& s : all) {
      std::lock_guard lock(s->mu);
      if (s->conn == nullptr || s->ended) continue;
      if (ngtcp2_conn_get_expiry(s->conn) <= now) {
        int rv = ngtcp2_conn_handle_expiry(s->conn, now);
        // An expiry error covers the idle and handshake timeouts alike. The connection ends
        // without a packet to the peer.
        if (rv != 0) {
          s->End(base::Error(kConnClosed, "teamchat: соединение простаивало"));
          continue;
        }
      }
      Drive(*s);
      if (s->accept_pending && !s->ended) {
        s->accept_pending = false;
        accepted.push_back(s);
      }
    }
    // The handler is called outside the walk and without mu. It may drop the handle at once, and
    // the destructor's Close locks that same mutex.
    for (const auto& s : accepted) {
      if (on_accept) {
        on_accept(std::make_unique<QuicConn>(s));
      } else {
        std::lock_guard lock(s->mu);
        // Listening stopped between the handshake and this point; the next pass sends the close.
        s->close_req = CloseInfo{0, "транспорт закрыт"};
      }
    }
    Reap();
  }
  std::string reason;
  {
    std::lock_guard lock(q_mu);
    reason = shutdown_reason;
  }
  CloseAll(reason);
}

QuicEngine::QuicEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicEngine::~QuicEngine() { Shutdown("транспорт закрыт"); }

base::Result<std::unique_ptr<QuicEngine>> QuicEngine::New(const LANIdentity& identity,
                                                          QuicOptions options) {
  // Steps that can fail come before the thread starts, so an early return leaves only what ~Impl
  // cleans up.
  auto impl = std::make_unique<Impl>();
  impl->id = identity;
  impl->opt = options;
  if (impl->waker->fd < 0) return base::MakeError("teamchat: eventfd: {}", strerror(errno));
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) {
    impl->cred = nullptr;
    return base::MakeError("teamchat: учётные данные TLS не созданы");
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(impl->id.cert_pem.data()),
                      static_cast<unsigned>(impl->id.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(impl->id.key_pem.data()),
                     static_cast<unsigned>(impl->id.key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(impl->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return base::MakeError("сертификат прямого соединения повреждён: {}", gnutls_strerror(rv));
  }
  // VerifyPeer is installed on the credentials and so serves both roles; it tells them apart by
  // the state behind the session.
  gnutls_certificate_set_verify_function(impl->cred, VerifyPeer);
  FillCommon(impl->server_cbs);
  impl->server_cbs.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  FillCommon(impl->client_cbs);
  impl->client_cbs.client_initial = ngtcp2_crypto_client_initial_cb;
  impl->client_cbs.recv_retry = ngtcp2_crypto_recv_retry_cb;

  impl->ep = epoll_create1(EPOLL_CLOEXEC);
  if (impl->ep < 0) return base::MakeError("teamchat: epoll: {}", strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl->waker->fd;
  epoll_ctl(impl->ep, EPOLL_CTL_ADD, impl->waker->fd, &ev);
  // The thread keeps a raw pointer. Impl stays at the same heap address when its unique_ptr moves
  // into the engine.
  Impl* raw = impl.get();
  impl->io = std::thread([raw] {
    try {
      raw->Loop();
    } catch (const std::exception& e) {
      base::Log("team-chat lan", "поток QUIC: {}", e.what());
    }
  });
  return std::unique_ptr<QuicEngine>(new QuicEngine(std::move(impl)));
}

// Stops the I/O thread and waits for it. The first call's reason is the one sent to peers; a later
// call, such as the destructor's after an explicit shutdown, changes nothing.
void QuicEngine::Shutdown(std::string_view reason) {
  if (impl_->shut.exchange(true)) {
    if (impl_->io.joinable() && impl_->io.get_id() != std::this_thread::get_id()) impl_->io.join();
    return;
  }
  {
    std::lock_guard lock(impl_->q_mu);
    impl_->shutdown_reason = std::string(reason);
    impl_->stopped = true;
    // Pushed directly, because Post refuses once stopped is set. Both happen under one lock, which
    // makes this the last command.
    impl_->cmds.push_back([raw = impl_.get()] { raw->stop = true; });
  }
  impl_->waker->Poke();
  if (impl_->io.joinable()) impl_->io.join();
}

// Binds one socket for IPv6 and IPv4 together and falls back to IPv4 alone when that cannot be
// created or bound. Port 0 lets the system choose; the result is the port really bound.
base::Result<uint16_t> QuicEngine::Listen(
    uint16_t port, std::function<void(std::unique_ptr<QuicConn>)> on_accept) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (fd >= 0) {
    int off = 0;
    // With this off, IPv4 peers reach the same socket as mapped addresses, which AddrText turns
    // back.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::MakeError("listen udp :{}: {}", port, strerror(errno));
    addr = {};
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    len = sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(fd);
      return base::MakeError("listen udp :{}: {}", port, strerror(err));
    }
  }
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t bound = AddrText(addr).second;
  Impl* impl = impl_.get();
  // Capturing by reference works because RunOnIO does not return until the function has run, or
  // has been refused.
  auto r = impl->RunOnIO([&]() -> base::Result<> {
    if (impl->lfd >= 0) return base::MakeError("teamchat: транспорт уже слушает");
    impl->lfd = fd;
    impl->laddr = addr;
    impl->llen = len;
    impl->on_accept = std::move(on_accept);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(impl->ep, EPOLL_CTL_ADD, fd, &ev);
    return base::Ok();
  });
  if (!r) {
    // The I/O thread took over the descriptor only on success; on an error it is still ours to
    // close.
    close(fd);
    return std::unexpected(r.error());
  }
  return bound;
}

// Ends accepted connections and the listener and leaves dialled ones running. It goes through
// RunOnIO, so it must not be called from on_accept. After a shutdown the command is refused, and
// CloseAll does this work.
void QuicEngine::StopListening() {
  Impl* impl = impl_.get();
  (void)impl->RunOnIO([impl]() -> base::Result<> {
    // Accepted connections send through the listening socket: close them
    // first, while it is still open.
    for (const auto& s : impl->all) {
      std::lock_guard lock(s->mu);
      if (!s->server || s->ended) continue;
      // A close the user asked for earlier keeps its own code and reason.
      if (!s->close_req) s->close_req = CloseInfo{0, "транспорт закрыт"};
      impl->Drive(*s);
    }
    impl->Reap();
    if (impl->lfd >= 0) {
      epoll_ctl(impl->ep, EPOLL_CTL_DEL, impl->lfd, nullptr);
      close(impl->lfd);
      impl->lfd = -1;
    }
    impl->on_accept = nullptr;
    return base::Ok();
  });
}

// Starts a connection and blocks until the handshake is done, the connection fails or ctx ends. On
// success the peer's certificate has passed the check against expected_fp.
base::Result<std::unique_ptr<QuicConn>> QuicEngine::Dial(const base::Context& ctx,
                                                         std::string_view host, uint16_t port,
                                                         std::string_view expected_fp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric addresses only, so no name lookup can block here beyond the reach of ctx.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host_s(host);
  const std::string port_s = std::to_string(port);
  if (int rv = getaddrinfo(host_s.c_str(), port_s.c_str(), &hints, &res); rv != 0 || !res) {
    return base::MakeError("teamchat: адрес {} не разобран: {}", host, gai_strerror(rv));
  }
  auto s = std::make_shared<QuicConnState>();
  s->waker = impl_->waker;
  s->engine = impl_.get();
  s->expected_fp = std::string(expected_fp);
  std::memcpy(&s->remote, res->ai_addr, res->ai_addrlen);
  s->remote_len = static_cast<socklen_t>(res->ai_addrlen);
  const int family = res->ai_family;
  freeaddrinfo(res);
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::MakeError("teamchat: сокет: {}", strerror(errno));
  // Connecting a UDP socket sends nothing. It fixes the peer for send and lets getsockname return
  // the actual local address, which the ngtcp2 path needs.
  if (connect(fd, reinterpret_cast<sockaddr*>(&s->remote), s->remote_len) != 0) {
    int err = errno;
    close(fd);
    return base::MakeError("teamchat: dial {}:{}: {}", host, port, strerror(err));
  }
  s->local_len = sizeof s->local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &s->local_len);
  s->fd = fd;
  s->own_fd = true;
  Impl* impl = impl_.get();
  // Once posted, the socket belongs to the I/O thread; only a refused post leaves it to be closed
  // here.
  if (!impl->Post([impl, s] { impl->InitClient(s); })) {
    close(fd);
    return base::MakeError(base::kClosed, "teamchat: транспорт уже закрыт");
  }
  // Declared before the lock on purpose. On an early return the lock is released first, and then
  // the handle's destructor can take mu in Close; in the reverse order it would wait for itself.
  auto conn = std::make_unique<QuicConn>(s);
  std::unique_lock lock(s->mu);
  ctx.Wait(s->cv, lock, [&] { return s->handshake_done || s->ended; });
  if (s->handshake_done && !s->ended) return conn;
  if (s->ended) {
    if (s->pin_failed) return base::Error(kLANPinMismatch);
    return std::unexpected(*s->end_err);
  }
  // Close takes the same mutex, so it must be free by now.
  lock.unlock();
  conn->Close(0, "");
  auto err = ctx.Err();
  // If ctx reports no error of its own, the ended wait counts as a passed deadline.
  base::Error cause = err ? base::Error(base::kDeadlineExceeded) : err.error();
  return base::Error::WithCause(
      fmt::format("teamchat: соединение с {}:{} не установлено: {}", host, port, cause.What()),
      cause);
}

// ---- QuicConn ----

QuicConn::~QuicConn() { Close(0, ""); }

// Does not wake a call that is already waiting; set it before the call it is meant for.
void QuicConn::SetDeadline(std::optional<base::SteadyTime> deadline) {
  std::lock_guard lock(s_->mu);
  s_->deadline = deadline;
}

namespace {

// Call with the lock held; it is held again on return. The condition is tested before the time, so
// with a deadline already past the call still succeeds if the result is there.
template <class Pred>
base::Result<> WaitOn(QuicConnState& s, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (s.deadline) {
    if (!s.cv.wait_until(lock, *s.deadline, pred)) {
      return base::MakeError(base::kDeadlineExceeded, "teamchat: срок ожидания истёк");
    }
  } else {
    s.cv.wait(lock, pred);
  }
  return base::Ok();
}

}  // namespace

// For the accepting side. Succeeds even if the connection has ended since, as long as a stream was
// seen, so data that has arrived can still be read.
base::Result<> QuicConn::WaitStream() {
  std::unique_lock lock(s_->mu);
  QUOREL_RETURN_IF_ERROR(WaitOn(*s_, lock, [&] { return s_->stream_id >= 0 || s_->ended; }));
  if (s_->stream_id < 0) return std::unexpected(*s_->end_err);
  return base::Ok();
}

// For the dialling side. Only raises a flag; Drive opens the stream on the I/O thread. After a
// timeout the flag stays up and the stream may still open, and a later call then returns at once.
base::Result<> QuicConn::OpenStream() {
  std::unique_lock lock(s_->mu);
  s_->want_open = true;
  s_->waker->Poke();
  QUOREL_RETURN_IF_ERROR(WaitOn(*s_, lock, [&] { return s_->stream_id >= 0 || s_->ended; }));
  if (s_->stream_id < 0) return std::unexpected(*s_->end_err);
  return base::Ok();
}

// Returns what is there, up to n bytes, and waits only when nothing is. Buffered data comes before
// a FIN, a reset or the end error, so nothing received is lost to a close. n must be above 0,
// since a result of 0 means the end of the stream.
base::Result<size_t> QuicConn::ReadSome(char* buf, size_t n) {
  std::unique_lock lock(s_->mu);
  QUOREL_RETURN_IF_ERROR(WaitOn(*s_, lock, [&] {
    return s_->in_pos < s_->in.size() || s_->in_fin || s_->in_reset || s_->ended;
  }));
  if (s_->in_pos < s_->in.size()) {
    const size_t k = std::min(n, s_->in.size() - s_->in_pos);
    std::memcpy(buf, s_->in.data() + s_->in_pos, k);
    s_->in_pos += k;
    if (s_->in_pos == s_->in.size()) {
      s_->in.clear();
      // Erasing moves the unread rest to the front, so it is done only after 1 MiB has been read
      // past, not on every small read.
      s_->in_pos = 0;
    } else if (s_->in_pos >= (1u << 20)) {
      s_->in.erase(0, s_->in_pos);
      s_->in_pos = 0;
    }
    s_->consumed += k;
    // Without the poke the credit would wait for the next event, and a peer with a full window
    // would stand still.
    s_->waker->Poke();
    return k;
  }
  if (s_->in_fin) return size_t{0};
  if (s_->in_reset) return base::MakeError(kConnClosed, "teamchat: поток сброшен");
  return std::unexpected(*s_->end_err);
}

// Copies the data into the queue and returns at once; success means queued, not delivered. Data
// written before the stream opens waits for it.
base::Result<> QuicConn::Write(std::string_view data) {
  std::lock_guard lock(s_->mu);
  if (s_->ended) return std::unexpected(*s_->end_err);
  if (s_->out_fin) return base::MakeError("teamchat: запись после конца потока");
  // An empty chunk would take a place in the send vector and carry nothing.
  if (data.empty()) return base::Ok();
  s_->out.emplace_back(data);
  s_->out_queued += data.size();
  s_->waker->Poke();
  return base::Ok();
}

// Marks the end after everything queued so far; WritePackets attaches the FIN. Calling it again
// has no further effect, and reading goes on as before.
base::Result<> QuicConn::Finish() {
  std::lock_guard lock(s_->mu);
  if (s_->ended) return std::unexpected(*s_->end_err);
  s_->out_fin = true;
  s_->waker->Poke();
  return base::Ok();
}

// Only records the request, and the first one wins. The I/O thread sends the close later, so use
// WaitEnded to see it done.
void QuicConn::Close(uint64_t code, std::string_view reason) {
  std::lock_guard lock(s_->mu);
  if (s_->ended || s_->close_req) return;
  s_->close_req = CloseInfo{code, std::string(reason)};
  s_->waker->Poke();
}

// Returns at the end of the connection or at the given time, without saying which.
void QuicConn::WaitEnded(base::SteadyTime until) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->ended; });
}

// Empty until the handshake has completed; stays available after the connection has ended.
std::string QuicConn::PeerCertDer() const {
  std::lock_guard lock(s_->mu);
  return s_->peer_cert;
}

std::string QuicConn::Exporter() const {
  std::lock_guard lock(s_->mu);
  return s_->exporter;
}

// The address dialled or the one the first packet came from. It is kept after the end.
std::pair<std::string, uint16_t> QuicConn::Remote() const {
  std::lock_guard lock(s_->mu);
  return AddrText(s_->remote);
}

}  // namespace quorel::lan
