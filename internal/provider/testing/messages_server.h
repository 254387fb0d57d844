#pragma once
// MessagesServer: a scripted model service on 127.0.0.1 for client tests. It
// answers every request with the next scripted reply (a JSON body or a stream
// of server-sent events that ends cleanly, with a reset, or by holding the
// connection open until the client goes), and keeps every request with its
// headers and body. Thread-safe.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/http_server.h"

namespace quorel::provider::testing {

struct ScriptedReply {
  enum class End {
    kClean,  // the body ends normally
    kReset,  // the connection is reset after the body was written
    kHold,   // the connection stays open until the client closes it
  };

  int status = 200;
  base::testing::HttpHeaders headers{};
  // Written as given, in pieces of `piece_bytes` (0: one piece).
  std::string body{};
  size_t piece_bytes = 0;
  End end = End::kClean;

  // A JSON reply.
  static ScriptedReply Json(int status, std::string body, base::testing::HttpHeaders headers = {});
  // A stream of server-sent events; `events` is raw text (see Data).
  static ScriptedReply Stream(std::string events, End end = End::kClean);
};

// One event's data line: "data: <json>\n\n".
std::string Data(std::string_view json);

class MessagesServer {
 public:
  MessagesServer();
  ~MessagesServer();
  MessagesServer(const MessagesServer&) = delete;
  MessagesServer& operator=(const MessagesServer&) = delete;

  // Queues the reply to the next request; unscripted requests get 599.
  void Push(ScriptedReply reply);

  // "http://127.0.0.1:<port>/v1": clients post to BaseUrl() + "/messages".
  std::string BaseUrl() const;
  std::vector<base::testing::HttpRequest> Requests() const;
  // Request number `index`, waiting for it.
  base::testing::HttpRequest WaitForRequest(size_t index);
  // Replies with End::kHold whose client closed the connection (before or
  // after the whole body was out).
  int HeldClosedByClient() const { return held_closed_.load(); }
  // Waits until `n` held replies were closed by their client; false when that
  // does not happen within a generous bound.
  bool WaitHeldClosed(int n);
  base::testing::TestHttpServer& server() { return server_; }

 private:
  void Serve(base::testing::ResponseWriter& w);

  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::atomic<int> held_closed_{0};
  base::testing::TestHttpServer server_;
};

}  // namespace quorel::provider::testing
