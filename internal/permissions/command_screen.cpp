#include "internal/permissions/command_screen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/permissions/shell_expansion.h"

namespace quorel::permissions {
namespace {

constexpr std::array<std::string_view, 17> kShellMeta = {
    ">>", ">", "<", ";", "&&", "||", "|", "`", "$(", "sudo", "&", "\n", "\r", "(", ")", "[", "]"};

// Words that make a command ask, found in its text as written. The paths
// among them ("~/.ssh", "/etc/shadow", "/.aws/", …) are a quick first reason
// to ask, not what keeps those files unread: a glob, quotes or a variable
// spell the same file past them (`cat /etc/sha?ow`). What a command that runs
// unasked can read is the sandbox's to decide (no home folder, the credential
// stores hidden wherever they lie, and for a program run as root nothing its
// unprivileged user may not read), whatever the command calls the file.
constexpr std::array<std::string_view, 38> kRiskyWords = {"iex",
                                                          "invoke-expression",
                                                          "invoke-command",
                                                          "invoke-webrequest",
                                                          "invoke-restmethod",
                                                          "downloadstring",
                                                          "downloadfile",
                                                          "system.io.file",
                                                          "system.net.webclient",
                                                          "system.diagnostics.process",
                                                          "remove-item",
                                                          "set-content",
                                                          "add-content",
                                                          "copy-item",
                                                          "move-item",
                                                          "start-process",
                                                          "new-service",
                                                          "reg add",
                                                          "chmod",
                                                          "chown",
                                                          "icacls",
                                                          "cacls",
                                                          "attrib",
                                                          "takeown",
                                                          "set-acl",
                                                          "chattr",
                                                          "~/.ssh",
                                                          "~/.aws",
                                                          "~/.env",
                                                          ".git-credentials",
                                                          "/etc/shadow",
                                                          "/.ssh/",
                                                          "/.aws/",
                                                          "/.env",
                                                          "$home",
                                                          "$env:userprofile",
                                                          "\\.ssh\\",
                                                          "\\.aws\\"};

constexpr std::array<std::string_view, 10> kEngineSensitiveNames = {
    "quorel.db",          "quorel-test.db",      "quorel-mock.db",    "teamchat.db",
    "ssm_cache.db",       ".quorel/config.json", ".quorel/smtp.json", ".quorel\\config.json",
    ".quorel\\smtp.json", "quorel-diag.json"};

// First words that run without approval. `env` and `printenv` are left out on
// purpose: the first runs any program given after it, the second prints the
// process's environment with whatever credentials it holds.
constexpr std::array<std::string_view, 49> kReadOnlyFirstWords = {
    "ls",           "dir",           "cat",           "type",          "more",
    "less",         "pwd",           "echo",          "find",          "grep",
    "rg",           "ripgrep",       "head",          "tail",          "wc",
    "sort",         "uniq",          "tree",          "stat",          "file",
    "strings",      "test",          "whoami",        "hostname",      "date",
    "which",        "where",         "diff",          "cmp",           "du",
    "df",           "free",          "uname",         "history",       "help",
    "man",          "get-help",      "get-childitem", "get-content",   "get-location",
    "get-item",     "get-process",   "get-service",   "get-command",   "get-date",
    "where-object", "select-object", "format-table",  "measure-object"};

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Whether `name` stands in `command` as a word of its own (see the separators).
bool MentionsArg(std::string_view command, std::string_view name) {
  constexpr std::string_view kBefore = " \t/\\=<>;,&|";
  constexpr std::string_view kAfter = " \t/\\|;&-";
  for (size_t at = command.find(name); at != std::string_view::npos;
       at = command.find(name, at + 1)) {
    bool start_ok = at == 0 || kBefore.find(command[at - 1]) != std::string_view::npos;
    size_t end = at + name.size();
    bool end_ok = end == command.size() || kAfter.find(command[end]) != std::string_view::npos;
    if (start_ok && end_ok) return true;
  }
  return false;
}

// One word of a command as the shell would pass it: quotes removed and
// escapes applied, and whether the shell would expand it into something else
// (globs, braces, variables), so that its final text is not known here.
struct Word {
  std::string value;
  bool expands = false;
};

std::vector<Word> SplitWords(std::string_view command) {
  std::vector<Word> words;
  Word current;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) words.push_back(std::move(current));
    current = Word{};
    in_word = false;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      finish();
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) close = command.size();
      current.value.append(command.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '\\' && i + 1 < command.size()) {
          current.value.push_back(command[++i]);
          continue;
        }
        if (command[i] == '$') current.expands = true;
        current.value.push_back(command[i]);
      }
    } else if (c == '\\') {
      if (i + 1 < command.size()) current.value.push_back(command[++i]);
    } else {
      if (c == '$' || c == '*' || c == '?' || c == '{' || c == '}') current.expands = true;
      current.value.push_back(c);
    }
  }
  finish();
  return words;
}

bool AnyExpands(const std::vector<Word>& words) {
  return std::any_of(words.begin(), words.end(), [](const Word& w) { return w.expands; });
}

bool IsLongOption(std::string_view w) { return w.size() > 2 && w.starts_with("--"); }
bool IsShortCluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// A long option (before any "=") that abbreviates `full`, given at least
// `min_size` characters ("--del" for "--delete"), as option parsers allow.
bool AbbreviatesLong(std::string_view word, std::string_view full, size_t min_size) {
  if (!IsLongOption(word)) return false;
  std::string_view name = word.substr(0, word.find('='));
  return name.size() >= min_size && full.starts_with(name);
}

