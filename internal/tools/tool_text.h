#pragma once
// Small text forms shared by the tool handlers: fenced blocks for listings,
// file text and hits.

#include <string>
#include <string_view>

namespace quorel::tools {

// Bytes of program output or collected hits a search or shell tool keeps.
inline constexpr size_t kMaxToolOutput = 5 * 1024 * 1024;

// "```\n" + text + "\n```": a fenced block (no line feed after the closing fence).
inline std::string FencedBlock(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out.append("```\n").append(text).append("\n```");
  return out;
}

}  // namespace quorel::tools
