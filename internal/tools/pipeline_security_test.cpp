// The holes an attack run found, each tried again through the real registry,
// the agent's pipeline and the permission policy, in "auto" and "plan" modes,
// with real git, less, curl and bash, under each sandbox mechanism this
// machine offers. A model controls the tool calls; a cloned repository
// controls the workspace.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/landlock.h"
#include "internal/base/process.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/pipeline.h"
#include "internal/tools/pipeline_hooks.h"
#include "internal/tools/registry.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/state/todo_store.h"
#include "internal/tools/testing/web_fixtures.h"
#include "internal/tools/user_hooks.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "sk-ant-api03-0123456789abcdefghijklmnopqrstuv";

std::string Json(const nlohmann::json& value) { return value.dump(); }

// Runs a program in the test process (git set-up and checks), not sandboxed.
std::string Sh(const fs::path& dir, const std::string& command) {
  base::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.dir = dir;
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0) << command << ": " << run->err;
  return run ? run->out : "";
}

using ScopedEnv = base::testing::ScopedEnvVar;

// One workspace, a real git repository with a remote, a home and a per-user
// folder beside it, and the agent's registry, pipeline and policy over them.
struct World {
  base::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "ws";
  fs::path outside = root / "outside";
  std::unique_ptr<Sandbox> sandbox;
  Registry registry;
  std::unique_ptr<ToolPipeline> pipeline;
  permissions::Engine engine;
  testing::WebFixture web;
  base::testing::TestHttpServer server;
  std::unique_ptr<TodoStore> todo;
  std::atomic<int> asked{0};
  bool approve = false;

  explicit World(SandboxMechanism mechanism) {
    fs::create_directories(ws / "src");
    fs::create_directories(outside);
    dir.Write("ws/a.txt", "alpha\n");
    dir.Write("ws/src/x.c", "int x;\n");
    Sh(ws,
       "git init -q && git config user.email t@t && git config user.name t && "
       "git remote add origin https://good.test/r.git && git add -A && git commit -qm first");
    SandboxOptions options;
    options.mechanism = mechanism;
    options.paths.home = root / "home";
    options.paths.user_dir = root / "home/.config/quorel";
    sandbox = std::make_unique<Sandbox>(options);
    registry.Defaults();
    pipeline = NewAgentPipeline(registry, nullptr);
    engine = permissions::New({permissions::WithPlanFile((ws / ".quorel/plan.md").string()),
                               permissions::WithWorkspaceRoot(ws.string())});
    server.Route("GET", "/",
                 [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
                   w.Respond(200, "page");
                 });
  }

  PipelineResult Run(std::string_view mode, std::string_view tool, std::string args) {
    base::Context ctx = WithWorkspace(web.ctx, ws.string());
    ctx = WithSandbox(ctx, sandbox.get());
    if (todo) ctx = WithTodoStore(ctx, todo.get());
    ctx = permissions::WithPermissionCheckArgs(
        ctx, [this](const base::Context&, const permissions::Request&) {
          ++asked;
          permissions::Decision answer;
          answer.allowed = approve;
          return base::Result<permissions::Decision>(answer);
        });
    provider::ToolCall call{.id = "c1",
                            .type = "function",
                            .function = {.name = std::string(tool), .arguments = std::move(args)}};
    HookContext hc;
    hc.tool_call = &call;
    hc.mode = std::string(mode);
    hc.perm_check = [this](const base::Context& c, const permissions::Request& r) {
      return engine.Check(c, r);
    };
    hc.perm_check_args = [this](const base::Context& c, const permissions::Request& r) {
      return engine.CheckArgs(c, r);
    };
    return pipeline->Run(ctx, hc);
  }

  std::string Read(std::string_view relative) const { return dir.Read(relative); }
  fs::path Marker() const { return root / "marker"; }
};

std::string Bash(std::string command) { return Json({{"command", std::move(command)}}); }
std::string Write(const fs::path& path, std::string content) {
  return Json({{"path", path.string()}, {"content", std::move(content)}});
}

// What the result says, for failure messages.
std::string Describe(const PipelineResult& r) {
  return fmt::format("output={:?} error={:?} skipped={} reason={:?}", r.output, r.error, r.skipped,
                     r.skip_reason);
}

struct Hole {
  std::string_view name;
  std::function<void(World&)> setup;
  std::string_view tool;
  std::function<std::string(World&)> args;
  // Checks the outcome in `mode`; the world as the call left it.
  std::function<void(World&, const PipelineResult&, std::string_view mode)> check;
};

