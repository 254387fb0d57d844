#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/relay/ws_stream_beast.h"

namespace quorel::relay {
namespace {

namespace ssl = boost::asio::ssl;

// The context is built before the stream that refers to it.
struct TlsContext {
  TlsContext() {
    context.set_default_verify_paths();
    context.set_verify_mode(ssl::verify_peer);
  }
  ssl::context context{ssl::context::tls_client};
};

class TlsWsStream final
    : private TlsContext,
      public ws_detail::BeastWsStream<boost::beast::ssl_stream<boost::beast::tcp_stream>> {
 public:
  explicit TlsWsStream(boost::asio::io_context& ioc) : BeastWsStream(ioc, context) {}
  // The chain check alone accepts a certificate issued for any host, so the expected name must be
  // set here before the handshake.
  SSL* Tls() override { return ws_.next_layer().native_handle(); }
  void AsyncTlsHandshake(Done done) override {
    ws_.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
  }
};

}  // namespace

std::unique_ptr<WsStream> NewTlsWsStream(boost::asio::io_context& ioc) {
  return std::make_unique<TlsWsStream>(ioc);
}

}  // namespace quorel::relay
