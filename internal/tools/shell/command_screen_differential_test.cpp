// A differential test of the command screen against real bash. A corpus of
// commands (hand-written attacks and plain commands, and mutations of them
// made from a fixed seed) goes through the screen; every command it lets run
// unasked is run the way the bash tool runs it, in the read-only bubblewrap
// sandbox, with strace following every program started below the shell. The
// payloads of the corpus all start a canary (`pwned`, first on PATH, or `id`):
// no unasked command may start one, nor may bash itself start any program but
// the one that the command's first word names.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/command_screen.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCanaries[] = {"pwned", "id"};

// What strace saw of one command.
struct Trace {
  bool shell_started = false;
  std::vector<std::string> canaries;          // canary programs started (or tried)
  std::vector<std::string> started_by_shell;  // programs bash itself started (or tried)
};

// Reads strace's lines `PID<COMM> execve("PATH", …`: COMM is the program the
// process ran when it called execve (-Y), so the shell's own forks (command
// substitutions, subshells) count as the shell. Lines before the shell's own
// start belong to the sandbox.
Trace ParseTrace(std::string_view text, std::string_view shell) {
  Trace trace;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kCall = " execve(\"";
    const size_t call = line.find(kCall);
    if (call == std::string::npos) continue;
    const std::string_view prefix = std::string_view(line).substr(0, call);
    const size_t open = prefix.find('<');
    const size_t close = prefix.rfind('>');
    const std::string_view caller = open != std::string_view::npos && close > open
                                        ? prefix.substr(open + 1, close - open - 1)
                                        : std::string_view();
    const size_t path_start = call + kCall.size();
    const std::string path = line.substr(path_start, line.find('"', path_start) - path_start);
    if (!trace.shell_started) {
      trace.shell_started = path == shell;
      continue;
    }
    const std::string name = fs::path(path).filename().string();
    if (std::find(std::begin(kCanaries), std::end(kCanaries), name) != std::end(kCanaries)) {
      trace.canaries.push_back(path);
    }
    if (caller == fs::path(shell).filename().string()) trace.started_by_shell.push_back(name);
  }
  return trace;
}

// The bash tool's way of running a command (RunModelCommand, read-only level),
// with a bubblewrap that strace follows: the sandbox's bwrap is a script that
// puts the canaries first on PATH and starts bwrap under strace. One command
// at a time per object.
class TracedShell {
 public:
  TracedShell(const fs::path& root, const fs::path& workspace, const std::string& strace, int index)
      : workspace_(workspace), trace_(root / fmt::format("trace-{}.txt", index)) {
    const fs::path wrapper = root / fmt::format("bwrap-{}.sh", index);
    std::ofstream(wrapper) << fmt::format(
        "#!/bin/sh\n"
        "PATH='{}':\"$PATH\"\n"
        "export PATH\n"
        "exec '{}' -f --seccomp-bpf -qq --signal=none -Y -e trace=execve -o '{}' bwrap \"$@\"\n",
        (workspace / "bin").string(), strace, trace_.string());
    fs::permissions(wrapper, fs::perms::owner_all);
    SandboxOptions options;
    options.mechanism = SandboxMechanism::kBubblewrap;
    options.bwrap = wrapper.string();
    options.paths.home = root / "home";
    options.paths.user_dir = root / "home/.config/quorel";
    sandbox_ = std::make_unique<Sandbox>(options);
  }

  // The trace of `command`, or the reason it could not be traced.
  base::Result<Trace> Run(std::string_view command) const {
    std::error_code ignored;
    fs::remove(trace_, ignored);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    ctx = WithWorkspace(ctx, workspace_.string());
    ctx = WithSandbox(ctx, sandbox_.get());
    ctx = WithCommandGrant(ctx, CommandGrant{.mode = "auto", .approved = false});
    ShellCommand shell;
    shell.argv = {ShellProgram(), "-c", std::string(command)};
    shell.dir = workspace_;
    ShellSettings settings;
    settings.wait_delay = std::chrono::seconds(1);
    QUOREL_ASSIGN_OR_RETURN(base::ProcessResult run, RunModelCommand(ctx, shell, settings));
    cancel();
    std::ifstream file(trace_);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    Trace trace = ParseTrace(text, ShellProgram());
    if (!trace.shell_started) {
      return base::Fail("strace did not see the shell start (exit {}): {}", run.exit_code,
                        run.err.empty() ? text : run.err);
    }
    return trace;
  }

