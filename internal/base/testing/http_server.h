#pragma once
// TestHttpServer: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests. One thread per
// connection, one request per connection ("Connection: close"); handlers script the response:
// whole, chunked, server-sent events, delays, truncation, resets. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace quorel::base::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as received. The body is decoded from its Content-Length or chunked framing.
struct HttpRequest {
  std::string method;
  std::string target;   // as sent: "/path?query" (or an absolute URL, as a proxy sees it)
  std::string path;     // the target's path, not percent-decoded
  std::string query;    // after '?', without it; empty when there is none
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;

  // The first value of the header `name`, matched case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

// Writes the response to one request; given to handlers and used from the handler's thread only.
// Every call is harmless after the client went away or the server began to stop: writes then
// return false and waits return at once.
class ResponseWriter {
 public:
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sends the status line and headers, plus "Connection: close". Without a Content-Length or
  // Transfer-Encoding of the handler's, the body that follows is sent chunked; with one, Write
  // sends the bytes as given. Later calls are ignored.
  void WriteHead(int status, HttpHeaders headers = {});
  // Sends `data` as one chunk (as raw bytes when the handler set the framing itself); writes the
  // head "200" first when none was written. False when the client is gone or the server stops.
  bool Write(std::string_view data);
  // A server-sent event as one chunk: "event: <event>\ndata: <line>\n…\n" (no event line when
  // `event` is empty; one data line per line of `data`).
  bool WriteEvent(std::string_view event, std::string_view data);
  // The whole response with a Content-Length (unless the headers give one).
  void Respond(int status, std::string_view body, HttpHeaders headers = {});
  // Bytes straight onto the connection, for malformed responses; counts as having written the head.
  bool WriteRaw(std::string_view bytes);

  // Waits `d`; returns false at once when the server stops first.
  bool Sleep(Duration d);
  // Waits until the client closes its end (true), or `timeout` passes or the server stops (false).
  bool WaitForClientClose(Duration timeout);

  // Aborts the connection with a TCP reset, after what was written has reached the client.
  void Reset();
  // Closes the connection normally but at once, leaving the body unfinished.
  void Close();

  // Ends when the server stops: for handlers that wait on something of their own.
  const Context& context() const { return ctx_; }
  bool head_written() const { return head_written_; }

 private:
  friend class TestHttpServer;
  ResponseWriter(int fd, Context ctx, int stop_fd, bool head_request);

  bool Send(std::string_view bytes);
  // Completes the response once the handler returned, and closes the connection.
  void Finish();
  void CloseFd();

  int fd_;
  Context ctx_;
  int stop_fd_;
  bool head_request_;
  bool head_written_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool failed_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class TestHttpServer {
 public:
  // Starts listening at once. Requests no route matches go to `handler`; without one they get 404.
  // Throws std::runtime_error when no socket can be had.
  explicit TestHttpServer(HttpHandler handler = nullptr);
  // Stops (see Stop).
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Replaces the fallback handler (nullptr: 404).
  void SetHandler(HttpHandler handler);
  // Sends requests for exactly `path` (query ignored) to `handler`; `method` "" matches any.
  // The latest route given for a method and path wins.
  void Route(std::string method, std::string path, HttpHandler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (a "/" is put in front of a path without one).
  std::string Url(std::string_view path = "/") const;

  // Whether requests are kept for Requests() and WaitForRequest (the
  // default); a benchmark that measures its own process's memory turns it off.
  void KeepRequests(bool keep);
  // Every well-formed request received, in the order their reading completed.
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Request number `index` (from 0), waiting for it up to `timeout`; records a test failure and
  // returns an empty request when it does not come.
  HttpRequest WaitForRequest(size_t index, Duration timeout = std::chrono::seconds(10));

  // Stops accepting, ends every connection (waking handlers in Sleep, Write and
  // WaitForClientClose) and joins all threads. Handlers must return for this to finish.
  // Idempotent; never call it from a handler.
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(int fd);
  HttpHandler FindHandler(const HttpRequest& request);
  void JoinFinished();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<ContextFd> stop_fd_;

  mutable std::mutex mu_;
  std::condition_variable request_cv_;
  HttpHandler handler_;
  struct RouteEntry {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<RouteEntry> routes_;
  std::vector<HttpRequest> requests_;
  bool keep_requests_ = true;
  std::list<std::unique_ptr<Connection>> connections_;

  std::mutex stop_mu_;
  bool stopped_ = false;
  std::thread accept_thread_;
};

}  // namespace quorel::base::testing
