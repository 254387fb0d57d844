#pragma once
// QuicEngine: QUIC (ngtcp2 with GnuTLS) for the direct path. One I/O thread
// per engine owns its UDP sockets (the listening socket and one socket per
// dialled connection), runs epoll and the ngtcp2 timers, and is the only
// thread that calls into ngtcp2 or GnuTLS. A QuicConn is the blocking face of
// one connection with one bidirectional stream, for one user thread at a time;
// it talks to the I/O thread through its buffers and a wake-up.
//
// TLS 1.3 only; ALPN "quorel-chat/1" mandatory on both sides; the accepting
// side requires a client certificate (any is taken; the hello decides); the
// dialling side checks the server's certificate against the expected
// fingerprint inside the handshake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/lan/frame.h"
#include "internal/lan/identity.h"

namespace quorel::lan {

using namespace std::chrono_literals;

inline constexpr std::string_view kALPN = "quorel-chat/1";

// The peer (or we) ended the connection with an application close code.
struct CloseInfo {
  uint64_t code = 0;
  std::string reason;
};
inline constexpr base::ErrorId kConnClosed{"teamchat: соединение закрыто"};

struct QuicOptions {
  base::Duration handshake_timeout = 5s;
  base::Duration idle_timeout = 30s;
  // Accepted connections alive at once (handshaking ones included); more are
  // refused with CONNECTION_REFUSED.
  size_t max_accepted = 64;
};

class QuicEngine;
struct QuicConnState;

class QuicConn : public ByteSource {
 public:
  explicit QuicConn(std::shared_ptr<QuicConnState> state) : s_(std::move(state)) {}
  ~QuicConn() override;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Bounds every wait below; none means none.
  void SetDeadline(std::optional<base::SteadyTime> deadline);
  // Accepting side: waits for the peer's first bidirectional stream.
  base::Result<> WaitStream();
  // Dialling side: opens the stream.
  base::Result<> OpenStream();
  // Up to n bytes of the stream; 0 when the peer finished it. Errors: the
  // deadline (kDeadlineExceeded), a reset stream, the connection's end
  // (kConnClosed, with CloseInfo as payload when the peer closed it).
  base::Result<size_t> ReadSome(char* buf, size_t n) override;
  base::Result<> Write(std::string_view data);
  // Finishes the sending direction after what was written.
  base::Result<> Finish();
  // Sends a connection close with the application code and reason; later
  // calls do nothing.
  void Close(uint64_t code, std::string_view reason);
  // Waits until the connection ended or `until` passed.
  void WaitEnded(base::SteadyTime until);

  std::string PeerCertDer() const;
  // The TLS exporter value (kBindingLabel, no context, 32 bytes).
  std::string Exporter() const;
  // Host text (IPv4, or IPv6 with "%zone") and port of the remote address.
  std::pair<std::string, uint16_t> Remote() const;

 private:
  std::shared_ptr<QuicConnState> s_;
};

class QuicEngine {
 public:
  static base::Result<std::unique_ptr<QuicEngine>> New(const LANIdentity& identity,
                                                       QuicOptions options = {});
  ~QuicEngine();
  QuicEngine(const QuicEngine&) = delete;
  QuicEngine& operator=(const QuicEngine&) = delete;

  // Binds the UDP port on all interfaces (IPv6 dual-stack, else IPv4); 0
  // lets the system choose. Each connection whose handshake completes is
  // handed to `on_accept` on the I/O thread, which must not block.
  base::Result<uint16_t> Listen(uint16_t port,
                                std::function<void(std::unique_ptr<QuicConn>)> on_accept);
  // Stops accepting: the listening socket is closed; connections whose
  // handshake completes afterwards are closed with code 0.
  void StopListening();
  // Dials host:port (host an IP literal, IPv6 with an optional "%zone") and
  // completes the handshake within ctx. A server certificate that does not
  // match `expected_fp` fails with kLANPinMismatch.
  base::Result<std::unique_ptr<QuicConn>> Dial(const base::Context& ctx, std::string_view host,
                                               uint16_t port, std::string_view expected_fp);
  // Closes every connection with code 0 and `reason`, stops listening and
  // stops the I/O thread. Idempotent.
  void Shutdown(std::string_view reason);

  struct Impl;

 private:
  explicit QuicEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::lan
