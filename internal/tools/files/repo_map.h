#pragma once
// The repo_map tool: a compact skeleton of a source tree (each source file's
// path and its functions, methods and types) within a fixed byte budget. Go
// files are checked by the Go parser (gofmt) and read declaration by
// declaration; 24 other extensions line by line with per-language patterns.
// Read-only; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

inline constexpr size_t kRepoMapMaxFiles = 60;
inline constexpr size_t kRepoMapMaxCandidates = 3 * kRepoMapMaxFiles;
inline constexpr size_t kRepoMapMaxFileLen = 200;
inline constexpr size_t kRepoMapMaxTotal = 6000;
inline constexpr int64_t kRepoMapMaxFileSize = 1 << 20;
inline constexpr int kRepoMapDefaultDepth = 4;

// repo_map {path?, depth?, include_tests?}.
base::Result<std::string> RepoMapTool(const base::Context& ctx, std::string_view args);

// Whether a file name is a test's: "*_test.go" (in its own case), or, lower-
// cased, "*_test.py", "test_*", "*.test.*", "*.spec.*".
bool IsTestFile(std::string_view name);

// Whether files with the extension (lower case, with its dot) are mapped.
bool RepoMapExtension(std::string_view ext);

// The signatures of one file with a mapped extension: empty for a file over
// 1 MiB or whose size cannot be read; Go through GoFileSignatures (no syntax
// check), others through ScanSignatures. Errors: read errors.
base::Result<std::vector<std::string>> FileSignatures(const std::string& path,
                                                      std::string_view ext);

// The declarations of Go source; empty when it cannot be read as Go.
std::vector<std::string> GoFileSignatures(std::string_view src);

// The pattern reader: per line (first 400 bytes), the first of the
// extension's patterns that matches gives "name(params)" or "type name";
// control words and repeats are left out. A read error comes back with the
// signatures found before it.
struct ScanResult {
  std::vector<std::string> signatures;
  std::optional<base::Error> error;
};
ScanResult ScanSignatures(std::string_view ext, const std::string& path);

}  // namespace quorel::tools
