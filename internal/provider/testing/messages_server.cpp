/*
 * Serves scripted replies in order, whatever the path or method of the request. The server calls
 * Serve for each request; it takes one reply under mu_, writes it without the lock and then ends
 * the connection as the reply asks. Replies that hold the connection report a client's departure
 * through the atomic held_closed_, which WaitHeldClosed polls from the test's thread.
 */
#include "internal/provider/testing/messages_server.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace quorel::provider::testing {

ScriptedReply ScriptedReply::Json(int status, std::string body,
                                  base::testing::HttpHeaders headers) {
  headers.emplace_back("Content-Type", "application/json");
  return ScriptedReply{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

ScriptedReply ScriptedReply::Stream(std::string events, End end) {
  return ScriptedReply{.status = 200,
                       .headers = {{"Content-Type", "text/event-stream"}},
                       .body = std::move(events),
                       .end = end};
}

std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

MessagesServer::MessagesServer()
    : server_([this](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        Serve(w);
      }) {}

// The handler captures `this` and uses mu_, script_ and held_closed_, so the server is stopped
// before any member is destroyed.
MessagesServer::~MessagesServer() { server_.Stop(); }

void MessagesServer::Push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::string MessagesServer::BaseUrl() const { return server_.Url("/v1"); }

std::vector<base::testing::HttpRequest> MessagesServer::Requests() const {
  return server_.Requests();
}

base::testing::HttpRequest MessagesServer::WaitForRequest(size_t index) {
  return server_.WaitForRequest(index);
}

// The count runs over the server's whole life, not from this call: to wait for a second closed
// reply, pass 2.
bool MessagesServer::WaitHeldClosed(int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held_closed_.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void MessagesServer::Serve(base::testing::ResponseWriter& w) {
  ScriptedReply reply;
  {
    std::lock_guard lock(mu_);
    if (script_.empty()) {
      reply = ScriptedReply::Json(599, R"({"error":"nothing scripted"})");
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Only a non-200 reply with a clean end and no piece size goes out whole; a 200 reply, JSON
  // included, is written through the path below.
  if (reply.end == ScriptedReply::End::kClean && reply.piece_bytes == 0 && reply.status != 200) {
    w.Respond(reply.status, reply.body, reply.headers);
    return;
  }
  w.WriteHead(reply.status, reply.headers);
  std::string_view rest = reply.body;
  // Pieces ignore event boundaries, so a client may see an event split: 10 bytes with piece_bytes
  // 4 go out as 4, 4 and 2.
  size_t piece = reply.piece_bytes == 0 ? std::max<size_t>(rest.size(), 1) : reply.piece_bytes;
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    if (!w.Write(rest.substr(0, n))) {
      // The client went away before the whole body was out.
      if (reply.end == ScriptedReply::End::kHold) held_closed_.fetch_add(1);
      return;
    }
    rest.remove_prefix(n);
  }
  switch (reply.end) {
    case ScriptedReply::End::kClean:
      return;
    case ScriptedReply::End::kReset:
      w.Reset();
      return;
    case ScriptedReply::End::kHold:
      // This and the failed write above exclude each other, so a held reply is counted at most
      // once. If the wait gives up first, it is not counted.
      if (w.WaitForClientClose(std::chrono::minutes(5))) held_closed_.fetch_add(1);
      return;
  }
}

}  // namespace quorel::provider::testing
