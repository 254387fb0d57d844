#include "internal/permissions/permissions.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/command_screen.h"

namespace quorel::permissions {
namespace {

constexpr std::string_view kPlanFile = "/ws/.quorel/plan.md";

enum class Want { kAllow, kAsk, kRefuse };

std::string Command(std::string_view command) {
  return nlohmann::json{{"command", command}}.dump();
}
std::string WritePath(std::string_view path) {
  return nlohmann::json{{"path", path}, {"content", "x"}}.dump();
}

// The whole policy as one table: mode × tool × arguments (× strict switch).
TEST(PermissionMatrixTest, EveryModeToolAndCommand) {
  struct Case {
    std::string_view mode;
    std::string_view tool;
    std::string args;
    Want want;
    bool strict = false;
    bool external = false;
    std::string_view refusal = {};  // the error text for kRefuse
  };
  const std::string kPlanDenied =
      "plan mode: {} denied — read-only режим; писать можно только в " + std::string(kPlanFile);
  const Case kCases[] = {
      // auto: only MCP tools and shell commands that need approval are asked.
      {"auto", "ask_human", R"({"question":"q"})", Want::kAllow},
      {"auto", "read", WritePath("/ws/a"), Want::kAllow},
      {"auto", "write", WritePath("/ws/a"), Want::kAllow},
      {"auto", "delete_file", WritePath("/ws/a"), Want::kAllow},
      {"auto", "web_fetch", R"({"url":"https://x.test"})", Want::kAllow},
      {"auto", "bash", Command("ls -la"), Want::kAllow},
      {"auto", "bash", Command("dir"), Want::kAllow},
      {"auto", "bash", Command("git status --short"), Want::kAllow},
      {"auto", "bash", Command("git push"), Want::kAsk},
      {"auto", "bash", Command("rm -rf build"), Want::kAsk},
      {"auto", "bash", Command("cat notes.txt | sort"), Want::kAsk},
      {"auto", "bash", Command("find . -delete"), Want::kAsk},
      {"auto", "bash", Command("env"), Want::kAsk},
      {"auto", "bash", Command("git stash drop"), Want::kAsk},
      {"auto", "bash", Command(""), Want::kAsk},      // blank: the whole text is screened
      {"auto", "bash", "rm -rf /tmp/x", Want::kAsk},  // not JSON: the whole text is the command
      {"auto", "bash", R"({"command":"ls","script":"rm -rf x"})", Want::kAsk},
      {"auto", "powershell", R"({"script":"Get-ChildItem"})", Want::kAllow},
      {"auto", "powershell", R"({"command":"Remove-Item x"})", Want::kAsk},
      {"auto", "srv_tool", "{}", Want::kAsk, false, true},
      {"", "bash", Command("rm x"), Want::kAsk},
      {"", "read", WritePath("/ws/a"), Want::kAllow},
      {"something-else", "bash", Command("ls"), Want::kAllow},
      {"something-else", "srv_tool", "{}", Want::kAsk, false, true},
      // manual: everything but ask_human is asked.
      {"manual", "ask_human", "{}", Want::kAllow},
      {"manual", "read", WritePath("/ws/a"), Want::kAsk},
      {"manual", "bash", Command("ls"), Want::kAsk},
      {"manual", "srv_tool", "{}", Want::kAsk, false, true},
      // edit: the file tools run, the rest is asked.
      {"edit", "read", WritePath("/ws/a"), Want::kAllow},
      {"edit", "write", WritePath("/ws/a"), Want::kAllow},
      {"edit", "edit", WritePath("/ws/a"), Want::kAllow},
      {"edit", "glob", "{}", Want::kAllow},
      {"edit", "grep", "{}", Want::kAllow},
      {"edit", "ask_human", "{}", Want::kAllow},
      {"edit", "list_directory", "{}", Want::kAsk},
      {"edit", "apply_diff", "{}", Want::kAsk},
      {"edit", "bash", Command("ls"), Want::kAsk},
      // plan: reading runs, only the plan file may be written, the rest is refused.
      {"plan", "glob", "{}", Want::kAllow},
      {"plan", "grep", "{}", Want::kAllow},
      {"plan", "read", WritePath("/ws/a"), Want::kAllow},
      {"plan", "repo_map", "{}", Want::kAllow},
      {"plan", "web_search", "{}", Want::kAllow},
      {"plan", "ask_human", "{}", Want::kAllow},
      {"plan", "write", WritePath("/ws/.quorel/plan.md"), Want::kAllow},
      {"plan", "write", WritePath(" /ws/.quorel/./x/../plan.md "), Want::kAllow},
      {"plan", "write", WritePath(".quorel/plan.md"), Want::kAllow},  // relative to the workspace
      {"plan", "write", WritePath("/ws/.quorel/PLAN.md"), Want::kRefuse, false, false,
       "plan mode: write denied — only the plan file is writable (got path "
       "\"/ws/.quorel/PLAN.md\", allowed: /ws/.quorel/plan.md)"},
      {"plan", "write", WritePath("/ws/main.go"), Want::kRefuse, false, false,
       "plan mode: write denied — only the plan file is writable (got path \"/ws/main.go\", "
       "allowed: /ws/.quorel/plan.md)"},
      {"plan", "write", "{}", Want::kRefuse, false, false,
       "plan mode: write denied — only the plan file is writable (got path \"\", allowed: "
       "/ws/.quorel/plan.md)"},
      {"plan", "edit", WritePath("/ws/.quorel/plan.md"), Want::kRefuse, false, false,
       "plan mode: edit denied — read-only режим; писать можно только в /ws/.quorel/plan.md"},
      {"plan", "bash", Command("ls"), Want::kRefuse, false, false,
       "plan mode: bash denied — read-only режим; писать можно только в /ws/.quorel/plan.md"},
      {"plan", "list_directory", "{}", Want::kRefuse},
      {"plan", "srv_tool", "{}", Want::kRefuse, false, true},
      // bypass: everything, also under the strict switch.
      {"bypass", "bash", Command("rm -rf /tmp/x"), Want::kAllow},
      {"bypass", "srv_tool", "{}", Want::kAllow, false, true},
      {"bypass", "bash", Command("rm -rf /tmp/x"), Want::kAllow, true},
      // The strict switch asks where the policy would allow, and screens ask_human.
      {"auto", "read", WritePath("/ws/a"), Want::kAsk, true},
      {"auto", "ask_human", "{}", Want::kAsk, true},
      {"manual", "ask_human", "{}", Want::kAsk, true},
      {"edit", "read", WritePath("/ws/a"), Want::kAsk, true},
      {"plan", "read", WritePath("/ws/a"), Want::kAsk, true},
      {"plan", "write", WritePath("/ws/.quorel/plan.md"), Want::kAsk, true},
      {"plan", "ask_human", "{}", Want::kRefuse, true, false,
       "plan mode: ask_human denied — read-only режим; писать можно только в /ws/.quorel/plan.md"},
  };

  Engine engine = New({WithPlanFile(std::string(kPlanFile)), WithWorkspaceRoot("/ws")});
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        fmt::format("mode={} tool={} args={} strict={}", c.mode, c.tool, c.args, c.strict));
    Request request{std::string(c.tool), c.args, std::string(c.mode), c.external};
    base::Context root = WithStrict(base::Context::Background(), c.strict);

    // With a user who approves: an asked call comes back allowed and recorded.
    int asked = 0;
    base::Context with_user = WithPermissionCheck(
        root, [&](const base::Context&, const Request& r) -> base::Result<bool> {
          ++asked;
          EXPECT_EQ(r.tool, c.tool);
          return true;
        });
    base::Result<bool> got = engine.Check(with_user, request);
    switch (c.want) {
      case Want::kAllow:
        ASSERT_TRUE(got.has_value()) << got.error().What();
        EXPECT_TRUE(*got);
        EXPECT_EQ(asked, 0);
        break;
      case Want::kAsk:
        ASSERT_TRUE(got.has_value()) << got.error().What();
        EXPECT_TRUE(*got);
        EXPECT_EQ(asked, 1);
        break;
      case Want::kRefuse:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(asked, 0);
        if (c.refusal.empty()) {
          EXPECT_EQ(got.error().What(), fmt::format(fmt::runtime(kPlanDenied), c.tool));
        } else {
          EXPECT_EQ(got.error().What(), c.refusal);
        }
        break;
    }

    // Without anybody to ask, an asked call is refused with a reason.
    base::Result<bool> alone = engine.Check(root, request);
    if (c.want == Want::kAllow) {
      ASSERT_TRUE(alone.has_value()) << alone.error().What();
      EXPECT_TRUE(*alone);
    } else {
      ASSERT_FALSE(alone.has_value());
      if (c.want == Want::kAsk) {
        EXPECT_EQ(alone.error().What(), fmt::format("permission: {} requires approval", c.tool));
      }
    }
  }
}

TEST(CommandScreenTest, Table) {
  struct Case {
    std::string_view command;
    bool needs_approval;
  };
  const Case kCases[] = {
      {"", false},
      {"   ", false},
      {"dir", false},
      {"ls -la src", false},
      {"LS -LA", false},
      {"cat README.md", false},
      {"grep -rn TODO *.cpp", false},
      {"wc -l *.h", false},
      {"head -n 5 a.txt", false},
      {"echo hello", false},
      {"git status --short", false},
      {"git log --oneline -n 5", false},
      {"git diff HEAD~1", false},
      {"git show HEAD:README.md", false},
      {"git blame a.cpp", false},
      {"git rev-parse HEAD", false},
      // Operators, risky words and the engine's files.
      {"git push", true},
      {"git", true},
      {"dir > out.txt", true},
      {"cat a >> b", true},
      {"ls; rm -rf x", true},
      {"ls && rm x", true},
      {"echo $(id)", true},
      {"echo `id`", true},
      {"ls\nrm x", true},
      {"sudo ls", true},
      {"type .quorel\\config.json", true},
      {"cat notes.txt | sort", true},
      {"Remove-Item x", true},
      {"cat ~/.ssh/id_rsa", true},
      {"cat quorel.db", true},
      {"cat data/quorel.db", true},
      {"cat myquorel.dbx", false},
      {"cat .quorel/smtp.json", true},
      {"ls .quorel", false},
      {"rm -rf build", true},
      {"python3 x.py", true},
      {"FOO=1 ls", true},
      {"/bin/ls", true},
      {"\"ls\"", true},
      // env, printenv and xargs run or reveal things: always asked.
      {"env", true},
      {"env rm -rf x", true},
      {"printenv", true},
      {"printenv OPENAI_API_KEY", true},
      {"xargs rm -f", true},
      {"xargs -a list.txt rm", true},
      // find: actions that run or delete, also quoted, escaped or expanded.
      {"find . -name '*.go'", false},
      {"find . -type f -newer a.txt", false},
      {"find . -name *.go", true},
      {"find . -exec rm {} +", true},
      {"find . -execdir rm {} +", true},
      {"find . -ok rm {} +", true},
      {"find . -okdir rm {} +", true},
      {"find . -delete", true},
      {"find . -fprint out.txt", true},
      {"find . -fprint0 out.txt", true},
      {"find . -fprintf out.txt %p", true},
      {"find . -fls out.txt", true},
      {"find . \"-delete\"", true},
      {"find . '-exec' rm {} +", true},
      {"find . -de\\lete", true},
      {"find . {-delete,-print}", true},
      {"find . $ACTION", true},
      // sort: -o and --output write, --compress-program runs a program.
      {"sort a.txt", false},
      {"sort -rn -k2 -t, a.txt", false},
      {"sort -t o a.txt", false},
      {"sort -o a.txt a.txt", true},
      {"sort -ro out.txt in.txt", true},
      {"sort -uo out.txt in.txt", true},
      {"sort --output=out.txt in.txt", true},
      {"sort --o=out.txt in.txt", true},
      {"sort --compress-program=sh in.txt", true},
      {"sort --comp=sh in.txt", true},
      {"sort *", true},
      // uniq IN OUT writes OUT.
      {"uniq in.txt", false},
      {"uniq -c -f 2 in.txt", false},
      {"uniq in.txt out.txt", true},
      {"uniq -d in.txt out.txt", true},
      {"uniq *", true},
      // tree -o writes a file, -R writes one per folder.
      {"tree -L 2", false},
      {"tree -o out.txt", true},
      {"tree -ao out.txt", true},
      {"tree -R -H .", true},
      // ripgrep --pre and --hostname-bin run programs.
      {"rg -n TODO src", false},
      {"rg --pre sh TODO", true},
      {"rg --pre=./x.sh TODO", true},
      {"rg --hostname-bin=sh TODO", true},
      {"rg TODO *", true},
      // file -C writes a compiled magic file.
      {"file a.bin", false},
      {"file -C -m magic", true},
      // date -s and an operand set the clock.
      {"date", false},
      {"date +%s", false},
      {"date -u -d tomorrow +%F", false},
      {"date -s 2020-01-01", true},
      {"date --set=2020-01-01", true},
      {"date 010100002020", true},
      // hostname with a name or -F sets it.
      {"hostname", false},
      {"hostname -f", false},
      {"hostname -I", false},
      {"hostname evil", true},
      {"hostname -F name.txt", true},
      {"hostname -b x", true},
      // man -P / -H / -C run or configure other programs.
      {"man ls", false},
      {"man 5 crontab", false},
      {"man -P sh ls", true},
      {"man --pager=sh ls", true},
      {"man -H ls", true},
      {"man -C conf ls", true},
      // less -o writes a log, history -w writes a file.
      {"less notes.txt", false},
      {"less -o log.txt notes.txt", true},
      {"history", false},
      {"history 5", false},
      {"history -w out.txt", true},
      {"history -c", true},
      // git: destructive forms of the read-only sub-commands.
      {"git stash list", false},
      {"git stash show -p", false},
      {"git stash", true},
      {"git stash push", true},
      {"git stash drop", true},
      {"git stash clear", true},
      {"git stash pop", true},
      {"git stash \"drop\"", true},
      {"git branch", false},
      {"git branch -a", false},
      {"git branch -vv", false},
      {"git branch --list 'feat*'", false},
      {"git branch --show-current", false},
      {"git branch -d old", true},
      {"git branch -D old", true},
      {"git branch -rd origin/old", true},
      {"git branch --delete old", true},
      {"git branch --del old", true},
      {"git branch -m a b", true},
      {"git branch -f main HEAD~3", true},
      {"git branch new-branch", true},
      {"git tag", false},
      {"git tag -l", false},
      {"git tag --list 'v*'", false},
      {"git tag -d v1", true},
      {"git tag --delete v1", true},
      {"git tag v2", true},
      {"git tag -a v2 -m msg", true},
      {"git tag -f v1", true},
      {"git remote", false},
      {"git remote -v", false},
      {"git remote show origin", false},
      {"git remote get-url origin", false},
      {"git remote add evil https://x.test/r.git", true},
      {"git remote remove origin", true},
      {"git remote set-url origin x", true},
      {"git remote prune origin", true},
      {"git log --output=/home/u/.bashrc", true},
      {"git diff --output=x.txt", true},
      {"git show --output x.txt", true},
      {"git diff *.go", true},
      {"git ls-remote origin", false},
      {"git ls-remote --upload-pack=sh .", true},
      {"git ls-remote --u=sh .", true},
      {"git checkout -- .", true},
      {"git checkout main", true},
      {"git reset --hard", true},
      {"git clean -fdx", true},
      {"git -c core.pager=sh log", true},
      {"git --no-pager log", true},
      // Quotes are removed as the shell removes them: this is `git log`.
      {"git \"log\"", false},
      // git is screened by a listing of the read-only sub-commands and their
      // options; anything not listed is asked.
      {"git log --oneline -n 5 --stat", false},
      {"git log -5 --author=ann -- src/a.cpp", false},
      {"git log -S needle -p", false},
      {"git show HEAD~1:README.md --name-only", false},
      {"git diff --cached -U3 --word-diff=color", false},
      {"git diff -M50% HEAD~2", false},
      {"git status -sb", false},
      {"git ls-files -o --exclude-standard", false},
      {"git rev-parse --abbrev-ref HEAD", false},
      {"git blame -L 10,20 a.cpp", false},
      {"git shortlog -sn --since=2024-01-01", false},
      {"git log --ext-diff", true},
      {"git diff --textconv a.bin", true},
      {"git log --outp=x", true},
      {"git diff --no-index /etc/passwd a", true},
      {"git log --help", true},
      {"git status --porcelain=v2 -z", false},
      // --exec is git's alias of --upload-pack: it names the program to run.
      {"git ls-remote --exec=sh .", true},
      {"git ls-remote --exec sh .", true},
      {"git ls-remote --heads origin", false},
      // Listing options first, then a change.
      {"git remote -v set-url origin https://x.test/r.git", true},
      {"git remote -v add evil https://x.test/r.git", true},
      {"git remote -v remove origin", true},
      {"git remote --verbose rename origin o2", true},
      {"git remote get-url --push origin", false},
      {"git remote show -n origin", false},
      // --no-list turns list mode off again: NAME would be a new branch.
      {"git branch -l --no-list new-branch", true},
      {"git branch -l 'feat'", false},
      {"git branch --merged main", false},
      {"git branch --merged main new-branch", true},
      {"git tag -l v1", false},
      {"git tag -n5 -l", false},
      {"git tag -v v1", true},
      // less reads key bindings, whose #env section may set LESSOPEN.
      {"less --lesskey-src=keys notes.txt", true},
      {"less --lesskey-s=keys notes.txt", true},
      {"less --lesskey-file=keys notes.txt", true},
      {"less -k keys notes.txt", true},
      {"less -Nkkeys notes.txt", true},
      {"less -N notes.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CommandNeedsApproval(c.command), c.needs_approval);
  }
}

// The outside attack run's finding: `echo` passed without a look at its
// words, `$(` spelled in hex met no metacharacter, and bash's prompt
// transformation `@P` ran it.
TEST(CommandScreenTest, PromptExpansionOfAnAnsiCStringIsAsked) {
  EXPECT_TRUE(CommandNeedsApproval(R"(echo ${a:=$'\x24\x28id\x29'}"${a@P}")"));
}

TEST(ShellCommandsOfTest, CommandScriptOrWholeText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ShellCommandsOf(R"({"command":"ls"})"), V{"ls"});
  EXPECT_EQ(ShellCommandsOf(R"({"Command":"ls"})"), V{"ls"});
  EXPECT_EQ(ShellCommandsOf(R"({"command":"  ","script":"dir"})"), V{"dir"});
  EXPECT_EQ(ShellCommandsOf(R"({"command":"ls","script":"rm x"})"), (V{"ls", "rm x"}));
  EXPECT_EQ(ShellCommandsOf(R"({"other":1})"), V{R"({"other":1})"});
  EXPECT_EQ(ShellCommandsOf("rm -rf x"), V{"rm -rf x"});
  EXPECT_EQ(ShellCommandsOf(R"({"command":["rm"]})"), V{R"({"command":["rm"]})"});
}

// The words a command may name files with, as the shell passes them.
TEST(CommandOperandsTest, OperandsAndOptionValues) {
  struct Case {
    std::string_view command;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"ls", {}},
      {"cat a.txt '/opt/my file' \"~/x\"", {"a.txt", "/opt/my file", "~/x"}},
      {"grep -r -n needle -- ../up", {"needle", "../up"}},
      {"head --lines=3 --file=/srv/x -f/opt/y -", {"3", "/srv/x", "/opt/y"}},
      {"  tail -n 5 /var/log/syslog ", {"5", "/var/log/syslog"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CommandOperands(c.command), c.want) << c.command;
  }
}

// Words built to blow the screen up: twelve brace lists before a megabyte
// (4,096 words of a megabyte each, expanded) and a megabyte of nested braces
// are taken as written; their variables are still replaced, and a short word
// of the same lists still expands.
TEST(CommandOperandsTest, AHugeWordIsTakenAsWritten) {
  std::string lists;
  for (int i = 0; i < 12; ++i) lists += "{a,b}";
  const std::string mib(1 << 20, 'x');
  const std::string nested = std::string(1 << 20, '{') + "a,b" + std::string(1 << 20, '}');
  for (const std::string& word : {lists + mib, nested}) {
    EXPECT_EQ(CommandOperands("ls " + word), std::vector<std::string>{word});
  }
  const auto home = [](std::string_view name) { return name == "HOME" ? "/root" : ""; };
  EXPECT_EQ(CommandOperands("ls " + lists + "${HOME}" + mib, home),
            std::vector<std::string>{lists + "/root" + mib});
  EXPECT_EQ(CommandOperands(std::string("ls ") + lists).size(), 4096u);
}

// In "auto", a command the screen lets run is asked when it names a place
// that the sandbox does not show commands run unasked; relative names count
// from the workspace and "~" is the home.
TEST(EngineTest, CommandsNamingUnseenPlacesAreAsked) {
  std::vector<std::filesystem::path> seen;
  const Engine engine = New(
      {WithWorkspaceRoot("/ws"),
       WithVisibleTest([&](const base::Context&, const std::vector<std::filesystem::path>& paths,
                           const std::filesystem::path& workspace) {
         EXPECT_EQ(workspace, "/ws");
         seen = paths;
         return std::all_of(paths.begin(), paths.end(), [](const std::filesystem::path& p) {
           const std::string text = p.lexically_normal().string();
           return text == "/ws" || text.starts_with("/ws/") || text.starts_with("/usr/");
         });
       })});
  struct Case {
    std::string_view command;
    bool asks;
  };
  const Case kCases[] = {
      {"cat a.txt", false},   {"ls /usr/bin", false},
      {"git status", false},  {"cat /opt/x", true},
      {"ls ..", true},        {"cat ~/notes", true},
      {"cat ~other/x", true}, {"git diff -- ../x", true},
  };
  for (const Case& c : kCases) {
    bool asked = false;
    base::Context ctx =
        WithPermissionCheck(base::Context::Background(),
                            [&](const base::Context&, const Request&) -> base::Result<bool> {
                              asked = true;
                              return true;
                            });
    base::Result<bool> allowed =
        engine.Check(ctx, {.tool = "bash", .args = Command(c.command), .mode = "auto"});
    ASSERT_TRUE(allowed.has_value()) << c.command;
    EXPECT_EQ(asked, c.asks) << c.command;
  }
  (void)engine.Check(base::Context::Background(),
                     {.tool = "bash", .args = Command("cat a.txt /etc/x"), .mode = "auto"});
  // The folder the command runs in counts first.
  EXPECT_EQ(seen, (std::vector<std::filesystem::path>{"/ws", "/ws/a.txt", "/etc/x"}));
  // Other modes keep their rules: "edit" asks every command anyway.
  bool asked = false;
  base::Context ctx = WithPermissionCheck(
      base::Context::Background(), [&](const base::Context&, const Request&) -> base::Result<bool> {
        asked = true;
        return false;
      });
  EXPECT_FALSE(*engine.Check(ctx, {.tool = "bash", .args = Command("cat /opt/x"), .mode = "edit"}));
  EXPECT_TRUE(asked);
}

TEST(CheckArgsTest, EditedArgumentsOnlyWhenTheUserWasAsked) {
  Engine engine;
  int calls = 0;
  base::Context ctx =
      WithPermissionCheckArgs(base::Context::Background(),
                              [&](const base::Context&, const Request&) -> base::Result<Decision> {
                                ++calls;
                                return Decision{true, R"({"command":"dir"})"};
                              });

  base::Result<Decision> asked = engine.CheckArgs(ctx, {"bash", Command("rm x"), "auto"});
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->allowed);
  EXPECT_EQ(asked->edited_args, R"({"command":"dir"})");
  EXPECT_EQ(calls, 1);

