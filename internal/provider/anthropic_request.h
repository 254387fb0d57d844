#pragma once
// The request body of the Anthropic Messages wire: a conversation turned into
// wire messages of content blocks (system text hoisted, tool pairing
// repaired, tool results gathered into user messages, images of user
// messages as blocks) and the clients' top-level bodies. Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/provider/anthropic_wire.h"
#include "internal/provider/chat_request.h"

namespace quorel::provider {

// The output limit when a request gives none.
inline constexpr int64_t kAnthropicDefaultMaxTokens = 65536;
// The wire version sent in "anthropic-version".
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The log tag of the image role filter on this wire.
inline constexpr std::string_view kAnthropicWireTag = "anthropic-wire";

// One wire message; content is always an array of blocks.
struct AnthropicMessage {
  std::string role{};
  std::vector<AnthropicContent> content{};

  bool operator==(const AnthropicMessage&) const = default;
};

void WriteJson(base::JsonWriter& w, const AnthropicMessage& message);

struct WireMessageOptions {
  std::string_view log_tag;  // "anthropic" or "deepseek"
  // Send an assistant message's reasoning back as a leading "thinking" block.
  bool send_reasoning = false;
};

// Hoists the system messages of `request` into its system text (logging how
// many), repairs the tool pairing and walks the history into wire messages.
// `request` is the caller's working copy: its system text and messages change.
std::vector<AnthropicMessage> BuildAnthropicMessages(ChatRequest& request,
                                                     const WireMessageOptions& options);

// Opens a Messages-wire body and writes the fields both services share, in
// order: model, messages (built as BuildAnthropicMessages does), system (when
// set), tools (when any) and max_tokens (the default when unset). The caller
// adds its own fields and closes the object.
void WriteAnthropicBodyStart(base::JsonWriter& w, ChatRequest& request,
                             const WireMessageOptions& options);

// The body AnthropicCompat sends: model, messages, system, tools, max_tokens,
// stream (only when true) and thinking {"type":"disabled"}; no temperature.
std::string BuildAnthropicBody(ChatRequest request, bool stream);

// {"type":"image","source":{"type":"base64",...}} blocks for the images a
// message of `role` may carry; images without data are skipped.
std::vector<AnthropicContent> AnthropicImageBlocks(std::string_view role,
                                                   const std::vector<MessageImage>& images);

// The reply of a non-streamed call as a ChatResponse: text and reasoning
// blocks joined, one tool call per tool_use block.
ChatResponse ConvertAnthropicResponse(AnthropicResponse reply, std::string provider_name);

}  // namespace quorel::provider
