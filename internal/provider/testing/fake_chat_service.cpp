/*
 * Answers HTTP calls from a script: tests queue answers, and the handlers registered in the
 * constructor play them back. A chat request goes to Serve, which records it and picks its answer
 * under mu_, then writes the reply with the lock released. The model-list routes read their bodies
 * under the same mutex but record nothing in chats_. An answer has to be queued before its request
 * arrives, or that request gets the fallback.
 */
#include "internal/provider/testing/fake_chat_service.h"

#include <utility>

namespace quorel::provider::testing {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;

FakeChatService::FakeChatService()
    : fallback_{.status = 500, .body = R"({"error":{"message":"nothing scripted"}})"} {
  server_.Route("POST", "/v1/chat/completions",
                [this](const HttpRequest& r, ResponseWriter& w) { Serve(r, w); });
  server_.Route("GET", "/api/tags", [this](const HttpRequest&, ResponseWriter& w) {
    // The body is copied out so that the network write runs without mu_; a slow client would
    // otherwise hold up the setters and the chat handler.
    std::string body;
    {
      std::lock_guard lock(mu_);
      body = tags_;
    }
    w.Respond(200, body, {{"Content-Type", "application/json"}});
  });
  server_.Route("GET", "/v1/models", [this](const HttpRequest&, ResponseWriter& w) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      body = models_;
    }
    w.Respond(200, body, {{"Content-Type", "application/json"}});
  });
}

void FakeChatService::Push(Answer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

void FakeChatService::PushJson(int status, std::string body) {
  Push({.status = status, .body = std::move(body)});
}

void FakeChatService::PushStream(std::vector<std::string> data) {
  Push({.data = std::move(data), .stream = true});
}

void FakeChatService::SetFallback(Answer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

void FakeChatService::SetTags(std::string body) {
  std::lock_guard lock(mu_);
  tags_ = std::move(body);
}

void FakeChatService::SetModels(std::string body) {
  std::lock_guard lock(mu_);
  models_ = std::move(body);
}

std::string FakeChatService::BaseURL() const { return server_.Url("/v1"); }

std::string FakeChatService::Url(std::string_view path) const { return server_.Url(path); }

std::vector<HttpRequest> FakeChatService::ChatRequests() const {
  std::lock_guard lock(mu_);
  return chats_;
}

std::vector<nlohmann::json> FakeChatService::ChatBodies() const {
  std::vector<nlohmann::json> bodies;
  for (const HttpRequest& r : ChatRequests()) {
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing,
    // so index i here still matches index i in ChatRequests().
    bodies.push_back(nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false));
  }
  return bodies;
}

size_t FakeChatService::ChatCount() const {
  std::lock_guard lock(mu_);
  return chats_.size();
}

void FakeChatService::Serve(const HttpRequest& request, ResponseWriter& w) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // Recording and choosing share one critical section, so concurrent requests take answers in
    // the order they appear in chats_.
    chats_.push_back(request);
    if (answers_.empty()) {
      // Copied, not moved, because the fallback may serve many requests.
      answer = fallback_;
    } else {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  if (!answer.stream) {
    w.Respond(answer.status, answer.body, {{"Content-Type", "application/json"}});
    return;
  }
  w.WriteHead(answer.status, {{"Content-Type", "text/event-stream"}});
  for (const std::string& data : answer.data) {
    // A failed write ends the reply at once, skipping the remaining events and the reset.
    if (!w.Write("data: " + data + "\n\n")) return;
  }
  if (answer.cut) w.Reset();
}

}  // namespace quorel::provider::testing
