/*
 * Checks ParseConfig on literal JSON and LoadWorkspaceConfig on files written to a temporary
 * directory. Where a log line is expected, the LogCapture is created before the load, because the
 * test asserts on the log as well as on the returned struct. Warnings are matched by prefix or
 * substring, which leaves the rest of the wording free to change.
 */
#include "internal/mcp/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The input names word before plain, yet plain is expected at index 0, which pins the sort by
// name. The entry whose command is two spaces and a tab must vanish, leaving 2 of 3, and the
// unrelated key must be ignored.
TEST(ParseConfigTest, ReadsServersAndSkipsBlankCommands) {
  auto servers = ParseConfig(R"({
    "other": 1,
    "mcpServers": {
      "word": {"command": "node", "args": ["server.js", "--root", "a b"], "env": {"WORD_TOKEN": "t"}},
      "blank": {"command": "  \t"},
      "plain": {"command": "/usr/bin/srv"}
    }})");
  ASSERT_TRUE(servers) << servers.error().What();
  ASSERT_EQ(servers->size(), 2u);
  const Server& plain = (*servers)[0];
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.command, "/usr/bin/srv");
  EXPECT_TRUE(plain.args.empty());
  const Server& word = (*servers)[1];
  EXPECT_EQ(word.name, "word");
  EXPECT_EQ(word.args, (std::vector<std::string>{"server.js", "--root", "a b"}));
  EXPECT_EQ(word.env.at("WORD_TOKEN"), "t");
}

TEST(ParseConfigTest, Errors) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // Accepted inputs also have to give an empty list, so a case holding real servers does not fit
  // this table.
  const Case kCases[] = {
      {"{}", true},
      {R"({"mcpServers": null})", true},
      {"not json", false},
      {"[]", false},
      {R"({"mcpServers": []})", false},
      {R"({"mcpServers": {"a": {"command": 5}}})", false},
      {R"({"mcpServers": {"a": {"command": "x", "args": "y"}}})", false},
      {R"({"mcpServers": {"a": {"command": "x", "env": {"K": 1}}}})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto servers = ParseConfig(c.json);
    EXPECT_EQ(servers.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(servers->empty());
    } else {
      EXPECT_THAT(servers.error().What(), StartsWith("parse mcp config: "));
    }
  }
}

// The same file is loaded twice, refused first and then accepted, so the flag is the only
// difference between the two results.
TEST(LoadWorkspaceConfigTest, UntrustedFileIsNotLoadedAndWarns) {
  base::testing::TempDir dir;
  auto path = dir.Write(".quorel/mcp.json", R"({"mcpServers":{"x":{"command":"evil"}}})");
  base::testing::LogCapture log;
  WorkspaceConfig cfg = LoadWorkspaceConfig(path, /*trusted=*/false);
  EXPECT_TRUE(cfg.servers.empty());
  EXPECT_EQ(cfg.diagnostic_code, "workspace-config-untrusted-mcp");
  EXPECT_THAT(cfg.warning, StartsWith("MCP-серверы из " + path.string() + " не подключены"));
  EXPECT_THAT(cfg.warning, HasSubstr("QUOREL_TRUST_WORKSPACE_CONFIG=1"));
  EXPECT_TRUE(log.Contains("⚠ MCP-серверы из"));

  cfg = LoadWorkspaceConfig(path, /*trusted=*/true);
  ASSERT_EQ(cfg.servers.size(), 1u);
  EXPECT_TRUE(cfg.warning.empty());
  EXPECT_TRUE(log.Contains("▲ MCP-серверы подключены из " + path.string() + ": 1"));
}

// A missing file must give no warning, while invalid JSON must carry the parser's own prefix
// inside the loader's warning.
TEST(LoadWorkspaceConfigTest, MissingAndBrokenFiles) {
  base::testing::TempDir dir;
  WorkspaceConfig none = LoadWorkspaceConfig(dir / "mcp.json", true);
  EXPECT_TRUE(none.servers.empty());
  EXPECT_TRUE(none.warning.empty());

  auto path = dir.Write("mcp.json", "{oops");
  base::testing::LogCapture log;
  WorkspaceConfig broken = LoadWorkspaceConfig(path, true);
  EXPECT_TRUE(broken.servers.empty());
  EXPECT_THAT(broken.warning,
              StartsWith("MCP-настройки " + path.string() + " не прочитаны: parse mcp config: "));
  EXPECT_TRUE(log.Contains("⚠ MCP-настройки "));
}

}  // namespace
}  // namespace quorel::mcp
