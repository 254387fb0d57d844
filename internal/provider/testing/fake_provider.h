#pragma once
// FakeProvider: a scripted Provider for tests. Replies and streams are queued
// by the test and handed out in order; every request is recorded. Implements
// none of the optional capabilities (derive to add them). Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/provider/provider.h"

namespace quorel::provider::testing {

class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string name = "fake", std::string default_model = "fake-model");

  // Scripts: each call takes the next queued answer; an empty queue fails
  // with "fake: nothing scripted".
  void PushChat(base::Result<ChatResponse> reply);
  // A stream that delivers `events` and closes, or an error from ChatStream.
  void PushStream(base::Result<std::vector<StreamEvent>> events);
  void SetModels(base::Result<std::vector<ModelInfo>> models);
  void SetPrice(Price price);
  void SetNativeSearch(bool native);

  // Requests seen by Chat and ChatStream, in order.
  std::vector<ChatRequest> Requests() const;
  int ModelsCalls() const;

  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  std::string DefaultModel() const override;
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override;
  Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override;

 private:
  const std::string name_;
  const std::string default_model_;
  mutable std::mutex mu_;
  std::deque<base::Result<ChatResponse>> chats_;
  std::deque<base::Result<std::vector<StreamEvent>>> streams_;
  base::Result<std::vector<ModelInfo>> models_;
  Price price_;
  bool native_search_ = false;
  std::vector<ChatRequest> requests_;
  int models_calls_ = 0;
};

}  // namespace quorel::provider::testing
