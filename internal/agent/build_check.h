#pragma once
// BuildCheck: after a step's tool calls have run, checks that the Go and
// JavaScript files the step edited still build ("go build" per module,
// "node --check" per script) and puts the outcome into the result of the last
// successful edit, where the model reads it next. Shown to the user as a
// pseudo tool run "build_check". Three failing checks in a row suspend it for
// the rest of the user's turn. Nothing outside the workspace is checked or
// used: a go.mod or go.work above the workspace is ignored. The toolchains run
// in the read-only sandbox of model commands with their environment, Go
// offline (BuildSandbox): a module missing from the module cache is a build
// error, never fetched. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/base/context.h"
#include "internal/provider/message.h"

namespace quorel::agent {

inline constexpr std::string_view kBuildCheckTool = "build_check";
// Characters of the joined output kept.
inline constexpr size_t kMaxBuildOutputRunes = 800;
// Failing checks in a row that suspend the check for the turn.
inline constexpr int kBuildCheckMaxFailures = 3;

struct BuildCheckResult {
  bool ran = false;  // at least one check ran
  bool ok = false;   // every check that ran succeeded
  std::string output{};
};

struct BuildCheckOptions {
  // Bound of one "go build" per module root, and of one "node --check".
  base::Duration go_timeout = std::chrono::seconds(60);
  base::Duration node_timeout = std::chrono::seconds(15);
  // Environment of the toolchains (and where "go" and "node" are looked up);
  // nullopt: the environment of model commands.
  std::optional<std::vector<std::string>> env{};
  // The program's folder for the toolchains' own files, kept from check to
  // check so that a build reuses what earlier ones compiled; empty: a fresh
  // temporary folder for each check.
  std::filesystem::path cache_dir{};
  // The Go module cache the builds read; nullopt: the user's ("go env
  // GOMODCACHE"), empty: none.
  std::optional<std::filesystem::path> module_cache{};
};

class BuildCheck {
 public:
  // `workspace` is absolute.
  BuildCheck(std::filesystem::path workspace, BuildCheckOptions options = {});

  // The whole check after a step: runs only in the modes "auto", "edit" and
  // "bypass", while `fail_streak` is below 3, and when the step's calls made
  // successful edits of ".go", ".js" or ".mjs" files in the workspace. Sends
  // the "build_check" run, output and done results to `out` and appends the
  // outcome to the content of the newest successful edit in `messages`.
  void AutoDiagnose(const base::Context& ctx, std::vector<provider::Message>& messages,
                    const std::vector<provider::ToolCall>& calls, std::string_view mode,
                    int* fail_streak, ResultChan& out) const;

  // The checks themselves over absolute paths (Go files by module root, then
  // scripts), each in the read-only sandbox of the context (SandboxFromContext);
  // nothing runs for a language whose command is not found.
  BuildCheckResult Run(const base::Context& ctx, const std::vector<std::string>& paths) const;

  // The resolved absolute paths of the step's successful edits that lie in
  // the workspace, in message order (not de-duplicated).
  std::vector<std::string> ChangedPaths(const std::vector<provider::Message>& messages,
                                        const std::vector<provider::ToolCall>& calls) const;

  // The sorted module roots of Go files: the nearest folder with a go.mod,
  // not above the workspace; the file's own folder when there is none.
  std::vector<std::string> GoModuleRoots(const std::vector<std::string>& go_files) const;

 private:
  std::vector<std::string> Env() const;

  std::filesystem::path workspace_;
  BuildCheckOptions options_;
};

// The index of the newest edit-like tool result ("edit", "apply_diff" or
// "write" whose content begins with "Edited", "Applied" or "Written").
std::optional<size_t> FindLastSuccessfulEdit(const std::vector<provider::Message>& messages);

// The paths ending in ".go", ".js" or ".mjs" (any letter case).
std::vector<std::string> RelevantBuildPaths(const std::vector<std::string>& paths);

// The output cut to its first 800 characters, then "\n... [truncated, first errors only]".
std::string TruncateBuildOutput(std::string_view output);

}  // namespace quorel::agent