// Whether a short option cluster ("-xvf") holds one of `letters` before any
// letter of `stop` (which takes the rest of the cluster as its argument).
bool ClusterHas(std::string_view word, std::string_view letters, std::string_view stop = {}) {
  if (!IsShortCluster(word)) return false;
  for (char c : word.substr(1)) {
    if (letters.find(c) != std::string_view::npos) return true;
    if (stop.find(c) != std::string_view::npos) return false;
  }
  return false;
}

bool FindNeedsApproval(const std::vector<Word>& args) {
  constexpr std::array<std::string_view, 9> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  return std::any_of(args.begin(), args.end(),
                     [&](const Word& w) { return w.expands || OneOf(w.value, kActions); });
}

bool SortNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || AbbreviatesLong(w.value, "--output", 3) ||
           AbbreviatesLong(w.value, "--compress-program", 4) || ClusterHas(w.value, "o", "kt");
  });
}

// `uniq IN OUT` writes OUT: two operands need approval.
bool UniqNeedsApproval(const std::vector<Word>& args) {
  if (AnyExpands(args)) return true;
  int operands = 0;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].value;
    if (!options_done && w == "--") {
      options_done = true;
    } else if (!options_done && IsLongOption(w)) {
      if (w.find('=') == std::string_view::npos && w.starts_with("--s")) ++i;   // --skip-*
      if (w.find('=') == std::string_view::npos && w.starts_with("--ch")) ++i;  // --check-chars
    } else if (!options_done && IsShortCluster(w)) {
      // -f N, -s N and -w N take a number, attached or as the next word.
      size_t at = w.find_first_of("fsw", 1);
      if (at == w.size() - 1) ++i;
    } else {
      ++operands;
    }
  }
  return operands >= 2;
}

// tree -o FILE writes FILE; -R writes an index file into every folder.
bool TreeNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || ClusterHas(w.value, "or") || AbbreviatesLong(w.value, "--output", 3);
  });
}

// file -C compiles a magic file and writes the result.
bool FileNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || ClusterHas(w.value, "c") || AbbreviatesLong(w.value, "--compile", 4);
  });
}

// date -s and a bare operand set the clock; "+FORMAT" only prints.
bool DateNeedsApproval(const std::vector<Word>& args) {
  if (AnyExpands(args)) return true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].value;
    if (AbbreviatesLong(w, "--set", 4) || ClusterHas(w, "s", "df")) return true;
    if (IsLongOption(w)) {
      bool takes_next = w.find('=') == std::string_view::npos &&
                        (AbbreviatesLong(w, "--date", 3) || AbbreviatesLong(w, "--file", 3));
      if (takes_next) ++i;
      continue;
    }
    if (IsShortCluster(w)) {
      char last = w.back();
      if (last == 'd' || last == 'f') ++i;
      continue;
    }
    if (!w.starts_with("+")) return true;
  }
  return false;
}

// hostname only prints with these options; a name, -F FILE or -b set it.
bool HostnameNeedsApproval(const std::vector<Word>& args) {
  constexpr std::array<std::string_view, 22> kPrint = {"-a",
                                                       "-d",
                                                       "-f",
                                                       "-i",
                                                       "-s",
                                                       "-y",
                                                       "-v",
                                                       "-h",
                                                       "--alias",
                                                       "--domain",
                                                       "--fqdn",
                                                       "--long",
                                                       "--ip-address",
                                                       "--ip-addresses",
                                                       "--all-ip-addresses",
                                                       "--all-fqdns",
                                                       "--short",
                                                       "--yp",
                                                       "--nis",
                                                       "--help",
                                                       "--version",
                                                       "--verbose"};
  return std::any_of(args.begin(), args.end(),
                     [&](const Word& w) { return w.expands || !OneOf(w.value, kPrint); });
}

// man -P / --pager and -H / --html start a program of the caller's choice; a
// configuration file (-C) may name one too.
bool ManNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || ClusterHas(w.value, "phc") || AbbreviatesLong(w.value, "--pager", 3) ||
           AbbreviatesLong(w.value, "--html", 3) || AbbreviatesLong(w.value, "--config-file", 4);
  });
}

// less -o / -O FILE copies its input into FILE; -k FILE and --lesskey-src /
// --lesskey-file / --lesskey-content (or any abbreviation of them) read key
// bindings whose #env section can set LESSOPEN, the command less runs on
// every file it opens.
bool LessNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || ClusterHas(w.value, "ok", "bhjpxyztd#[") ||
           AbbreviatesLong(w.value, "--log-file", 4) || w.value.starts_with("--le");
  });
}

// history -w / -a FILE writes FILE, -c / -d change the list.
bool HistoryNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const Word& w) { return w.expands || w.value.starts_with("-"); });
}

// test -v NAME evaluates a subscript in NAME (`x[$(id)]`), and an expanded
// word can spell one that the text of the command does not show (a glob
// matching a file of that name, a variable).
bool TestNeedsApproval(const std::vector<Word>& args) { return AnyExpands(args); }

