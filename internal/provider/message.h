#pragma once
// Message: one conversation message with its tool calls, and the JSON form in
// which a session's history is stored. Plain values without locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::provider {

// An image sent with a user message: `data` is standard base64 without a
// data-URL prefix; an empty `mime` is sent as "image/png".
struct MessageImage {
  std::string mime{};
  std::string data{};

  bool operator==(const MessageImage&) const = default;
};

struct ToolCallFunction {
  std::string name{};
  // Raw JSON text of the arguments; stored as the JSON value itself.
  std::string arguments{};

  bool operator==(const ToolCallFunction&) const = default;
};

// A model's request to call a tool.
struct ToolCall {
  std::string id{};
  std::string type{};  // "function" on the Anthropic wire
  ToolCallFunction function{};

  bool operator==(const ToolCall&) const = default;
};

// Why a tool call was refused; kept with the tool message that answers it.
struct ToolDenied {
  std::string tool{};
  std::string reason{};
  std::string path{};
  std::string detail{};

  bool operator==(const ToolDenied&) const = default;
};

// The texts a message's fingerprint was taken of, with the fingerprint (the
// first 8 bytes of a SHA-256). Immutable once made, so the copies of a
// message share one.
struct FingerprintMemo {
  uint64_t fingerprint = 0;
  std::string role{};
  std::string content{};
  std::string tool_call_id{};
  std::string name{};
  std::vector<ToolCall> tool_calls{};
};

// What an answer's footer showed when its turn ended: the tokens of the
// turn's last model call (all input, cache hits included), the turn's time
// and its cost in US dollars. Kept on the turn's last assistant message so
// the footer comes back with the stored session; older histories have none.
struct AnswerFigures {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t elapsed_ms = 0;
  double cost = 0;

  bool operator==(const AnswerFigures&) const = default;
};

struct Message {
  std::string role{};  // "system", "user", "assistant" or "tool"
  std::string content{};
  std::string reasoning_content{};
  // Sent to the model with a user message, never stored.
  std::vector<MessageImage> images{};
  std::string signature{};
  std::string tool_call_id{};  // on a "tool" message: the call it answers
  std::vector<ToolCall> tool_calls{};
  std::string name{};  // on a "tool" message: the tool's name
  std::optional<ToolDenied> denied{};
  bool internal = false;  // the agent's own bookkeeping; sent like any other
  // Stored with the history, never sent to the model.
  std::optional<AnswerFigures> figures{};
  // Memo of EstimatedTokens and the lengths it was computed for. Never
  // stored and ignored by ==.
  int64_t cached_tokens = 0;
  int64_t cached_content_len = 0;
  int64_t cached_reasoning_len = 0;
  int64_t cached_tool_args_len = 0;
  // Memo of the prompt-cache diagnosis: the fingerprint with the texts it was
  // taken of, none before the first diagnosis. It holds while the message's
  // texts still equal those bytes, so a message and its copies are hashed
  // once and a changed one again. Never stored and ignored by ==.
  std::shared_ptr<const FingerprintMemo> cached_fingerprint{};

  // A cheap token estimate: (content + reasoning + tool-argument bytes) / 4 + 1,
  // 0 for a message without text. Updates the memo; one thread at a time.
  int64_t EstimatedTokens();

  // Compares everything but the memo.
  bool operator==(const Message& other) const;
};

// Makes `to` equal to `from`, copying only the messages that differ (with
// their memos): a history copied again after a few messages were added costs
// a comparison per kept message instead of a copy.
void AssignMessages(std::vector<Message>& to, const std::vector<Message>& from);

// ---- JSON (the stored session history) ----
// Keys in the order role, content, reasoning_content, signature, tool_call_id,
// tool_calls, name, denied, internal, then an answer's figures as "usage"
// {input_tokens, output_tokens}, "elapsed_ms" and "cost" (each when not 0);
// everything after content omitted when empty; images and the memo never
// written. Tool arguments are embedded as
// JSON (compacted), not as a string.

void WriteJson(base::JsonWriter& w, const MessageImage& image);
void WriteJson(base::JsonWriter& w, const ToolCall& call);
void WriteJson(base::JsonWriter& w, const ToolDenied& denied);
void WriteJson(base::JsonWriter& w, const Message& message);
void WriteJson(base::JsonWriter& w, const std::vector<Message>& messages);

std::string ToJson(const Message& message);
std::string ToJson(const std::vector<Message>& messages);

// Readers: unknown keys are ignored, null reads as empty, a value of the wrong
// type is an error naming the field. The ordered_json forms keep the key order
// of tool arguments as it was written.
base::Result<MessageImage> MessageImageFromJson(const nlohmann::json& j);
base::Result<ToolCall> ToolCallFromJson(const nlohmann::json& j);
base::Result<ToolCall> ToolCallFromJson(const nlohmann::ordered_json& j);
base::Result<ToolDenied> ToolDeniedFromJson(const nlohmann::json& j);
base::Result<Message> MessageFromJson(const nlohmann::json& j);
base::Result<Message> MessageFromJson(const nlohmann::ordered_json& j);
base::Result<std::vector<Message>> MessagesFromJson(const nlohmann::json& j);
base::Result<std::vector<Message>> MessagesFromJson(const nlohmann::ordered_json& j);
// Parses a stored history (a JSON array of messages); null reads as empty.
base::Result<std::vector<Message>> MessagesFromJson(std::string_view text);

}  // namespace quorel::provider
