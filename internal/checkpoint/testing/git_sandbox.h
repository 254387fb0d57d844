#pragma once
// Test helpers for the snapshot store: scoped environment changes, a private
// HOME with its own git configuration (so the developer's settings never
// apply), and a way to ask the real git about a repository.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/temp_dir.h"

namespace quorel::checkpoint::testing {

// Sets (or, with nullopt, unsets) one environment variable and puts the old
// value back when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string_view> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME and XDG_CONFIG_HOME pointed at a fresh folder whose .gitconfig holds
// `gitconfig` (by default only what keeps tests steady: no automatic gc).
class GitHome {
 public:
  static constexpr std::string_view kDefaultConfig = "[gc]\n\tauto = 0\n";
  explicit GitHome(std::string_view gitconfig = kDefaultConfig);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  base::testing::TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_;
};

// Runs the real git with `args` in `dir`, with the environment's GIT_*
// variables left out; fails the test when git fails. Standard output.
std::string RunGit(const std::vector<std::string>& args, const std::filesystem::path& dir = {});

// Standard output trimmed of surrounding white space.
std::string RunGitTrimmed(const std::vector<std::string>& args,
                          const std::filesystem::path& dir = {});

// Writes `content` to root/relative, creating folders.
void WriteFile(const std::filesystem::path& root, std::string_view relative,
               std::string_view content);
// The file's content, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& root, std::string_view relative);

// Writes `count` files spread over folders of 200 below root/prefix, each
// holding `content` (one blob for git to store, however many files).
void GenerateFiles(const std::filesystem::path& root, std::string_view prefix, int count,
                   std::string_view content = "same\n");

// Runs `body` in a child process as an unprivileged user (nobody, after
// handing `owned` over to it recursively) when the tests run as root, else as
// the current user, so that file permissions hold. The child's exit status:
// `body`'s result, or 125 when the user could not be switched.
int RunUnprivileged(const std::vector<std::filesystem::path>& owned,
                    const std::function<int()>& body);

}  // namespace quorel::checkpoint::testing
