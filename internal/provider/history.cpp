/*
 * Rewrites a conversation so that it can be put into a service request. RepairToolPairing and
 * StripImages build new lists and leave their input alone, while HoistSystemMessages changes the
 * request in place. ImagesForRole filters the images of a single message, and HasImages tells
 * whether a list carries any.
 */
#include "internal/provider/history.h"

#include <unordered_set>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::provider {

std::vector<Message> RepairToolPairing(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size() + 4);
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Looks at the output, not the input, so the inserted assistant message counts: three users in
    // a row gain two fillers.
    if (m.role == "user" && !out.empty() && out.back().role == "user") {
      out.push_back(Message{.role = "assistant"});
    }
    out.push_back(m);
    if (m.role != "assistant" || m.tool_calls.empty()) continue;
    std::unordered_set<std::string_view> answered;
    // Stops at the first message that is not a tool result; a later answer to the same id does not
    // count.
    for (size_t next = i + 1; next < messages.size() && messages[next].role == "tool"; ++next) {
      answered.insert(messages[next].tool_call_id);
    }
    // Fillers go in before the real results, which the outer loop copies afterwards. Calls A, B, C
    // with answers A and C come out as B (filler), A, C.
    for (const ToolCall& call : m.tool_calls) {
      if (answered.contains(call.id)) continue;
      out.push_back(Message{.role = "tool",
                            .content = std::string(kMissingToolResult),
                            .tool_call_id = call.id,
                            .name = call.function.name});
    }
  }
  return out;
}

int HoistSystemMessages(ChatRequest& request) {
  bool any = false;
  // A first pass without changes, so a request with no system message keeps even a blank system
  // text as it is.
  for (const Message& m : request.messages) any = any || m.role == "system";
  if (!any) return 0;

  std::vector<Message> others;
  others.reserve(request.messages.size());
  std::vector<std::string> parts;
  for (Message& m : request.messages) {
    if (m.role != "system") {
      others.push_back(std::move(m));
    } else if (!base::TrimSpace(m.content).empty()) {
      parts.push_back(std::move(m.content));
    }
  }
  request.messages = std::move(others);
  // The blank system messages are already gone at this point, but request.system stays untouched.
  if (parts.empty()) return 0;

  const int hoisted = static_cast<int>(parts.size());
  std::string system;
  if (!base::TrimSpace(request.system).empty()) system = request.system;
  for (const std::string& part : parts) {
    // The separator is added only between texts: "S" with "A" and "B" gives "S\n\nA\n\nB", and a
    // blank "S" leaves no leading gap.
    if (!system.empty()) system += "\n\n";
    system += part;
  }
  request.system = std::move(system);
  return hoisted;
}

std::vector<MessageImage> ImagesForRole(std::string_view log_tag, std::string_view role,
                                        const std::vector<MessageImage>& images) {
  if (images.empty()) return {};
  if (role == "user") return images;
  base::Log(log_tag,
            "WARN: сброшено {} картинок у {}-сообщения — изображения допустимы только в "
            "user-сообщениях",
            images.size(), base::Quote(role));
  return {};
}

bool HasImages(const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    if (!m.images.empty()) return true;
  }
  return false;
}

std::vector<Message> StripImages(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  for (Message& m : out) m.images.clear();
  return out;
}

}  // namespace quorel::provider
