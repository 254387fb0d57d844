#pragma once
// RecordingLLM: a model for the room assistant's tests that answers from a
// script and keeps every request. Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/teamassist/llm.h"

namespace quorel::teamassist::testing {

class RecordingLLM final : public LLM {
 public:
  // Queues the next answer: a response with `text` and `usage`.
  void PushText(std::string text, provider::Usage usage = {}) {
    provider::ChatResponse r;
    r.message.role = "assistant";
    r.message.content = std::move(text);
    r.usage = usage;
    Push(std::move(r));
  }
  void Push(base::Result<provider::ChatResponse> r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  std::vector<provider::ChatRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Whether the context of the last call had a deadline, and how far.
  std::optional<base::Duration> LastRemaining() const {
    std::lock_guard lock(mu_);
    return last_remaining_;
  }

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    last_remaining_ = ctx.Remaining();
    if (replies_.empty()) return std::unexpected(base::Error("stub: nothing scripted"));
    auto r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::string DefaultModel() const override { return "stub-model"; }

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<provider::ChatResponse>> replies_;
  std::vector<provider::ChatRequest> requests_;
  std::optional<base::Duration> last_remaining_;
};

}  // namespace quorel::teamassist::testing
