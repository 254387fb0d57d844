#pragma once
// A client of the page bridge for tests and benchmarks: HTTP requests with
// chosen headers (libcurl) and an event socket (Boost.Beast WebSocket).

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quorel::desktop::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::string headers;  // the reply's header lines as received
};

// One request to 127.0.0.1:<port>; `headers` are "Name: value" lines (a
// "Host: …" line replaces the real one).
HttpReply Request(uint16_t port, const std::string& method, const std::string& path,
                  const std::vector<std::string>& headers, const std::string& body = "");

// POST /__quorel/call/<op> with the token and a JSON array body.
HttpReply CallOp(uint16_t port, const std::string& token, const std::string& op,
                 const std::string& args_json);

// An event socket of one window.
class EventSocket {
 public:
  // Connects and upgrades, offering `protocols` ("quorel, token.<t>").
  static base::Result<std::unique_ptr<EventSocket>> Connect(uint16_t port,
                                                            const std::string& window,
                                                            const std::string& protocols,
                                                            const std::string& origin = "");
  ~EventSocket();
  // The next text frame; an error when the socket closes or `timeout_ms` passes.
  base::Result<std::string> Read(int timeout_ms = 5000);
  // The subprotocol the server chose.
  const std::string& Protocol() const;

  struct Impl;

 private:
  explicit EventSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::desktop::testing