// ripgrep --pre COMMAND runs COMMAND for every file; --hostname-bin runs one too.
bool RipgrepNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || w.value.starts_with("--pre") || w.value.starts_with("--hostname-bin");
  });
}

// How a git option takes its value.
enum class GitArg {
  kNone,          // --stat
  kJoined,        // only as --abbrev=7 (or -M50% for a short one)
  kRequired,      // --author=X or --author X; -n5 or -n 5
  kOptionalNext,  // --contains [COMMIT]: the next word unless it is an option
};

struct GitOption {
  std::string_view name;  // "--stat" or "-n"
  GitArg arg;
};

// The read-only forms of one sub-command: every option must be listed here
// (a listing of what is allowed, never of what is refused: git grows options
// that write files or run programs, like --output, --ext-diff, --exec).
struct GitSubSpec {
  std::string_view sub;
  std::span<const GitOption> options;
  // Operands (revisions, paths, patterns) allowed; kListOnly: only with -l / --list.
  enum { kAny, kListOnly, kNone } operands = kAny;
  // "-5" for the last five commits.
  bool numeric = false;
};

// Options of the log, show and diff family (and of what shares their
// revision and diff options).
constexpr GitOption kLogOptions[] = {
    {"-p", GitArg::kNone},
    {"-u", GitArg::kNone},
    {"-s", GitArg::kNone},
    {"-z", GitArg::kNone},
    {"-w", GitArg::kNone},
    {"-b", GitArg::kNone},
    {"-a", GitArg::kNone},
    {"-c", GitArg::kNone},
    {"-m", GitArg::kNone},
    {"-t", GitArg::kNone},
    {"-R", GitArg::kNone},
    {"-D", GitArg::kNone},
    {"-i", GitArg::kNone},
    {"-E", GitArg::kNone},
    {"-F", GitArg::kNone},
    {"-P", GitArg::kNone},
    {"-M", GitArg::kJoined},
    {"-C", GitArg::kJoined},
    {"-B", GitArg::kJoined},
    {"-n", GitArg::kRequired},
    {"-U", GitArg::kRequired},
    {"-S", GitArg::kRequired},
    {"-G", GitArg::kRequired},
    {"-L", GitArg::kRequired},
    {"-l", GitArg::kRequired},
    {"--oneline", GitArg::kNone},
    {"--graph", GitArg::kNone},
    {"--stat", GitArg::kJoined},
    {"--stat", GitArg::kNone},
    {"--shortstat", GitArg::kNone},
    {"--numstat", GitArg::kNone},
    {"--dirstat", GitArg::kJoined},
    {"--dirstat", GitArg::kNone},
    {"--compact-summary", GitArg::kNone},
    {"--summary", GitArg::kNone},
    {"--name-only", GitArg::kNone},
    {"--name-status", GitArg::kNone},
    {"--patch", GitArg::kNone},
    {"--no-patch", GitArg::kNone},
    {"--raw", GitArg::kNone},
    {"--patch-with-stat", GitArg::kNone},
    {"--patch-with-raw", GitArg::kNone},
    {"--abbrev-commit", GitArg::kNone},
    {"--no-abbrev-commit", GitArg::kNone},
    {"--abbrev", GitArg::kJoined},
    {"--abbrev", GitArg::kNone},
    {"--decorate", GitArg::kJoined},
    {"--decorate", GitArg::kNone},
    {"--no-decorate", GitArg::kNone},
    {"--reverse", GitArg::kNone},
    {"--first-parent", GitArg::kNone},
    {"--merges", GitArg::kNone},
    {"--no-merges", GitArg::kNone},
    {"--min-parents", GitArg::kJoined},
    {"--max-parents", GitArg::kJoined},
    {"--follow", GitArg::kNone},
    {"--all", GitArg::kNone},
    {"--branches", GitArg::kJoined},
    {"--branches", GitArg::kNone},
    {"--tags", GitArg::kJoined},
    {"--tags", GitArg::kNone},
    {"--remotes", GitArg::kJoined},
    {"--remotes", GitArg::kNone},
    {"--color", GitArg::kJoined},
    {"--color", GitArg::kNone},
    {"--no-color", GitArg::kNone},
    {"--cached", GitArg::kNone},
    {"--staged", GitArg::kNone},
    {"--full-diff", GitArg::kNone},
    {"--relative", GitArg::kJoined},
    {"--relative", GitArg::kNone},
    {"--no-renames", GitArg::kNone},
    {"--find-renames", GitArg::kJoined},
    {"--find-renames", GitArg::kNone},
    {"--find-copies", GitArg::kJoined},
    {"--find-copies", GitArg::kNone},
    {"--find-copies-harder", GitArg::kNone},
    {"--minimal", GitArg::kNone},
    {"--patience", GitArg::kNone},
    {"--histogram", GitArg::kNone},
    {"--diff-algorithm", GitArg::kRequired},
    {"--ignore-all-space", GitArg::kNone},
    {"--ignore-space-change", GitArg::kNone},
    {"--ignore-space-at-eol", GitArg::kNone},
    {"--ignore-blank-lines", GitArg::kNone},
    {"--ignore-cr-at-eol", GitArg::kNone},
    {"--check", GitArg::kNone},
    {"--exit-code", GitArg::kNone},
    {"--quiet", GitArg::kNone},
    {"--left-right", GitArg::kNone},
    {"--cherry-pick", GitArg::kNone},
    {"--cherry-mark", GitArg::kNone},
    {"--cherry", GitArg::kNone},
    {"--boundary", GitArg::kNone},
    {"--source", GitArg::kNone},
    {"--parents", GitArg::kNone},
    {"--children", GitArg::kNone},
    {"--topo-order", GitArg::kNone},
    {"--date-order", GitArg::kNone},
    {"--author-date-order", GitArg::kNone},
    {"--full-history", GitArg::kNone},
    {"--simplify-merges", GitArg::kNone},
    {"--ancestry-path", GitArg::kNone},
    {"--no-walk", GitArg::kNone},
    {"--pickaxe-all", GitArg::kNone},
    {"--pickaxe-regex", GitArg::kNone},
    {"--regexp-ignore-case", GitArg::kNone},
    {"--extended-regexp", GitArg::kNone},
    {"--fixed-strings", GitArg::kNone},
    {"--perl-regexp", GitArg::kNone},
    {"--invert-grep", GitArg::kNone},
    {"--all-match", GitArg::kNone},
    {"--no-ext-diff", GitArg::kNone},
    {"--no-textconv", GitArg::kNone},
    {"--text", GitArg::kNone},
    {"--binary", GitArg::kNone},
    {"--full-index", GitArg::kNone},
    {"--no-prefix", GitArg::kNone},
    {"--no-notes", GitArg::kNone},
    {"--mailmap", GitArg::kNone},
    {"--no-mailmap", GitArg::kNone},
    {"--use-mailmap", GitArg::kNone},
    {"--word-diff", GitArg::kJoined},
    {"--word-diff", GitArg::kNone},
    {"--word-diff-regex", GitArg::kRequired},
    {"--color-words", GitArg::kJoined},
    {"--color-words", GitArg::kNone},
    {"--color-moved", GitArg::kJoined},
    {"--color-moved", GitArg::kNone},
    {"--no-color-moved", GitArg::kNone},
    {"--unified", GitArg::kRequired},
    {"--inter-hunk-context", GitArg::kRequired},
    {"--function-context", GitArg::kNone},
    {"--stat-width", GitArg::kJoined},
    {"--stat-count", GitArg::kJoined},
    {"--max-count", GitArg::kRequired},
    {"--skip", GitArg::kRequired},
    {"--since", GitArg::kRequired},
    {"--after", GitArg::kRequired},
    {"--until", GitArg::kRequired},
    {"--before", GitArg::kRequired},
    {"--author", GitArg::kRequired},
    {"--committer", GitArg::kRequired},
    {"--grep", GitArg::kRequired},
    {"--format", GitArg::kRequired},
    {"--pretty", GitArg::kJoined},
    {"--pretty", GitArg::kNone},
    {"--date", GitArg::kRequired},
    {"--diff-filter", GitArg::kRequired},
    {"--encoding", GitArg::kRequired},
    {"--exclude", GitArg::kRequired},
    {"--glob", GitArg::kRequired},
    {"--submodule", GitArg::kJoined},
    {"--submodule", GitArg::kNone},
    {"--ignore-submodules", GitArg::kJoined},
    {"--ignore-submodules", GitArg::kNone},
};

