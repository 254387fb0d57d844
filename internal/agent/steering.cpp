/*
 * Joins the user's texts into one note, skipping blank ones, and places it at the end of the
 * request's messages.
 */
#include "internal/agent/steering.h"

#include <utility>

#include "internal/base/text.h"

namespace quorel::agent {

std::vector<provider::Message> AppendSteerNote(std::vector<provider::Message> messages,
                                               const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += trimmed;
  }
  if (joined.empty()) return messages;
  std::string note = std::string(kSteerNoteHeader) + joined;
  // Extending a last user message keeps two from standing in a row; " a " and "b" arrive as "a\nb"
  // under the header.
  if (!messages.empty() && messages.back().role == "user") {
    messages.back().content += "\n\n" + note;
    return messages;
  }
  provider::Message m;
  m.role = "user";
  m.content = std::move(note);
  messages.push_back(std::move(m));
  return messages;
}

}  // namespace quorel::agent
