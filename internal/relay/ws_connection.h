#pragma once
// One WebSocket connection to a relay (ws:// or wss://), dialled only to the
// addresses its address check resolved. wss is verified against the system's
// CA store and the relay's host name. Incoming messages above 64 MiB fail the
// read before they are buffered. Every blocking call honours its context.
// One thread uses it at a time; Abort may be called from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/relay/address_guard.h"

namespace quorel::relay {

inline constexpr size_t kMaxRelayMessage = 64ull * 1024 * 1024;

class WsConnection {
 public:
  // Connects to the first answering address of `target`, then runs the TLS
  // (wss) and WebSocket handshakes: no subprotocol, no compression.
  static base::Result<std::unique_ptr<WsConnection>> Dial(const base::Context& ctx,
                                                          const RelayTarget& target);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // One text frame.
  base::Result<> WriteText(const base::Context& ctx, std::string_view text);
  // The next whole message (text or binary payload).
  base::Result<std::string> ReadMessage(const base::Context& ctx);
  // The closing handshake with `code` and an empty reason (bounded by a few
  // seconds), then the socket is closed. Safe after a failed operation.
  base::Result<> Close(int code);
  // Cuts the socket, ending an operation that blocks in another thread.
  void Abort();

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::relay
