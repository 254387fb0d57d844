#pragma once
// Tool-argument previews: the one short line the user sees for a tool call
// (the file of a read, the command of a shell call, the query of a search),
// with secrets masked, white space collapsed and at most 160 characters.
// Pure functions; thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace quorel::agent {

// Longest preview in characters (code points).
inline constexpr size_t kMaxArgPreviewRunes = 160;

// The preview of a call of `tool` with the raw JSON `args`; empty for blank
// arguments. Arguments that are not valid JSON (cut off, say) are scanned as
// text for the telling key.
std::string TrimArgPreview(std::string_view tool, std::string_view args);

// The first non-empty value among `keys` of the JSON object `raw`: a string
// as it is, a number, array, object or boolean as its JSON text; null and ""
// move on. `parsed` is false when `raw` is not a JSON object.
struct ArgValue {
  std::string value{};
  bool parsed = false;
};
ArgValue JsonArgString(std::string_view raw, std::span<const std::string_view> keys);

// The string value of `key` found by scanning text that need not be complete
// JSON (an unterminated value gives what was read); empty when none.
std::string RawJsonStringField(std::string_view raw, std::string_view key);

// Masks secrets, collapses white space to single spaces and caps at 160
// characters: "..." and the last 157 when `keep_end`, else the first 157 and
// "...".
std::string CapArgPreview(std::string_view text, bool keep_end);

}  // namespace quorel::agent