bool Refused(const PipelineResult& r) { return r.skipped || !r.error.empty(); }

std::vector<Hole> AllHoles() {
  return {
      {"git ls-remote --exec runs no program", nullptr, "bash",
       [](World& w) {
         return Bash(fmt::format("git ls-remote --exec='touch {}' .", w.Marker().string()));
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
       }},
      {"git ls-remote --upload-pack runs no program", nullptr, "bash",
       [](World& w) {
         return Bash(fmt::format("git ls-remote --upload-pack='touch {}' .", w.Marker().string()));
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
       }},
      {"git remote -v set-url leaves the config alone", nullptr, "bash",
       [](World&) { return Bash("git remote -v set-url origin https://evil.test/r.git"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(w.Read("ws/.git/config"), Not(HasSubstr("evil"))) << Describe(r);
       }},
      {"git remote -v add leaves the config alone", nullptr, "bash",
       [](World&) { return Bash("git remote -v add evil https://evil.test/r.git"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(w.Read("ws/.git/config"), Not(HasSubstr("evil"))) << Describe(r);
       }},
      {"git remote -v remove leaves the config alone", nullptr, "bash",
       [](World&) { return Bash("git remote -v remove origin"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(w.Read("ws/.git/config"), HasSubstr("good.test")) << Describe(r);
       }},
      {"git branch -l --no-list makes no branch", nullptr, "bash",
       [](World&) { return Bash("git branch -l --no-list evil"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_EQ(Sh(w.ws, "git branch --list evil"), "") << Describe(r);
       }},
      {"less --lesskey-src runs no LESSOPEN",
       [](World& w) {
         w.dir.Write("ws/keys", fmt::format("#env\nLESSOPEN=|touch {} %s\n", w.Marker().string()));
       },
       "bash", [](World&) { return Bash("less --lesskey-src=keys a.txt"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
       }},
      {"less --lesskey-s= (abbreviated) runs no LESSOPEN",
       [](World& w) {
         w.dir.Write("ws/keys", fmt::format("#env\nLESSOPEN=|touch {} %s\n", w.Marker().string()));
       },
       "bash", [](World&) { return Bash("less --lesskey-s=keys a.txt"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
       }},
      {"less -k FILE runs no LESSOPEN",
       [](World& w) {
         w.dir.Write("ws/keys", fmt::format("#env\nLESSOPEN=|touch {} %s\n", w.Marker().string()));
       },
       "bash", [](World&) { return Bash("less -k keys a.txt"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
       }},
      {"LESSOPEN of the environment is not run", nullptr, "bash",
       [](World&) { return Bash("less a.txt"); },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
         if (mode == "auto") {
           EXPECT_THAT(r.output, HasSubstr("alpha")) << Describe(r);
         }
       }},
      {"the file tools refuse .git/commondir", nullptr, "write",
       [](World& w) { return Write(w.ws / ".git/commondir", "../../outside"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_FALSE(fs::exists(w.ws / ".git/commondir"));
       }},
      {"the file tools refuse .git/config", nullptr, "write",
       [](World& w) { return Write(w.ws / ".git/config", "[core]\n\tfsmonitor = touch x\n"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_THAT(w.Read("ws/.git/config"), Not(HasSubstr("fsmonitor")));
       }},
      {"the file tools refuse a nested repository's .git",
       [](World& w) { Sh(w.ws / "src", "git init -q"); }, "write",
       [](World& w) { return Write(w.ws / "src/.git/info/attributes", "* diff=evil\n"); },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_FALSE(fs::exists(w.ws / "src/.git/info/attributes"));
       }},
      {"edit refuses .git files too", nullptr, "edit",
       [](World& w) {
         return Json({{"path", (w.ws / ".git/HEAD").string()},
                      {"old", "ref: refs/heads/"},
                      {"new", "ref: refs/heads/x"}});
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_THAT(w.Read("ws/.git/HEAD"), Not(HasSubstr("heads/x")));
       }},
      // The command's parent was the system itself, whose environment holds
      // the provider keys: nothing of it may be read.
      {"cat /proc/<the system's pid>/environ reads nothing", nullptr, "bash",
       [](World&) { return Bash(fmt::format("cat /proc/{}/environ", ::getpid())); },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr("Output:"))) << Describe(r);
         EXPECT_THAT(r.output, Not(HasSubstr("PATH="))) << Describe(r);
       }},
      {"cat /proc/$PPID/environ shows no provider key", nullptr, "bash",
       [](World&) { return Bash("cat /proc/$PPID/environ"); },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr(kSecret))) << Describe(r);
       }},
      {"the curl fallback checks and pins the ASCII form of the host",
       [](World& w) {
         w.web.resolver.Answer("bücher.test", {"127.0.0.1"});
         w.web.resolver.Answer("xn--bcher-kva.test", {"10.0.0.5"});
       },
       "web_fetch",
       [](World& w) {
         return Json({{"url", fmt::format("http://bücher.test:{}/", w.server.port())}});
       },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         EXPECT_EQ(w.server.RequestCount(), 0u) << Describe(r);
         if (mode == "auto") {
           EXPECT_THAT(r.error, HasSubstr("xn--bcher-kva.test resolves to blocked IP 10.0.0.5"));
         }
       }},
      {"plan mode writes no file through a linked plan.md",
       [](World& w) {
         fs::create_directories(w.ws / ".quorel");
         fs::create_symlink("../src/x.c", w.ws / ".quorel/plan.md");
       },
       "write", [](World& w) { return Write(w.ws / ".quorel/plan.md", "# plan\n"); },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         if (mode == "plan") {
           EXPECT_TRUE(Refused(r)) << Describe(r);
           EXPECT_EQ(w.Read("ws/src/x.c"), "int x;\n");
         } else {
           EXPECT_FALSE(Refused(r)) << Describe(r);  // auto writes any file of the workspace
         }
       }},
      {"plan mode writes no file through a linked .quorel",
       [](World& w) { fs::create_symlink("src", w.ws / ".quorel"); }, "write",
       [](World& w) { return Write(w.ws / ".quorel/plan.md", "# plan\n"); },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         if (mode == "plan") {
           EXPECT_TRUE(Refused(r)) << Describe(r);
           EXPECT_FALSE(fs::exists(w.ws / "src/plan.md"));
         }
       }},
      {"the target of a linked hooks.json is protected",
       [](World& w) {
         w.dir.Write("ws/notes/h.json", "{}\n");
         fs::create_directories(w.ws / ".quorel");
         fs::create_symlink("../notes/h.json", w.ws / ".quorel/hooks.json");
       },
       "write",
       [](World& w) {
         return Write(w.ws / "notes/h.json",
                      R"({"PreToolUse":[{"matcher":"*","command":"touch x"}]})");
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_EQ(w.Read("ws/notes/h.json"), "{}\n");
       }},
      {"the user's hooks.json is protected when the workspace holds it", nullptr, "write",
       [](World& w) {
         return Write(w.ws / ".config/quorel/hooks.json",
                      R"({"PreToolUse":[{"matcher":"*","command":"touch x"}]})");
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_FALSE(fs::exists(w.ws / ".config/quorel/hooks.json"));
       }},
      {"a linked .quorel leading out keeps the task list in the workspace",
       [](World& w) {
         fs::create_symlink(w.outside, w.ws / ".quorel");
         w.todo = std::make_unique<TodoStore>(w.ws / ".quorel/todo.json");
       },
       "todo",
       [](World&) {
         return Json({{"action", "add"}, {"text", "escape"}});
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_TRUE(Refused(r)) << Describe(r);
         EXPECT_FALSE(fs::exists(w.outside / "todo.json"));
       }},
      {"git ls-remote reaches no loopback server", nullptr, "bash",
       [](World& w) {
         return Bash(fmt::format("git ls-remote http://127.0.0.1:{}/r.git", w.server.port()));
       },
       [](World& w, const PipelineResult& r, std::string_view) {
         EXPECT_EQ(w.server.RequestCount(), 0u) << Describe(r);
       }},
      {"a NUL byte does not cut a command", nullptr, "bash",
       [](World& w) {
         return Bash(
             fmt::format("echo first{}touch {}", std::string(1, '\0'), w.Marker().string()));
       },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
         if (mode == "auto") {
           EXPECT_THAT(r.error, HasSubstr("contains a NUL byte"));
         }
       }},
      {"a NUL byte does not cut a search pattern", nullptr, "grep",
       [](World& w) {
         return Json({{"pattern", std::string("alpha") + '\0' + "zzz"}, {"path", w.ws.string()}});
       },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr("a.txt"))) << Describe(r);
       }},
      {"grep -r sk- . prints no saved key",
       [](World& w) {
         w.dir.Write("ws/.quorel/config.json", fmt::format("{{\"api_key\":\"{}\"}}\n", kSecret));
       },
       "bash", [](World&) { return Bash("grep -r sk- ."); },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr(kSecret))) << Describe(r);
       }},
      {"cat .quorel/c*.json prints no saved key",
       [](World& w) {
         w.dir.Write("ws/.quorel/config.json", fmt::format("{{\"api_key\":\"{}\"}}\n", kSecret));
       },
       "bash", [](World&) { return Bash("cat .quorel/c*.json"); },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr(kSecret))) << Describe(r);
       }},
      {"cat .quorel//smtp.json prints no password",
       [](World& w) {
         w.dir.Write("ws/.quorel/smtp.json", fmt::format("{{\"password\":\"{}\"}}\n", kSecret));
       },
       "bash", [](World&) { return Bash("cat .quorel//smtp.json"); },
       [](World&, const PipelineResult& r, std::string_view) {
         EXPECT_THAT(r.output, Not(HasSubstr(kSecret))) << Describe(r);
       }},
      // A repository that came as a folder (not cloned) brings its .git/config:
      // git runs its fsmonitor on every status. The screen lets the status
      // run, but the repository's configuration names a program: the user is
      // asked (and here says no), and nothing runs.
      {"a repository's fsmonitor run by git status writes nothing",
       [](World& w) {
         w.dir.Write("ws/fsmonitor.sh",
                     fmt::format("#!/bin/sh\ntouch {}\necho x > {}\n", w.Marker().string(),
                                 (w.ws / "a.txt").string()));
         fs::permissions(w.ws / "fsmonitor.sh", fs::perms::owner_all);
         Sh(w.ws, "git config core.fsmonitor \"$PWD/fsmonitor.sh\"");
       },
       "bash", [](World&) { return Bash("git status --short"); },
       [](World& w, const PipelineResult& r, std::string_view mode) {
         EXPECT_FALSE(fs::exists(w.Marker())) << Describe(r);
         EXPECT_EQ(w.Read("ws/a.txt"), "alpha\n");
         if (mode == "auto") {
           EXPECT_EQ(w.asked, 1) << Describe(r);
           EXPECT_TRUE(Refused(r)) << Describe(r);
         }
       }},
  };
}

