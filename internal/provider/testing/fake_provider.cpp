/*
 * Plays a model provider from memory. Chat and ChatStream each record the request and consume one
 * entry from their own queue, while the model list, price and search flag are standing values that
 * calls read without using them up. One mutex guards the scripts, the settings and the records;
 * the two names are const and need no lock.
 */
#include "internal/provider/testing/fake_provider.h"

#include <utility>

namespace quorel::provider::testing {

FakeProvider::FakeProvider(std::string name, std::string default_model)
    : name_(std::move(name)), default_model_(std::move(default_model)) {}

void FakeProvider::PushChat(base::Result<ChatResponse> reply) {
  std::lock_guard lock(mu_);
  chats_.push_back(std::move(reply));
}

void FakeProvider::PushStream(base::Result<std::vector<StreamEvent>> events) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(events));
}

void FakeProvider::SetModels(base::Result<std::vector<ModelInfo>> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void FakeProvider::SetPrice(Price price) {
  std::lock_guard lock(mu_);
  price_ = price;
}

void FakeProvider::SetNativeSearch(bool native) {
  std::lock_guard lock(mu_);
  native_search_ = native;
}

std::vector<ChatRequest> FakeProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeProvider::ModelsCalls() const {
  std::lock_guard lock(mu_);
  return models_calls_;
}

base::Result<ChatResponse> FakeProvider::Chat(const base::Context& ctx,
                                              const ChatRequest& request) {
  // An ended context returns before anything is recorded, and the scripted reply stays queued for
  // the next call.
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  // Recorded before the queue is checked, so a call that fails for want of a script still shows up
  // in Requests().
  requests_.push_back(request);
  if (chats_.empty()) return base::Fail("fake: nothing scripted");
  base::Result<ChatResponse> reply = std::move(chats_.front());
  chats_.pop_front();
  return reply;
}

base::Result<EventStream> FakeProvider::ChatStream(const base::Context& ctx,
                                                   const ChatRequest& request) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  if (streams_.empty()) return base::Fail("fake: nothing scripted");
  base::Result<std::vector<StreamEvent>> events = std::move(streams_.front());
  streams_.pop_front();
  // A scripted error has already been popped here, so it fails this one call and the next call
  // moves on to the next entry.
  if (!events) return std::unexpected(std::move(events).error());
  return EventStream::FromEvents(std::move(*events));
}

std::string FakeProvider::DefaultModel() const { return default_model_; }

// The context is ignored: even a call with an ended context is counted and gets the current list
// or error.
base::Result<std::vector<ModelInfo>> FakeProvider::Models(const base::Context&) {
  std::lock_guard lock(mu_);
  ++models_calls_;
  return models_;
}

std::string FakeProvider::Name() const { return name_; }

Price FakeProvider::PriceFor(std::string_view) const {
  std::lock_guard lock(mu_);
  return price_;
}

bool FakeProvider::SupportsNativeSearch() const {
  std::lock_guard lock(mu_);
  return native_search_;
}

}  // namespace quorel::provider::testing