constexpr GitOption kStatusOptions[] = {
    {"-s", GitArg::kNone},
    {"-b", GitArg::kNone},
    {"-v", GitArg::kNone},
    {"-z", GitArg::kNone},
    {"-u", GitArg::kJoined},
    {"-u", GitArg::kNone},
    {"--short", GitArg::kNone},
    {"--branch", GitArg::kNone},
    {"--show-stash", GitArg::kNone},
    {"--porcelain", GitArg::kJoined},
    {"--porcelain", GitArg::kNone},
    {"--long", GitArg::kNone},
    {"--verbose", GitArg::kNone},
    {"--untracked-files", GitArg::kJoined},
    {"--untracked-files", GitArg::kNone},
    {"--ignored", GitArg::kJoined},
    {"--ignored", GitArg::kNone},
    {"--ignore-submodules", GitArg::kJoined},
    {"--ignore-submodules", GitArg::kNone},
    {"--column", GitArg::kJoined},
    {"--column", GitArg::kNone},
    {"--no-column", GitArg::kNone},
    {"--ahead-behind", GitArg::kNone},
    {"--no-ahead-behind", GitArg::kNone},
    {"--renames", GitArg::kNone},
    {"--no-renames", GitArg::kNone},
    {"--find-renames", GitArg::kJoined},
    {"--find-renames", GitArg::kNone},
};

// Listing only: a name without -l / --list makes a branch (or a tag).
constexpr GitOption kBranchOptions[] = {
    {"-a", GitArg::kNone},
    {"-r", GitArg::kNone},
    {"-v", GitArg::kNone},
    {"-l", GitArg::kNone},
    {"-i", GitArg::kNone},
    {"--all", GitArg::kNone},
    {"--remotes", GitArg::kNone},
    {"--verbose", GitArg::kNone},
    {"--list", GitArg::kNone},
    {"--show-current", GitArg::kNone},
    {"--ignore-case", GitArg::kNone},
    {"--omit-empty", GitArg::kNone},
    {"--contains", GitArg::kOptionalNext},
    {"--no-contains", GitArg::kOptionalNext},
    {"--merged", GitArg::kOptionalNext},
    {"--no-merged", GitArg::kOptionalNext},
    {"--points-at", GitArg::kRequired},
    {"--sort", GitArg::kRequired},
    {"--format", GitArg::kRequired},
    {"--color", GitArg::kJoined},
    {"--color", GitArg::kNone},
    {"--no-color", GitArg::kNone},
    {"--column", GitArg::kJoined},
    {"--column", GitArg::kNone},
    {"--no-column", GitArg::kNone},
    {"--abbrev", GitArg::kJoined},
    {"--no-abbrev", GitArg::kNone},
};