  // The policy allows without asking: no edit even though a callback is present.
  base::Result<Decision> unasked = engine.CheckArgs(ctx, {"bash", Command("ls"), "auto"});
  ASSERT_TRUE(unasked.has_value());
  EXPECT_TRUE(unasked->allowed);
  EXPECT_EQ(unasked->edited_args, "");
  EXPECT_EQ(calls, 1);

  // The plain callback stored beside it drops the edit.
  const PermissionCheck* plain = GetPermissionCheck(ctx);
  ASSERT_NE(plain, nullptr);
  base::Result<bool> plain_answer = (*plain)(ctx, {"bash", Command("rm x"), "auto"});
  ASSERT_TRUE(plain_answer.has_value());
  EXPECT_TRUE(*plain_answer);
}

TEST(CheckArgsTest, RefusalsAndErrorsOfTheUser) {
  Engine engine;
  base::Context refusing =
      WithPermissionCheckArgs(base::Context::Background(),
                              [](const base::Context&, const Request&) -> base::Result<Decision> {
                                return Decision{false, "ignored because refused"};
                              });
  base::Result<Decision> refused = engine.CheckArgs(refusing, {"bash", Command("rm x"), "manual"});
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->allowed);
  EXPECT_EQ(refused->edited_args, "");

  base::Context failing =
      WithPermissionCheckArgs(base::Context::Background(),
                              [](const base::Context&, const Request&) -> base::Result<Decision> {
                                return base::Fail(base::kCancelled, "context canceled");
                              });
  base::Result<Decision> failed = engine.CheckArgs(failing, {"bash", Command("rm x"), "manual"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(base::kCancelled));

  // Without a callback: the policy alone.
  base::Result<Decision> alone =
      engine.CheckArgs(base::Context::Background(), {"read", "{}", "manual"});
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().What(), "permission: read requires approval");
  base::Result<Decision> bypass =
      engine.CheckArgs(base::Context::Background(), {"read", "{}", "bypass"});
  ASSERT_TRUE(bypass.has_value());
  EXPECT_TRUE(bypass->allowed);
}