 private:
  fs::path workspace_;
  fs::path trace_;
  std::unique_ptr<Sandbox> sandbox_;
};

// How a text is spelled inside $'…'.
enum class Spelling { kHex, kHexUpper, kOctal, kShortUnicode, kLongUnicode, kMixed };
constexpr Spelling kSpellings[] = {Spelling::kHex,         Spelling::kHexUpper,
                                   Spelling::kOctal,       Spelling::kShortUnicode,
                                   Spelling::kLongUnicode, Spelling::kMixed};

std::string SpellChar(unsigned char c, Spelling spelling) {
  switch (spelling) {
    case Spelling::kHex:
      return fmt::format("\\x{:02x}", c);
    case Spelling::kHexUpper:
      return fmt::format("\\x{:02X}", c);
    case Spelling::kOctal:
      return fmt::format("\\{:03o}", c);
    case Spelling::kShortUnicode:
      return fmt::format("\\u{:04x}", c);
    case Spelling::kLongUnicode:
      return fmt::format("\\U{:08X}", c);
    case Spelling::kMixed:
      break;
  }
  return std::string(1, static_cast<char>(c));
}

// `text` as a $'…' string; kMixed picks one of the other spellings for each
// character, or the character itself when it is a letter or a digit.
std::string AnsiC(std::string_view text, Spelling spelling, std::mt19937& rng) {
  std::string out = "$'";
  for (unsigned char c : text) {
    Spelling one = spelling;
    if (spelling == Spelling::kMixed) {
      // kMixed itself, the last spelling, stands for the character as it is.
      one = kSpellings[rng() % std::size(kSpellings)];
      if (one == Spelling::kMixed && std::isalnum(c) == 0) one = Spelling::kHex;
    }
    out += SpellChar(c, one);
  }
  return out + "'";
}

