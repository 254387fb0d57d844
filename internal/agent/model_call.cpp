// One model call of a step: streamed (drained under the stall timer) or not,
// with the usage and the route that answered recorded when it finishes.

#include <chrono>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/cache_diagnosis.h"
#include "internal/agent/context_budget.h"
#include "internal/agent/context_cap.h"
#include "internal/agent/result_send.h"
#include "internal/agent/stream_drain.h"
#include "internal/agent/answer_figures.h"
#include "internal/agent/usage_accounting.h"
#include "internal/base/log.h"
#include "internal/provider/provider.h"

namespace quorel::agent {

// Caps the request, makes the call and appends the outcome to `answer` and `calls`. Both paths
// share `finish` for the bookkeeping, while `out` carries what the reader of the turn sees.
base::Result<> Agent::CollectTurn(const base::Context& call_ctx, const std::string& session_id,
                                  const std::string& model, std::string& answer,
                                  std::string& reasoning, provider::ChatRequest& request,
                                  std::vector<provider::ToolCall>& calls, const std::string& label,
                                  int64_t tools_tokens, TurnTally& tally, ResultChan& out) {
  const auto start = std::chrono::steady_clock::now();
  bool cap_hit = false;
  const int64_t cap = EffectiveHardCap(cfg_.hard_context_cap_tokens);
  base::Result<size_t> capped = EnforceOutgoingContextCap(request, cap, tools_tokens);
  // Estimated after the cap was enforced, so the traced figure describes the request as it stands
  // then, not as it came in.
  const int64_t est_tokens = EstimateRequestTokens(request, tools_tokens);
  if (!capped) {
    TraceEvent(session_id, "context_cap",
               {{"error", capped.error().What()}, {"cap", cap}, {"est_tokens", est_tokens}});
    // The refusal is noted only once the notice was really sent. If sending fails, the next
    // refusal in this session tries again; after a success later refusals only return the error.
    if (!cap_refusals_->Told(session_id) &&
        SafeSendNotice(out, call_ctx, NoticeResult(CapRefusalNotice(est_tokens, cap)))) {
      cap_refusals_->Note(session_id);
    }
    return capped.error();
  }
  if (*capped > 0) {
    cap_hit = true;
    base::Log("agent", "hard context cap: dropped {} old messages before send (session {})",
              *capped, session_id);
    TraceEvent(session_id, "context_cap",
               {{"dropped", *capped},
                {"kept", request.messages.size()},
                {"cap", cap},
                {"est_tokens", est_tokens}});
  }

  // Held for the whole call, so the provider that is asked is also the one that prices the usage,
  // even if the agent's provider changes meanwhile.
  std::shared_ptr<provider::Provider> active = Provider();
  // Captures locals by reference, so it must not outlive this function. The traced duration counts
  // from `start` and so includes the cap work. Price and usage go by the requested `model`; the
  // names that really answered go to the trace and RouteActual.
  auto finish = [&](const provider::Usage& usage, const std::string& actual_model,
                    const std::string& actual_provider) {
    // Priced by the provider that served the call.
    const provider::Price price = active->PriceFor(model);
    usage_->Record(session_id, model, usage, session::kUsageSourceFact, price);
    tally.Add(usage, price);
    cache_diag_->ObserveUsage(session_id, usage);
    TraceEvent(session_id, "llm_call",
               {{"input_tokens", usage.MissTokens()},
                {"output_tokens", usage.output_tokens},
                {"cache_hit", usage.CacheHitTokens()},
                {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count()},
                {"model", model},
                {"model_actual", actual_model},
                {"provider_actual", actual_provider},
                {"est_tokens", est_tokens},
                {"budget", cap},
                {"compaction", label},
                {"cap_hit", cap_hit}});
    usage_->RouteActual(session_id, actual_model, actual_provider);
  };

  if (request.stream) {
    // A child context lets this function stop the stream without cancelling the caller's call_ctx,
    // which is still used for sending to `out`.
    auto [stream_ctx, cancel] = base::WithCancel(call_ctx);
    base::ScopedCancel release(cancel);
    base::Result<provider::EventStream> stream = active->ChatStream(stream_ctx, request);
    if (!stream) return stream.error();
    // A configured stall timeout above zero wins; otherwise the preference's thinking timeout
    // applies.
    const base::Duration stall =
        cfg_.stall_timeout > base::Duration::zero() ? cfg_.stall_timeout : Prefs().thinking_timeout;
    auto streamed_finish = [&](const provider::Usage& usage, const std::string& actual_model,
                               const std::string& actual_provider) {
      finish(usage, actual_model, actual_provider);
      // Usage without any tokens is still recorded by `finish`, but no usage result is sent for
      // it.
      if (usage.input_tokens > 0 || usage.output_tokens > 0) {
        StreamResult r;
        r.usage = usage;
        SafeSend(out, call_ctx, std::move(r));
      }
    };
    base::Result<> drained =
        DrainStream(call_ctx, *stream, stall, answer, reasoning, calls, streamed_finish, out);
    // Stop the producer before the stream goes (also after a stall that kept tool calls).
    cancel();
    stream->Close();
    return drained;
  }

  base::Result<provider::ChatResponse> reply = active->Chat(call_ctx, request);
  // Returning before `finish` means a failed call leaves no usage, tally or llm_call trace behind.
  if (!reply) return reply.error();
  finish(reply->usage, reply->model, reply->provider);
  answer += reply->message.content;
  // The whole text goes out as one delta. A reply of tool calls alone has empty content and sends
  // none.
  if (!reply->message.content.empty()) SafeSend(out, call_ctx, DeltaResult(reply->message.content));
  for (provider::ToolCall& c : reply->message.tool_calls) calls.push_back(std::move(c));
  // Sent after the text, under the same token test as in the streamed path.
  if (reply->usage.input_tokens > 0 || reply->usage.output_tokens > 0) {
    StreamResult r;
    r.usage = reply->usage;
    SafeSend(out, call_ctx, std::move(r));
  }
  return base::Ok();
}

}  // namespace quorel::agent
