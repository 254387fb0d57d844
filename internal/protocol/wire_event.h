#pragma once
// WireEvent: the one record a chat turn reaches the front end as (window event
// "chat"), with its payload records and JSON form. Every key but "type" is
// left out when its field is empty. Plain values; no state, no failures.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::protocol {

using EventType = std::string;

struct UsagePayload {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  bool operator==(const UsagePayload&) const = default;
};

struct CostPayload {
  double input_cost = 0;
  double output_cost = 0;
  double total_cost = 0;
  bool operator==(const CostPayload&) const = default;
};

struct SessionLimitsPayload {
  int64_t token_limit = 0;
  double cost_limit = 0;
  bool operator==(const SessionLimitsPayload&) const = default;
};

struct ForkPayload {
  std::string session_id{};
  std::string parent_id{};
  std::string name{};  // omitted when empty
  bool operator==(const ForkPayload&) const = default;
};

struct CacheDiagPayload {
  std::string system_hash{};
  std::string tools_hash{};
  std::string head_hash{};
  std::string intent{};                // omitted when empty
  std::string miss_cause{};            // omitted when empty
  std::vector<std::string> changed{};  // omitted when empty
  double hit_ratio = 0;
  std::string compaction{};
  bool operator==(const CacheDiagPayload&) const = default;
};

struct ToolReceiptPayload {
  std::string id{};
  std::string name{};
  std::string status{};
  int64_t duration_ms = 0;
  std::string risk{};           // omitted when empty
  std::string input_preview{};  // omitted when empty
  int64_t output_chars = 0;
  std::string error{};       // omitted when empty
  std::string session_id{};  // omitted when empty
  bool operator==(const ToolReceiptPayload&) const = default;
};

struct SteerPayload {
  std::vector<std::string> texts{};
  std::string reason{};  // "turn_over" or "no_turn"; omitted when empty
  bool operator==(const SteerPayload&) const = default;
};

struct SkipStepPayload {
  std::string id{};
  std::string reason{};  // "cancelled" or "no_turn"; omitted when empty
  bool operator==(const SkipStepPayload&) const = default;
};

// Every key omitted when empty.
struct QuestionPayload {
  std::string question{};
  std::vector<std::string> options{};
  std::string default_answer{};  // key "default"
  int64_t timeout_s = 0;
  int64_t deadline_ms = 0;
  std::string text{};
  bool declined = false;
  bool timed_out = false;
  bool operator==(const QuestionPayload&) const = default;
};

struct WireEvent {
  EventType type{};
  std::string session_id{};
  std::string delta{};
  std::string reasoning{};
  std::string content{};
  int64_t elapsed_ms = 0;
  std::string code{};
  std::vector<provider::ToolCall> tool_calls{};
  std::string id{};
  std::string tool{};
  std::string name{};
  std::string action{};
  std::string status{};
  std::string tool_call_id{};
  std::string output{};
  std::string error{};
  std::string args{};
  std::string mode{};
  std::optional<UsagePayload> usage{};
  std::optional<CostPayload> cost{};
  std::string model{};
  std::optional<SessionLimitsPayload> limits{};
  std::string message{};
  std::optional<CacheDiagPayload> cache_diag{};
  std::optional<ToolReceiptPayload> tool_receipt{};
  std::optional<ForkPayload> fork{};
  std::optional<SteerPayload> steer{};
  std::optional<SkipStepPayload> step{};
  std::optional<QuestionPayload> question{};

  // Copies with one field replaced.
  WireEvent WithSession(std::string session_id) const;
  WireEvent WithLimits(std::optional<SessionLimitsPayload> limits) const;
  // elapsed_ms = whole milliseconds when `d` is above zero; else unchanged.
  WireEvent WithElapsed(std::chrono::nanoseconds d) const;

  bool operator==(const WireEvent&) const = default;
};

// The event's JSON (our writer: declared key order, HTML-safe escaping).
std::string ToJson(const WireEvent& e);
// Appends it to `out`, for callers that batch events.
void AppendJson(const WireEvent& e, std::string& out);

}  // namespace quorel::protocol
