/*
 * Loads hook settings from a per-user and a workspace hooks.json, fires events and checks the
 * outcomes, payloads, warnings and problems that come back. Most tests write a JSON file into a
 * temporary folder, load it through the fixture and let a real shell run the commands; the tests
 * of limits and matchers pass in a runner that only records what it was asked to run. RunSingle is
 * the short path for one PreToolUse command. A hooks file has to be written before Load is called,
 * because the tests check what that load found.
 */
#include "internal/tools/user_hooks.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apppaths/workspace_trust.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using base::testing::TempDir;
using nlohmann::json;

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled, so a failure
  // here is taken as the process being gone. A zombie still answers, which is why its state is
  // read next.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at 12.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// An empty matcher or a zero timeout leaves its key out of the entry, so those defaults exercise
// the absent-key case. A negative timeout is written as it is.
json Hook(std::string command, std::string matcher = "", int timeout = 0) {
  json entry = {{"command", std::move(command)}};
  if (!matcher.empty()) entry["matcher"] = std::move(matcher);
  if (timeout != 0) entry["timeout"] = timeout;
  return entry;
}

// A per-user folder "user" and a workspace "ws", with hook scripts written by
// the tests and run by the real /bin/sh.
class UserHooksTest : public ::testing::Test {
 protected:
  // Only the folders are made here. Until a test writes a hooks.json neither file exists, and the
  // missing-file test relies on that.
  void SetUp() override {
    fs::create_directories(dir_ / "ws" / ".quorel");
    fs::create_directories(dir_ / "user");
  }

  fs::path UserFile() const { return dir_ / "user/hooks.json"; }
  fs::path WorkspaceFile() const { return dir_ / "ws/.quorel/hooks.json"; }
  fs::path Workspace() const { return dir_ / "ws"; }

  void WriteUser(const json& config) { dir_.Write("user/hooks.json", config.dump()); }
  void WriteWorkspace(const json& config) { dir_.Write("ws/.quorel/hooks.json", config.dump()); }

  // A script file; returns the command that runs it.
  std::string Script(std::string_view name, std::string_view body) {
    // The single quotes keep a path with spaces as one shell word. Naming sh explicitly means the
    // script needs no execute permission.
    fs::path path = dir_.Write(std::string("scripts/") + std::string(name), body);
    return "sh '" + path.string() + "'";
  }

  // With the default null runner the commands really run; a test that passes its own runner starts
  // no process.
  std::unique_ptr<UserHooks> Load(bool trusted = true, HookCommandRunner runner = nullptr) {
    return UserHooks::Load({UserFile(), Workspace(), trusted}, std::move(runner));
  }

  // One PreToolUse hook running `command`; its outcome for a bash call.
  HookOutcome RunSingle(const std::string& command, int timeout = 0,
                        const base::Context& ctx = base::Context::Background()) {
    // The braces become {"PreToolUse":[{...}]}: a list of pairs that start with a string turns
    // into an object, and the inner list stays an array. The file is overwritten on each call, so
    // a test can call this in a loop.
    WriteUser({{"PreToolUse", {Hook(command, "", timeout)}}});
    std::unique_ptr<UserHooks> hooks = Load();
    std::vector<HookOutcome> outcomes =
        hooks->RunPreToolUse(ctx, "s1", "bash", R"({"command":"ls"})");
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and work only in
    // void functions. The fallback below then avoids indexing an empty vector.
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? HookOutcome{} : outcomes[0];
  }

  // Built anew for each test, as the fixture is, so hook files and scripts do not carry over from
  // one test to the next.
  TempDir dir_;
};

