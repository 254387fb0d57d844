#include "internal/tools/shell/git_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/tools/shell/git_dirs.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 40> kProgramKeys = {
    "core.fsmonitor",   // a hook program asked for changed files by status and diff
    "core.sshCommand",  // the ssh of remote transports
    "core.gitProxy",    // a proxy program for git:// remotes
    "core.pager",
    "core.editor",
    "core.askPass",    // the password prompt program
    "core.hooksPath",  // where hooks are taken from
    "core.alternateRefsCommand",
    "sequence.editor",
    "diff.external",    // the external diff program
    "diff.*.textconv",  // conversion of a driver's files before diff, log -p, blame
    "diff.*.command",   // a driver's own diff program
    "filter.*.clean",   // run on work-tree files by status and diff
    "filter.*.smudge",
    "filter.*.process",
    "merge.*.driver",
    "pager.*",
    "credential.helper",
    "credential.*.helper",
    "gpg.program",  // run by log --show-signature (or log.showSignature)
    "gpg.*.program",
    "gpg.ssh.defaultKeyCommand",
    "remote.*.uploadpack",  // the program ls-remote runs for a local or ssh remote
    "remote.*.receivepack",
    "remote.*.vcs",    // a remote helper program git-remote-<vcs>
    "protocol.allow",  // lets the ext:: transport run a command
    "protocol.*.allow",
    "uploadpack.packObjectsHook",
    "web.browser",
    "browser.*.cmd",
    "browser.*.path",
    "man.*.cmd",
    "man.*.path",
    "difftool.*.cmd",
    "mergetool.*.cmd",
    "interactive.diffFilter",
    "sendemail.smtpServer",
    "sendemail.toCmd",
    "sendemail.ccCmd",
    "submodule.*.update",  // "!command" runs a program on update
};

constexpr std::array<std::string_view, 3> kIsolation = {
    "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"};

// How far the submodules kept in a repository are searched.
constexpr int kModuleDepth = 6;
constexpr size_t kModuleEntries = 1024;
// How many folder entries of the workspace are looked through for the
// repositories kept in it; a larger workspace is not known to be safe.
constexpr size_t kEmbeddedEntries = 200000;
// How many nested repositories the reason to ask names.
constexpr size_t kNestedShown = 5;
// Configuration files larger than this are left to git to read.
constexpr size_t kConfigQuickLimit = size_t{1} << 20;

struct KeyParts {
  std::string_view section;
  std::string_view subsection;  // empty: none
  std::string_view name;
  bool has_subsection = false;
};

KeyParts Split(std::string_view key) {
  KeyParts parts;
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  if (first == std::string_view::npos) {
    parts.name = key;
    return parts;
  }
  parts.section = key.substr(0, first);
  parts.name = key.substr(last + 1);
  if (last != first) {
    parts.has_subsection = true;
    parts.subsection = key.substr(first + 1, last - first - 1);
  }
  return parts;
}

bool Matches(std::string_view pattern, std::string_view key) {
  KeyParts p = Split(pattern);
  KeyParts k = Split(key);
  if (!base::EqualFoldAscii(p.section, k.section)) return false;
  if (p.has_subsection != k.has_subsection) return false;
  if (p.has_subsection && p.subsection != "*" && p.subsection != k.subsection) return false;
  return p.name == "*" || base::EqualFoldAscii(p.name, k.name);
}

