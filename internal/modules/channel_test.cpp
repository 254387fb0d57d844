/*
 * Checks how manifests become channel arguments and servers, and when a workspace needs trust. The
 * argument cases parse manifest text directly, while the server cases write module folders into a
 * temporary root, so listing, validation and window checks run too. The trust cases need just
 * paths, since the module folders they name are not created.
 */
#include "internal/modules/channel.h"

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/modules/window.h"

namespace quorel::modules {
namespace {

using base::testing::TempDir;
using Args = std::vector<std::string>;

TEST(ChannelTest, HeadlessArgumentsCarryTheRoots) {
  struct Case {
    std::string_view manifest;
    Args want;
  };
  // The cases cover in turn distinct flags with trimmed roots, one shared flag that merges equal
  // roots, blank flags or roots that add nothing, and a manifest without a channel.
  const Case cases[] = {
      {R"({"channel":{"command":"x","args":["-v"],"readFlag":"--read","writeFlag":"--write"},
          "roots":{"read":[" /data "],"write":["/data"]}})",
       {"-v", "--read", "/data", "--write", "/data"}},
      {R"({"channel":{"command":"x","readFlag":"--root","writeFlag":"--root"},
          "roots":{"read":["/data"],"write":["/data"]}})",
       {"--root", "/data"}},
      {R"({"channel":{"command":"x","readFlag":" "},"roots":{"read":["/a"],"write":["  "]}})", {}},
      {R"({"roots":{"read":["/a"]}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto m = ParseManifest(c.manifest);
    ASSERT_TRUE(m);
    EXPECT_EQ(ChannelArgs(*m), c.want);
  }
}

TEST(ChannelTest, ServersOfUsableAppModulesOnly) {
  TempDir root;
  root.Write("good/module.json", R"({"kind":"app","unconfined":true,
    "channel":{"command":"viewer-mcp","args":["--x"],"env":{"A":"1","T":"channel"},"gui":"viewer",
    "window":{"controlArgs":["--serve","{port}","--token={token}","{file}"],
              "bridgeArgs":["--connect","127.0.0.1:{port}"],"env":{"T":"{token}"},
              "unconfined":true}}})");
  // Two read roots put this app into the error state, as AppReason accepts at most one.
  root.Write("bad/module.json", R"({"kind":"app","channel":{"command":"x","readFlag":"-r"},
    "roots":{"read":["/a","/b"]}})");
  // A bare page is a usable module, but its kind is empty, so it gets no channel server.
  root.Write("page/index.html", "<p>");

  auto all = ChannelServers(root.path());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "good");
  EXPECT_EQ(all[0].command, "viewer-mcp");
  EXPECT_EQ(all[0].args, Args{"--x"});
  EXPECT_FALSE(ChannelServer(root.path(), "bad"));
  EXPECT_FALSE(ChannelServer(root.path(), "page"));

  // The blank token trims to empty, and controlArgs names {token}, so no bridge is built.
  EXPECT_FALSE(BridgeServer(root.path(), "good", 4100, " "));
  auto bridge = BridgeServer(root.path(), "good", 4100, "tok");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->args, (Args{"--connect", "127.0.0.1:4100"}));
  EXPECT_EQ(bridge->env.at("A"), "1");
  EXPECT_EQ(bridge->env.at("T"), "tok");

  auto m = ParseManifest(root.Read("good/module.json"));
  // An empty file leaves its argument in place as an empty string, so the count stays at four.
  EXPECT_EQ(WindowArgs(*m, 4100, "", "tok"), (Args{"--serve", "4100", "--token=tok", ""}));
}

TEST(ChannelTest, WorkspaceRootsNeedTrust) {
  TempDir ws;
  EXPECT_TRUE(ChannelsAllowed("/home/u/.local/share/quorel/modules", ws.path(), false));
  EXPECT_FALSE(ChannelsAllowed(ws / ".quorel/modules", ws.path(), false));
  EXPECT_TRUE(ChannelsAllowed(ws / ".quorel/modules", ws.path(), true));
  // The workspace folder itself counts as inside.
  EXPECT_FALSE(ChannelsAllowed(ws.path(), ws.path(), false));
}

}  // namespace
}  // namespace quorel::modules
