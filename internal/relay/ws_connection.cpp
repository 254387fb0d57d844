/*
 * Gives blocking calls over an asynchronous WebSocket stream. Each operation goes through
 * Impl::Run, which starts it and drives the private io_context on the calling thread until its
 * callback fires. Dial connects, names the TLS peer and does the handshakes in that order, then
 * hands the finished Impl to a WsConnection. After that io_mu admits one operation at a time, and
 * a failed one sets broken, which refuses later reads and writes. Cancelling and aborting both
 * post a socket cut to the loop.
 */
#include "internal/relay/ws_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include "internal/base/text.h"
#include "internal/relay/relay_error.h"
#include "internal/relay/ws_stream.h"

namespace quorel::relay {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// The longest text of a declined upgrade quoted to the user, in bytes.
constexpr size_t kMaxDeclinedText = 300;

net::ip::address ToAsio(const tools::IpAddress& ip) {
  if (ip.is_v4()) return net::ip::address_v4(ip.v4());
  net::ip::address_v6::bytes_type bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = ip.v6()[i];
  return net::ip::address_v6(bytes);
}

// A colon in the host means an IPv6 literal, which needs brackets to set it apart from the port.
// "::1" on port 8080 gives "[::1]:8080", while wss to "example.org" on 443 gives just
// "example.org".
std::string HostHeader(const RelayTarget& t) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  bool default_port = (t.scheme == "wss" && t.port == 443) || (t.scheme == "ws" && t.port == 80);
  if (!default_port) host += ":" + std::to_string(t.port);
  return host;
}

// The relay's own answer to the upgrade, as it refuses any request: its
// text (the body's first line, cut to a bound) and the status.
base::Error UpgradeDeclined(unsigned status, std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string said = base::ToValidUtf8(base::CutUtf8(base::TrimSpace(text), kMaxDeclinedText));
  // Control characters become spaces, so the relay's text cannot upset a terminal or log. A 403
  // with the body "no\troom\r\nmore" ends as "relay: no room (HTTP 403)"; an empty body leaves
  // "relay: HTTP 403".
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (said.empty()) return RelayError(fmt::format("HTTP {}", status));
  return RelayError(fmt::format("{} (HTTP {})", said, status));
}

}  // namespace

struct WsConnection::Impl {
  // Declared before ws so that it is destroyed after it: the stream's socket refers to this
  // context.
  net::io_context ioc;
  std::unique_ptr<WsStream> ws;
  std::mutex io_mu;  // one operation at a time
  // Read and written under io_mu once Dial has returned; during Dial no other thread knows the
  // object.
  bool broken = false;

  void Cut() {
    boost::system::error_code ignored;
    ws->Socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws->Socket().close(ignored);
  }