constexpr GitOption kTagOptions[] = {
    {"-l", GitArg::kNone},
    {"-i", GitArg::kNone},
    {"-n", GitArg::kJoined},
    {"-n", GitArg::kNone},
    {"--list", GitArg::kNone},
    {"--ignore-case", GitArg::kNone},
    {"--omit-empty", GitArg::kNone},
    {"--contains", GitArg::kOptionalNext},
    {"--no-contains", GitArg::kOptionalNext},
    {"--merged", GitArg::kOptionalNext},
    {"--no-merged", GitArg::kOptionalNext},
    {"--points-at", GitArg::kRequired},
    {"--sort", GitArg::kRequired},
    {"--format", GitArg::kRequired},
    {"--color", GitArg::kJoined},
    {"--color", GitArg::kNone},
    {"--no-color", GitArg::kNone},
    {"--column", GitArg::kJoined},
    {"--column", GitArg::kNone},
    {"--no-column", GitArg::kNone},
};

constexpr GitOption kLsFilesOptions[] = {
    {"-c", GitArg::kNone},
    {"-d", GitArg::kNone},
    {"-m", GitArg::kNone},
    {"-o", GitArg::kNone},
    {"-i", GitArg::kNone},
    {"-s", GitArg::kNone},
    {"-u", GitArg::kNone},
    {"-k", GitArg::kNone},
    {"-z", GitArg::kNone},
    {"-t", GitArg::kNone},
    {"-v", GitArg::kNone},
    {"-f", GitArg::kNone},
    {"-x", GitArg::kRequired},
    {"-X", GitArg::kRequired},
    {"--cached", GitArg::kNone},
    {"--deleted", GitArg::kNone},
    {"--modified", GitArg::kNone},
    {"--others", GitArg::kNone},
    {"--ignored", GitArg::kNone},
    {"--stage", GitArg::kNone},
    {"--unmerged", GitArg::kNone},
    {"--killed", GitArg::kNone},
    {"--directory", GitArg::kNone},
    {"--no-empty-directory", GitArg::kNone},
    {"--eol", GitArg::kNone},
    {"--full-name", GitArg::kNone},
    {"--recurse-submodules", GitArg::kNone},
    {"--abbrev", GitArg::kJoined},
    {"--abbrev", GitArg::kNone},
    {"--exclude", GitArg::kRequired},
    {"--exclude-from", GitArg::kRequired},
    {"--exclude-per-directory", GitArg::kRequired},
    {"--exclude-standard", GitArg::kNone},
    {"--error-unmatch", GitArg::kNone},
    {"--with-tree", GitArg::kRequired},
    {"--deduplicate", GitArg::kNone},
    {"--format", GitArg::kRequired},
    {"--sparse", GitArg::kNone},
    {"--resolve-undo", GitArg::kNone},
};

// Not --upload-pack nor its alias --exec: they name the program to run.
constexpr GitOption kLsRemoteOptions[] = {
    {"-h", GitArg::kNone},          {"-t", GitArg::kNone},        {"-b", GitArg::kNone},
    {"-q", GitArg::kNone},          {"--heads", GitArg::kNone},   {"--tags", GitArg::kNone},
    {"--branches", GitArg::kNone},  {"--refs", GitArg::kNone},    {"--quiet", GitArg::kNone},
    {"--exit-code", GitArg::kNone}, {"--get-url", GitArg::kNone}, {"--symref", GitArg::kNone},
    {"--sort", GitArg::kRequired},
};

constexpr GitOption kRevParseOptions[] = {
    {"-q", GitArg::kNone},
    {"--verify", GitArg::kNone},
    {"--quiet", GitArg::kNone},
    {"--short", GitArg::kJoined},
    {"--short", GitArg::kNone},
    {"--abbrev-ref", GitArg::kJoined},
    {"--abbrev-ref", GitArg::kNone},
    {"--symbolic", GitArg::kNone},
    {"--symbolic-full-name", GitArg::kNone},
    {"--all", GitArg::kNone},
    {"--branches", GitArg::kJoined},
    {"--branches", GitArg::kNone},
    {"--tags", GitArg::kJoined},
    {"--tags", GitArg::kNone},
    {"--remotes", GitArg::kJoined},
    {"--remotes", GitArg::kNone},
    {"--glob", GitArg::kRequired},
    {"--exclude", GitArg::kRequired},
    {"--show-toplevel", GitArg::kNone},
    {"--show-prefix", GitArg::kNone},
    {"--show-cdup", GitArg::kNone},
    {"--git-dir", GitArg::kNone},
    {"--absolute-git-dir", GitArg::kNone},
    {"--git-common-dir", GitArg::kNone},
    {"--is-inside-work-tree", GitArg::kNone},
    {"--is-inside-git-dir", GitArg::kNone},
    {"--is-bare-repository", GitArg::kNone},
    {"--is-shallow-repository", GitArg::kNone},
    {"--show-superproject-working-tree", GitArg::kNone},
    {"--show-object-format", GitArg::kJoined},
    {"--show-object-format", GitArg::kNone},
    {"--revs-only", GitArg::kNone},
    {"--no-revs", GitArg::kNone},
    {"--flags", GitArg::kNone},
    {"--no-flags", GitArg::kNone},
    {"--default", GitArg::kRequired},
    {"--sq", GitArg::kNone},
    {"--not", GitArg::kNone},
    {"--path-format", GitArg::kJoined},
    {"--git-path", GitArg::kRequired},
    {"--since", GitArg::kRequired},
    {"--after", GitArg::kRequired},
    {"--until", GitArg::kRequired},
    {"--before", GitArg::kRequired},
    {"--disambiguate", GitArg::kJoined},
    {"--end-of-options", GitArg::kNone},
};