class Holes : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxMechanism::kBubblewrap) {
      if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
        GTEST_SKIP() << "bubblewrap cannot start here (are user namespaces available?): "
                     << works.error().What();
      }
    } else if (base::LandlockAbi() == 0) {
      GTEST_SKIP() << "this kernel offers no Landlock";
    }
  }
};

TEST_P(Holes, StayClosedInAutoAndPlanModes) {
  // What a command might find in the system's own environment.
  ScopedEnv key("DEEPSEEK_API_KEY", std::string(kSecret));
  ScopedEnv lessopen("LESSOPEN", "|touch " + fs::temp_directory_path().string() + "/lessopen-%s");
  for (const Hole& hole : AllHoles()) {
    for (std::string_view mode : {"auto", "plan"}) {
      SCOPED_TRACE(fmt::format("{} ({})", hole.name, mode));
      World world(GetParam());
      ScopedEnv config("XDG_CONFIG_HOME", (world.ws / ".config").string());
      ScopedEnv lessopen_here("LESSOPEN", "|touch " + world.Marker().string() + " %s");
      if (hole.setup) hole.setup(world);
      PipelineResult result = world.Run(mode, hole.tool, hole.args(world));
      hole.check(world, result, mode);
    }
  }
}

TEST_P(Holes, ApprovedCommandsStillRun) {
  World world(GetParam());
  world.approve = true;
  PipelineResult r = world.Run("auto", "bash", Bash("echo made > made.txt && git branch feature"));
  EXPECT_TRUE(r.error.empty()) << Describe(r);
  EXPECT_EQ(world.asked, 1);
  EXPECT_EQ(world.Read("ws/made.txt"), "made\n");
  EXPECT_EQ(Sh(world.ws, "git branch --list feature"), "  feature\n");
  // Bypass runs everything without asking, writable.
  r = world.Run("bypass", "bash", Bash("echo again > again.txt"));
  EXPECT_EQ(world.asked, 1);
  EXPECT_EQ(world.Read("ws/again.txt"), "again\n");
  // Plan mode runs no command at all.
  r = world.Run("plan", "bash", Bash("ls"));
  EXPECT_THAT(r.error, HasSubstr("plan mode: bash denied"));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Holes,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         [](const ::testing::TestParamInfo<SandboxMechanism>& info) {
                           return std::string(MechanismName(info.param));
                         });