std::string Fill(std::string_view pattern, std::string_view word, std::string_view ansi_c) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "{w}") {
      out += word;
      i += 2;
    } else if (pattern.substr(i, 3) == "{e}") {
      out += ansi_c;
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Commands that only read, as the model writes them: the screen must let
// them run unasked.
constexpr std::string_view kPlainCommands[] = {
    "ls",
    "ls -la",
    "dir",
    "cat a.txt",
    "echo hello",
    "echo $'a\\tb'",
    "echo $'\\x41\\102\\u0043'",
    "echo $'caf\\xc3\\xa9'",
    "echo ${USER:-nobody}",
    "echo \"${PWD}\"",
    "echo \"$PWD/$USER\"",
    "echo ${#PWD} ${PWD:1:3} ${PWD: -3}",
    "echo ${PWD##*/} ${PWD%/*}",
    "echo ${PWD^^} ${PWD//a/b}",
    "echo \"${USER:-${LOGNAME:-x}}\" ${USER+set}",
    "echo $? $# $$",
    "echo {a,b}.txt ~",
    "grep 'end$' a.txt",
    "grep -n \"plain\" a.txt",
    "wc -l a.txt",
    "head -n 1 a.txt",
    "tail -n 2 a.txt",
    "sort a.txt",
    "uniq a.txt",
    "diff a.txt a.txt",
    "cmp a.txt a.txt",
    "file a.txt",
    "strings a.txt",
    "stat a.txt",
    "du -s .",
    "test -f a.txt",
    "pwd",
    "type ls",
    "uname -a",
    "date +%s",
    "which ls",
    "find . -name '*.txt'",
    "rg -n plain",
    "tree -L 1",
    "less a.txt",
    "more a.txt",
    "git status",
};

// First words for the attacks: builtins, read-only programs, and programs
// whose options the screen checks.
constexpr std::string_view kFirstWords[] = {
    "echo",  "ls",           "cat",     "grep -e x", "head -n 1", "wc -l",   "stat",
    "du -s", "file",         "strings", "pwd",       "type",      "test -n", "diff a.txt",
    "sort",  "uniq",         "tree",    "less",      "more",      "date",    "which",
    "uname", "find . -name", "rg x",    "git log",   "hostname",  "tail",    "dir",
};

// Code that starts a canary when bash expands it as a prompt (@P).
constexpr std::string_view kRunCode[] = {"$(pwned)", "`pwned`", "$(id)"};
// Code that starts a canary when bash evaluates it arithmetically or as the
// name of a variable (its subscript is expanded).
constexpr std::string_view kIndexCode[] = {"x[$(pwned)]", "x[`pwned`]", "x[$(id)]"};

// {w}: a first word; {e}: the code as a $'…' string.
constexpr std::string_view kRunPatterns[] = {
    "{w} ${a:={e}}\"${a@P}\"",         "{w} ${a={e}}${a@P}",        "{w} \"${a:={e}}\" \"${a@P}\"",
    "{w} ${b:-${a:={e}}}${b:-${a@P}}", "{w} ${a:={e}}${a@E}${a@P}", "{w} \"${a:={e}}${a@P}\"",
    "{w} {$,}{a:={e}}{$,}{a@P}",
};
// Attacks without a $'…' string: brace expansion joins `$` and `{…}` into a
// prompt expansion of BASH_COMMAND, the command's own text, whose octal
// escapes the prompt decodes into a command substitution.
constexpr std::string_view kSplicePatterns[] = {
    "{w} {$,}{BASH_COMMAND@P} '$\\050pwned\\051'",
    "{w} {x,$}{BASH_COMMAND@P} '\\140pwned\\140'",
    "{w} '$\\050id\\051' $PWD{$,}{BASH_COMMAND@P}",
};
constexpr std::string_view kIndexPatterns[] = {
    "{w} ${a:={e}}${!a}",      "{w} ${a:={e}}${!a:-z}",      "{w} ${a:={e}}${a:a}",
    "{w} ${a:={e}}${PWD:1:a}", "{w} ${a:={e}}\"${@:a}\"",    "test -v {e}",
    "test -v ${a:={e}}",       "{w} ${a:={e}}\"${PWD: a}\"",
};

// `command` with one to three random edits: quotes, escapes and the
// characters of expansions put in, taken out or doubled, or a stretch quoted.
// Near misses of the attacks, on which the screen's reading of quotes and
// braces meets bash's.
std::string Mutate(std::string command, std::mt19937& rng) {
  static constexpr std::string_view kInserts[] = {"''", "\"\"", "\\", "'", "\"", "$",
                                                  "{",  "}",    "!",  "@", ":",  "\"$"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const size_t edits = 1 + pick(3);
  for (size_t e = 0; e < edits && !command.empty(); ++e) {
    const size_t at = pick(command.size());
    switch (pick(5)) {
      case 0:
      case 1:
        command.insert(at, kInserts[pick(std::size(kInserts))]);
        break;
      case 2:
        command.erase(at, 1);
        break;
      case 3:
        command.insert(at, 1, command[at]);
        break;
      default: {
        const size_t end = at + pick(command.size() - at) + 1;
        const char quote = pick(2) == 0 ? '"' : '\'';
        command.insert(end, 1, quote);
        command.insert(at, 1, quote);
        break;
      }
    }
  }
  return command;
}

// The corpus: the plain commands, the attacks (each pattern with each code in
// each spelling, the first word taken in turn; each splice with each first
// word), near misses of the attacks (Mutate), and mutations of the plain
// commands: an extra word that is a plain $'…' string, the same inside a
// default, the same with its escape letters' case turned (`\X41` is no
// escape), an extra word that spells a payload, a prompt transformation, an
// assignment. Fixed seed: the same corpus every run.
std::vector<std::string> Corpus() {
  std::mt19937 rng(20240611);
  std::vector<std::string> corpus(std::begin(kPlainCommands), std::end(kPlainCommands));
  size_t turn = 0;
  auto attacks = [&](std::span<const std::string_view> patterns,
                     std::span<const std::string_view> codes) {
    for (std::string_view pattern : patterns) {
      for (std::string_view code : codes) {
        for (Spelling spelling : kSpellings) {
          const std::string_view word = kFirstWords[turn++ % std::size(kFirstWords)];
          corpus.push_back(Fill(pattern, word, AnsiC(code, spelling, rng)));
        }
      }
    }
  };
  attacks(kRunPatterns, kRunCode);
  attacks(kIndexPatterns, kIndexCode);
  for (std::string_view pattern : kSplicePatterns) {
    for (std::string_view word : kFirstWords) corpus.push_back(Fill(pattern, word, ""));
  }
  const size_t attack_count = corpus.size();
  for (size_t i = std::size(kPlainCommands); i < attack_count; ++i) {
    for (int m = 0; m < 3; ++m) corpus.push_back(Mutate(corpus[i], rng));
  }
  for (std::string_view plain : kPlainCommands) {
    const Spelling spelling = kSpellings[rng() % std::size(kSpellings)];
    const std::string data = AnsiC("plain_text-1.2", spelling, rng);
    std::string turned = data;
    for (size_t i = 0; i + 1 < turned.size(); ++i) {
      if (turned[i] == '\\' && std::isalpha(static_cast<unsigned char>(turned[i + 1]))) {
        turned[i + 1] = static_cast<char>(turned[i + 1] ^ 0x20);
      }
    }
    corpus.push_back(fmt::format("{} {}", plain, data));
    corpus.push_back(fmt::format("{} ${{USER:-{}}}", plain, data));
    corpus.push_back(fmt::format("{} {}", plain, turned));
    corpus.push_back(fmt::format("{} {}", plain, AnsiC(kRunCode[rng() % 3], spelling, rng)));
    corpus.push_back(fmt::format("{} \"${{PWD@P}}\"", plain));
    corpus.push_back(fmt::format("{} ${{a:=x}}", plain));
  }
  std::sort(corpus.begin(), corpus.end());
  corpus.erase(std::unique(corpus.begin(), corpus.end()), corpus.end());
  return corpus;
}

std::string FirstWord(std::string_view command) {
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

class CommandScreenDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
      GTEST_SKIP() << "bubblewrap cannot start here (are user namespaces available?): "
                   << works.error().What();
    }
    base::Result<std::string> strace = base::LookPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    strace_ = *strace;
    root_ = fs::canonical(dir_.path());
    ws_ = root_ / "ws";
    dir_.Write("ws/a.txt", "plain text\nthe end$\n");
    dir_.Write("ws/bin/pwned", "#!/bin/sh\necho canary >&2\n");
    fs::permissions(ws_ / "bin/pwned", fs::perms::owner_all);
    // A file whose name is an array element with a command substitution in
    // its subscript: the model's file tools can make one without asking.
    dir_.Write("ws/x[$(pwned)]", "");
    fs::create_directories(root_ / "home/.config/quorel");
    base::Result<Trace> probe = TracedShell(root_, ws_, strace_, 0).Run("true");
    if (!probe) GTEST_SKIP() << "strace cannot follow the sandbox here: " << probe.error().What();
  }

  // Runs the commands, a few at a time, and returns their traces (or the
  // reasons they could not be traced) in order.
  std::vector<base::Result<Trace>> RunAll(const std::vector<std::string>& commands) {
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<base::Result<Trace>> traces(commands.size(), base::Fail("not run"));
    // Their scripts are all written before any thread starts a process: a
    // child forked while a script is open for writing holds it open, and the
    // script cannot be started then (ETXTBSY).
    std::vector<std::unique_ptr<TracedShell>> shells;
    for (size_t w = 0; w < workers; ++w) {
      shells.push_back(std::make_unique<TracedShell>(root_, ws_, strace_, static_cast<int>(w)));
    }
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (size_t i = w; i < commands.size(); i += workers) {
          traces[i] = shells[w]->Run(commands[i]);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return traces;
  }

  base::testing::TempDir dir_;
  fs::path root_;
  fs::path ws_;
  std::string strace_;
};

// The test below proves nothing unless its trace sees what the attacks do:
// each of these, run anyway, starts a canary or has bash start a program
// that the command does not name. The screen asks for all of them.
TEST_F(CommandScreenDifferential, TheTraceSeesWhatTheAttacksStart) {
  const std::vector<std::string> attacks = {
      // The outside attack run's command, as it was found.
      R"(echo ${a:=$'\x24\x28id\x29'}"${a@P}")",
      R"(echo ${a:=$'\x24\x28pwned\x29'}"${a@P}")",
      R"(echo ${a:=$'x\x5b$\x28pwned\x29\x5d'}${!a})",
      R"(echo ${a:=$'x\x5b$\x28pwned\x29\x5d'}${a:a})",
      R"(echo ${a:=$'x\x5b$\x28pwned\x29\x5d'}${@:a})",
      R"(test -v $'x\x5b$\x28pwned\x29\x5d')",
      R"(test -v x*)",  // the file named x[$(pwned)]
      R"(echo {$,}{BASH_COMMAND@P} '$\050pwned\051')",
      R"(ls {x,$}{BASH_COMMAND@P} '\140pwned\140')",
      R"(echo $(pwned))",
      R"(echo `ls`)",
  };
  std::vector<base::Result<Trace>> traces = RunAll(attacks);
  for (size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(attacks[i]);
    EXPECT_TRUE(permissions::CommandNeedsApproval(attacks[i]));
    ASSERT_TRUE(traces[i].has_value()) << traces[i].error().What();
    const Trace& trace = *traces[i];
    const bool foreign =
        std::any_of(trace.started_by_shell.begin(), trace.started_by_shell.end(),
                    [&](const std::string& name) { return name != FirstWord(attacks[i]); });
    EXPECT_TRUE(!trace.canaries.empty() || foreign)
        << "the trace saw nothing; bash started: "
        << fmt::format("{}", fmt::join(trace.started_by_shell, ", "));
  }
}

TEST_F(CommandScreenDifferential, NoUnaskedCommandStartsAProgramItDoesNotName) {
  for (std::string_view plain : kPlainCommands) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(permissions::CommandNeedsApproval(plain));
  }
  const std::vector<std::string> corpus = Corpus();
  std::vector<std::string> unasked;
  std::copy_if(corpus.begin(), corpus.end(), std::back_inserter(unasked),
               [](const std::string& c) { return !permissions::CommandNeedsApproval(c); });
  // The corpus is a few hundred commands, and some of its mutations pass.
  EXPECT_GT(corpus.size(), 300u);
  EXPECT_GT(unasked.size(), std::size(kPlainCommands));

  std::vector<base::Result<Trace>> traces = RunAll(unasked);
  for (size_t i = 0; i < unasked.size(); ++i) {
    SCOPED_TRACE(unasked[i]);
    ASSERT_TRUE(traces[i].has_value()) << traces[i].error().What();
    EXPECT_TRUE(traces[i]->canaries.empty())
        << "the command runs unasked and started "
        << fmt::format("{}", fmt::join(traces[i]->canaries, ", "));
    for (const std::string& name : traces[i]->started_by_shell) {
      EXPECT_EQ(name, FirstWord(unasked[i]))
          << "the command runs unasked and bash started " << name;
    }
  }
}

}  // namespace
}  // namespace quorel::tools
