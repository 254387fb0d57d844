#pragma once
// Go syntax checks through gofmt (the Go toolchain's own parser, run with -e:
// all errors, no identifier resolution). When gofmt is not installed, nothing
// is checked. Thread-safe.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace quorel::tools {

// Whether gofmt is on the PATH.
bool GoParserAvailable();

// The first line of the parser's report on `src` as a file named like the
// base name of `path` ("main.go:3:1: expected operand, found '}'"), "не
// разбирается парсером Go" when that line is empty, nullopt when the source
// parses or nothing could be checked (no gofmt, a failure to run it).
std::optional<std::string> GoSyntaxError(const base::Context& ctx, std::string_view path,
                                         std::string_view src);

// The files among `paths` (absolute) that do not parse as Go. nullopt when
// nothing could be checked.
std::optional<std::set<std::string>> GoFilesWithSyntaxErrors(const base::Context& ctx,
                                                             const std::vector<std::string>& paths);

}  // namespace quorel::tools