constexpr GitOption kBlameOptions[] = {
    {"-b", GitArg::kNone},
    {"-l", GitArg::kNone},
    {"-t", GitArg::kNone},
    {"-s", GitArg::kNone},
    {"-e", GitArg::kNone},
    {"-f", GitArg::kNone},
    {"-n", GitArg::kNone},
    {"-c", GitArg::kNone},
    {"-p", GitArg::kNone},
    {"-w", GitArg::kNone},
    {"-M", GitArg::kJoined},
    {"-C", GitArg::kJoined},
    {"-L", GitArg::kRequired},
    {"--root", GitArg::kNone},
    {"--show-stats", GitArg::kNone},
    {"--porcelain", GitArg::kNone},
    {"--line-porcelain", GitArg::kNone},
    {"--incremental", GitArg::kNone},
    {"--show-email", GitArg::kNone},
    {"--show-name", GitArg::kNone},
    {"--show-number", GitArg::kNone},
    {"--abbrev", GitArg::kJoined},
    {"--date", GitArg::kRequired},
    {"--color-lines", GitArg::kNone},
    {"--color-by-age", GitArg::kNone},
    {"--since", GitArg::kRequired},
    {"--reverse", GitArg::kNone},
    {"--first-parent", GitArg::kNone},
    {"--minimal", GitArg::kNone},
    {"--encoding", GitArg::kRequired},
    {"--ignore-rev", GitArg::kRequired},
    {"--ignore-revs-file", GitArg::kRequired},
};

constexpr GitOption kShortlogOptions[] = {
    {"-s", GitArg::kNone},          {"-n", GitArg::kNone},          {"-e", GitArg::kNone},
    {"-c", GitArg::kNone},          {"-w", GitArg::kJoined},        {"-w", GitArg::kNone},
    {"--summary", GitArg::kNone},   {"--numbered", GitArg::kNone},  {"--email", GitArg::kNone},
    {"--committer", GitArg::kNone}, {"--group", GitArg::kRequired}, {"--format", GitArg::kRequired},
};

constexpr GitSubSpec kGitSubs[] = {
    {"status", kStatusOptions},
    {"log", kLogOptions, GitSubSpec::kAny, true},
    {"show", kLogOptions, GitSubSpec::kAny, true},
    {"diff", kLogOptions},
    {"branch", kBranchOptions, GitSubSpec::kListOnly},
    {"tag", kTagOptions, GitSubSpec::kListOnly},
    {"ls-files", kLsFilesOptions},
    {"ls-remote", kLsRemoteOptions},
    {"rev-parse", kRevParseOptions},
    {"blame", kBlameOptions},
    {"shortlog", kShortlogOptions},
};

const GitOption* FindGitOption(std::span<const GitOption> options, std::string_view name,
                               GitArg wanted_or_any, bool any) {
  for (const GitOption& option : options) {
    if (option.name == name && (any || option.arg == wanted_or_any)) return &option;
  }
  return nullptr;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether every word of `rest` is an option of `spec` in a form listed there,
// or an operand where operands are allowed.
bool GitWordsAllowed(const GitSubSpec& spec, const std::vector<Word>& rest) {
  // Shortlog accepts the revision options of log as well.
  std::vector<std::span<const GitOption>> tables = {spec.options};
  if (spec.sub == "shortlog") tables.push_back(kLogOptions);
  auto find = [&](std::string_view name, GitArg arg, bool any) -> const GitOption* {
    for (std::span<const GitOption> table : tables) {
      if (const GitOption* found = FindGitOption(table, name, arg, any)) return found;
    }
    return nullptr;
  };

  bool list_mode = false;
  bool operands = false;
  bool options_done = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string_view w = rest[i].value;
    auto next_is_value = [&] { return i + 1 < rest.size() && !rest[i + 1].value.starts_with("-"); };
    if (options_done || !w.starts_with("-") || w == "-") {
      operands = true;
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view name = w.substr(0, eq);
      if (eq != std::string_view::npos) {
        const GitOption* option = find(name, GitArg::kJoined, false);
        if (option == nullptr) option = find(name, GitArg::kRequired, false);
        if (option == nullptr) option = find(name, GitArg::kOptionalNext, false);
        if (option == nullptr) return false;
        continue;
      }
      const GitOption* option = find(name, GitArg::kNone, false);
      if (option == nullptr) option = find(name, GitArg::kRequired, false);
      if (option == nullptr) option = find(name, GitArg::kOptionalNext, false);
      if (option == nullptr) return false;
      if (name == "--list") list_mode = true;
      if (option->arg == GitArg::kRequired) {
        if (i + 1 >= rest.size()) return false;
        ++i;
      } else if (option->arg == GitArg::kOptionalNext && next_is_value()) {
        ++i;
      }
      continue;
    }
    // A short cluster: "-sb", "-n5", "-M50%", or "-5" where counts are allowed.
    if (spec.numeric && IsDigits(w.substr(1))) continue;
    for (size_t at = 1; at < w.size(); ++at) {
      const std::string name = std::string("-") + w[at];
      const bool tail = at + 1 < w.size();
      if (name == "-l" && spec.operands == GitSubSpec::kListOnly) list_mode = true;
      if (find(name, GitArg::kRequired, false) != nullptr) {
        // The rest of the word is the value, else the next word.
        if (!tail && ++i >= rest.size()) return false;
        break;
      }
      if (find(name, GitArg::kJoined, false) != nullptr) break;  // "-M" or "-M50%"
      if (find(name, GitArg::kNone, false) == nullptr) return false;
    }
  }
  if (!operands) return true;
  if (spec.operands == GitSubSpec::kNone) return false;
  return spec.operands == GitSubSpec::kAny || list_mode;
}

