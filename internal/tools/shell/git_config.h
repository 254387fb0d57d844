#pragma once
// Repository configuration that makes git run programs. A read-only git
// command runs without asking only while its repository's own configuration
// (with what it includes, and its submodules') names none of them; git's
// system and global files are left out of its view altogether. Thread-safe.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// The configuration keys whose value names a program git runs (or lets run:
// a transport that executes commands). "section.name", or
// "section.*.name" for any subsection, "section.*" for any name; section
// and name compared without regard to letter case as git does.
std::span<const std::string_view> GitProgramKeys();

// Whether the key (as `git config --name-only` prints it) is one of them.
bool IsGitProgramKey(std::string_view key);

// The environment entries that keep git from reading the system's and the
// user's configuration files.
std::span<const std::string_view> GitIsolationEnvironment();

// The program-running keys set in the configuration of the repository git
// finds from `dir` (its own and worktree files with everything they include)
// and of the submodules kept in it, as git reads them, and the repositories
// nested below `dir` (any `.git` entry: git may go into each and obey its
// configuration). Empty where `dir` lies in no repository. `env` is the
// environment git gets (the isolation entries are added). Errors: git cannot
// be started, or fails on the files.
base::Result<std::vector<std::string>> RepositoryProgramKeys(const base::Context& ctx,
                                                             const std::filesystem::path& dir,
                                                             std::vector<std::string> env);

// Whether the shell command text names git as a word (a program to run).
bool CommandMentionsGit(std::string_view command);

}  // namespace quorel::tools
