#include "internal/relay/ws_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorel::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

net::ip::address ToAsio(const tools::IpAddress& ip) {
  if (ip.is_v4()) return net::ip::address_v4(ip.v4());
  net::ip::address_v6::bytes_type bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = ip.v6()[i];
  return net::ip::address_v6(bytes);
}

std::string HostHeader(const RelayTarget& t) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  bool default_port = (t.scheme == "wss" && t.port == 443) || (t.scheme == "ws" && t.port == 80);
  if (!default_port) host += ":" + std::to_string(t.port);
  return host;
}

}  // namespace

struct WsConnection::Impl {
  net::io_context ioc;
  std::optional<ssl::context> tls;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  beast::flat_buffer buffer{kMaxRelayMessage + 1};
  std::mutex io_mu;  // one operation at a time
  bool broken = false;

  beast::tcp_stream& Tcp() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }

  void Cut() {
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().socket().close(ignored);
  }

  // Starts an asynchronous operation and runs the loop on this thread until
  // it completes; the context's end cuts the socket, which ends it.
  base::Result<> Run(const base::Context& ctx, std::string_view what,
                     const std::function<void(std::function<void(beast::error_code)>)>& start) {
    if (auto err = ctx.Err(); !err) return err;
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e) {
      ec = e;
      done = true;
    });
    std::stop_callback stop(ctx.StopToken(), [this] { net::post(ioc, [this] { Cut(); }); });
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
    if (!done) {
      broken = true;
      return base::Fail("websocket {}: the operation did not complete", what);
    }
    if (ec) {
      broken = true;
      if (auto err = ctx.Err(); !err) return err;
      if (ec == websocket::error::closed) {
        return base::Fail("websocket {}: connection closed by the relay", what);
      }
      return base::Fail("websocket {}: {}", what, ec.message());
    }
    return base::Ok();
  }

  template <class F>
  decltype(auto) Visit(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (impl_) {
    beast::error_code ignored;
    impl_->Tcp().socket().close(ignored);
  }
}

base::Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const base::Context& ctx,
                                                               const RelayTarget& target) {
  auto impl = std::make_unique<Impl>();
  if (target.scheme == "wss") {
    impl->tls.emplace(ssl::context::tls_client);
    impl->tls->set_default_verify_paths();
    impl->tls->set_verify_mode(ssl::verify_peer);
    impl->secure = std::make_unique<SecureStream>(impl->ioc, *impl->tls);
  } else {
    impl->plain = std::make_unique<PlainStream>(impl->ioc);
  }
  if (target.addresses.empty()) return base::Fail("websocket dial {}: no addresses", target.host);

  // TCP: the checked addresses in order, until one answers.
  std::optional<base::Error> last;
  bool connected = false;
  for (const tools::IpAddress& ip : target.addresses) {
    tcp::endpoint ep(ToAsio(ip), target.port);
    auto r = impl->Run(ctx, "dial", [&](auto done) {
      impl->Tcp().socket().async_connect(ep, [done](beast::error_code ec) { done(ec); });
    });
    if (r) {
      connected = true;
      break;
    }
    last = r.error();
    if (ctx.Done()) return std::unexpected(std::move(*last));
    beast::error_code ignored;
    impl->Tcp().socket().close(ignored);
    impl->broken = false;
  }
  if (!connected) return std::unexpected(std::move(*last));
  beast::error_code ignored;
  impl->Tcp().socket().set_option(tcp::no_delay(true), ignored);

  if (impl->secure) {
    SSL* native = impl->secure->next_layer().native_handle();
    boost::system::error_code addr_ec;
    net::ip::make_address(target.host, addr_ec);
    if (addr_ec) {
      if (!SSL_set_tlsext_host_name(native, target.host.c_str()) ||
          !SSL_set1_host(native, target.host.c_str())) {
        return base::Fail("websocket tls: cannot set the host name {}", target.host);
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str())) {
      return base::Fail("websocket tls: cannot set the address {}", target.host);
    }
    QUOREL_RETURN_IF_ERROR(impl->Run(ctx, "tls handshake", [&](auto done) {
      impl->secure->next_layer().async_handshake(ssl::stream_base::client, done);
    }));
  }

  http::response<http::string_body> reply;
  std::string host = HostHeader(target);
  auto shaken = impl->Visit([&](auto& ws) {
    ws.read_message_max(kMaxRelayMessage);
    ws.auto_fragment(false);
    return impl->Run(ctx, "handshake", [&](auto done) {
      ws.async_handshake(reply, host, target.target,
                         [done](beast::error_code ec) { done(ec); });
    });
  });
  if (!shaken) {
    if (reply.result_int() != 0 && reply.result_int() != 101) {
      return base::Fail("websocket handshake: bad handshake (HTTP {})", reply.result_int());
    }
    return std::unexpected(shaken.error());
  }
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

base::Result<> WsConnection::WriteText(const base::Context& ctx, std::string_view text) {
  std::lock_guard lock(impl_->io_mu);
  if (impl_->broken) return base::Fail("websocket write: connection is broken");
  return impl_->Visit([&](auto& ws) {
    ws.text(true);
    return impl_->Run(ctx, "write", [&](auto done) {
      ws.async_write(net::buffer(text.data(), text.size()),
                     [done](beast::error_code ec, size_t) { done(ec); });
    });
  });
}

base::Result<std::string> WsConnection::ReadMessage(const base::Context& ctx) {
  std::lock_guard lock(impl_->io_mu);
  if (impl_->broken) return base::Fail("websocket read: connection is broken");
  impl_->buffer.clear();
  QUOREL_RETURN_IF_ERROR(impl_->Visit([&](auto& ws) {
    return impl_->Run(ctx, "read", [&](auto done) {
      ws.async_read(impl_->buffer, [done](beast::error_code ec, size_t) { done(ec); });
    });
  }));
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.clear();
  impl_->buffer.shrink_to_fit();
  return text;
}

void WsConnection::Abort() { net::post(impl_->ioc, [impl = impl_.get()] { impl->Cut(); }); }

base::Result<> WsConnection::Close(int code) {
  std::unique_lock lock(impl_->io_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // An operation blocks on another thread: cut it, then wait for it.
    Abort();
    lock.lock();
  }
  base::Result<> result = base::Ok();
  if (!impl_->broken) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    base::ScopedCancel release(cancel);
    result = impl_->Visit([&](auto& ws) {
      return impl_->Run(ctx, "close", [&](auto done) {
        ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                       [done](beast::error_code ec) { done(ec); });
      });
    });
  }
  impl_->broken = true;
  impl_->Cut();
  return result;
}

}  // namespace quorel::relay