// `git remote` lists, shows and reads URLs only; add, remove, rename,
// set-url, prune and update change the repository.
bool GitRemoteAllowed(const std::vector<Word>& rest) {
  if (rest.empty()) return true;
  std::string_view first = rest[0].value;
  if (first == "-v" || first == "--verbose") return rest.size() == 1;
  auto names_only = [&](size_t from, std::initializer_list<std::string_view> options) {
    for (size_t i = from; i < rest.size(); ++i) {
      std::string_view w = rest[i].value;
      if (w.starts_with("-") && std::find(options.begin(), options.end(), w) == options.end()) {
        return false;
      }
    }
    return true;
  };
  if (first == "show") return names_only(1, {"-n"});
  if (first == "get-url") return names_only(1, {"--push", "--all"});
  return false;
}

// Whether a git command line (its words, as the shell splits them, letter
// case kept) is one of the read-only forms.
bool GitReadOnly(const std::vector<Word>& words) {
  if (words.size() < 2 || AnyExpands(words)) return false;
  std::string_view sub = words[1].value;
  std::vector<Word> rest(words.begin() + 2, words.end());
  if (sub == "remote") return GitRemoteAllowed(rest);
  if (sub == "stash") {
    // Only listing and showing; a bare "git stash" stashes the changes away.
    if (rest.empty()) return false;
    std::vector<Word> after(rest.begin() + 1, rest.end());
    if (rest[0].value == "list") return GitWordsAllowed({"log", kLogOptions}, after);
    if (rest[0].value == "show") return GitWordsAllowed({"show", kLogOptions}, after);
    return false;
  }
  for (const GitSubSpec& spec : kGitSubs) {
    if (spec.sub == sub) return GitWordsAllowed(spec, rest);
  }
  return false;
}

}  // namespace

std::vector<std::string> ShellCommandsOf(std::string_view args) {
  std::vector<std::string> commands;
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (decoder) {
    for (std::string_view key : {"command", "script"}) {
      nlohmann::json value;
      if (!decoder->Get(key, value) || !value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      if (!base::TrimSpace(text).empty()) commands.push_back(text);
    }
  }
  if (commands.empty()) commands.emplace_back(args);
  return commands;
}

bool CommandNeedsApproval(std::string_view raw) {
  std::string command = base::ToLowerAscii(base::TrimSpace(raw));
  if (command.empty()) return false;
  for (std::string_view meta : kShellMeta) {
    if (command.find(meta) != std::string::npos) return true;
  }
  for (std::string_view risky : kRiskyWords) {
    if (command.find(risky) != std::string::npos) return true;
  }
  for (std::string_view name : kEngineSensitiveNames) {
    if (MentionsArg(command, name)) return true;
  }
  // Bash expands every word before any program or builtin sees it, and some
  // expansions run programs of their own: screened for every first word.
  if (ExpansionNeedsApproval(base::TrimSpace(raw))) return true;

  size_t first_end = command.find_first_of(" \t\n|");
  std::string_view first = std::string_view(command).substr(0, first_end);
  std::vector<Word> words = SplitWords(command);
  std::vector<Word> args(words.empty() ? words.end() : words.begin() + 1, words.end());

  if (OneOf(first, kReadOnlyFirstWords)) {
    if (first == "find") return FindNeedsApproval(args);
    if (first == "sort") return SortNeedsApproval(args);
    if (first == "uniq") return UniqNeedsApproval(args);
    if (first == "tree") return TreeNeedsApproval(args);
    if (first == "file") return FileNeedsApproval(args);
    if (first == "date") return DateNeedsApproval(args);
    if (first == "hostname") return HostnameNeedsApproval(args);
    if (first == "man") return ManNeedsApproval(args);
    if (first == "less") return LessNeedsApproval(args);
    if (first == "history") return HistoryNeedsApproval(args);
    if (first == "test") return TestNeedsApproval(args);
    if (first == "rg" || first == "ripgrep") return RipgrepNeedsApproval(args);
    return false;
  }
  if (first == "git") {
    // Git's options are told apart by letter case (-d and -D, -c and -C).
    return !GitReadOnly(SplitWords(base::TrimSpace(raw)));
  }
  return true;
}

namespace {

// How many words one word's brace expansion may give before the rest is
// left out (a word of ten lists of two gives 1,024).
constexpr size_t kBraceWords = 4096;
// A longer word is taken as written: its expansion could reach gigabytes
// (kBraceWords copies of it), and no real path is this long.
constexpr size_t kBraceWordBytes = 4096;

// The words of a sequence expression ("1..3", "a..e", "0..10..2"); empty
// when `inner` is none.
std::vector<std::string> BraceSequence(std::string_view inner) {
  std::vector<std::string> out;
  const size_t dots = inner.find("..");
  if (dots == std::string_view::npos) return out;
  std::string_view from = inner.substr(0, dots);
  std::string_view rest = inner.substr(dots + 2);
  long step = 1;
  if (const size_t more = rest.find(".."); more != std::string_view::npos) {
    step = std::labs(std::strtol(std::string(rest.substr(more + 2)).c_str(), nullptr, 10));
    rest = rest.substr(0, more);
    if (step == 0) step = 1;
  }
  auto number = [](std::string_view text, long& value) {
    if (text.empty()) return false;
    std::string copy(text);
    char* end = nullptr;
    value = std::strtol(copy.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
  };
  long a = 0;
  long b = 0;
  const bool letters = !number(from, a) || !number(rest, b);
  if (letters) {
    auto letter = [](std::string_view text) {
      return text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]));
    };
    if (!letter(from) || !letter(rest)) return out;
    a = from[0];
    b = rest[0];
  }
  for (long v = a; (a <= b ? v <= b : v >= b) && out.size() < kBraceWords;
       v += a <= b ? step : -step) {
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  }
  return out;
}

