#pragma once
// StreamResult: one item of a turn's result stream, with its sub-records, and
// ChatResult, the record of a collected (non-streamed) turn. Plain values; the
// JSON forms use the keys given at each field, each omitted when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/json.h"
#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::agent {

// ToolRunStatus.status values.
inline constexpr std::string_view kToolRunning = "running";
inline constexpr std::string_view kToolDone = "done";
inline constexpr std::string_view kToolSkipped = "skipped";

// A tool call started or finished.
struct ToolRunStatus {
  std::string id{};      // "id": the tool call id
  std::string name{};    // "name": the tool
  std::string action{};  // "action": a short preview of the arguments
  std::string status{};  // "status": "running", "done" or "skipped"
  std::string reason{};  // "reason", omitted when empty
  bool operator==(const ToolRunStatus&) const = default;
};

// The output of one tool call as shown to the user.
struct ToolOutputStatus {
  std::string id{};
  std::string name{};
  std::string output{};                          // "output", shortened for display
  std::string error{};                           // "error"
  std::optional<provider::ToolDenied> denied{};  // "denied"
  bool operator==(const ToolOutputStatus&) const = default;
};

// The receipt of one finished tool call.
struct ToolReceiptStatus {
  std::string id{};
  std::string name{};
  std::string status{};  // "ok", "error" or "skipped"
  int64_t duration_ms = 0;
  std::string risk{};           // omitted when empty
  std::string input_preview{};  // omitted when empty
  int64_t output_chars = 0;
  std::string error{};       // omitted when empty
  std::string session_id{};  // omitted when empty
  bool operator==(const ToolReceiptStatus&) const = default;
};

// The turn goes on in a new session (automatic fork).
struct ForkInfo {
  std::string session_id{};  // the new session
  std::string parent_id{};   // the session the turn left
  std::string name{};        // omitted when empty
  bool operator==(const ForkInfo&) const = default;
};

// Prompt-cache diagnosis of the request about to be sent.
struct CacheDiag {
  std::string system_hash{};
  std::string tools_hash{};
  std::string head_hash{};
  std::string intent{};      // omitted when empty
  std::string miss_cause{};  // omitted when empty
  std::vector<std::string> changed{};
  int64_t prefix_break = 0;
  int64_t prefix_break_tokens = 0;
  double hit_ratio = 0;
  std::string compaction{};
  bool operator==(const CacheDiag&) const = default;
};

// Error codes of a failed model call.
inline constexpr std::string_view kCodeStreamCut = "stream_cut";
inline constexpr std::string_view kCodeCallDeadline = "call_deadline";

// One item of the turn stream. Each result sets one field, except that
// `error` may come with `code`, and a replayed cached answer begins with one
// result that sets none. A turn ends with exactly one `done` or `error`
// result, unless it was cancelled (then none); a blocked prompt sends an
// `error` followed by `done`.
struct StreamResult {
  std::string delta{};                              // "delta"
  std::vector<provider::ToolCall> tool_calls{};     // "tool_calls"
  std::optional<provider::Usage> usage{};           // "usage"
  bool done = false;                                // "done"
  // With `done`: the turn's time as its answer keeps it (0: not measured).
  int64_t elapsed_ms = 0;                           // "elapsed_ms"
  std::string error{};                              // "error"
  std::string code{};                               // "code"
  bool thinking = false;                            // "thinking": a model call starts
  std::string thinking_text{};                      // "thinking_text"
  std::optional<ToolRunStatus> tool_run{};          // "tool_run"
  std::optional<ToolOutputStatus> tool_out{};       // "tool_output"
  std::string notice{};                             // "notice"
  std::optional<CacheDiag> cache_diag{};            // "cache_diag"
  std::optional<ToolReceiptStatus> tool_receipt{};  // "tool_receipt"
  std::optional<ForkInfo> fork{};                   // "fork"
  std::vector<std::string> steer_leftover{};        // "steer_leftover"

  // Whether this is a final result (done or error).
  bool Final() const { return done || !error.empty(); }
  bool operator==(const StreamResult&) const = default;
};

// The result stream of one turn: capacity 64, closed by the turn's thread
// after its last result.
using ResultChan = base::Chan<StreamResult>;
inline constexpr size_t kResultCapacity = 64;

// The record of a collected turn (Chat, ChatWithImages).
struct ChatResult {
  provider::Message message{};                   // "message", role "assistant"
  std::vector<provider::ToolCall> tool_calls{};  // "tool_calls"
  provider::Usage usage{};                       // "usage"
  bool done = false;                             // "done"
  bool operator==(const ChatResult&) const = default;
};

void WriteJson(base::JsonWriter& w, const ToolRunStatus& status);
void WriteJson(base::JsonWriter& w, const ToolOutputStatus& status);
void WriteJson(base::JsonWriter& w, const ToolReceiptStatus& status);
void WriteJson(base::JsonWriter& w, const ForkInfo& fork);
void WriteJson(base::JsonWriter& w, const CacheDiag& diag);
void WriteJson(base::JsonWriter& w, const StreamResult& result);
void WriteJson(base::JsonWriter& w, const ChatResult& result);
std::string ToJson(const StreamResult& result);
std::string ToJson(const ChatResult& result);

}  // namespace quorel::agent
