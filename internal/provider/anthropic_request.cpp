/*
 * Turns a chat request into the JSON body of a Messages call, and a complete reply back into a
 * ChatResponse. BuildAnthropicBody hands its request to WriteAnthropicBodyStart, which gets the
 * wire messages from BuildAnthropicMessages before it writes a single field. That order matters,
 * because building the messages also moves system text from the history into the request, where
 * the system field is then read. Tool arguments and tool results travel as ready JSON text, so
 * they have to be valid before they are put in a block.
 */
#include "internal/provider/anthropic_request.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/history.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace {

AnthropicContent TextBlock(std::string text) {
  return AnthropicContent{.type = "text", .text = std::move(text)};
}

// A tool's output as the JSON string the wire expects; never empty.
std::string ToolResultContent(std::string_view content) {
  // The writer adds the quotes and escapes, so ok becomes "ok" with its quotes, and an empty
  // output becomes a quoted single space.
  base::JsonWriter w;
  w.String(content.empty() ? std::string_view(" ") : content);
  return w.Take();
}

}  // namespace

void WriteJson(base::JsonWriter& w, const AnthropicMessage& message) {
  w.BeginObject();
  w.Field("role", message.role);
  w.Key("content").BeginArray();
  for (const AnthropicContent& block : message.content) WriteJson(w, block);
  w.EndArray();
  w.EndObject();
}

std::vector<AnthropicContent> AnthropicImageBlocks(std::string_view role,
                                                   const std::vector<MessageImage>& images) {
  std::vector<AnthropicContent> blocks;
  // The role filter decides which images survive, and for an unknown role it logs the ones it
  // drops. The input list is const, so the data moved out below belongs to the filter's result and
  // not to the caller's message.
  for (MessageImage& image : ImagesForRole(kAnthropicWireTag, role, images)) {
    if (image.data.empty()) continue;
    blocks.push_back(AnthropicContent{
        .type = "image",
        .source = AnthropicImageSource{.type = "base64",
                                       .media_type = image.mime.empty() ? "image/png" : image.mime,
                                       .data = std::move(image.data)}});
  }
  return blocks;
}

std::vector<AnthropicMessage> BuildAnthropicMessages(ChatRequest& request,
                                                     const WireMessageOptions& options) {
  // Has to come before the history is walked: the loop below has no place for system text and
  // would drop it.
  if (int hoisted = HoistSystemMessages(request); hoisted > 0) {
    base::Log(options.log_tag,
              "hoisted {} system message(s) from history into top-level system field", hoisted);
  }
  // The repair gives a tool call without a result a placeholder result, so the loop can rely on
  // finding one for each call. It yields a separate list; the loop never touches request.messages.
  const std::vector<Message> history = RepairToolPairing(request.messages);

  std::vector<AnthropicMessage> out;
  out.reserve(history.size());
  std::vector<AnthropicContent> pending;  // tool results waiting for a user message
  for (const Message& m : history) {
    // Results in a row collect here, so two tool messages end up as two blocks of one user
    // message.
    if (m.role == "tool") {
      pending.push_back(AnthropicContent{.type = "tool_result",
                                         .tool_use_id = m.tool_call_id,
                                         .content = ToolResultContent(m.content)});
      continue;
    }
    if (m.role == "system") {
      base::Log(options.log_tag,
                "WARN system message reached buildRequest loop after hoist — dropped (bug in "
                "hoistSystemMessages)");
      continue;
    }
    if (m.role == "assistant") {
      // Flushed before the assistant's own blocks are added, so the results stay between the call
      // they answer and the next assistant turn.
      if (!pending.empty()) {
        out.push_back({.role = "user", .content = std::move(pending)});
        // A moved-from vector has no guaranteed content; clearing makes it surely empty for the
        // next results.
        pending.clear();
      }
      std::vector<AnthropicContent> blocks;
      if (options.send_reasoning && !m.reasoning_content.empty()) {
        blocks.push_back({.type = "thinking", .thinking = m.reasoning_content});
      }
      if (!m.content.empty()) blocks.push_back(TextBlock(m.content));
      for (const ToolCall& call : m.tool_calls) {
        // A copy, since the history is const and the text may be replaced. It is written into the
        // body as raw JSON, so a cut-off value such as {"a": would spoil the whole body; it is
        // sent as {} instead.
        std::string input = call.function.arguments;
        if (!IsValidJson(input)) {
          base::Log(options.log_tag,
                    "WARN assistant tool_use {} had invalid Arguments ({} bytes) — falling back "
                    "to {{}}",
                    base::Quote(call.function.name), input.size());
          input = "{}";
        }
        blocks.push_back(AnthropicContent{
            .type = "tool_use", .id = call.id, .name = call.function.name, .input = input});
      }
      // Without blocks there is nothing to send, for example when a message held only reasoning
      // and send_reasoning is off.
      if (!blocks.empty()) out.push_back({.role = "assistant", .content = std::move(blocks)});
      continue;
    }
    // "user" and any unknown role: images, then the text block, which is
    // always there (with only its type when the text is empty).
    std::vector<AnthropicContent> blocks = AnthropicImageBlocks(m.role, m.images);
    blocks.push_back(TextBlock(m.content));
    // Pending results go in front of this message's own blocks, and the merged message is sent as
    // "user" whatever m.role says. With nothing pending the role passes through, so "developer"
    // stays "developer".
    if (!pending.empty()) {
      std::vector<AnthropicContent> content = std::move(pending);
      pending.clear();
      for (AnthropicContent& b : blocks) content.push_back(std::move(b));
      out.push_back({.role = "user", .content = std::move(content)});
    } else {
      out.push_back({.role = m.role, .content = std::move(blocks)});
    }
  }
  // A history that ends in tool results has no later message to carry them.
  if (!pending.empty()) out.push_back({.role = "user", .content = std::move(pending)});
  return out;
}

