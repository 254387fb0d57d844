// A command that would run unasked but names a place its sandbox does not
// show it is asked instead: the user and the model learn why, where the
// command would only have found "No such file or directory".
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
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
  fs::create_symlink(outside.path() / "notes.txt", ws / "link.txt");
  SandboxOptions options;
  options.mechanism = SandboxMechanism::kBubblewrap;
  options.paths = SandboxPaths::ForUser();
  Sandbox sandbox(options);
  const permissions::Engine engine = permissions::New(
      {permissions::WithWorkspaceRoot(ws.string()),
       permissions::WithVisibleTest([](const base::Context& ctx, const std::vector<fs::path>& paths,
                                       const fs::path& workspace) {
         return SandboxFromContext(ctx).ReadOnlySees(paths, workspace);
       })});
  const std::string far = (outside.path() / "notes.txt").string();
  struct Case {
    std::string command;
    bool asks;
  };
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
    bool asked = false;
    base::Context ctx = WithSandbox(base::Context::Background(), &sandbox);
    ctx = permissions::WithPermissionCheck(
        ctx, [&](const base::Context&, const permissions::Request&) -> base::Result<bool> {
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
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace quorel::tools
