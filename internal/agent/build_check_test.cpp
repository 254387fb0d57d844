// The build check against the real Go toolchain and Node.js runtime, and a
// fake "go" on PATH that records how it was called (or sleeps past its limit).

#include "internal/agent/build_check.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// One edit of the step: the call and its tool message.
struct Edit {
  // Ties the call to its tool message; the run that reports on the edit is named after it, so "e1"
  // gives "auto_diag_e1".
  std::string id;
  std::string tool;
  std::string path;
  std::string content;  // the tool's text
};

class BuildCheckTest : public ::testing::Test {
 protected:
  // The workspace is a subfolder of the temporary folder, so a test can put files above it and see
  // that the check leaves them out.
  void SetUp() override { fs::create_directories(ws_); }

  // Runs the check over one step's edits; the tool messages end up in messages_.
  std::vector<StreamResult> Check(const std::vector<Edit>& edits, const BuildCheck& check,
                                  std::string_view mode = "auto") {
    // Only the calls start afresh. messages_ and streak_ carry over from one Check to the next,
    // like the steps of one turn.
    calls_.clear();
    for (const Edit& e : edits) {
      provider::ToolCall call;
      call.id = e.id;
      call.function.name = e.tool;
      // The path goes into the JSON unescaped, so test paths must hold no quotes or backslashes.
      call.function.arguments = R"({"path":")" + e.path + R"("})";
      calls_.push_back(call);
      provider::Message m;
      m.role = "tool";
      m.tool_call_id = e.id;
      m.name = e.tool;
      m.content = e.content;
      messages_.push_back(m);
    }
    // Nothing is received until AutoDiagnose has returned, so the capacity has to cover all that
    // one check sends; the tests expect three results at most.
    ResultChan out(64);
    const base::Context ctx = tools::WithSandbox(base::Context::Background(), sandbox_);
    check.AutoDiagnose(ctx, messages_, calls_, mode, &streak_, out);
    out.Close();
    std::vector<StreamResult> results;
    while (std::optional<StreamResult> r = out.TryRecv()) results.push_back(std::move(*r));
    return results;
  }

  // Only describes the edit: no file is created here, so a test writes the file itself under
  // "ws/".
  Edit Wrote(std::string id, std::string path) {
    return {std::move(id), "write", path, "Written 10 bytes to " + path + "\n"};
  }