void WriteAnthropicBodyStart(base::JsonWriter& w, ChatRequest& request,
                             const WireMessageOptions& options) {
  std::vector<AnthropicMessage> messages = BuildAnthropicMessages(request, options);
  w.BeginObject();
  w.Field("model", request.model);
  w.Key("messages").BeginArray();
  for (const AnthropicMessage& m : messages) WriteJson(w, m);
  w.EndArray();
  if (!request.system.empty()) w.Field("system", request.system);
  if (!request.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDef& tool : request.tools) WriteJson(w, tool);
    w.EndArray();
  }
  w.Field("max_tokens", request.max_tokens != 0 ? request.max_tokens : kAnthropicDefaultMaxTokens);
}

// The request is taken by value because building the messages edits it; the caller's own request
// stays as it was.
std::string BuildAnthropicBody(ChatRequest request, bool stream) {
  base::JsonWriter w;
  WriteAnthropicBodyStart(w, request, {.log_tag = "anthropic", .send_reasoning = false});
  if (stream) w.Field("stream", true);
  w.Key("thinking").BeginObject().Field("type", "disabled").EndObject();
  w.EndObject();
  return w.Take();
}

// Text pieces are joined in order with nothing between them, so "Hel" and "lo" give "Hello" even
// with other blocks in between. Block types not named here are skipped.
ChatResponse ConvertAnthropicResponse(AnthropicResponse reply, std::string provider_name) {
  ChatResponse r;
  r.message.role = "assistant";
  for (AnthropicContent& block : reply.content) {
    if (block.type == "text") {
      r.message.content += block.text;
    } else if (block.type == "thinking") {
      // Some thinking blocks carry their words in text; that field is read when thinking is empty.
      r.message.reasoning_content += block.thinking.empty() ? block.text : block.thinking;
    } else if (block.type == "tool_use") {
      r.message.tool_calls.push_back(ToolCall{
          .id = std::move(block.id),
          .type = "function",
          .function = {.name = std::move(block.name), .arguments = std::move(block.input)}});
    }
  }
  r.usage = reply.usage;
  r.model = std::move(reply.model);
  r.provider = std::move(provider_name);
  return r;
}

}  // namespace quorel::provider
