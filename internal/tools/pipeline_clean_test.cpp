// Tool results as the model and the card get them: whatever tool made a
// result — the search tool, the folder listing, a command in the real
// sandbox, an outside server's tool — its control characters and bytes that
// are not text arrive escaped, never as they are.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/pipeline.h"
#include "internal/tools/pipeline_hooks.h"
#include "internal/tools/registry.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every byte a terminal or the page could take for something else than a
// character: C0 but the tab and the line feed, DEL, C1 (as UTF-8), and a
// carriage return not followed by a line feed.
void ExpectNoControls(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && !crlf) || c == 0x7f;
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    EXPECT_FALSE(control || c1) << fmt::format("byte {:#04x} at {} in {:?}", c, i, text);
  }
}

// A workspace with the agent's registry, pipeline and permission policy over
// it, commands in bubblewrap.
struct World {
  base::testing::TempDir dir;
  fs::path ws = fs::canonical(dir.path()) / "ws";
  std::unique_ptr<Sandbox> sandbox;
  Registry registry;
  std::unique_ptr<ToolPipeline> pipeline;
  permissions::Engine engine;

  World() {
    fs::create_directories(ws);
    SandboxOptions options;
    options.mechanism = SandboxMechanism::kBubblewrap;
    options.paths.home = dir.path() / "home";
    options.paths.user_dir = dir.path() / "home/.config/quorel";
    sandbox = std::make_unique<Sandbox>(options);
    registry.Defaults();
    pipeline = NewAgentPipeline(registry, nullptr);
    engine = permissions::New({permissions::WithWorkspaceRoot(ws.string())});
  }

  PipelineResult Run(std::string_view tool, const nlohmann::json& args) {
    base::Context ctx = WithWorkspace(base::Context::Background(), ws.string());
    ctx = WithSandbox(ctx, sandbox.get());
    ctx = permissions::WithPermissionCheckArgs(
        ctx, [](const base::Context&, const permissions::Request&) {
          permissions::Decision yes;
          yes.allowed = true;
          return base::Result<permissions::Decision>(yes);
        });
    provider::ToolCall call{.id = "c1",
                            .type = "function",
                            .function = {.name = std::string(tool), .arguments = args.dump()}};
    HookContext hc;
    hc.tool_call = &call;
    hc.mode = "auto";
    hc.perm_check = [this](const base::Context& c, const permissions::Request& r) {
      return engine.Check(c, r);
    };
    hc.perm_check_args = [this](const base::Context& c, const permissions::Request& r) {
      return engine.CheckArgs(c, r);
    };
    return pipeline->Run(ctx, hc);
  }
};

TEST(ToolResultCleaningTest, ControlBytesArriveEscapedFromEveryTool) {
  if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
    GTEST_SKIP() << "bubblewrap cannot start here: " << works.error().What();
  }
  World w;
  // A file's contents with a colour escape, a bell, a CSI as C1, an OSC title,
  // a backspace and DEL; a name with an escape and one with a carriage return;
  // a binary tail with NUL, VT, FF, SO and SI.
  const std::string painted =
      "needle \x1b[31mred\x07 \xc2\x9b"
      "2J \x1b]0;title\x07 back\bspace del\x7f end\n";
  w.dir.Write("ws/painted.txt", painted);
  w.dir.Write("ws/red\x1b[31m.txt", "x\n");
  w.dir.Write("ws/over\rwritten.txt", "x\n");
  w.dir.Write("ws/tail.bin", std::string("text\0\x0b\x0c\x0e\x0f!", 10));
  w.registry.Register(Tool{.name = "srv_echo",
                           .description = "an outside server's tool",
                           .input_schema = "{}",
                           .handler = [](const base::Context&, std::string_view) -> ToolOutput {
                             return std::string("from the server \x1b[2J\x9b\r\n", 23);
                           },
                           .risk = std::string(kRiskLow),
                           .external = true,
                           .server = "srv"});

  struct Case {
    std::string_view tool;
    nlohmann::json args;
    std::vector<std::string> escaped;  // what the result must show
    std::string kept;                  // text that passes as it is
  };
  const Case kCases[] = {
      {"grep",
       {{"pattern", "needle"}},
       {"\\x1b[31mred\\x07", "\\xc2\\x9b2J", "\\x1b]0;title\\x07", "back\\x08space", "del\\x7f"},
       "needle"},
      {"list_directory", {{"path", "."}}, {"red\\x1b[31m.txt", "over\\x0dwritten.txt"}, "f  "},
      {"bash", {{"command", "ls"}}, {"red\\x1b[31m.txt", "over\\x0dwritten.txt"}, "painted.txt"},
      {"bash", {{"command", "tail -c 6 tail.bin"}}, {"\\x00\\x0b\\x0c\\x0e\\x0f!"}, ""},
      {"srv_echo", nlohmann::json::object(), {"\\x1b[2J", "\\x9b"}, "from the server"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args.dump()));
    PipelineResult r = w.Run(c.tool, c.args);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_FALSE(r.skipped) << r.skip_reason;
    ExpectNoControls(r.output);
    for (const std::string& part : c.escaped) EXPECT_THAT(r.output, HasSubstr(part));
    EXPECT_THAT(r.output, HasSubstr(c.kept));
  }
}

// A line break of Windows stays one, and a result with nothing to escape
// passes unchanged.
TEST(ToolResultCleaningTest, CrlfAndPlainTextPassUnchanged) {
  if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
    GTEST_SKIP() << "bubblewrap cannot start here: " << works.error().What();
  }
  World w;
  w.dir.Write("ws/dos.txt", "first\r\nsecond\r\n\tthird — ок\r\n");
  PipelineResult r = w.Run("read", {{"path", "dos.txt"}});
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.output, "```\nfirst\nsecond\n\tthird — ок\n```");
  r = w.Run("grep", {{"pattern", "ir"}});
  EXPECT_THAT(r.output, HasSubstr(":1:first\r\n"));
  EXPECT_THAT(r.output, HasSubstr(":3:\tthird — ок"));
}

}  // namespace
}  // namespace quorel::tools
