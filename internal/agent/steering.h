#pragma once
// Steering: the note that carries the user's corrections, typed while a turn
// runs, into the next model request. Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

inline constexpr std::string_view kSteerNoteHeader =
    "[Правка человека по ходу работы — учти её и продолжи выполнение задачи; отдельным ответом "
    "на саму правку не отвечай.]\n";

// The request's messages with the steering note: the non-blank texts,
// trimmed, one per line under the header; appended after a blank line to a
// last user message, else as a new user message. Without any non-blank text
// the messages come back unchanged.
std::vector<provider::Message> AppendSteerNote(std::vector<provider::Message> messages,
                                               const std::vector<std::string>& texts);

}  // namespace quorel::agent