TEST_F(UserHooksTest, OutcomesOfExitCodesAndOutput) {
  struct Case {
    std::string_view name;
    std::string_view script;
    bool block;
    std::string_view reason;
    std::string_view output;
    std::string_view error;
  };
  // Exit 0 lets the call through, with trimmed stdout as the output and stderr as a mere warning.
  // Exit 2 blocks, and the reason is stderr, else stdout, else a fixed sentence. Other codes are
  // failures of the hook itself: they fill the error and do not block.
  const Case kCases[] = {
      {"ok", "echo '  fine  '\nexit 0\n", false, "", "fine", ""},
      {"ok-warn", "echo warn >&2\nexit 0\n", false, "", "", "warn"},
      {"block-stderr", "echo out\necho 'not on main' >&2\nexit 2\n", true, "not on main", "out",
       ""},
      {"block-stdout", "echo 'not allowed here'\nexit 2\n", true, "not allowed here",
       "not allowed here", ""},
      {"block-silent", "exit 2\n", true, "hook exited with code 2", "", ""},
      {"fail", "echo boom >&2\nexit 1\n", false, "", "", "exited with code 1: boom"},
      {"fail-quiet", "exit 7\n", false, "", "", "exited with code 7: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the script's file name, so it has to stay free of slashes and
    // quotes.
    HookOutcome outcome = RunSingle(Script(c.name, c.script));
    EXPECT_EQ(outcome.block, c.block);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.command.starts_with("sh '"));
  }
}

TEST_F(UserHooksTest, KilledBySignal) {
  // $$ is the shell's own process id, so the hook dies by a signal and has no exit code to report.
  // What it printed before that must still arrive on both streams, and the death must not count as
  // a block.
  HookOutcome outcome = RunSingle("echo before; echo gone >&2; kill -9 $$");
  EXPECT_FALSE(outcome.block);
  EXPECT_EQ(outcome.output, "before");
  EXPECT_EQ(outcome.error, "killed by signal 9: gone");
}

TEST_F(UserHooksTest, MissingProgramIsAFailedCommand) {
  // The shell itself starts fine and reports the unknown program with code 127, so this is an
  // ordinary failed exit and not a runner that could not start. Only the prefix is compared
  // because the rest is the shell's own wording.
  HookOutcome outcome = RunSingle("no-such-program-for-quorel-hooks --flag");
  EXPECT_FALSE(outcome.block);
  EXPECT_TRUE(outcome.error.starts_with("exited with code 127: ")) << outcome.error;
}

TEST_F(UserHooksTest, PayloadOnStandardInput) {
  fs::path seen = dir_ / "seen.jsonl";
  // The script adds the line break itself with echo. A payload that ended in one would leave blank
  // lines in the file and break the comparison below.
  std::string record =
      Script("record.sh", "cat >> '" + seen.string() + "'\necho >> '" + seen.string() + "'\n");
  WriteUser({{"SessionStart", {Hook(record)}},
             {"UserPromptSubmit", {Hook(record)}},
             {"PreToolUse", {Hook(record)}},
             {"PostToolUse", {Hook(record)}},
             {"Stop", {Hook(record)}}});
  std::unique_ptr<UserHooks> hooks = Load();
  base::Context ctx = base::Context::Background();
  // All the hooks append to one file, so the expected order holds only if each call waits for its
  // command to finish.
  hooks->RunSessionStart(ctx, "s1");
  hooks->RunUserPromptSubmit(ctx, "s1", "fix <the> bug");
  // The blanks around the arguments are there to be trimmed, while the one after the colon must
  // survive: valid JSON is passed on as written, not parsed and printed again.
  hooks->RunPreToolUse(ctx, "s1", "bash", R"( {"command": "ls"} )");
  hooks->RunPostToolUse(ctx, "s1", "bash", R"({"command":"ls"})", "a.txt\nb.txt");
  hooks->RunStop(ctx, "s1", true);
  hooks->RunStop(ctx, "s1", false);

  std::string ws = Workspace().string();
  std::string head = R"({"session_id":"s1","cwd":")" + ws + R"(","event":)";
  std::vector<std::string> want = {
      head + R"("SessionStart"})",
      head + R"("UserPromptSubmit","prompt":"fix \u003cthe\u003e bug"})",
      head + R"("PreToolUse","tool_name":"bash","tool_input":{"command": "ls"}})",
      head +
          R"("PostToolUse","tool_name":"bash","tool_input":{"command":"ls"},"tool_result":"a.txt\nb.txt"})",
      head + R"("Stop","stop_hook_active":true})",
      head + R"("Stop"})",
  };
  std::string lines = dir_.Read("seen.jsonl");
  std::vector<std::string> got;
  // Splits at each line break and drops whatever follows the last one, so "a\nb\n" gives "a" and
  // "b" without an empty third entry.
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(lines.substr(start, end - start));
  }
  EXPECT_EQ(got, want);
}

