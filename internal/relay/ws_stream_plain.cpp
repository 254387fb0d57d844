/*
 * Builds the relay's WebSocket directly on a TCP stream, with the TLS steps reduced to stubs.
 */
#include "internal/relay/ws_stream_beast.h"

namespace quorel::relay {
namespace {

class PlainWsStream final : public ws_detail::BeastWsStream<boost::beast::tcp_stream> {
 public:
  explicit PlainWsStream(boost::asio::io_context& ioc) : BeastWsStream(ioc) {}
  SSL* Tls() override { return nullptr; }
  // Reports success inline, so `done` runs before this call returns.
  void AsyncTlsHandshake(Done done) override { done({}); }
};

}  // namespace

std::unique_ptr<WsStream> NewPlainWsStream(boost::asio::io_context& ioc) {
  return std::make_unique<PlainWsStream>(ioc);
}

}  // namespace quorel::relay
