#pragma once
// The OpenAI chat-completions wire: the request body built from a ChatRequest,
// the records of a reply and of one stream chunk, and the usage mapping with
// both cache styles. Pure functions over plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/provider/chat_request.h"
#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::provider {

// The log tag of the OpenAI-compatible client.
inline constexpr std::string_view kOpenAITag = "openai";
// The temperature sent for a request that gives 0.
inline constexpr double kOpenAIDefaultTemperature = 0.7;
// The output limit sent for a request that gives none.
inline constexpr int64_t kOpenAIDefaultMaxTokens = 4096;

// Usage as the service reports it.
struct OpenAIUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;  // prompt_tokens_details.cached_tokens
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
};

// Our Usage: prompt and completion tokens; cache hits from
// prompt_cache_hit_tokens, else cached_tokens; when there are hits the misses
// are prompt_cache_miss_tokens, else prompt_tokens minus the hits (never
// below 0), in style kMissNamed; without hits no cache fields, kNoCache.
Usage ToUsage(const OpenAIUsage& usage);

// One tool call or call fragment as received.
struct OpenAIToolCall {
  int64_t index = 0;
  std::string id{};
  std::string type{};
  std::string name{};
  std::string arguments{};
};

// A reply's message or a stream chunk's delta.
struct OpenAIMessage {
  std::string role{};
  std::string content{};
  std::string reasoning_content{};
  std::vector<OpenAIToolCall> tool_calls{};
};

struct OpenAIChoice {
  OpenAIMessage message{};
  std::optional<OpenAIMessage> delta{};
  std::string finish_reason{};
};

// A non-streamed reply, or the JSON of one stream event.
struct OpenAIReply {
  std::vector<OpenAIChoice> choices{};
  std::optional<OpenAIUsage> usage{};
  std::string model{};
  std::optional<std::string> error_message{};  // a stream chunk's error.message
};

// Decodes a reply or chunk; a value of the wrong type anywhere is an error.
base::Result<OpenAIReply> OpenAIReplyFromJson(const nlohmann::json& j);

// The reply of Chat: the first choice's message (text, reasoning and tool
// calls with their argument text as raw JSON), the model and the usage.
// The caller has checked that there is a choice.
ChatResponse ConvertOpenAIResponse(const OpenAIReply& reply, std::string provider_name);

// What shapes a request body besides the request itself.
struct OpenAIBodyOptions {
  std::string default_model{};
  bool omit_temperature = false;
  bool stream = false;
  // Ask for usage in the stream: "stream_options":{"include_usage":true}.
  bool include_usage = false;
};

// The request body: tool pairing repaired, the system text as a leading
// system message, each message's content as a string or (user images) an
// array of parts, tools as functions, temperature (0 becomes 0.7; left out
// when omitted), max_tokens (0 becomes 4096) and stream. Fails with "marshal
// tool <name>: ..." when a tool's schema is not valid JSON.
base::Result<std::string> BuildOpenAIBody(const ChatRequest& request,
                                          const OpenAIBodyOptions& options);

// The content of one message as raw JSON: a JSON string, or an array of image
// parts (and a text part) when a user message carries images with data.
std::string OpenAIContent(const Message& message);

// "data:<mime>;base64,<data>", image/png when `mime` is empty.
std::string ImageDataURL(std::string_view mime, std::string_view data);

}  // namespace quorel::provider
