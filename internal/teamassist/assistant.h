#pragma once
// The room assistant: a summary of a room's recent history, an answer to a
// question about it and a proposed reply, each with the Coverage of what the
// model saw. It reads only the local store; one model call per request, at
// most one accepted request per room every 10 seconds (shared by all three
// and by the team_chat tool). Safe on any thread; no lock is held during the
// model call.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"
#include "internal/teamassist/llm.h"
#include "internal/teamassist/transcript.h"

namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamassist {

inline constexpr base::ErrorId kErrNoLLM{"LLM не настроен: провайдер недоступен"};
inline constexpr base::ErrorId kErrRateLimited{
    "rate-limited: сводка/Q&A доступны раз в 10с на комнату"};
inline constexpr base::ErrorId kErrNoDraftContext{
    "в комнате нет сообщений, доступных ассистенту для черновика (пусто или политика "
    "assistant_read)"};

inline constexpr std::string_view kAssistantLabel = "teamchat-assistant";
inline constexpr base::Duration kRateLimitWindow = std::chrono::seconds(10);
inline constexpr base::Duration kSummarizeTimeout = std::chrono::seconds(30);
inline constexpr int64_t kSummarizeMaxTokens = 2000;
inline constexpr double kSummarizeTemperature = 0.3;

// The result of a summary, answer or draft: the text or the error, and the
// Coverage (zero when the call failed before the context was prepared).
struct AssistantReply {
  base::Result<std::string> text;
  Coverage coverage{};
};

// Receives the usage of every successful model call: (label, the model asked
// for, the response's usage).
using UsageFunc =
    std::function<void(std::string_view label, std::string_view model, const provider::Usage&)>;
// Installs the process's usage sink (a later call replaces it; an empty
// function removes it).
void SetUsageSink(UsageFunc fn);

// One entry per room: the time of its last accepted assistant call. Entries
// live as long as the limiter. Thread-safe.
class RateLimiter {
 public:
  explicit RateLimiter(base::Clock& clock) : clock_(&clock) {}
  // kErrRateLimited when the room's last accepted call is less than 10 s
  // old (the entry is left as it is); otherwise records now and succeeds.
  base::Result<> Check(std::string_view room_id);
  // Forgets every entry and takes `clock` (borrowed) from now on.
  void Reset(base::Clock& clock);

 private:
  base::Clock* clock_;  // guarded by mu_
  std::mutex mu_;
  std::map<std::string, base::SteadyTime, std::less<>> last_;  // guarded by mu_
};
// The one limiter of the process, on the system clock (tests Reset it).
RateLimiter& SharedRateLimiter();

// The summary of a room. An absent model: kErrNoLLM. A room with nothing to
// show answers a text without calling the model.
AssistantReply SummarizeWithCoverage(const base::Context& ctx, teamchat::Store& store, LLM* llm,
                                     std::string_view room_id, const SummarizeOpts& opts);
// The answer to a question about a room; a blank question fails with
// "question обязателен" before the rate limit.
AssistantReply QAWithCoverage(const base::Context& ctx, teamchat::Store& store, LLM* llm,
                              std::string_view room_id, std::string_view question,
                              const SummarizeOpts& opts);
// A proposed reply (not stored). Nothing to show: kErrNoDraftContext, no
// model call.
AssistantReply GenerateDraftWithCoverage(const base::Context& ctx, teamchat::Store& store,
                                         LLM* llm, std::string_view room_id,
                                         const SummarizeOpts& opts);

// ---- The parts, for the tool and for tests ----

// The two messages of a summary (question empty) or an answer.
std::vector<provider::Message> BuildMessages(teamchat::Store& store, std::string_view room_id,
                                             const PreparedContext& context,
                                             std::string_view question);
// The two messages of a draft.
std::vector<provider::Message> BuildDraftMessages(teamchat::Store& store, std::string_view room_id,
                                                  const PreparedContext& context);
// One non-streamed call within 30 s: the system messages joined as the
// system text, MaxTokens 2000, temperature 0.3, session id
// "teamchat-assistant"; usage reported on success; the answer trimmed, an
// empty one an error (EmptyAnswerError).
base::Result<std::string> CallLLM(const base::Context& ctx, LLM& llm, std::string_view model,
                                  const std::vector<provider::Message>& messages);
// The error of an answer without text; nullptr: no response at all.
base::Error EmptyAnswerError(const provider::ChatResponse* response);

}  // namespace quorel::teamassist
