#pragma once
// The records in which conversations and their usage are kept and reported:
// Session, SessionSummary, UsageRecord, the per-session aggregates, and the
// work Mode of a session. Plain values; the JSON forms are what the user
// interface receives.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/provider/message.h"

namespace quorel::session {

// How tool calls of a session are approved: "manual", "auto", "edit", "plan"
// or "bypass". An empty mode is treated as "auto"; a new session gets "auto".
using Mode = std::string;
inline constexpr std::string_view kModeManual = "manual";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeEdit = "edit";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeBypass = "bypass";

// The model column's default for rows written without one.
inline constexpr std::string_view kDefaultSessionModel = "deepseek-v4-flash";

// One stored conversation.
struct Session {
  std::string id{};
  std::string name{};
  // The whole conversation in order; images are never stored.
  std::vector<provider::Message> messages{};
  std::string model{};
  Mode mode{};
  std::string parent_id{};  // the session this one was forked from
  bool archived = false;
  base::WallTime created_at = base::kZeroTime;
  base::WallTime updated_at = base::kZeroTime;
  // Leading messages the last request already carried.
  int64_t sent_len = 0;
  // What actually answered last (a fallback chain may differ from `model`).
  std::string model_actual{};
  std::string provider_actual{};

  bool operator==(const Session&) const = default;
};

// Makes `to` equal to `from`, copying only the messages that differ
// (provider::AssignMessages): for a copy kept and brought up to date.
void AssignSession(Session& to, const Session& from);

// One row of a session list.
struct SessionSummary {
  std::string id{};
  std::string name{};
  std::string model{};
  Mode mode{};
  std::string parent_id{};
  bool archived = false;
  int64_t message_count = 0;
  base::WallTime created_at = base::kZeroTime;
  base::WallTime updated_at = base::kZeroTime;
  // Content of the newest user message that is not flagged internal.
  std::string last_user_message{};

  bool operator==(const SessionSummary&) const = default;
};

// Source of a usage record: the turn's own calls (and the council's).
inline constexpr std::string_view kUsageSourceFact = "fact";
// Side calls: summaries on the auxiliary provider, the team-chat assistant.
inline constexpr std::string_view kUsageSourceSummary = "summary";

// Token usage of one model call.
struct UsageRecord {
  std::string session_id{};
  base::WallTime ts = base::kZeroTime;
  std::string model{};       // the model the caller asked for
  int64_t input_tokens = 0;  // all input, cache hits included
  int64_t output_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  std::string source{};  // kUsageSourceFact or kUsageSourceSummary

  bool operator==(const UsageRecord&) const = default;
};

// Totals of one UTC day and model.
struct DailyUsage {
  std::string day{};  // "YYYY-MM-DD"
  std::string model{};
  int64_t calls = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;

  bool operator==(const DailyUsage&) const = default;
};

// Totals of one session.
struct SessionUsage {
  std::string session_id{};
  int64_t calls = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;

  bool operator==(const SessionUsage&) const = default;
};

// Figures of one session's stored messages. The estimates count characters
// at four to a token: est_in over user, system and tool content, est_out over
// assistant content, reasoning and serialised tool calls.
struct SessionAgg {
  int64_t messages = 0;
  int64_t users = 0;
  int64_t assistants = 0;
  int64_t tools = 0;
  int64_t est_in = 0;
  int64_t est_out = 0;

  bool operator==(const SessionAgg&) const = default;
};

// Per session and tool name: calls made by assistant messages and tool-result
// messages carrying the name.
struct ToolAgg {
  int64_t calls = 0;
  int64_t results = 0;

  bool operator==(const ToolAgg&) const = default;
};

// session id -> aggregate; session id -> tool name -> aggregate.
using MessageAggregateMap = std::map<std::string, SessionAgg>;
using ToolAggregateMap = std::map<std::string, std::map<std::string, ToolAgg>>;

// The content of the newest message with role "user" that is not internal;
// empty when there is none.
std::string LastUserMessage(const std::vector<provider::Message>& messages);

// ---- JSON ----
// Session: id, name, messages, model, mode, parent_id (omitted when empty),
// archived, created_at, updated_at, sent_len (omitted when 0), model_actual and
// provider_actual (omitted when empty); times with the local offset.
// SessionSummary: id, name, model, mode, parent_id (omitted when empty),
// archived, message_count (omitted when 0), created_at, updated_at,
// last_user_message (omitted when empty); times with the local offset.
// UsageRecord: session_id, ts (UTC), model, input_tokens, output_tokens,
// cache_hit_tokens and cache_miss_tokens (omitted when 0), source.
void WriteJson(base::JsonWriter& w, const Session& session);
void WriteJson(base::JsonWriter& w, const SessionSummary& summary);
void WriteJson(base::JsonWriter& w, const UsageRecord& record);
std::string ToJson(const Session& session);
std::string ToJson(const SessionSummary& summary);
std::string ToJson(const UsageRecord& record);

// Readers of the same forms: unknown keys are ignored, a missing key or null
// leaves the field empty, a value of the wrong type or a time that is not
// RFC 3339 is an error naming the record and the field.
base::Result<Session> SessionFromJson(const nlohmann::json& j);
base::Result<SessionSummary> SessionSummaryFromJson(const nlohmann::json& j);
base::Result<UsageRecord> UsageRecordFromJson(const nlohmann::json& j);

}  // namespace quorel::session
