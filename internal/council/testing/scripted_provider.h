#pragma once
// ScriptedProvider: a Provider for council tests whose Chat answers through a
// function of the test (which may wait, fail or answer by the request's
// system prompt). Records every request and the most calls in flight at once.
// Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/provider/provider.h"

namespace quorel::council::testing {

class ScriptedProvider : public provider::Provider {
 public:
  using Script = std::function<base::Result<provider::ChatResponse>(
      const base::Context& ctx, const provider::ChatRequest& request)>;

  explicit ScriptedProvider(Script script, std::string default_model = "scripted-model");

  // A reply with `text` as the assistant's content and a small usage.
  static provider::ChatResponse Reply(std::string text);
  // Waits until `ctx` ends and returns its error (a model call that hangs).
  static base::Result<provider::ChatResponse> HangUntilDone(const base::Context& ctx);

  std::vector<provider::ChatRequest> Requests() const;
  int MaxInFlight() const;

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatRequest& request) override;
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatRequest& request) override;
  std::string DefaultModel() const override { return default_model_; }
  base::Result<std::vector<provider::ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override { return "scripted"; }
  provider::Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override { return false; }

 private:
  const Script script_;
  const std::string default_model_;
  mutable std::mutex mu_;
  std::vector<provider::ChatRequest> requests_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Whether a request is the synthesis call (by its system prompt).
bool IsSynthesis(const provider::ChatRequest& request);
// The role id whose prompt the request carries; empty when none.
std::string RoleOf(const provider::ChatRequest& request);

}  // namespace quorel::council::testing
