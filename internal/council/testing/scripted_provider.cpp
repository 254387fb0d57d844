/*
 * Answers council model calls from a test's script while recording the requests and the peak
 * number of calls running together. Chat does the bookkeeping under one mutex and runs the script
 * outside it; Requests and MaxInFlight read the same state. The free functions classify a request
 * by its system prompt.
 */
#include "internal/council/testing/scripted_provider.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "internal/council/roles.h"

namespace quorel::council::testing {

ScriptedProvider::ScriptedProvider(Script script, std::string default_model)
    : script_(std::move(script)), default_model_(std::move(default_model)) {}

provider::ChatResponse ScriptedProvider::Reply(std::string text) {
  provider::ChatResponse response;
  response.message.role = "assistant";
  response.message.content = std::move(text);
  // Fixed small counts, so that usage reports have something to carry.
  response.usage.input_tokens = 10;
  response.usage.output_tokens = 5;
  return response;
}

base::Result<provider::ChatResponse> ScriptedProvider::HangUntilDone(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable and the predicate stays false, so only the end
  // of the context finishes the wait.
  ctx.Wait(cv, lock, [] { return false; });
  base::Result<> err = ctx.Err();
  // error() may be read only when the Result holds one; should Err() report success, a
  // cancellation error is returned instead.
  return std::unexpected(err ? base::Error(base::kCancelled) : err.error());
}

std::vector<provider::ChatRequest> ScriptedProvider::Requests() const {
  // Returns a copy taken under the lock, so a test can inspect it while calls still run.
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedProvider::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

base::Result<provider::ChatResponse> ScriptedProvider::Chat(const base::Context& ctx,
                                                            const provider::ChatRequest& request) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the script runs, so calls that hang or fail are listed too.
    requests_.push_back(request);
    // The increment happens first: with two calls running, a third raises the count to 3 and the
    // peak with it.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  // The lock is released here; holding it would run the calls one by one, and a hanging script
  // would block the rest.
  base::Result<provider::ChatResponse> reply = script_(ctx, request);
  std::lock_guard lock(mu_);
  --in_flight_;
  return reply;
}

base::Result<provider::EventStream> ScriptedProvider::ChatStream(const base::Context&,
                                                                 const provider::ChatRequest&) {
  return base::Fail(base::kUnavailable, "scripted: no streams");
}

base::Result<std::vector<provider::ModelInfo>> ScriptedProvider::Models(const base::Context&) {
  return std::vector<provider::ModelInfo>{};
}

provider::Price ScriptedProvider::PriceFor(std::string_view) const { return {}; }

bool IsSynthesis(const provider::ChatRequest& request) {
  // Tied to the opening sentence of the synthesis prompt: if that wording changes, this must
  // change with it.
  return request.system.starts_with("Ты — синтезатор совета.");
}

std::string RoleOf(const provider::ChatRequest& request) {
  for (const auto& [id, role] : Roles()) {
    // The whole prompt must be equal, so text added around a role's prompt would make the role
    // unrecognised.
    if (role.prompt == request.system) return id;
  }
  return "";
}

}  // namespace quorel::council::testing
