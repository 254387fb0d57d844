#pragma once
// ScriptedProvider: an in-process Provider for agent tests. Each call takes
// the next script (or the fallback): a streamed call runs its events on a
// thread of its own with a pause before each, then closes, hangs until the
// caller gives up, or throws; a non-streamed call answers after its delay or
// waits for the caller's deadline. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/provider/provider.h"

namespace quorel::agent::testing {

struct TimedEvent {
  base::Duration delay{};
  provider::StreamEvent event;
};

struct Script {
  enum class End {
    kClose,  // the stream closes after its events
    kHang,   // the stream stays open until the caller cancels it
  };
  std::vector<TimedEvent> events;
  End end = End::kClose;
  // ChatStream itself fails with this error / throws this text.
  std::optional<base::Error> open_error;
  std::optional<std::string> open_throw;
  // Non-streamed calls: the reply after `delay`, or waiting for the context
  // when `hang`.
  provider::ChatResponse reply;
  bool hang = false;
  base::Duration delay{};
};

// A stream that answers `text` in one delta and finishes with some usage.
Script TextScript(std::string text, std::string model = "scripted-model");
// A stream that asks for one tool call and finishes.
Script ToolScript(std::string id, std::string tool, std::string args);
// A stream that asks for every one of `calls` (id, tool, arguments) in one answer.
Script BatchScript(const std::vector<provider::ToolCall>& calls);
// A tool call record for BatchScript.
provider::ToolCall Call(std::string id, std::string tool, std::string args);

class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::string name = "scripted", std::string default_model = "m1");

  void Push(Script script);
  // Used when no script is queued (by default TextScript("ok")).
  void SetFallback(Script script);
  // Makes each call's script from its request (ahead of the queue).
  void SetGenerator(std::function<Script(const provider::ChatRequest&)> generator);
  // On: each call reports as cache hits the input tokens of the leading
  // messages its request shares with the previous request (Anthropic style).
  void SetPrefixCache(bool on);
  // Off: requests are not kept (long benchmark runs).
  void SetRecordRequests(bool record);
  std::vector<provider::ChatRequest> Requests() const;
  int Calls() const { return calls_.load(); }

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatRequest& request) override;
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatRequest& request) override;
  std::string DefaultModel() const override { return default_model_; }
  base::Result<std::vector<provider::ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override { return name_; }
  provider::Price PriceFor(std::string_view) const override { return {1, 2}; }
  bool SupportsNativeSearch() const override { return false; }

 private:
  Script Next(const provider::ChatRequest& request);

  const std::string name_;
  const std::string default_model_;
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  Script fallback_;
  std::vector<provider::ChatRequest> requests_;
  std::function<Script(const provider::ChatRequest&)> generator_;
  bool record_ = true;
  bool prefix_cache_ = false;
  std::string last_system_;
  std::vector<provider::Message> last_messages_;
  std::atomic<int> calls_{0};
};

// A ScriptedProvider with the ModelServer capability: it serves only `models`.
class PickyProvider : public ScriptedProvider, public provider::ModelServer {
 public:
  PickyProvider(std::vector<std::string> models, std::string default_model)
      : ScriptedProvider("picky", std::move(default_model)), models_(std::move(models)) {}
  bool CanServeModel(std::string_view model) const override;

 private:
  std::vector<std::string> models_;
};

}  // namespace quorel::agent::testing