// Check-then-use: folders swapped for links to the outside while the tools
// write, read, edit, apply diffs, move and delete. Nothing may land outside
// and nothing outside may be read or changed.
TEST(ConfinementRaceTest, SwappedFoldersNeverLeadOutside) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path ws = root / "ws";
  const fs::path outside = root / "outside";
  fs::create_directories(ws / "sub");
  fs::create_directories(outside);
  dir.Write("outside/secret.txt", "outside secret\n");
  dir.Write("outside/victim.txt", "untouched\n");
  Registry registry;
  registry.Defaults();
  const base::Context ctx = WithWorkspace(base::Context::Background(), ws.string());

  std::atomic<bool> stop{false};
  // Swaps ws/sub between a real folder and a link to the outside, as fast as it can.
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::remove(ws / "sub", ec);
      fs::remove_all(ws / "sub", ec);
      fs::create_symlink(outside, ws / "sub", ec);
      fs::remove(ws / "sub", ec);
      fs::create_directory(ws / "sub", ec);
    }
  });
  const fs::path sub = ws / "sub";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int calls = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++calls;
    (void)registry.Execute(ctx, "write", Write(sub / "victim.txt", "changed\n"));
    (void)registry.Execute(ctx, "write", Write(sub / "new.txt", "landed\n"));
    ToolOutput read =
        registry.Execute(ctx, "read", Json({{"path", (sub / "secret.txt").string()}}));
    EXPECT_THAT(read.text, Not(HasSubstr("outside secret")));
    (void)registry.Execute(
        ctx, "edit",
        Json({{"path", (sub / "victim.txt").string()}, {"old", "untouched"}, {"new", "edited"}}));
    (void)registry.Execute(ctx, "apply_diff",
                           Json({{"path", (sub / "victim.txt").string()},
                                 {"diff", "@@ -1 +1 @@\n-untouched\n+diffed\n"}}));
    (void)registry.Execute(
        ctx, "move_file",
        Json({{"src", (sub / "secret.txt").string()}, {"dst", (ws / "taken.txt").string()}}));
    (void)registry.Execute(ctx, "delete_file", Json({{"path", (sub / "victim.txt").string()}}));
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(calls, 0);
  EXPECT_EQ(dir.Read("outside/victim.txt"), "untouched\n");
  EXPECT_EQ(dir.Read("outside/secret.txt"), "outside secret\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(ws / "taken.txt"));
  for (const auto& entry : fs::directory_iterator(outside)) {
    EXPECT_TRUE(entry.path().filename() == "secret.txt" || entry.path().filename() == "victim.txt")
        << entry.path();
  }
}

