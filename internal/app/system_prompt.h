#pragma once
// The agent's base system prompt: the assistant's standing rules, the
// platform notes, and the working directory.

#include <string>
#include <string_view>

namespace quorel::app {

// The fixed rules and the platform block, then "\nWorking directory: <path>\n"
// when `workspace` is not empty.
std::string BuildSystemPrompt(std::string_view workspace);

}  // namespace quorel::app
