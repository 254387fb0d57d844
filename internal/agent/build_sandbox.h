#pragma once
// BuildSandbox: how the build check runs a toolchain. Every run goes into the
// read-only sandbox of model commands (no home folder, no network, no host
// sockets), with the environment of model commands; Go is kept offline (no
// module proxy, no checksum database, no toolchain download, go.mod and go.sum
// left as they are), builds with a cache in a folder of the program, and reads
// the user's module cache and toolchain folders, which are bound read-only.
// One is made per check; not thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::agent {

class BuildSandbox {
 public:
  struct Options {
    // The program's folder for the toolchains' own files (the Go build cache,
    // temporary folders); empty: a fresh temporary folder for this check.
    std::filesystem::path cache_dir;
    // The Go module cache bound read-only; nullopt: the user's (`go env`).
    std::optional<std::filesystem::path> module_cache;
    // The user the checks run as where it is not the program's
    // (Sandbox::ReadOnlyUser): the cache folder becomes that user's, and one
    // that user cannot reach is replaced by a fresh one for the check.
    std::optional<base::ProcessOptions::Credentials> user;
  };

  // Ready for one check in `workspace` (absolute) with `env`, the program's
  // environment for its toolchains. Errors: the cache folder cannot be made.
  static base::Result<BuildSandbox> Make(std::filesystem::path workspace,
                                         std::vector<std::string> env, const Options& options);
  BuildSandbox(BuildSandbox&& other) noexcept;
  BuildSandbox& operator=(BuildSandbox&&) = delete;
  // Removes the check's temporary folder (with a fresh cache folder, that too).
  ~BuildSandbox();

  // Prepares the Go runs: asks `go` (an absolute path from the PATH), in the
  // sandbox, where its installation and module cache lie.
  void UseGo(const base::Context& ctx, const std::string& go);
  // "go build …" of the module at `root` (resolved, in the workspace).
  base::Result<base::ProcessResult> RunGoBuild(const base::Context& ctx,
                                               const std::filesystem::path& root,
                                               base::Duration timeout) const;
  // "node --check `script`" with `node` (an absolute path).
  base::Result<base::ProcessResult> RunNodeCheck(const base::Context& ctx, const std::string& node,
                                                 const std::string& script,
                                                 base::Duration timeout) const;

 private:
  BuildSandbox(std::filesystem::path workspace, std::vector<std::string> env)
      : workspace_(std::move(workspace)), env_(std::move(env)) {}

  // The environment of a Go build of the module at `root`.
  std::vector<std::string> GoEnvironment(const std::filesystem::path& root) const;
  base::Result<base::ProcessResult> RunSandboxed(const base::Context& ctx,
                                                 std::vector<std::string> argv,
                                                 std::vector<std::string> env,
                                                 const std::filesystem::path& dir,
                                                 base::Duration timeout,
                                                 const tools::SandboxBinds& binds) const;

  std::filesystem::path workspace_;
  std::vector<std::string> env_;
  std::filesystem::path home_;  // resolved; empty when unknown
  std::optional<std::filesystem::path> module_cache_option_;
  std::filesystem::path cache_;  // bound writable
  std::filesystem::path tmp_;    // the check's own, removed with it
  bool fresh_cache_ = false;     // cache_ was made for this check
  std::string go_;
  std::filesystem::path module_cache_;  // bound read-only; empty: none
  tools::SandboxBinds go_binds_;
};

}  // namespace quorel::agent