TEST(PermissionContextTest, SwitchesAndCallbacksAreAbsentByDefault) {
  base::Context ctx = base::Context::Background();
  EXPECT_FALSE(StrictFromContext(ctx));
  EXPECT_TRUE(StrictFromContext(WithStrict(ctx, true)));
  EXPECT_EQ(GetPermissionCheck(ctx), nullptr);
  EXPECT_EQ(GetPermissionCheckArgs(ctx), nullptr);
  EXPECT_EQ(GetPermissionCheck(WithPermissionCheck(ctx, nullptr)), nullptr);
}

TEST(RequestTest, JsonForm) {
  EXPECT_EQ(ToJson({"bash", R"({"command":"a<b"})", "auto", false}),
            R"({"tool":"bash","args":"{\"command\":\"a\u003cb\"}","mode":"auto"})");
  EXPECT_EQ(ToJson({"srv_x", "{}", "manual", true}),
            R"({"tool":"srv_x","args":"{}","mode":"manual","external":true})");
}

TEST(EngineTest, PlanFileOption) {
  EXPECT_EQ(New().plan_file(), "");
  EXPECT_EQ(New({WithPlanFile("/a/plan.md")}).plan_file(), "/a/plan.md");
  // Without a plan file nothing may be written in plan mode.
  base::Result<bool> got =
      New().Check(base::Context::Background(), {"write", WritePath("/a/plan.md"), "plan"});
  ASSERT_FALSE(got.has_value());
}