  // A fake "go" that logs its folder, arguments and GOTOOLCHAIN, then runs
  // `body`; it answers "go env" with nothing. It runs outside any sandbox,
  // which would hide it and its log.
  std::vector<std::string> FakeGo(std::string_view body = "exit 0") {
    sandbox_ = &unsandboxed_;
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The "env" test comes first so that UseGo's question is neither logged nor runs `body`. Its
    // empty answer names no GOROOT, so UseGo has no other toolchain to switch to and the builds
    // come back to this script. The log is appended to, one line for each build.
    dir_.Write("bin/go",
               "#!/bin/sh\n[ \"$1\" = env ] && exit 0\necho \"$PWD|$*|$GOTOOLCHAIN\" >> " +
                   (dir_ / "go.log").string() + "\n" + std::string(body) + "\n");
    ::chmod((bin / "go").c_str(), 0755);
    // Returned, not applied: a test passes it as the check's `env`. PATH holds nothing but the
    // script's folder, so no installed go can be picked instead.
    return {"PATH=" + bin.string(), "HOME=" + dir_.path().string()};
  }
  std::vector<std::string> GoLog() { return Lines("go.log"); }
  std::vector<std::string> Lines(std::string_view file) {
    std::vector<std::string> lines;
    std::string text = dir_.Read(file);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  // Must stay declared before ws_, whose initializer uses it.
  base::testing::TempDir dir_;
  fs::path ws_ = dir_ / "ws";
  // The sandbox of the checks; null: the process's own (the real one).
  const tools::Sandbox* sandbox_ = nullptr;
  // A member because sandbox_ may point to it for as long as the test runs.
  tools::Sandbox unsandboxed_{{.mechanism = tools::SandboxMechanism::kNone, .init = std::nullopt}};
  std::vector<provider::Message> messages_;
  std::vector<provider::ToolCall> calls_;
  // AutoDiagnose updates it through a pointer; a test reads it to follow failures from step to
  // step.
  int streak_ = 0;
};

// Reduces results to tags that can be compared as a list; a check that ran gives "run:running",
// "out", "run:done". A result with neither field adds nothing.
std::vector<std::string> Kinds(const std::vector<StreamResult>& results) {
  std::vector<std::string> kinds;
  for (const StreamResult& r : results) {
    if (r.tool_run) kinds.push_back("run:" + r.tool_run->status);
    if (r.tool_out) kinds.push_back("out");
  }
  return kinds;
}

TEST_F(BuildCheckTest, RealGoBuildsTheEditedModuleAndReportsIntoTheEdit) {
  // The low go version matters: with GOTOOLCHAIN=local, a toolchain older than the module asks for
  // is not replaced by a download.
  dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
  dir_.Write("ws/app/main.go", "package main\n\nfunc main() {}\n");
  BuildCheck check(ws_);
  std::vector<StreamResult> r = Check({Wrote("e1", "app/main.go")}, check);
  EXPECT_THAT(Kinds(r), ElementsAre("run:running", "out", "run:done"));
  EXPECT_EQ(r[0].tool_run->id, "auto_diag_e1");
  EXPECT_EQ(r[0].tool_run->name, "build_check");
  EXPECT_EQ(r[0].tool_run->action, "Auto-diagnose");
  EXPECT_EQ(r[1].tool_out->output, "[go build] OK");
  // Of the three newlines, the first ends the tool's own text and the other two set the report
  // apart from it.
  EXPECT_EQ(messages_.back().content,
            "Written 10 bytes to app/main.go\n\n\n[Auto-diagnose] [go build] OK");
  EXPECT_EQ(streak_, 0);
  // The check leaves no executable behind in the user's module.
  EXPECT_FALSE(fs::exists(ws_ / "app" / "app"));
}

TEST_F(BuildCheckTest, ThreeFailingStepsSuspendTheCheckForTheTurn) {
  dir_.Write("ws/app/go.mod", "module example.com/app\n\ngo 1.19\n");
  // Valid syntax with an unknown name, so the failure comes from compiling and the name shows up
  // in the output.
  dir_.Write("ws/app/main.go", "package main\n\nfunc main() { undefinedThing() }\n");
  BuildCheck check(ws_);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    std::vector<StreamResult> r = Check({Wrote("e" + std::to_string(step), "app/main.go")}, check);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_THAT(r[1].tool_out->output, StartsWith("[go build] FAILED:\n"));
    EXPECT_THAT(r[1].tool_out->output, HasSubstr("undefinedThing"));
    EXPECT_EQ(streak_, step);
    // messages_ grows with each step, so back() is the message of the current one; the notice is
    // expected in the third alone.
    const bool suspended =
        messages_.back().content.find("авто-диагностика приостановлена") != std::string::npos;
    EXPECT_EQ(suspended, step == 3);
  }
  // The source is still broken, but with streak_ at 3 the check sends nothing, not even
  // "run:running".
  EXPECT_TRUE(Check({Wrote("e4", "app/main.go")}, check).empty());
}

TEST_F(BuildCheckTest, RealNodeChecksTheSyntaxOfEditedScripts) {
  dir_.Write("ws/web/bad.js", "function (\n");
  // The .mjs extension makes node parse the script as an ES module; `export` would be a syntax
  // error in a CommonJS one.
  dir_.Write("ws/web/good.mjs", "export const x = 1;\n");
  BuildCheck check(ws_);
  std::vector<StreamResult> r =
      Check({Wrote("e1", "web/good.mjs"), Wrote("e2", "web/bad.js")}, check);
  ASSERT_EQ(r.size(), 3u);
  // Reports follow the order of the edits: sorted by name, bad.js would come first.
  EXPECT_THAT(r[1].tool_out->output,
              StartsWith("[node --check good.mjs] OK\n[node --check bad.js] FAILED:\n"));
  EXPECT_THAT(r[1].tool_out->output, HasSubstr("SyntaxError"));
  EXPECT_EQ(r[0].tool_run->id, "auto_diag_e2");  // the newest successful edit gets the report
  EXPECT_THAT(messages_[1].content, HasSubstr("[Auto-diagnose] [node --check good.mjs] OK"));
  EXPECT_EQ(messages_[0].content, "Written 10 bytes to web/good.mjs\n");
  // The streak counts steps, not scripts: one failure beside one success adds 1.
  EXPECT_EQ(streak_, 1);
}

