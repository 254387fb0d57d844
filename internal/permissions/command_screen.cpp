#include "internal/permissions/command_screen.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::permissions {
namespace {

constexpr std::array<std::string_view, 17> kShellMeta = {
    ">>", ">", "<", ";", "&&", "||", "|", "`", "$(", "sudo", "&", "\n", "\r", "(", ")", "[", "]"};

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

constexpr std::array<std::string_view, 13> kGitReadOnlySubs = {
    "status",    "log",       "diff",  "show", "branch", "remote",  "ls-files",
    "ls-remote", "rev-parse", "stash", "tag",  "blame",  "shortlog"};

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

// less -o / -O FILE copies its input into FILE.
bool LessNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || ClusterHas(w.value, "o") || AbbreviatesLong(w.value, "--log-file", 4);
  });
}

// history -w / -a FILE writes FILE, -c / -d change the list.
bool HistoryNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const Word& w) { return w.expands || w.value.starts_with("-"); });
}

// ripgrep --pre COMMAND runs COMMAND for every file; --hostname-bin runs one too.
bool RipgrepNeedsApproval(const std::vector<Word>& args) {
  return std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.expands || w.value.starts_with("--pre") || w.value.starts_with("--hostname-bin");
  });
}

bool AnyWordIs(const std::vector<Word>& words, std::initializer_list<std::string_view> values) {
  return std::any_of(words.begin(), words.end(), [&](const Word& w) {
    return std::find(values.begin(), values.end(), w.value) != values.end();
  });
}

bool HasOperand(const std::vector<Word>& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const Word& w) { return !w.value.starts_with("-"); });
}

// The words after a read-only git sub-command (`rest`, the sub-command not
// included): the forms that change branches, tags, stashes or remotes, write
// files or run programs need approval.
bool GitSubNeedsApproval(std::string_view sub, const std::vector<Word>& rest) {
  if (AnyExpands(rest)) return true;
  for (const Word& w : rest) {
    if (w.value.starts_with("--output")) return true;  // log/show/diff --output=FILE
  }
  if (sub == "stash") {
    // Only listing and showing; a bare "git stash" stashes the changes away.
    return rest.empty() || (rest[0].value != "list" && rest[0].value != "show");
  }
  if (sub == "branch") {
    for (const Word& w : rest) {
      std::string_view v = w.value;
      if (ClusterHas(v, "dmcfu")) return true;
      for (std::string_view full :
           {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--set-upstream",
            "--unset-upstream", "--edit-description", "--track", "--no-track", "--create-reflog",
            "--recurse-submodules"}) {
        if (AbbreviatesLong(v, full, 3)) return true;
      }
    }
    // A name without list mode creates a branch.
    return HasOperand(rest) && !AnyWordIs(rest, {"-l", "--list"});
  }
  if (sub == "tag") {
    for (const Word& w : rest) {
      std::string_view v = w.value;
      if (ClusterHas(v, "dfasume")) return true;
      for (std::string_view full :
           {"--delete", "--force", "--annotate", "--sign", "--local-user", "--message", "--file",
            "--edit", "--create-reflog", "--cleanup"}) {
        if (AbbreviatesLong(v, full, 3)) return true;
      }
    }
    return HasOperand(rest) && !AnyWordIs(rest, {"-l", "--list"});
  }
  if (sub == "remote") {
    // Listing, showing and reading URLs only; add, remove, rename, set-url,
    // prune and update change the repository.
    if (rest.empty()) return false;
    std::string_view first = rest[0].value;
    return !(first == "-v" || first == "--verbose" || first == "show" || first == "get-url");
  }
  if (sub == "ls-remote") {
    // --upload-pack names the program to run on the other side (here, for a
    // local path).
    return std::any_of(rest.begin(), rest.end(), [](const Word& w) {
      return w.value.starts_with("--u") || w.value.find("upload-pack") != std::string::npos;
    });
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
    if (first == "rg" || first == "ripgrep") return RipgrepNeedsApproval(args);
    return false;
  }
  if (first == "git") {
    std::string_view rest = base::TrimSpace(std::string_view(command).substr(3));
    std::string_view sub = rest.substr(0, rest.find_first_of(" \t"));
    if (!OneOf(sub, kGitReadOnlySubs)) return true;
    // The words after the sub-command, as the shell splits them.
    if (args.empty() || args[0].value != sub) return true;
    std::vector<Word> after(args.begin() + 1, args.end());
    return GitSubNeedsApproval(sub, after);
  }
  return true;
}

}  // namespace quorel::permissions
