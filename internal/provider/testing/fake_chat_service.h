#pragma once
// FakeChatService: a scripted OpenAI-compatible model service on 127.0.0.1 for
// tests: chat completions answered as JSON or as server-sent events, the local
// Ollama model list ("/api/tags") and a model list ("/v1/models"). Every
// request is kept, with its decoded JSON body. Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/testing/http_server.h"

namespace quorel::provider::testing {

class FakeChatService {
 public:
  // One scripted answer to a chat-completions request.
  struct Answer {
    int status = 200;
    std::string body{};               // a JSON reply (or an error body)
    std::vector<std::string> data{};  // stream events: each is sent as "data: <x>\n\n"
    bool stream = false;
    bool cut = false;  // a stream ends with a connection reset instead of its end
  };

  FakeChatService();

  // Queues answers; when none is left a request gets `fallback` (by default a
  // 500 "nothing scripted").
  void Push(Answer answer);
  void PushJson(int status, std::string body);
  // A stream of the given data payloads ("[DONE]" is not added).
  void PushStream(std::vector<std::string> data);
  void SetFallback(Answer answer);
  // The body "/api/tags" answers with (status 200).
  void SetTags(std::string body);
  // The body "/v1/models" answers with (status 200).
  void SetModels(std::string body);

  // "http://127.0.0.1:<port>/v1": the base address for OpenAICompat.
  std::string BaseURL() const;
  std::string Url(std::string_view path) const;

  // Chat-completions requests in the order received, and their bodies.
  std::vector<base::testing::HttpRequest> ChatRequests() const;
  std::vector<nlohmann::json> ChatBodies() const;
  size_t ChatCount() const;
  base::testing::TestHttpServer& server() { return server_; }

 private:
  void Serve(const base::testing::HttpRequest& request, base::testing::ResponseWriter& w);

  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  Answer fallback_;
  std::vector<base::testing::HttpRequest> chats_;
  std::string tags_;
  std::string models_;
  base::testing::TestHttpServer server_;  // last: stops before the rest goes
};

}  // namespace quorel::provider::testing
