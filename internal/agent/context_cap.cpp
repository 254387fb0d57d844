/*
 * Fits an outgoing request under a token cap, or refuses it. The system text and tool definitions
 * cannot be trimmed, so their cost comes off the cap first and the messages share the rest. If
 * they do not fit, the oldest turns are cut at a user message and the remainder is measured again.
 * Callers that already hold the tools' token count can pass it in and save serialising the
 * definitions again.
 */
#include "internal/agent/context_cap.h"

#include <fmt/format.h>

#include "internal/agent/context_budget.h"
#include "internal/base/json.h"

namespace quorel::agent {
namespace {

std::string ToolsJson(const std::vector<provider::ToolDef>& tools) {
  base::JsonWriter w;
  w.BeginArray();
  for (const provider::ToolDef& t : tools) provider::WriteJson(w, t);
  w.EndArray();
  return w.Take();
}

}  // namespace

int64_t ToolsTokens(const std::vector<provider::ToolDef>& tools) {
  return EstimateTextTokens(ToolsJson(tools));
}

int64_t EstimateRequestTokens(provider::ChatRequest& request) {
  return EstimateRequestTokens(request, ToolsTokens(request.tools));
}

int64_t EstimateRequestTokens(provider::ChatRequest& request, int64_t tools_tokens) {
  return EstimateMessagesTokens(request.messages) + EstimateTextTokens(request.system) +
         tools_tokens;
}

std::string CapRefusalNotice(int64_t est_tokens, int64_t cap) {
  return fmt::format(
      "Ход не поместился в лимит контекста: запрос ≈ {} токенов, а потолок — {}, поэтому модели "
      "он не отправлялся. Начните новую сессию — эта останется на месте, и в ней можно "
      "продолжить, спросив короче.",
      est_tokens, cap);
}

base::Result<size_t> EnforceOutgoingContextCap(provider::ChatRequest& request, int64_t cap) {
  // Tested here as well, so that a disabled cap does not pay for serialising the tools.
  if (cap <= 0) return 0;
  return EnforceOutgoingContextCap(request, cap, ToolsTokens(request.tools));
}

base::Result<size_t> EnforceOutgoingContextCap(provider::ChatRequest& request, int64_t cap,
                                               int64_t tools_tokens) {
  if (cap <= 0) return 0;
  const int64_t overhead = EstimateTextTokens(request.system) + tools_tokens;
  if (cap < overhead) {
    return base::Fail(
        "context cap exceeded: system+tools ≈ {} tokens already exceed the {}-token hard cap "
        "(raise QUOREL_HARD_CONTEXT_CAP)",
        overhead, cap);
  }
  // With a cap of 70,000 and an overhead of 10,000, the messages may use 60,000.
  const int64_t budget = cap - overhead;
  const int64_t total = EstimateMessagesTokens(request.messages);
  if (total <= budget) return 0;
  // The newest two turns are kept even when they exceed the budget, so the result can still be too
  // large.
  const size_t start = FindTailStartIdxByTokens(request.messages, budget, 2);
  // Zero means there is nothing older to drop; the list length means there is no user message, and
  // cutting there would empty the request.
  if (start == 0 || start >= request.messages.size()) {
    return base::Fail(
        "context cap exceeded: outgoing request ≈ {} tokens (messages) exceeds the {}-token hard "
        "cap and there is no older turn to drop; start a new session or raise "
        "QUOREL_HARD_CONTEXT_CAP",
        total, budget);
  }
  // The cut precedes the last check, so a refusal below leaves the request already shortened.
  request.messages.erase(request.messages.begin(),
                         request.messages.begin() + static_cast<ptrdiff_t>(start));
  const int64_t rest = EstimateMessagesTokens(request.messages);
  if (rest <= budget) return start;
  return base::Fail(
      "context cap exceeded: the newest turn alone ≈ {} tokens does not fit the {}-token hard "
      "cap (incl. system/tools); start a new session or raise QUOREL_HARD_CONTEXT_CAP",
      rest, cap);
}

}  // namespace quorel::agent