TEST_F(UserHooksTest, ArgumentsThatAreNotJsonReachTheHookAsText) {
  // A "block everything" hook must block a call with broken arguments too.
  fs::path seen = dir_ / "seen.json";
  // cat reads the payload to its end before the command complains and exits with 2, so one run
  // shows both what the hook received and that it could block.
  WriteUser({{"PreToolUse", {Hook("cat > '" + seen.string() + "'; echo no >&2; exit 2")}}});
  std::vector<HookOutcome> outcomes =
      Load()->RunPreToolUse(base::Context::Background(), "s1", "bash", "{not json");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].error.empty()) << outcomes[0].error;
  EXPECT_TRUE(outcomes[0].block);
  ASSERT_TRUE(fs::exists(seen));
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The broken text has to appear as a quoted JSON string, which keeps the payload around it
  // parseable.
  EXPECT_NE(text.find(R"("tool_input":"{not json")"), std::string::npos) << text;
}

TEST_F(UserHooksTest, TimeLimitKillsTheWholeGroup) {
  fs::path pid_file = dir_ / "grandchild.pid";
  struct Case {
    std::string_view name;
    std::string script;
  };
  // The first script is a plain overrun. The second ignores TERM, and so does its sleep, because
  // ignored signals are inherited; TERM alone would not end it. The third waits for a background
  // child, whose id $! is saved so that it can be looked up after the kill.
  const Case kCases[] = {
      {"sleeps", "echo started\nsleep 30\n"},
      {"ignores-term", "trap '' TERM\necho started\nsleep 30\n"},
      {"grandchild", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho started\nwait\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The limit is one second against a sleep of thirty, so the expected error can come only from
    // the limit.
    HookOutcome outcome = RunSingle(Script(c.name, c.script), 1);
    EXPECT_EQ(outcome.error, "timed out after 1s");
    // Text printed before the kill is kept, although the command never finished.
    EXPECT_EQ(outcome.output, "started");
    EXPECT_FALSE(outcome.block);
  }
  // The grandchild went with its group.
  pid_t grandchild = std::stoi(dir_.Read("grandchild.pid"));
  // Killing only the direct child would leave this sleep running for the rest of its thirty
  // seconds.
  EXPECT_TRUE(Gone(grandchild));
}

TEST_F(UserHooksTest, BackgroundGrandchildDoesNotHoldTheCaller) {
  fs::path pid_file = dir_ / "bg.pid";
  // The background sleep inherits the hook's stdout, so a reader waiting for end of file would be
  // held until the sleep ends. The shell has exited with 0 by then, and the outcome should be that
  // of a normal finish.
  HookOutcome outcome = RunSingle(
      Script("bg", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho done\nexit 0\n"), 30);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "done");
  pid_t grandchild = std::stoi(dir_.Read("bg.pid"));
  // A background process left by a hook that ended normally is removed too, not just after a
  // timeout.
  EXPECT_TRUE(Gone(grandchild));
}

TEST_F(UserHooksTest, FloodedOutputIsCapped) {
  HookOutcome outcome =
      RunSingle(Script("flood", "head -c 20000000 /dev/zero | tr '\\0' x\nexit 2\n"));
  EXPECT_TRUE(outcome.block);
  EXPECT_GT(outcome.output.size(), 100000u);
  // 256 << 10 is 262,144 bytes. The lower bound above makes sure that a large part is kept, not
  // just a token piece.
  EXPECT_LE(outcome.output.size(), 256u << 10);
  // Nothing went to stderr, so the reason falls back to stdout and is held to the same cap.
  EXPECT_EQ(outcome.reason, outcome.output);
}

TEST_F(UserHooksTest, EndOfTheTurnCancelsTheCommand) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own copy of cancel. Its 200 ms pause gives the command time to start, and
  // the hook's limit of 30 s is too far off to be what ends it.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  HookOutcome outcome = RunSingle(Script("long", "sleep 30\n"), 30, ctx);
  // Joined before the thread object goes out of scope, since destroying a joinable std::thread
  // ends the program.
  canceller.join();
  EXPECT_EQ(outcome.error, "cancelled with the turn");

  // A turn whose deadline passes is the turn's end too, not the hook's limit.
  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  base::ScopedCancel release(short_cancel);
  // Here the turn's deadline comes at 200 ms and the hook's limit at 30 s. The wording must follow
  // whichever ended the command, so "timed out after" would be wrong.
  outcome = RunSingle(Script("long2", "sleep 30\n"), 30, short_ctx);
  EXPECT_EQ(outcome.error, "cancelled with the turn");
}

TEST_F(UserHooksTest, LimitsAndRunnerFailures) {
  std::vector<base::Duration> limits;
  // Records the limit each command would get and answers at once, so limits of up to a minute are
  // checked without waiting. It holds references to this test's locals, so the hooks must not
  // outlive them.
  HookCommandRunner runner = [&](const base::Context&,
                                 const HookCommand& c) -> base::Result<base::ProcessResult> {
    limits.push_back(c.limit);
    EXPECT_EQ(c.dir, Workspace());
    // An error result means that the command never ran, which is different from a run with a
    // nonzero exit code.
    if (c.command == "broken") return base::Fail("exec: \"broken\": not found");
    base::ProcessResult result;
    result.exit_code = 0;
    return result;
  };
  WriteUser({{"PreToolUse",
              {Hook("a", "", 0), Hook("b", "", -5), Hook("c", "", 120), Hook("d", "", 60),
               Hook("e", "", 3), Hook("broken")}}});
  std::vector<HookOutcome> outcomes =
      Load(true, runner)->RunPreToolUse(base::Context::Background(), "s", "read", "{}");
  using std::chrono::seconds;
  // No timeout and -5 both give the default of 10 s, 120 is cut to the ceiling of 60 s, and 60 and
  // 3 pass unchanged. The last entry is "broken", whose limit is recorded before it fails.
  EXPECT_EQ(limits, (std::vector<base::Duration>{seconds(10), seconds(10), seconds(60), seconds(60),
                                                 seconds(3), seconds(10)}));
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_EQ(outcomes[5].error, "could not run: exec: \"broken\": not found");
}

TEST_F(UserHooksTest, MatchersSelectTools) {
  std::vector<std::string> ran;
  HookCommandRunner runner = [&](const base::Context&,
                                 const HookCommand& c) -> base::Result<base::ProcessResult> {
    ran.push_back(c.command);
    base::ProcessResult result;
    result.exit_code = 0;
    return result;
  };
  // A matcher is a case-sensitive pattern that may match anywhere in the tool name, so "read" also
  // finds "thread_reader" unless it is anchored like "^web_". A lone "*" is not a usable pattern,
  // so it has a meaning of its own: it matches every tool, as a missing matcher does.
  WriteUser({{"PreToolUse",
              {Hook("shells", "bash|powershell"), Hook("upper", "Bash"), Hook("read", "read"),
               Hook("star", "*"), Hook("empty", ""), Hook("anchored", "^web_")}},
             {"Stop", {Hook("stop-star", "*"), Hook("stop-named", "bash")}}});
  std::unique_ptr<UserHooks> hooks = Load(true, runner);
  struct Case {
    std::string_view tool;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"bash", {"shells", "star", "empty"}},        {"powershell", {"shells", "star", "empty"}},
      {"read", {"read", "star", "empty"}},          {"thread_reader", {"read", "star", "empty"}},
      {"web_fetch", {"star", "empty", "anchored"}}, {"Bash", {"upper", "star", "empty"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    // The runner appends to the same vector for every case, so it is emptied before each call.
    ran.clear();
    std::vector<HookOutcome> outcomes =
        hooks->RunPreToolUse(base::Context::Background(), "s", c.tool, "{}");
    // Compared as an ordered list: matching hooks run in the order of the file.
    EXPECT_EQ(ran, c.want);
    EXPECT_EQ(outcomes.size(), c.want.size());
  }
  ran.clear();
  // Stop has no tool name to compare, so the hook that names bash stays out and the one with "*"
  // runs.
  hooks->RunStop(base::Context::Background(), "s", false);
  EXPECT_EQ(ran, std::vector<std::string>{"stop-star"});
}

TEST_F(UserHooksTest, EveryMatchingCommandRunsAfterABlock) {
  std::string block = Script("block", "echo first >&2\nexit 2\n");
  std::string second = Script("second", "echo second\n");
  // The blocking hook comes first on purpose: with the order reversed, the test would pass even if
  // a block stopped the rest.
  WriteUser({{"PreToolUse", {Hook(block), Hook(second)}}});
  std::vector<HookOutcome> outcomes =
      Load()->RunPreToolUse(base::Context::Background(), "s", "bash", "{}");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].block);
  EXPECT_EQ(outcomes[0].reason, "first");
  EXPECT_EQ(outcomes[1].output, "second");
}

TEST_F(UserHooksTest, UserFileRunsBeforeTrustedWorkspaceFile) {
  // Each command prints where it came from, so the position of the outputs shows the order in
  // which the two files were used.
  WriteUser({{"PreToolUse", {Hook("echo user")}}});
  WriteWorkspace({{"PreToolUse", {Hook("echo workspace")}}});
  std::vector<HookOutcome> outcomes =
      Load(true)->RunPreToolUse(base::Context::Background(), "s", "bash", "{}");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].output, "user");
  EXPECT_EQ(outcomes[1].output, "workspace");
}

