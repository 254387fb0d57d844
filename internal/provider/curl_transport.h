#pragma once
// CurlTransport: the HttpTransport on libcurl. An exchange starts no thread:
// Send, and then the body's reader, drive the transfer while they wait, and
// the connection is read no further ahead of the reader than a bounded buffer.
// Idle connections are kept for reuse. Thread-safe: Send may be called from
// many threads at once.

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/base/context.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

struct CurlTransportOptions {
  // Limit on connecting (name lookup, TCP and TLS together).
  base::Duration connect_timeout = std::chrono::seconds(30);
  // Limit on the TLS handshake once the TCP connection stands.
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  // TCP keep-alive probes: idle time before the first and between probes.
  base::Duration keep_alive = std::chrono::seconds(30);
  // How long a request that asked for "Expect: 100-continue" waits before
  // sending its body anyway.
  base::Duration expect_continue_timeout = std::chrono::seconds(1);
  // Idle connections kept for reuse, and how long each may stay idle.
  size_t max_idle_connections = 100;
  base::Duration idle_connection_timeout = std::chrono::seconds(90);
  // Bytes of a response body received ahead of its reader (beyond the reader's
  // own buffer); when that many wait, the connection is not read until the
  // reader takes them.
  size_t body_buffer_bytes = 256 * 1024;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport();
  explicit CurlTransport(CurlTransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends `request` over HTTP/1.1 (http and https URLs only; proxies from the
  // standard environment variables, never for loopback hosts; compressed bodies
  // are asked for and decoded; redirects are returned, not followed) and
  // returns once the final status line and headers arrived. `ctx` bounds the
  // whole exchange: when it ends, Send returns its error, and a body being read
  // fails with it. A header name or value that could not be sent as given (a
  // CR or LF in a value, say) is refused with kInvalidArgument before anything
  // is sent. Transport failures are kUnavailable errors; a refused connection
  // or an unreachable host (of the service or of the proxy) also carries
  // ConnectRefused.
  base::Result<HttpResponse> Send(const base::Context& ctx, const HttpRequest& request) override;

  // Pooled handles with idle connections (for tests and diagnostics).
  size_t IdleHandles() const;

  class HandlePool;

 private:
  CurlTransportOptions options_;
  // Shared with the bodies still being read, which hand their handle (and its
  // connection) back when they finish, even after the transport is gone.
  std::shared_ptr<HandlePool> pool_;
};

}  // namespace quorel::provider