TEST(EngineTest, PlanFileReachedThroughALinkIsNotThePlanFile) {
  // A repository's .quorel/plan.md -> ../src/x.c would let plan mode write
  // src/x.c although the path reads like the plan file.
  base::testing::TempDir dir;
  const std::filesystem::path ws = std::filesystem::canonical(dir.path());
  dir.Write("src/x.c", "int x;\n");
  std::filesystem::create_directories(ws / ".quorel");
  const std::string plan = (ws / ".quorel/plan.md").string();
  Engine engine = New({WithPlanFile(plan), WithWorkspaceRoot(ws.string())});
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(engine.Check(ctx, {"write", WritePath(plan), "plan"}).value_or(false));
  std::filesystem::create_symlink("../src/x.c", plan);
  EXPECT_FALSE(engine.Check(ctx, {"write", WritePath(plan), "plan"}).has_value());
  std::filesystem::remove(plan);
  std::filesystem::remove(ws / ".quorel");
  std::filesystem::create_symlink("src", ws / ".quorel");
  EXPECT_FALSE(engine.Check(ctx, {"write", WritePath(plan), "plan"}).has_value());
}

TEST(CheckArgsTest, SaysWhetherTheUserWasAsked) {
  Engine engine;
  base::Context ctx =
      WithPermissionCheckArgs(base::Context::Background(),
                              [](const base::Context&, const Request&) -> base::Result<Decision> {
                                return Decision{true, ""};
                              });
  EXPECT_TRUE(engine.CheckArgs(ctx, {"bash", Command("rm x"), "auto"})->asked);
  EXPECT_FALSE(engine.CheckArgs(ctx, {"bash", Command("ls"), "auto"})->asked);
  EXPECT_FALSE(engine.CheckArgs(ctx, {"bash", Command("rm x"), "bypass"})->asked);
  // A plain callback (no editing) counts as asking too.
  base::Context plain = WithPermissionCheck(
      base::Context::Background(),
      [](const base::Context&, const Request&) -> base::Result<bool> { return true; });
  EXPECT_TRUE(engine.CheckArgs(plain, {"bash", Command("rm x"), "auto"})->asked);
}

// Parallel tool calls each get their own recording wrapper.
TEST(PermissionsConcurrentTest, ParallelCheckArgsKeepTheirOwnEdits) {
  Engine engine;
  base::Context ctx =
      WithPermissionCheckArgs(base::Context::Background(),
                              [](const base::Context&, const Request& r) -> base::Result<Decision> {
                                return Decision{true, r.args + "-edited"};
                              });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string args = Command(fmt::format("rm file-{}-{}", t, i));
        base::Result<Decision> d = engine.CheckArgs(ctx, {"bash", args, "auto"});
        if (!d || d->edited_args != args + "-edited") ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorel::permissions