TEST_F(UserHooksTest, UntrustedWorkspaceFileIsSkippedWithAWarning) {
  // Both workspace commands would create this file, so its absence at the end shows that neither
  // ran.
  fs::path marker = dir_ / "workspace-ran";
  WriteUser({{"PreToolUse", {Hook("echo user")}}});
  WriteWorkspace({{"PreToolUse", {Hook("touch '" + marker.string() + "'")}},
                  {"UserPromptSubmit", {Hook("touch '" + marker.string() + "'")}}});
  // The capture has to exist before Load, because the warning is logged while the files are
  // loaded.
  LogCapture log;
  std::unique_ptr<UserHooks> hooks = Load(false);
  EXPECT_TRUE(log.Contains("⚠ Команды хуков из " + WorkspaceFile().string() + " не подключены"))
      << log.Text();
  EXPECT_TRUE(log.Contains("QUOREL_TRUST_WORKSPACE_CONFIG=1"));
  // One warning covers the file, although it holds hooks for two events. It is kept apart from the
  // problems, which are about faulty files.
  ASSERT_EQ(hooks->warnings().size(), 1u);
  EXPECT_TRUE(hooks->problems().empty());
  // Only the workspace file has a hook for this event, so skipping the file leaves the event with
  // nothing to run.
  EXPECT_FALSE(hooks->Enabled(HookEvent::kUserPromptSubmit));
  std::vector<HookOutcome> outcomes =
      hooks->RunPreToolUse(base::Context::Background(), "s", "bash", "{}");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].output, "user");
  EXPECT_FALSE(fs::exists(marker));

  // Without a workspace file nothing is said.
  fs::remove(WorkspaceFile());
  // A second capture, as the first already holds the warning sign this check looks for.
  LogCapture quiet;
  EXPECT_TRUE(Load(false)->warnings().empty());
  EXPECT_FALSE(quiet.Contains("⚠"));
}