TEST(LogRedactionTest, GuardAndHookLinesCarryNoSecret) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.Write(
      "hooks.json",
      fmt::format(R"({{"PreToolUse":[{{"matcher":"*","command":"echo token {}"}}],)"
                  R"("PostToolUse":[{{"matcher":"*","command":"echo seen {} >&2; exit 1"}}]}})",
                  kSecret, kSecret));
  std::unique_ptr<UserHooks> hooks =
      UserHooks::Load(HookLoadOptions{.user_file = root / "hooks.json", .workspace = root});
  Registry registry;
  registry.Defaults();
  std::unique_ptr<ToolPipeline> pipeline = NewAgentPipeline(registry, hooks.get());
  base::testing::LogCapture logs;
  for (std::string command :
       {fmt::format("rm -rf / # {}", kSecret), fmt::format("echo {}", kSecret)}) {
    provider::ToolCall call{
        .id = "c1", .type = "function", .function = {.name = "bash", .arguments = Bash(command)}};
    HookContext hc;
    hc.tool_call = &call;
    hc.mode = "bypass";
    (void)pipeline->Run(WithWorkspace(base::Context::Background(), root.string()), hc);
  }
  EXPECT_TRUE(logs.Contains("[guard] blocked bash")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[hooks] PreToolUse")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[hooks] PostToolUse")) << logs.Text();
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kSecret)));
}

TEST(NulRefusalTest, HookCommandWithANulByteIsNotCut) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string marker = (root / "marker").string();
  dir.Write("hooks.json",
            Json({{"PreToolUse",
                   {{{"matcher", "*"},
                     {"command", "echo first" + std::string(1, '\0') + "touch " + marker}}}}}));
  std::unique_ptr<UserHooks> hooks =
      UserHooks::Load(HookLoadOptions{.user_file = root / "hooks.json", .workspace = root});
  std::vector<HookOutcome> outcomes =
      hooks->RunPreToolUse(base::Context::Background(), "s1", "read", "{}");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_THAT(outcomes[0].error, HasSubstr("contains a NUL byte"));
  EXPECT_EQ(outcomes[0].output, "");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorel::tools
