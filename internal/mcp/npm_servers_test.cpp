// The manager against the MCP servers people actually install from npm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"

namespace quorel::mcp {
namespace {

using base::Context;
using ::testing::Contains;
using ::testing::HasSubstr;

// Skips when node is missing; with node present the servers must be installed
// (scripts/install-test-servers.sh), so a missing install is a failure.
#define QUOREL_NPM_SERVER_OR_SKIP(var, name, package, ...)                           \
  if (!testing::NodeProgram()) GTEST_SKIP() << "node is not installed";              \
  std::optional<Server> var = testing::NpmServer(name, package, ##__VA_ARGS__);      \
  ASSERT_TRUE(var) << package << " is not installed in " << testing::NpmServersDir() \
                   << ": run scripts/install-test-servers.sh"

// Drives a Manager end to end against real MCP servers run by node: register one server, discover
// its tools, then call them by full name and check the answers. Each test has its own Manager and
// a single 60-second context that covers discovery and the calls after it. A tool's presence in
// the discovered list is checked before it is called. ToolNames reduces the tools to their own
// names so that Contains can match them.
std::vector<std::string> ToolNames(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.name);
  return out;
}

TEST(NpmServersTest, EverythingServerToolsTextAndImage) {
  // The macro expands to several statements that may end the test early and otherwise declare
  // server in this scope, so it has to stand at the top level of the test body.
  QUOREL_NPM_SERVER_OR_SKIP(server, "everything", "server-everything",
                            std::vector<std::string>{"stdio"});
  Manager m;
  m.Register(*server);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  base::ScopedCancel release(cancel);

  std::vector<Tool> tools = m.Discover(ctx);
  // The message gives the reason of the first status entry; the empty check keeps [0] from
  // indexing an empty list.
  ASSERT_FALSE(tools.empty()) << (m.Status().empty() ? "" : m.Status()[0].reason);
  EXPECT_THAT(ToolNames(tools), Contains("echo"));
  EXPECT_THAT(ToolNames(tools), Contains("get-tiny-image"));
  for (const Tool& t : tools) {
    EXPECT_EQ(t.full_name, "everything_" + t.name);
    EXPECT_TRUE(nlohmann::json::accept(t.input_schema)) << t.name;
  }

  // Cyrillic and angle brackets must come back unescaped; the substring match leaves room for text
  // the server puts around them.
  tools::ToolOutput echo = m.Execute(ctx, "everything_echo", R"({"message":"привет, <mcp>"})");
  ASSERT_TRUE(echo.ok()) << echo.error->What();
  EXPECT_THAT(echo.text, HasSubstr("привет, <mcp>"));

  CallContent image = m.ExecuteContent(ctx, "everything_get-tiny-image", "{}");
  ASSERT_FALSE(image.error) << image.error->What();
  bool found = false;
  for (const ContentPart& part : image.parts) {
    if (part.type != "image") continue;
    found = true;
    EXPECT_EQ(part.mime_type, "image/png");
    EXPECT_FALSE(part.data.empty());
  }
  // Without this check an answer with no image part would pass, since the loop would assert
  // nothing.
  EXPECT_TRUE(found);
  EXPECT_THAT(m.Execute(ctx, "everything_get-tiny-image", "{}").text, HasSubstr("[image content]"));

  // A protocol-level refusal fails the call and keeps the server.
  tools::ToolOutput bad = m.Execute(ctx, "everything_echo", R"({"message": 5})");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(m.Status()[0].tombstoned);
  EXPECT_TRUE(m.Execute(ctx, "everything_echo", R"({"message":"again"})").ok());
}

TEST(NpmServersTest, FilesystemServerListsToolsOnATemporaryFolder) {
  // Declared before the manager so that it is destroyed after it: the folder must outlast the
  // manager whose server works on it.
  base::testing::TempDir dir;
  dir.Write("notes.txt", "hello from the test");
  QUOREL_NPM_SERVER_OR_SKIP(server, "fs", "server-filesystem",
                            std::vector<std::string>{dir.path().string()});
  Manager m;
  m.Register(*server);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  base::ScopedCancel release(cancel);

  std::vector<Tool> tools = m.Discover(ctx);
  ASSERT_FALSE(tools.empty()) << (m.Status().empty() ? "" : m.Status()[0].reason);
  EXPECT_THAT(ToolNames(tools), Contains("read_text_file"));
  EXPECT_THAT(ToolNames(tools), Contains("list_directory"));

  // dump() escapes the path, so backslashes or quotes in it still give valid JSON arguments.
  tools::ToolOutput listing =
      m.Execute(ctx, "fs_list_directory", nlohmann::json{{"path", dir.path().string()}}.dump());
  ASSERT_TRUE(listing.ok()) << listing.error->What();
  EXPECT_THAT(listing.text, HasSubstr("notes.txt"));
}

}  // namespace
}  // namespace quorel::mcp
