/*
 * Turns a tool call's raw arguments into a short, redacted, single-line preview. The tool's name
 * selects an ordered list of argument keys, and the first one holding a usable value supplies the
 * text. Arguments that parse as a JSON object are looked up properly; anything else, such as JSON
 * cut off midway, is scanned as plain text for the same keys. When neither way finds a value, the
 * whole argument text is previewed. Each non-empty result passes through the same masking and
 * shortening step, and no state is kept between calls.
 */
#include "internal/agent/arg_preview.h"

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace quorel::agent {
namespace {

using Keys = std::span<const std::string_view>;

constexpr std::array<std::string_view, 4> kFileKeys = {"path", "file_path", "filePath", "file"};
constexpr std::array<std::string_view, 3> kShortFileKeys = {"path", "file_path", "file"};
constexpr std::array<std::string_view, 3> kMoveKeys = {"src", "path", "file_path"};
constexpr std::array<std::string_view, 2> kDirKeys = {"path", "dir"};
constexpr std::array<std::string_view, 2> kGlobKeys = {"pattern", "path"};
constexpr std::array<std::string_view, 3> kGrepKeys = {"pattern", "query", "path"};
constexpr std::array<std::string_view, 2> kBashKeys = {"command", "cmd"};
constexpr std::array<std::string_view, 3> kPowerShellKeys = {"script", "command", "cmd"};
constexpr std::array<std::string_view, 1> kUrlKeys = {"url"};
constexpr std::array<std::string_view, 2> kSearchKeys = {"query", "text"};
constexpr std::array<std::string_view, 1> kUrlsKeys = {"urls"};
// Order is priority here as in the other lists: {"action":"add","text":"x"} previews as "add", and
// "text" is reached only when "action" is absent, null or empty.
constexpr std::array<std::string_view, 4> kMemoryKeys = {"action", "text", "query", "scope"};
constexpr std::array<std::string_view, 3> kTodoKeys = {"action", "text", "id"};
constexpr std::array<std::string_view, 3> kCronKeys = {"action", "prompt", "schedule"};
constexpr std::array<std::string_view, 9> kGenericKeys = {
    "path", "file_path", "filePath", "command", "pattern", "query", "url", "action", "text"};

struct Row {
  std::string_view tool;
  Keys keys;
};

// Names must be lower case, since the lookup compares them with the lower-cased tool name. A tool
// without a row falls back to kGenericKeys.
constexpr std::array<Row, 18> kRows = {{
    {"read", kFileKeys},
    {"write", kFileKeys},
    {"edit", kFileKeys},
    {"apply_diff", kShortFileKeys},
    {"delete_file", kShortFileKeys},
    {"move_file", kMoveKeys},
    {"list_directory", kDirKeys},
    {"repo_map", kDirKeys},
    {"glob", kGlobKeys},
    {"grep", kGrepKeys},
    {"bash", kBashKeys},
    {"powershell", kPowerShellKeys},
    {"web_fetch", kUrlKeys},
    {"web_search", kSearchKeys},
    {"batch_fetch", kUrlsKeys},
    {"memory", kMemoryKeys},
    {"todo", kTodoKeys},
    {"cron", kCronKeys},
}};

// Tools whose previews name a path: a long one keeps its end.
constexpr std::array<std::string_view, 9> kKeepsTail = {
    "read",      "write",          "edit",     "apply_diff", "delete_file",
    "move_file", "list_directory", "repo_map", "glob"};

// Must stay ASCII: CapArgPreview subtracts its byte size from a limit counted in characters.
constexpr std::string_view kEllipsis = "...";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ArgValue JsonArgString(std::string_view raw, Keys keys) {
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  // Covers both a failed parse, which yields a discarded value instead of throwing, and valid JSON
  // of another kind, such as an array; the caller then scans the raw text.
  if (!doc.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (s.empty()) continue;
      return {s, true};
    }
    // Numbers, arrays and objects are previewed as compact JSON; the replace handler keeps dump
    // from throwing on invalid UTF-8.
    return {it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true};
  }
  // An object without a usable key still counts as parsed, which makes the caller skip the raw
  // scan.
  return {"", true};
}

std::string RawJsonStringField(std::string_view raw, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t from = 0;
  for (;;) {
    const size_t at = raw.find(quoted, from);
    if (at == std::string_view::npos) return {};
    size_t i = at + quoted.size();
    while (i < raw.size() && IsJsonSpace(raw[i])) ++i;
    // The match was a value, not a key: in {"action":"path","path":"a"} the first "path" is
    // followed by a comma, so the search moves on to the second.
    if (i >= raw.size() || raw[i] != ':') {
      from = at + 1;
      continue;
    }
    ++i;
    while (i < raw.size() && IsJsonSpace(raw[i])) ++i;
    if (i >= raw.size() || raw[i] != '"') return {};
    ++i;
    std::string value;
    while (i < raw.size()) {
      const char c = raw[i];
      if (c == '"') return value;
      if (c == '\\' && i + 1 < raw.size()) {
        const char e = raw[i + 1];
        value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        i += 2;
        continue;
      }
      if (c == '\\') break;  // a lone backslash at the very end
      value += c;
      ++i;
    }
    // Reached when the text ends before the closing quote; the part read so far is still returned,
    // so {"path":"src/ma gives src/ma.
    return value;
  }
}

std::string CapArgPreview(std::string_view text, bool keep_end) {
  // Masking comes before shortening, because a secret cut in half might no longer be recognised.
  const std::string masked = redact::Redact(text);
  // Split on white space and join with single spaces, counting characters.
  std::string line;
  line.reserve(masked.size());
  size_t runes = 0;
  bool pending_space = false;
  std::string_view rest = masked;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const std::string_view piece = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (base::IsSpaceRune(r.rune)) {
      // Leading white space leaves this false, and trailing white space is never written because
      // no character follows it.
      pending_space = !line.empty();
      continue;
    }
    if (pending_space) {
      line += ' ';
      ++runes;
      pending_space = false;
    }
    line += piece;
    ++runes;
  }
  if (runes <= kMaxArgPreviewRunes) return line;
  const size_t keep = kMaxArgPreviewRunes - kEllipsis.size();
  if (!keep_end) return base::TruncateRunes(line, keep) + std::string(kEllipsis);
  // The last `keep` characters: step over whole characters from the front.
  std::string_view tail = line;
  for (size_t skip = runes - keep; skip > 0; --skip) {
    tail.remove_prefix(std::max<size_t>(1, base::DecodeRune(tail).size));
  }
  return std::string(kEllipsis) + std::string(tail);
}

std::string TrimArgPreview(std::string_view tool, std::string_view args) {
  const std::string_view trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return {};
  const std::string name = base::ToLowerText(tool);
  Keys keys = kGenericKeys;
  for (const Row& row : kRows) {
    if (row.tool == name) {
      keys = row.keys;
      break;
    }
  }
  const bool keep_end = std::find(kKeepsTail.begin(), kKeepsTail.end(), name) != kKeepsTail.end();
  ArgValue found = JsonArgString(trimmed, keys);
  if (found.parsed && !found.value.empty()) return CapArgPreview(found.value, keep_end);
  if (!found.parsed) {
    for (std::string_view key : keys) {
      std::string value = RawJsonStringField(trimmed, key);
      if (!value.empty()) return CapArgPreview(value, keep_end);
    }
  }
  // Whole arguments keep their beginning, even for tools whose paths keep their end.
  return CapArgPreview(trimmed, false);
}

}  // namespace quorel::agent