  // Starts an asynchronous operation and runs the loop on this thread until
  // it completes; the context's end cuts the socket, which ends it.
  base::Result<> Run(const base::Context& ctx, std::string_view what,
                     const std::function<void(WsStream::Done)>& start) {
    // A context that has already ended fails here before anything starts, so broken stays unset
    // and the connection remains usable.
    if (auto err = ctx.Err(); !err) return err;
    bool done = false;
    boost::system::error_code ec;
    start([&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    // The callback may run on whichever thread cancels, and a socket must not be touched from two
    // threads at once. Posting moves the cut onto the thread that runs the loop.
    std::stop_callback stop(ctx.StopToken(), [this] { net::post(ioc, [this] { Cut(); }); });
    // A context that ran out of work stays stopped, and run_one would then return 0 at once;
    // restart clears that state.
    ioc.restart();
    // Stops as soon as the callback has fired instead of draining the loop, as other handlers such
    // as timers may still be pending.
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
    if (!done) {
      broken = true;
      return base::Fail("websocket {}: the operation did not complete", what);
    }
    if (ec) {
      broken = true;
      // After a cut, ec only says that the socket operation was aborted; the context's own error
      // names the real cause.
      if (auto err = ctx.Err(); !err) return err;
      if (ec == websocket::error::closed) {
        return base::Fail("websocket {}: connection closed by the relay", what);
      }
      return base::Fail("websocket {}: {}", what, ec.message());
    }
    return base::Ok();
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (impl_) {
    boost::system::error_code ignored;
    impl_->ws->Socket().close(ignored);
  }
}

base::Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const base::Context& ctx,
                                                               const RelayTarget& target) {
  auto impl = std::make_unique<Impl>();
  impl->ws = target.scheme == "wss" ? NewTlsWsStream(impl->ioc) : NewPlainWsStream(impl->ioc);
  if (target.addresses.empty()) return base::Fail("websocket dial {}: no addresses", target.host);

  // TCP: the checked addresses in order, until one answers.
  std::optional<base::Error> last;
  bool connected = false;
  for (const tools::IpAddress& ip : target.addresses) {
    tcp::endpoint ep(ToAsio(ip), target.port);
    auto r = impl->Run(ctx, "dial", [&](auto done) { impl->ws->Socket().async_connect(ep, done); });
    if (r) {
      connected = true;
      break;
    }
    last = r.error();
    // Once the context has ended, further addresses would fail the same way.
    if (ctx.Done()) return std::unexpected(std::move(*last));
    boost::system::error_code ignored;
    // async_connect opens the socket for the address family it is given, so a v6 attempt after a
    // v4 one needs it closed first.
    impl->ws->Socket().close(ignored);
    // Run marked the failed attempt as broken; left set, it would make a connection through the
    // next address refuse its reads and writes.
    impl->broken = false;
  }
  if (!connected) return std::unexpected(std::move(*last));
  boost::system::error_code ignored;
  // Small frames go out at once instead of waiting to be merged with later ones.
  impl->ws->Socket().set_option(tcp::no_delay(true), ignored);

  if (SSL* native = impl->ws->Tls()) {
    boost::system::error_code addr_ec;
    net::ip::make_address(target.host, addr_ec);
    // An error here means the host is a name rather than an IP literal. A name is sent as SNI and
    // matched against the certificate's names; a literal is matched against its IP entries, and
    // SNI is not defined for it.
    if (addr_ec) {
      if (!SSL_set_tlsext_host_name(native, target.host.c_str()) ||
          !SSL_set1_host(native, target.host.c_str())) {
        return base::Fail("websocket tls: cannot set the host name {}", target.host);
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str())) {
      return base::Fail("websocket tls: cannot set the address {}", target.host);
    }
    QUOREL_RETURN_IF_ERROR(
        impl->Run(ctx, "tls handshake", [&](auto done) { impl->ws->AsyncTlsHandshake(done); }));
  }

  unsigned status = 0;
  std::string host = HostHeader(target);
  auto shaken = impl->Run(ctx, "handshake", [&](auto done) {
    impl->ws->AsyncHandshake(host, target.target, status, done);
  });
  if (!shaken) {
    // A refusal is reported in the relay's own words. With 101 the relay had agreed to switch, so
    // the stream's error says more.
    if (status != 0 && status != 101) return UpgradeDeclined(status, impl->ws->DeclinedBody());
    return std::unexpected(shaken.error());
  }
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

base::Result<> WsConnection::WriteText(const base::Context& ctx, std::string_view text) {
  std::lock_guard lock(impl_->io_mu);
  if (impl_->broken) return base::Fail("websocket write: connection is broken");
  return impl_->Run(ctx, "write", [&](auto done) { impl_->ws->AsyncWriteText(text, done); });
}

base::Result<std::string> WsConnection::ReadMessage(const base::Context& ctx) {
  std::lock_guard lock(impl_->io_mu);
  if (impl_->broken) return base::Fail("websocket read: connection is broken");
  QUOREL_RETURN_IF_ERROR(impl_->Run(ctx, "read", [&](auto done) { impl_->ws->AsyncRead(done); }));
  return impl_->ws->TakeMessage();
}

// Takes no lock, since the blocked operation holds io_mu. With no operation running, the cut waits
// in the queue until the next Run drives the loop.
void WsConnection::Abort() {
  net::post(impl_->ioc, [impl = impl_.get()] { impl->Cut(); });
}

base::Result<> WsConnection::Close(int code) {
  std::unique_lock lock(impl_->io_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // An operation blocks on another thread: cut it, then wait for it.
    Abort();
    lock.lock();
  }
  base::Result<> result = base::Ok();
  // A broken connection skips the closing handshake and is only cut.
  if (!impl_->broken) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    base::ScopedCancel release(cancel);
    result = impl_->Run(
        ctx, "close", [&](auto done) { impl_->ws->AsyncClose(static_cast<uint16_t>(code), done); });
  }
  // Set even after a clean close, so later reads and writes get an error instead of reaching a
  // closed socket.
  impl_->broken = true;
  impl_->Cut();
  return result;
}

}  // namespace quorel::relay
