#pragma once
// The WebSocket under a relay connection, over plain TCP or over TLS. Each
// kind is built in a file of its own: Beast's templates for one kind are
// minutes of an instrumented build, and two files build side by side.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace quorel::relay {

class WsStream {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  virtual ~WsStream() = default;

  virtual boost::asio::ip::tcp::socket& Socket() = 0;
  // The TLS session, to name the peer before its handshake; null without TLS.
  virtual SSL* Tls() = 0;
  virtual void AsyncTlsHandshake(Done done) = 0;
  // The upgrade request; `status` gets the answer's HTTP status (0 if none).
  virtual void AsyncHandshake(const std::string& host, const std::string& target, unsigned& status,
                              Done done) = 0;
  // The body of an answer that declined the upgrade (empty otherwise).
  virtual std::string DeclinedBody() = 0;
  virtual void AsyncWriteText(std::string_view text, Done done) = 0;
  // Reads the next whole message; TakeMessage hands it out.
  virtual void AsyncRead(Done done) = 0;
  virtual std::string TakeMessage() = 0;
  virtual void AsyncClose(uint16_t code, Done done) = 0;
};

// Incoming messages over kMaxRelayMessage fail their read before buffering.
std::unique_ptr<WsStream> NewPlainWsStream(boost::asio::io_context& ioc);
// Verified against the system's CA store; the caller names the peer on Tls().
std::unique_ptr<WsStream> NewTlsWsStream(boost::asio::io_context& ioc);

}  // namespace quorel::relay