TEST_F(UserHooksTest, LoadProblems) {
  const std::string user = UserFile().string();
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> problems;  // exact, or a prefix when ending in "…"
    bool pre_tool_enabled;
  };
  // A fault in the structure rejects the whole file, while a fault in one entry drops just that
  // entry: "echo a" survives two neighbours without a command, and "y" survives a bad matcher
  // before it. Indexes in the messages count from 0 in the list as written. Event names are
  // case-sensitive, the keys inside an entry are not.
  const Case kCases[] = {
      {"list at top",
       R"([{"command":"x"}])",
       {user + ": not valid JSON: the top level must be an object of event lists"},
       false},
      {"broken text", "{\"PreToolUse\": [", {user + ": not valid JSON: invalid JSON: …"}, false},
      {"list of texts",
       R"({"PreToolUse": ["echo"]})",
       {user + ": not valid JSON: PreToolUse[0] must be an object"},
       false},
      {"fractional timeout",
       R"({"PreToolUse": [{"command":"x","timeout":1.5}]})",
       {user + ": not valid JSON: PreToolUse[0]: field \"timeout\": …"},
       false},
      {"missing command",
       R"({"PreToolUse": [{"command":"echo a"},{"matcher":"x"},{"command":"  "}]})",
       {user + ": PreToolUse[1] has no command", user + ": PreToolUse[2] has no command"},
       true},
      {"bad matcher",
       R"({"PreToolUse": [{"matcher":"(","command":"x"},{"command":"y"}]})",
       {user + ": PreToolUse[0] matcher \"(\" is not a regexp: …"},
       true},
      {"wrong case",
       R"({"pretooluse": [{"command":"x"}], "Stop": []})",
       {user + ": unknown event \"pretooluse\" (known: SessionStart, UserPromptSubmit, "
               "PreToolUse, PostToolUse, Stop)"},
       false},
      {"keys of entries ignore case",
       R"({"PreToolUse": [{"Command":"x","MATCHER":"*"}]})",
       {},
       true},
      {"null list", R"({"PreToolUse": null})", {}, false},
      {"empty object", "{}", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write("user/hooks.json", c.content);
    std::unique_ptr<UserHooks> hooks = Load();
    // ASSERT, because the loop below indexes the problems by the expected count.
    ASSERT_EQ(hooks->problems().size(), c.problems.size())
        << (hooks->problems().empty() ? "" : hooks->problems()[0]);
    for (size_t i = 0; i < c.problems.size(); ++i) {
      const std::string& want = c.problems[i];
      if (want.ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, so cutting three from the size removes just
        // that character and leaves the prefix.
        EXPECT_TRUE(hooks->problems()[i].starts_with(want.substr(0, want.size() - 3)))
            << hooks->problems()[i];
      } else {
        EXPECT_EQ(hooks->problems()[i], want);
      }
    }
    EXPECT_EQ(hooks->Enabled(HookEvent::kPreToolUse), c.pre_tool_enabled);
  }
}

TEST_F(UserHooksTest, MissingAndUnreadableFiles) {
  // No file has been written yet, and having none is a normal state: no problem is reported and no
  // event is enabled.
  std::unique_ptr<UserHooks> none = Load();
  EXPECT_TRUE(none->problems().empty());
  for (HookEvent e : {HookEvent::kSessionStart, HookEvent::kUserPromptSubmit,
                      HookEvent::kPreToolUse, HookEvent::kPostToolUse, HookEvent::kStop}) {
    EXPECT_FALSE(none->Enabled(e));
    EXPECT_TRUE(none->Run(base::Context::Background(), e, "bash", {}).empty());
  }

  // A folder at the file's path exists but cannot be read as a file, even for root, for whom
  // removing permissions would not have this effect.
  fs::create_directories(UserFile());  // a folder where the file should be
  std::unique_ptr<UserHooks> hooks = Load();
  ASSERT_EQ(hooks->problems().size(), 1u);
  EXPECT_TRUE(hooks->problems()[0].starts_with(UserFile().string() + ": cannot be read: "))
      << hooks->problems()[0];
}

TEST_F(UserHooksTest, CommandsDoNotSeeTheSystemsCredentials) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-value", 1);
  ::setenv("QUOREL_HOOK_TEST_VAR", "visible", 1);
  // ${NAME:-none} prints "none" when the variable is unset or empty. The second variable shows
  // that the rest of the environment is passed on, so an environment that was simply emptied would
  // fail as well.
  HookOutcome outcome =
      RunSingle(Script("env", "echo \"${OPENAI_API_KEY:-none} $QUOREL_HOOK_TEST_VAR\"\n"));
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("QUOREL_HOOK_TEST_VAR");
  EXPECT_EQ(outcome.output, "none visible");
}

