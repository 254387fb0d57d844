// A command that would run unasked but names a place its sandbox does not
// show it is asked instead: the user and the model learn why, where the
// command would only have found "No such file or directory".
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)

TEST(ReadOnlyCommandPaths, NamingAPlaceOutsideWhatTheySeeAsks) {
  // Setting options.mechanism makes the Sandbox constructor take bubblewrap without probing it, so
  // whether it works here has to be settled first.
  if (std::string why = WhyUnavailable(SandboxMechanism::kBubblewrap); !why.empty()) {
    GTEST_SKIP() << why;
  }
  base::testing::TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  dir.Write("ws/a.txt", "text\n");
  OutsideTmpDir outside;
  ASSERT_FALSE(outside.path().empty());
  outside.OpenToAll();
  outside.Write("notes.txt", "notes\n");
  // The name lies in the workspace but its target does not, so "cat link.txt" below must be judged
  // by where the link leads.
  fs::create_symlink(outside.path() / "notes.txt", ws / "link.txt");
  SandboxOptions options;
  options.mechanism = SandboxMechanism::kBubblewrap;
  options.paths = SandboxPaths::ForUser();
  Sandbox sandbox(options);
  const permissions::Engine engine = permissions::New(
      {permissions::WithWorkspaceRoot(ws.string()),
       permissions::WithVisibleTest([](const base::Context& ctx, const std::vector<fs::path>& paths,
                                       const fs::path& workspace) {
         // The sandbox comes from the context of the check, so each check needs WithSandbox;
         // without it SandboxFromContext would fall back to the process-wide default.
         return SandboxFromContext(ctx).ReadOnlySees(paths, workspace);
       })});
  const std::string far = (outside.path() / "notes.txt").string();
  struct Case {
    std::string command;
    bool asks;
  };
  // The cases that ask reach outside by different spellings: a plain path, a path after an option,
  // a link, "..", "~" and a detour through a visible folder. "../ws/../../x" goes up to the
  // parent, back into ws and up twice, so it ends at x beside the test's temporary folder;
  // "/usr/../var/log/syslog" begins in a visible folder and ends in /var/log.
  const Case kCases[] = {
      {"cat a.txt", false},
      {"grep -r text .", false},
      {"ls /usr/bin", false},
      {"cat /etc/hostname", false},
      {"git status", false},
      {"wc -c /etc/sha?ow", false},  // the kernel keeps it closed, whatever its name
      {"cat " + far, true},
      {"grep -r notes " + outside.path().string(), true},
      {"head --lines=3 " + far, true},
      {"cat link.txt", true},
      {"ls ..", true},
      {"cat ../ws/../../x", true},
      {"ls ~", true},
      {"ls /opt /srv", true},
      {"cat /usr/../var/log/syslog", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    // Declared inside the loop so that an ask in one case cannot count for the next.
    bool asked = false;
    base::Context ctx = WithSandbox(base::Context::Background(), &sandbox);
    ctx = permissions::WithPermissionCheck(
        ctx, [&](const base::Context&, const permissions::Request&) -> base::Result<bool> {
          // The callback records the question and approves it, so Check yields true whether or not
          // it asked; only this flag tells the two outcomes apart.
          asked = true;
          return true;
        });
    base::JsonWriter args;
    args.BeginObject().Field("command", c.command).EndObject();
    base::Result<bool> allowed =
        engine.Check(ctx, {.tool = "bash", .args = args.Take(), .mode = "auto"});
    ASSERT_TRUE(allowed.has_value()) << allowed.error().What();
    EXPECT_TRUE(*allowed);
    EXPECT_EQ(asked, c.asks);
  }
}

// A workspace opened through a link (/home -> /var/home) is bound at its real
// folder, where the names of its files are seen: nothing there asks.
TEST(ReadOnlyCommandPaths, AWorkspaceOpenedThroughALinkSeesItsOwnFiles) {
  if (std::string why = WhyUnavailable(SandboxMechanism::kBubblewrap); !why.empty()) {
    GTEST_SKIP() << why;
  }
  base::testing::TempDir dir;
  dir.Write("ws/a.txt", "text\n");
  // Only the parent is made canonical. Resolving the whole path would replace "linked" by "ws",
  // and the test would no longer open the workspace through a link.
  const fs::path linked = fs::canonical(dir.path()) / "linked";
  fs::create_symlink(fs::canonical(dir.path()) / "ws", linked);
  SandboxOptions options;
  options.mechanism = SandboxMechanism::kBubblewrap;
  options.paths = SandboxPaths::ForUser();
  Sandbox sandbox(options);
  const permissions::Engine engine = permissions::New(
      {permissions::WithWorkspaceRoot(linked.string()),
       permissions::WithVisibleTest([](const base::Context& ctx, const std::vector<fs::path>& paths,
                                       const fs::path& workspace) {
         // The engine's root is spelled through the link, while ReadOnlySees resolves the
         // workspace with Real before it makes the comparison. Both spellings must therefore lead
         // to the same folder for these commands to pass unasked.
         return SandboxFromContext(ctx).ReadOnlySees(paths, workspace);
       })});
  for (const std::string command : {"cat a.txt", "grep -r text .", "ls ./"}) {
    SCOPED_TRACE(command);
    bool asked = false;
    base::Context ctx = WithSandbox(base::Context::Background(), &sandbox);
    ctx = permissions::WithPermissionCheck(
        ctx, [&](const base::Context&, const permissions::Request&) -> base::Result<bool> {
          asked = true;
          return true;
        });
    base::JsonWriter args;
    args.BeginObject().Field("command", command).EndObject();
    base::Result<bool> allowed =
        engine.Check(ctx, {.tool = "bash", .args = args.Take(), .mode = "auto"});
    ASSERT_TRUE(allowed.has_value()) << allowed.error().What();
    // A true result alone would prove nothing here, as the callback approves whatever it is asked.
    EXPECT_FALSE(asked);
  }
}


// The ask test and the sandbox read one description of what a read-only
// command sees: an argument asks exactly when it reaches an existing place
// outside it, however the shell spells it (braces, variables, a walk through
// /proc/self), and /dev is the sandbox's small one.
TEST(ReadOnlyCommandPaths, TheAskTestAndTheSandboxAgree) {
  for (SandboxMechanism mechanism : {SandboxMechanism::kBubblewrap, SandboxMechanism::kLandlock}) {
    SCOPED_TRACE(MechanismName(mechanism));
    // Moves on to the other mechanism; GTEST_SKIP would return from the whole test and leave
    // Landlock untried where just bubblewrap is unavailable.
    if (std::string why = WhyUnavailable(mechanism); !why.empty()) continue;
    base::testing::TempDir dir;
    const fs::path ws = fs::canonical(dir.path()) / "ws";
    // The file's first line holds the text that the grep cases look for, hence the expected
    // "src/api.go:1:". The pattern looks like an absolute path, yet it must not cause an ask.
    dir.Write("ws/src/api.go", "route(\"/api/v1/users\")\n");
    dir.Write("ws/a.txt", "text\n");
    OutsideTmpDir outside;
    ASSERT_FALSE(outside.path().empty());
    outside.OpenToAll();
    outside.Write("notes.txt", "notes\n");
    ScopedEnv env;
    // One variable leads out of the workspace and one into it, so the cases show that the verdict
    // follows the variable's value: $OLDPWD asks, $QUOREL_TEST_INSIDE does not.
    env.Set("OLDPWD", outside.path().string());
    env.Set("QUOREL_TEST_INSIDE", (ws / "src").string());
    SandboxOptions options;
    options.mechanism = mechanism;
    options.paths = SandboxPaths::ForUser();
    Sandbox sandbox(options);
    struct Case {
      std::string command;
      bool asks;
      std::string prints;  // what it prints when it runs unasked
    };
    // A brace list is judged by all its expansions: "/u{sr,nused}" gives /usr and /unused and does
    // not ask, but one outside folder beside /usr is enough to ask. "src/{x,y}{1..3}" gives six
    // missing names in a visible folder, so it runs and fails by itself, whereas a missing name in
    // the existing outside folder asks. /proc/self/cwd stands for the workspace and
    // /proc/self/root for the root folder, so what follows them decides; the same links of process
    // 1 ask.
    std::vector<Case> cases = {
        {"grep -rn \"/api/v1/users\" src", false, "src/api.go:1:"},
        {"grep -rn /api/v1/users src", false, "src/api.go:1:"},
        {"cat /no-such-folder/x", false, "No such file"},
        {"ls {src,a.txt}", false, "api.go"},
        {"ls src/{x,y}{1..3}", false, "No such file"},
        {"ls {" + outside.path().string() + ",/usr}", true, ""},
        {"ls /u{sr,nused}", false, "bin"},
        {"ls $OLDPWD", true, ""},
        {"ls ${OLDPWD}/notes.txt", true, ""},
        {"ls $QUOREL_TEST_INSIDE", false, ""},
        {"ls $PWD/src", false, "api.go"},
        {"ls /proc/self/cwd/..", true, ""},
        {"ls /proc/thread-self/cwd/../..", true, ""},
        {"ls /proc/self/cwd/src", false, "api.go"},
        {"cat /proc/self/root/etc/hostname", false, ""},
        {"ls /proc/self/root" + outside.path().string(), true, ""},
        {"ls /proc/1/root/", true, ""},
        {"ls /proc/1/cwd/", true, ""},
        {"ls /proc/self/fd/0/..", true, ""},
        {"ls " + (outside.path() / "missing").string(), true, ""},
        {"cat /dev/null", false, ""},
        {"head -c 4 /dev/zero", false, ""},
        {"ls /dev/pts", false, ""},
    };
    // These belong to the host's /dev and not to the small one a read-only command gets, unlike
    // /dev/null, /dev/zero and /dev/pts above.
    for (std::string_view device : {"/dev/disk/by-id", "/dev/block", "/dev/mapper", "/dev/vda",
                                    "/dev/sda", "/dev/mem", "/dev/kmsg", "/dev/input", "/dev/mqueue",
                                    "/dev/hugepages", "/dev/loop0", "/dev/cpu"}) {
      // Hosts differ in which of these they have; an absent one is left out instead of being
      // expected to ask.
      if (fs::exists(device)) cases.push_back({"ls " + std::string(device), true, ""});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      // This checks the permission side; the run below checks the sandbox side with the same
      // workspace and command. If the two views drifted apart, a command that passed unasked would
      // fail to print what it should.
      EXPECT_EQ(AsksInAuto(sandbox, ws, c.command), c.asks);
      // An empty `prints` leaves just the verdict checked, as for /etc/hostname, whose content
      // depends on the host. Commands that ask are not run at all.
      if (!c.asks && !c.prints.empty()) {
        EXPECT_THAT(RunIn(sandbox, ws, c.command, SandboxLevel::kReadOnly),
                    ::testing::HasSubstr(c.prints));
      }
    }
  }
}

}  // namespace
}  // namespace quorel::tools