std::vector<std::string> WithIsolation(std::vector<std::string> env) {
  for (std::string_view entry : kIsolation) {
    size_t eq = entry.find('=');
    env = base::EnvSet(std::move(env), entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

base::Result<base::ProcessResult> RunGit(const base::Context& ctx, const fs::path& dir,
                                         const std::vector<std::string>& env,
                                         std::vector<std::string> args) {
  base::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.dir = dir;
  options.stdout_cap = 1 << 20;
  options.stderr_cap = 4096;
  options.timeout = std::chrono::seconds(10);
  return base::RunProcess(ctx, options);
}

// The keys of `out` (one per line) that run programs, added to `found`.
void Collect(std::string_view out, std::vector<std::string>& found) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = base::TrimSpace(out.substr(start, end - start));
    start = end + 1;
    if (line.empty() || !IsGitProgramKey(line)) continue;
    if (std::find(found.begin(), found.end(), line) == found.end()) found.emplace_back(line);
  }
}

// The configuration files of the submodules kept below `modules`.
void ModuleConfigs(const fs::path& modules, int depth, size_t& budget, std::vector<fs::path>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(modules.c_str()), ::closedir);
  if (!listing) return;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) return;
    --budget;
    fs::path path = modules / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && name == "config") out.push_back(path);
    if (S_ISDIR(st.st_mode) && depth > 0 && name != "objects" && name != "refs" && name != "logs") {
      ModuleConfigs(path, depth - 1, budget, out);
    }
  }
}

// The last parts of the program keys (their sections for "section.*"),
// lower case: the words a configuration must hold to set one.
const std::vector<std::string>& ProgramKeyWords() {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> words;
    for (std::string_view key : kProgramKeys) {
      KeyParts parts = Split(key);
      std::string word = base::ToLowerAscii(parts.name == "*" ? parts.section : parts.name);
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    }
    return words;
  }();
  return kWords;
}

// Whether some configuration file of the git folder may set a program key.
bool MaySetProgramKeys(const fs::path& git_dir) {
  for (const fs::path& file : GitDirConfigFiles(git_dir)) {
    base::Result<std::string> text = base::ReadFile(file, kConfigQuickLimit);
    if (!text || MayNameAny(*text, ProgramKeyWords())) return true;
  }
  return false;
}

// The program keys of the repositories kept below `dir` (a vendored
// project's, a bare one's, a submodule's), which a command may make git work
// in as well, added to `found` as "<folder>: <key>". The common folder of
// the repository `dir` lies in was read already. A workspace too large to
// look through is reported as such, for the user to decide.
base::Result<> EmbeddedProgramKeys(const base::Context& ctx, const fs::path& dir,
                                   const std::vector<std::string>& env, const fs::path& common,
                                   std::vector<std::string>& found) {
  GitDirScan scan = FindGitDirs(dir, kEmbeddedEntries);
  std::error_code ec;
  const fs::path own = common.empty() ? fs::path() : fs::weakly_canonical(common, ec);
  for (const fs::path& git_dir : scan.dirs) {
    if (base::Result<> live = ctx.Err(); !live) return std::unexpected(live.error());
    if (!own.empty() && fs::weakly_canonical(git_dir, ec) == own) continue;
    if (!MaySetProgramKeys(git_dir)) continue;
    std::vector<std::string> keys;
    base::Result<base::ProcessResult> listed =
        RunGit(ctx, dir, env,
               {"--git-dir=" + git_dir.string(), "config", "--list", "--name-only", "--includes"});
    if (!listed || listed->end != base::ProcessEnd::kExited || listed->exit_code != 0) {
      // git does not take it for a repository; its files still say what a
      // command pointing git at it could make git run.
      for (const fs::path& file : GitDirConfigFiles(git_dir)) {
        listed = RunGit(ctx, dir, env,
                        {"config", "--file", file.string(), "--list", "--name-only", "--includes"});
        if (!listed || listed->end != base::ProcessEnd::kExited || listed->exit_code != 0) {
          keys.push_back("(a configuration git cannot read)");
          break;
        }
        Collect(listed->out, keys);
      }
    } else {
      Collect(listed->out, keys);
    }
    fs::path shown = git_dir.lexically_relative(dir);
    if (shown.empty() || *shown.begin() == "..") shown = git_dir;
    for (const std::string& key : keys) found.push_back(fmt::format("{}: {}", shown.string(), key));
  }
  if (!scan.nested.empty()) {
    // Git goes into a nested repository through its `.git` on its own (a
    // status looks into each one the workspace records) and then obeys
    // that repository's configuration, wherever the folder it names lies
    // and however its entries are laid out: a command asks whenever there
    // is one, whatever its configuration seems to say.
    std::vector<std::string> shown;
    for (const fs::path& entry : scan.nested) {
      if (shown.size() == kNestedShown) break;
      fs::path relative = entry.lexically_relative(dir);
      shown.push_back(relative.empty() || *relative.begin() == ".." ? entry.string()
                                                                     : relative.string());
    }
    std::string more = scan.nested.size() > shown.size()
                           ? fmt::format(" and {} more", scan.nested.size() - shown.size())
                           : std::string();
    found.push_back(fmt::format(
        "repositories kept in the workspace, whose configuration git may follow: {}{}",
        fmt::join(shown, ", "), more));
  }
  if (!scan.complete) {
    found.push_back(fmt::format(
        "the workspace holds more than {} files and folders, too many to look through for the "
        "repositories kept in it",
        kEmbeddedEntries));
  }
  return base::Ok();
}

}  // namespace