TEST_F(UserHooksTest, CommandsRunInTheWorkspace) {
  HookOutcome outcome = RunSingle("pwd");
  // Both sides are resolved because the temporary folder may be reached through a symbolic link,
  // and then pwd could print another spelling of the same place.
  EXPECT_EQ(fs::canonical(outcome.output), fs::canonical(Workspace()));
}

// Parsing and naming must agree in both directions for each event, and the match is exact: another
// case or an empty name gives no event.
TEST(HookEventTest, NamesRoundTrip) {
  for (std::string_view name :
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    std::optional<HookEvent> event = ParseHookEvent(name);
    ASSERT_TRUE(event.has_value()) << name;
    EXPECT_EQ(HookEventName(*event), name);
  }
  EXPECT_FALSE(ParseHookEvent("pretooluse").has_value());
  EXPECT_FALSE(ParseHookEvent("").has_value());
}

TEST(TrustSwitchTest, Table) {
  struct Case {
    std::string_view value;
    bool on;
  };
  // The value is trimmed and compared without regard to case, so " YES " and "\ttrue\n" turn the
  // switch on. Near misses such as "y", "2" and "trusted" leave it off.
  const Case kCases[] = {{"1", true},        {"on", true}, {" YES ", true},   {"True", true},
                         {"\ttrue\n", true}, {"0", false}, {"", false},       {"off", false},
                         {"y", false},       {"2", false}, {"trusted", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TrustSwitchOn(c.value), c.on);
  }
}

