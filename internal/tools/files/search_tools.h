#pragma once
// The search tools: grep (ripgrep, then grep, then a walk of our own with RE2)
// and glob (a walk matching slash-separated patterns with "**"). Both are
// bounded in time and output and never show the system's protected files.
// Thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// Most paths glob lists.
inline constexpr size_t kGlobMaxPaths = 100;
// Longest line the own grep walk reads.
inline constexpr size_t kGrepMaxLine = 10 * 1024 * 1024;

struct SearchSettings {
  // Time limit of one call.
  base::Duration timeout = std::chrono::seconds(15);
  // Environment of the search programs (and the PATH they are found on);
  // nullopt inherits the process's.
  std::optional<std::vector<std::string>> env;
};

// grep {pattern, path?, glob?}: hits as a fenced block, "No matches found",
// "Search timed out" or "Search error: …". Errors only for bad arguments and
// refused paths.
base::Result<std::string> GrepTool(const base::Context& ctx, std::string_view args,
                                   const SearchSettings& settings = {});

// glob {pattern, path?}: up to kGlobMaxPaths matching paths, sorted.
base::Result<std::string> GlobTool(const base::Context& ctx, std::string_view args,
                                   const SearchSettings& settings = {});

struct GrepFallbackResult {
  std::string text;
  bool produced = false;  // false when the pattern does not compile
};

// The own search: RE2 over every file below `path` (lexical order), skipping
// build and dependency folders, .quorel and protected files; symbolic links
// are confined to `workspace` like any path. Hits read "rel:line: text".
GrepFallbackResult GrepFallback(const base::Context& ctx, std::string_view pattern,
                                const std::string& path, std::string_view glob,
                                const std::string& workspace);

// Whether the slash-separated relative `path` matches the slash-separated
// `pattern`, where "**" stands for zero or more whole segments and other
// segments match one segment each with shell rules ("*", "?", "[a-z]",
// "[^x]", "\" escapes; a malformed segment matches nothing).
bool MatchGlobPath(std::string_view pattern, std::string_view path);

// One segment under shell rules; false for a malformed pattern.
bool MatchGlobSegment(std::string_view pattern, std::string_view name);

}  // namespace quorel::tools
