#pragma once
// The shared preparation of a conversation before a wire client builds its
// request: tool-call pairing repair, hoisting of system messages, and the
// image filters. Pure functions over plain values.

#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat_request.h"
#include "internal/provider/message.h"

namespace quorel::provider {

// Content of the tool result put in for a call that never got one.
inline constexpr std::string_view kMissingToolResult =
    "[tool result missing: the turn was aborted before the tool executed]";

// The history made acceptable to strict services: an empty assistant message
// between two user messages in a row, and right after an assistant message a
// synthetic tool result for each of its calls that the tool messages directly
// following it do not answer. Everything else is kept as it is.
std::vector<Message> RepairToolPairing(const std::vector<Message>& messages);

// Moves every "system" message out of the history into request.system: the
// non-blank texts, after the request's own non-blank text, joined by an empty
// line. Returns the number of texts moved (0 when none was not blank; blank
// system messages are dropped all the same).
int HoistSystemMessages(ChatRequest& request);

// The images that may be sent with a message of `role`: all of them for
// "user", none otherwise (logged under `log_tag` when some are dropped).
std::vector<MessageImage> ImagesForRole(std::string_view log_tag, std::string_view role,
                                        const std::vector<MessageImage>& images);

// Whether any message carries images.
bool HasImages(const std::vector<Message>& messages);
// A copy of the list without any images.
std::vector<Message> StripImages(const std::vector<Message>& messages);

}  // namespace quorel::provider