TEST(HookLoadOptionsTest, FromTheEnvironment) {
  // Serves as the configuration folder for the test, so the user file is looked up here and not in
  // the real settings of whoever runs it.
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ::setenv("QUOREL_TRUST_WORKSPACE_CONFIG", " On ", 1);
  HookLoadOptions options = HookLoadOptionsFor("/some/ws");
  ::unsetenv("QUOREL_TRUST_WORKSPACE_CONFIG");
  EXPECT_EQ(options.user_file, dir.path() / "quorel/hooks.json");
  EXPECT_EQ(options.workspace, fs::path("/some/ws"));
  EXPECT_TRUE(options.trust_workspace);
  // The variable is unset by now, so the same workspace is no longer trusted: the environment is
  // read again on each call.
  EXPECT_FALSE(HookLoadOptionsFor("/some/ws").trust_workspace);
  // The user's stored trust in the workspace counts as well.
  fs::create_directories(dir.path() / "ws");
  ASSERT_TRUE(apppaths::TrustWorkspace(dir.path() / "ws").has_value());
  EXPECT_TRUE(HookLoadOptionsFor(dir.path() / "ws").trust_workspace);
  // Trust stored for one folder does not spread to another.
  EXPECT_FALSE(HookLoadOptionsFor("/some/ws").trust_workspace);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(HookPayloadTest, EncodesInDeclaredOrderAndLeavesOutEmptyFields) {
  HookPayload payload;
  payload.event = "Stop";
  base::Result<std::string> minimal = EncodeHookPayload(payload);
  ASSERT_TRUE(minimal.has_value());
  // The session id, folder and event are written even when empty; the optional fields vanish.
  EXPECT_EQ(*minimal, R"({"session_id":"","cwd":"","event":"Stop"})");
  // Arguments that are not JSON go in as a string.
  payload.tool_input = "[1,";
  // The payload is the same apart from the arguments, so just one field is added, after the event.
  // "[1," is unfinished JSON and is therefore quoted.
  base::Result<std::string> broken = EncodeHookPayload(payload);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(*broken, R"({"session_id":"","cwd":"","event":"Stop","tool_input":"[1,"})");
}

// Adds nothing to the fixture but a suite name of its own, by which a test filter can pick the
// threaded tests.
class UserHooksConcurrentTest : public UserHooksTest {};

TEST_F(UserHooksConcurrentTest, ParallelToolCallsRunTheirOwnHooks) {
  // The hook prints its payload back, so each outcome shows which call's input reached it.
  WriteUser({{"PreToolUse", {Hook(Script("echo-input", "cat\n"))}}});
  std::unique_ptr<UserHooks> hooks = Load();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference and lives until the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // Gives each call its own number: thread 2 in round 1 sends {"n":201}. The closing brace
        // is part of the search, so {"n":1} is not found inside {"n":100}.
        std::string input = json{{"n", t * 100 + i}}.dump();
        std::vector<HookOutcome> outcomes =
            hooks->RunPreToolUse(base::Context::Background(), "s", "bash", input);
        if (outcomes.size() != 1 || outcomes[0].output.find(input) == std::string::npos) ++wrong;
      }
    });
  }
  // All threads must have ended before the counter is read and the shared hooks go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorel::tools
