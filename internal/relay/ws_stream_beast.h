/*
 * Adapts Beast's callback-style WebSocket stream to WsStream, with the layer below as the template
 * parameter. An operation only starts here; its result arrives through done while the caller runs
 * the io_context, and the object must live until then. A read fills buffer_, which TakeMessage
 * then empties, so the two go in pairs.
 */
#pragma once
// WsStream over Beast, for either lowest layer. Only ws_stream_plain.cpp and
// ws_stream_tls.cpp include this, each for its own kind.

#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/relay/ws_connection.h"
#include "internal/relay/ws_stream.h"

namespace quorel::relay::ws_detail {

template <class Next>
class BeastWsStream : public WsStream {
 public:
  template <class... Args>
  explicit BeastWsStream(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxRelayMessage);
    // Each write leaves as a single frame instead of being split.
    ws_.auto_fragment(false);
    ws_.text(true);
  }

  boost::asio::ip::tcp::socket& Socket() override {
    return boost::beast::get_lowest_layer(ws_).socket();
  }

  void AsyncHandshake(const std::string& host, const std::string& target, unsigned& status,
                      Done done) override {
    ws_.async_handshake(reply_, host, target,
                        [this, &status, done = std::move(done)](boost::system::error_code ec) {
                          status = reply_.result_int();
                          done(ec);
                        });
  }

  std::string DeclinedBody() override { return reply_.body(); }

  void AsyncWriteText(std::string_view text, Done done) override {
    // The buffer only points at text, so the caller must keep it alive until done runs.
    ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                    [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
  }

  void AsyncRead(Done done) override {
    // Drops whatever a failed read left, which would otherwise precede the next message.
    buffer_.clear();
    ws_.async_read(buffer_,
                   [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
  }

  std::string TakeMessage() override {
    std::string text = boost::beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    // Gives the memory back, so one large message does not hold it for the connection's life.
    buffer_.shrink_to_fit();
    return text;
  }

  void AsyncClose(uint16_t code, Done done) override {
    ws_.async_close(boost::beast::websocket::close_reason(code),
                    [done = std::move(done)](boost::system::error_code ec) { done(ec); });
  }

 protected:
  boost::beast::websocket::stream<Next> ws_;

 private:
  boost::beast::http::response<boost::beast::http::string_body> reply_;
  // One byte above the message limit, 67108865 against 67108864, so the largest allowed message
  // fits.
  boost::beast::flat_buffer buffer_{kMaxRelayMessage + 1};
};

}  // namespace quorel::relay::ws_detail