std::span<const std::string_view> GitProgramKeys() { return kProgramKeys; }

bool IsGitProgramKey(std::string_view key) {
  return std::any_of(kProgramKeys.begin(), kProgramKeys.end(),
                     [&](std::string_view pattern) { return Matches(pattern, key); });
}

std::span<const std::string_view> GitIsolationEnvironment() { return kIsolation; }

base::Result<std::vector<std::string>> RepositoryProgramKeys(const base::Context& ctx,
                                                             const fs::path& dir,
                                                             std::vector<std::string> env) {
  env = WithIsolation(std::move(env));
  std::vector<std::string> found;
  QUOREL_ASSIGN_OR_RETURN(
      base::ProcessResult where,
      RunGit(ctx, dir, env, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  if (where.end != base::ProcessEnd::kExited || where.exit_code != 0) {
    // Outside a repository git runs nothing of one; any other failure (a
    // configuration git cannot read) is no answer.
    if (where.err.find("not a git repository") != std::string::npos) return found;
    return base::Fail("git rev-parse: {}", base::TrimSpace(where.err));
  }
  const fs::path common(base::TrimSpace(where.out));

  QUOREL_ASSIGN_OR_RETURN(base::ProcessResult own,
                          RunGit(ctx, dir, env, {"config", "--list", "--name-only", "--includes"}));
  if (own.end != base::ProcessEnd::kExited || own.exit_code != 0) {
    return base::Fail("git config: {}", base::TrimSpace(own.err));
  }
  Collect(own.out, found);

  std::vector<fs::path> modules;
  size_t budget = kModuleEntries;
  ModuleConfigs(common / "modules", kModuleDepth, budget, modules);
  for (const fs::path& file : modules) {
    QUOREL_ASSIGN_OR_RETURN(
        base::ProcessResult listed,
        RunGit(ctx, dir, env,
               {"config", "--file", file.string(), "--list", "--name-only", "--includes"}));
    if (listed.end != base::ProcessEnd::kExited || listed.exit_code != 0) {
      return base::Fail("git config {}: {}", file.string(), base::TrimSpace(listed.err));
    }
    Collect(listed.out, found);
  }
  QUOREL_RETURN_IF_ERROR(EmbeddedProgramKeys(ctx, dir, env, common, found));
  return found;
}

bool CommandMentionsGit(std::string_view command) {
  size_t i = 0;
  while (i < command.size()) {
    size_t start = command.find_first_not_of(" \t\r\n;|&()<>`$'\"{}", i);
    if (start == std::string_view::npos) break;
    size_t end = command.find_first_of(" \t\r\n;|&()<>`$'\"{}", start);
    if (end == std::string_view::npos) end = command.size();
    std::string_view word = command.substr(start, end - start);
    if (word == "git" || word.ends_with("/git")) return true;
    i = end;
  }
  return false;
}

}  // namespace quorel::tools
