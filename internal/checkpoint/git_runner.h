#pragma once
// GitRunner: how the snapshot store starts git. Every run gets an environment
// that cannot point git elsewhere, never runs the user's hooks, reports names
// exactly as they are, and keeps standard output (what callers parse) apart
// from the combined text quoted in errors. Thread-safe (no state of its own).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorel::checkpoint {

// What one git run left behind.
struct GitResult {
  // Empty when git exited with status 0. Otherwise "exit status N", a signal,
  // kDeadlineExceeded / kCancelled when the run was ended, or the reason git
  // could not be started.
  std::optional<base::Error> error;
  // Standard output as printed (with -z forms: NUL-separated names).
  std::string out;
  // Standard error as printed.
  std::string err;
  // Standard output followed by standard error, trimmed: what messages quote.
  std::string combined;
  // Standard output was longer than the runner keeps.
  bool truncated = false;

  bool ok() const { return !error.has_value(); }
};

class GitRunner {
 public:
  GitRunner(std::string program, std::filesystem::path workspace);

  // git <args> with no repository options and no working folder of its own.
  GitResult Run(const base::Context& ctx, const std::vector<std::string>& args) const;
  // git --git-dir=<repo> <args>, run in the workspace.
  GitResult Repo(const base::Context& ctx, const std::filesystem::path& repo,
                 const std::vector<std::string>& args) const;
  // git --git-dir=<repo> --work-tree=<workspace> <args>, run in the workspace.
  GitResult WorkTree(const base::Context& ctx, const std::filesystem::path& repo,
                     const std::vector<std::string>& args) const;
  // WorkTree, and when that fails on a held index lock (not on a deadline),
  // the stale lock is removed and the same command runs once more.
  GitResult WorkTreeIndexed(const base::Context& ctx, const std::filesystem::path& repo,
                            std::string_view op, const std::vector<std::string>& args) const;

  const std::string& program() const { return program_; }

 private:
  GitResult Start(const base::Context& ctx, std::vector<std::string> argv,
                  const std::filesystem::path& dir) const;

  std::string program_;
  std::filesystem::path workspace_;
};

// `env` fit for a snapshot run: every GIT_* entry (name compared in upper
// case) is dropped, so no variable of a surrounding tool can redirect or
// reconfigure the private repository; the user's global and system git
// settings are not read (core.eol, core.symlinks and the like would change
// the bytes stored and given back); LC_ALL=C keeps git's texts stable.
std::vector<std::string> GitEnv(std::vector<std::string> env);

// Whether a failed run ended because its time ran out: the context's own
// deadline passed, or the error is (or wraps) the deadline error.
bool DeadlineHit(const base::Context& ctx, const base::Error& error);

// Whether a failed run was ended from outside (a deadline or a cancellation)
// rather than failing by itself.
bool Interrupted(const base::Context& ctx, const base::Error& error);

// Removes <repo>/index.lock left by a git that is gone. Only called under the
// store's lock, so no git of this process can own it. Logs what it did; true
// when a lock was removed.
bool ClearStaleIndexLock(const std::filesystem::path& repo, std::string_view op);

// Splits NUL-separated output into its non-empty fields.
std::vector<std::string_view> SplitNul(std::string_view out);

}  // namespace quorel::checkpoint