TEST_F(BuildCheckTest, NothingIsCheckedWhereNothingApplies) {
  BuildCheck check(ws_);
  // The file exists, so in the first two cases it is the mode that holds the check back.
  dir_.Write("ws/a.go", "package a\n");
  struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::string mode;
  };
  const Case cases[] = {
      {"manual mode", {Wrote("e1", "a.go")}, "manual"},
      {"plan mode", {Wrote("e1", "a.go")}, "plan"},
      {"only Markdown and Python", {Wrote("e1", "notes.md"), Wrote("e2", "tool.py")}, "auto"},
      {"a failed edit", {{"e1", "edit", "a.go", "Error: old_string not found"}}, "auto"},
      {"a path outside the workspace", {Wrote("e1", "../elsewhere.go")}, "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the ids "e1" and "e2"; messages left from an earlier case would share them.
    messages_.clear();
    EXPECT_TRUE(Check(c.edits, check, c.mode).empty());
  }
}

TEST_F(BuildCheckTest, OneBuildPerModuleRootInSortedOrder) {
  const std::vector<std::string> env = FakeGo();
  dir_.Write("ws/zeta/go.mod", "module z\n");
  // Both zeta edits lead up to the same go.mod, so they must end in a single build.
  dir_.Write("ws/zeta/deep/er/x.go", "package er\n");
  dir_.Write("ws/zeta/deep/y.go", "package deep\n");
  dir_.Write("ws/alpha/go.mod", "module a\n");
  dir_.Write("ws/alpha/a.go", "package a\n");
  dir_.Write("ws/loose/l.go", "package loose\n");
  BuildCheck check(ws_, {.env = env});
  std::vector<StreamResult> r =
      Check({Wrote("e1", "zeta/deep/er/x.go"), Wrote("e2", "zeta/deep/y.go"),
             Wrote("e3", "alpha/a.go"), Wrote("e4", "loose/l.go")},
            check);
  // The script logs $PWD, the resolved folder, while the temporary folder may be reached through a
  // symbolic link.
  const std::string ws = fs::canonical(ws_).string();
  // Edited as zeta, zeta, alpha, loose; built as alpha, loose, zeta. A folder with go.mod is built
  // whole with "./...", while loose, which has none, builds only its own package with ".".
  EXPECT_THAT(GoLog(), ElementsAre(ws + "/alpha|build -o /dev/null ./...|local",
                                   ws + "/loose|build -o /dev/null .|local",
                                   ws + "/zeta|build -o /dev/null ./...|local"));
  ASSERT_EQ(r.size(), 3u);
  // Three builds still share one report, with a line for each.
  EXPECT_EQ(r[1].tool_out->output, "[go build] OK\n[go build] OK\n[go build] OK");
}

TEST_F(BuildCheckTest, AGoModAboveTheWorkspaceIsIgnored) {
  const std::vector<std::string> env = FakeGo();
  dir_.Write("go.mod", "module outside\n");  // the workspace's parent folder
  dir_.Write("ws/pkg/p.go", "package pkg\n");
  BuildCheck check(ws_, {.env = env});
  (void)Check({Wrote("e1", "pkg/p.go")}, check);
  // Had the outer go.mod counted, the build would have run in the temporary folder with "./...".
  EXPECT_THAT(GoLog(),
              ElementsAre(fs::canonical(ws_).string() + "/pkg|build -o /dev/null .|local"));
}