// `word` brace-expanded as bash does it (`a{b,c}d`, `{1..3}`, nested lists),
// left to right, at most kBraceWords words; `${` opens no list.
void ExpandBraces(const std::string& word, std::vector<std::string>& out) {
  for (size_t open = 0; open < word.size(); ++open) {
    if (word[open] != '{' || (open > 0 && word[open - 1] == '$')) continue;
    int depth = 0;
    size_t close = std::string::npos;
    std::vector<size_t> commas;
    for (size_t i = open; i < word.size(); ++i) {
      if (word[i] == '{') {
        ++depth;
      } else if (word[i] == '}' && --depth == 0) {
        close = i;
        break;
      } else if (word[i] == ',' && depth == 1) {
        commas.push_back(i);
      }
    }
    if (close == std::string::npos) break;
    std::vector<std::string> parts;
    if (!commas.empty()) {
      size_t from = open + 1;
      commas.push_back(close);
      for (size_t comma : commas) {
        parts.push_back(word.substr(from, comma - from));
        from = comma + 1;
      }
    } else {
      parts = BraceSequence(std::string_view(word).substr(open + 1, close - open - 1));
    }
    if (parts.empty()) continue;
    const std::string prefix = word.substr(0, open);
    const std::string suffix = word.substr(close + 1);
    for (const std::string& part : parts) {
      if (out.size() >= kBraceWords) return;
      ExpandBraces(prefix + part + suffix, out);
    }
    return;
  }
  if (out.size() < kBraceWords) out.push_back(word);
}

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `word` with its plain `$NAME` and `${NAME}` replaced by their values; other
// expansions stay as written.
std::string SubstituteVariables(const std::string& word, const VariableLookup& variables) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$' || i + 1 >= word.size()) {
      out.push_back(word[i]);
      continue;
    }
    size_t start = i + 1;
    const bool braced = word[start] == '{';
    if (braced) ++start;
    size_t end = start;
    if (end < word.size() && NameStart(word[end])) {
      while (end < word.size() && NameChar(word[end])) ++end;
    }
    if (end == start || (braced && (end >= word.size() || word[end] != '}'))) {
      out.push_back(word[i]);
      continue;
    }
    out += variables(std::string_view(word).substr(start, end - start));
    i = braced ? end : end - 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> CommandOperands(std::string_view command,
                                         const VariableLookup& variables) {
  std::vector<Word> words = SplitWords(base::TrimSpace(command));
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); ++i) {
    std::vector<std::string> expanded;
    if (words[i].expands) {
      if (words[i].value.size() <= kBraceWordBytes) {
        ExpandBraces(words[i].value, expanded);
      } else {
        expanded.push_back(std::move(words[i].value));
      }
      if (variables) {
        for (std::string& w : expanded) w = SubstituteVariables(w, variables);
      }
    } else {
      expanded.push_back(std::move(words[i].value));
    }
    for (std::string& w : expanded) {
      if (w.empty() || w == "-" || w == "--") continue;
      if (w[0] != '-') {
        out.push_back(std::move(w));
        continue;
      }
      // "--file=/x", "-f/x": the value may name a file; a bare option does not.
      const size_t eq = w.find('=');
      if (eq != std::string::npos) {
        if (eq + 1 < w.size()) out.push_back(w.substr(eq + 1));
      } else if (const size_t slash = w.find('/'); slash != std::string::npos && w[1] != '-') {
        out.push_back(w.substr(slash));
      }
    }
  }
  return out;
}

}  // namespace quorel::permissions