TEST_F(BuildCheckTest, ABuildPastItsTimeLimitFails) {
  const std::vector<std::string> env = FakeGo("exec sleep 30");
  dir_.Write("ws/go.mod", "module m\n");
  dir_.Write("ws/m.go", "package m\n");
  BuildCheck check(ws_, {.go_timeout = 300ms, .env = env});
  const auto start = std::chrono::steady_clock::now();
  std::vector<StreamResult> r = Check({Wrote("e1", "m.go")}, check);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_THAT(r[1].tool_out->output, StartsWith("[go build] FAILED:\n"));
  EXPECT_EQ(streak_, 1);
}

TEST_F(BuildCheckTest, AMissingToolchainSkipsTheLanguageQuietly) {
  fs::create_directories(dir_ / "empty");
  dir_.Write("ws/m.go", "package m\n");
  // The empty folder is given to the check alone; the PATH of the test process stays as it is.
  BuildCheck check(ws_, {.env = std::vector<std::string>{"PATH=" + (dir_ / "empty").string()}});
  std::vector<StreamResult> r = Check({Wrote("e1", "m.go")}, check);
  // The run is still announced and closed; what shows the skip is the empty output, the unchanged
  // message and the streak left at 0.
  EXPECT_THAT(Kinds(r), ElementsAre("run:running", "out", "run:done"));
  EXPECT_EQ(r[1].tool_out->output, "");
  EXPECT_EQ(messages_.back().content, "Written 10 bytes to m.go\n");
  EXPECT_EQ(streak_, 0);
}

TEST_F(BuildCheckTest, GoRunsOfflineWithTheEnvironmentOfModelCommands) {
  // The program's own environment: a key of its own, and go settings of the user's.
  (void)FakeGo(fmt::format("env > {}", (dir_ / "go.env").string()));
  const char* path = std::getenv("PATH");
  // The script's folder comes first so that its go wins; the old PATH stays behind it because the
  // script's body needs `env`.
  base::testing::ScopedEnvVar path_var(
      "PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : ""));
  base::testing::ScopedEnvVar key("DEEPSEEK_API_KEY", "sk-build-check-0123456789");
  // This and GOFLAGS below differ from the values expected later, so the test shows that the
  // check's settings win over the user's.
  base::testing::ScopedEnvVar goproxy("GOPROXY", "https://proxy.example.com");
  base::testing::ScopedEnvVar goflags("GOFLAGS", "-mod=mod");
  dir_.Write("go.work", "go 1.19\n");  // above the workspace: not ours
  dir_.Write("ws/m/go.mod", "module m\n");
  dir_.Write("ws/m/m.go", "package m\n");
  // Made canonical because BuildSandbox resolves the cache folder before it puts it into GOCACHE
  // and GOTMPDIR.
  const fs::path cache = fs::canonical(dir_.path()) / "cache";
  // No `env` option here, so the toolchain's environment derives from the variables set above.
  BuildCheck check(ws_, {.cache_dir = cache});
  ASSERT_EQ(Check({Wrote("e1", "m/m.go")}, check)[1].tool_out->output, "[go build] OK");
  // The script leaves before its body on "go env", so this dump is from the build itself.
  const std::vector<std::string> env = Lines("go.env");
  EXPECT_THAT(env, IsSupersetOf(std::vector<std::string>{
                       "GOPROXY=off", "GOSUMDB=off", "GOFLAGS=-mod=readonly", "GOTOOLCHAIN=local",
                       "GOWORK=off", "GOENV=off", "GOCACHE=" + (cache / "go-build").string()}));
  // mkdtemp picks the end of the name, so only the part up to "check-" can be compared.
  EXPECT_THAT(env, Contains(StartsWith("GOTMPDIR=" + (cache / "tmp/check-").string())));
  EXPECT_THAT(env, Not(Contains(HasSubstr("DEEPSEEK_API_KEY"))));
}

TEST(BuildCheckTextTest, LongOutputKeepsTheFirstErrors) {
  const std::string out = TruncateBuildOutput(std::string(900, 'e'));
  // The marker comes on top of the 800 characters kept, so the result is longer than 800; text
  // below the limit comes back unchanged.
  EXPECT_EQ(out, std::string(800, 'e') + "\n... [truncated, first errors only]");
  EXPECT_EQ(TruncateBuildOutput("short"), "short");
}

}  // namespace
}  // namespace quorel::agent
