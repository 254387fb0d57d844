/*
 * Checks the trust rules from both sides: the environment switch and the stored trust that open a
 * workspace's configuration, and the address and file tests that work without trust. The tests
 * change process-wide state, namely environment variables and the workspace root, so each sets
 * what it depends on before asking. The stored-trust test also follows the answer into plugin
 * discovery, which takes it as an option.
 */
#include "internal/app/trust.h"

#include <gtest/gtest.h>

#include "internal/app/testing/scoped_env.h"
#include "internal/apppaths/apppaths.h"
#include "internal/apppaths/workspace_trust.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/plugins/discovery.h"

namespace quorel::app {
namespace {

using testing::ScopedEnv;

TEST(TrustTest, SwitchValues) {
  ScopedEnv env;
  for (std::string_view yes : {" TRUE ", "Yes", "1", "on"}) {
    env.Set(kTrustEnv, yes);
    EXPECT_TRUE(WorkspaceConfigTrusted()) << yes;
  }
  // These values fall through to the stored trust, so false here also needs a root that the user
  // has not trusted.
  for (std::string_view no : {"2", "y", "enabled", ""}) {
    env.Set(kTrustEnv, no);
    EXPECT_FALSE(WorkspaceConfigTrusted()) << no;
  }
  env.Unset(kTrustEnv);
  EXPECT_FALSE(WorkspaceConfigTrusted());
}

TEST(TrustTest, LocalAddressesByHostOnly) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"", true},
      {"  ", true},
      {"localhost:11434", true},
      {"http://127.0.0.1:8080/v1", true},
      {"https://[::1]:9000/v1", true},
      {"http://0.0.0.0:1234", true},
      {"http://169.254.10.20/v1", false},  // link-local is another machine's
      {"http://[fe80::1]/v1", false},
      {"http://192.168.1.10/v1", false},
      {"https://api.example.com/localhost/v1", false},
      {"https://localhost.example.com", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrustedBaseURL(c.url), c.local) << c.url;
  }
}

// The trust a user gave the workspace from the page counts like the switch,
// from the moment it is given until it is taken back.
TEST(TrustTest, TheUsersStoredTrustOfTheWorkspaceCountsLikeTheSwitch) {
  ScopedEnv env;
  base::testing::TempDir tmp;
  // The stored trust lives in the per-user folder, which is derived from XDG_CONFIG_HOME; pointing
  // it into the temporary folder starts the test with no trust given. The switch is unset because
  // it would answer true before the stored trust is looked at.
  env.Unset(kTrustEnv).Set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  std::filesystem::create_directories(tmp / "ws" / "mailing");
  tmp.Write("ws/mailing/plugin.json", R"({"id":"mailing.registry","name":"Реестр"})");
  // WorkspaceConfigTrusted() asks about apppaths::Root(), so the root must be the same folder that
  // is trusted and revoked below.
  apppaths::SetRoot((tmp / "ws").string());
  const std::vector<ProviderConfig> foreign = {{.base_url = "https://a.example/v1"}};
  // Trust is read inside the lambda at each call, so the same expression gives 0, then 1, then 0
  // plugins as trust is given and taken back.
  const auto workspace_plugins = [&] {
    return plugins::Discover(tmp / "ws", {.workspace_trusted = WorkspaceConfigTrusted(),
                                          .program_roots = std::vector<std::filesystem::path>{}})
        .size();
  };
  EXPECT_FALSE(WorkspaceConfigTrusted());
  EXPECT_EQ(UntrustedRemoteBaseURLs(false, foreign).size(), 1u);
  EXPECT_EQ(workspace_plugins(), 0u);

  ASSERT_TRUE(apppaths::TrustWorkspace(tmp / "ws").has_value());
  EXPECT_TRUE(WorkspaceConfigTrusted());
  EXPECT_TRUE(UntrustedRemoteBaseURLs(false, foreign).empty());
  EXPECT_EQ(workspace_plugins(), 1u);

  ASSERT_TRUE(apppaths::RevokeWorkspaceTrust(tmp / "ws").has_value());
  EXPECT_FALSE(WorkspaceConfigTrusted());
  EXPECT_EQ(workspace_plugins(), 0u);
}

TEST(TrustTest, OnlyForeignAddressesAreListedUnlessExplicitOrTrusted) {
  ScopedEnv env;
  env.Unset(kTrustEnv);
  const std::vector<ProviderConfig> providers = {{.base_url = "http://localhost:11434/v1"},
                                                 {.base_url = " https://a.example/v1 "},
                                                 {.base_url = ""},
                                                 {.base_url = "https://a.example/v1"}};
  // The local and the empty address are skipped, the padded one is listed trimmed, and the
  // repeated one stays, giving one entry for each refused provider.
  EXPECT_EQ(UntrustedRemoteBaseURLs(false, providers),
            (std::vector<std::string>{"https://a.example/v1", "https://a.example/v1"}));
  EXPECT_TRUE(UntrustedRemoteBaseURLs(true, providers).empty());
  env.Set(kTrustEnv, "true");
  EXPECT_TRUE(UntrustedRemoteBaseURLs(false, providers).empty());
}

TEST(TrustTest, FilePresenceIgnoresFolders) {
  base::testing::TempDir dir;
  EXPECT_FALSE(ConfigFilePresent(dir / "cron.json"));
  // The folder takes the very name looked for, so existence alone would give true here.
  std::filesystem::create_directories(dir / "cron.json");
  EXPECT_FALSE(ConfigFilePresent(dir / "cron.json"));
  EXPECT_TRUE(ConfigFilePresent(dir.Write("mcp.json", "{}")));
}

TEST(TrustTest, WarningTextsNameTheFileAndTheSwitch) {
  auto w = RoutingWarning("/w/.quorel/config.json", {"https://a", "https://b"});
  EXPECT_EQ(w.code, "workspace-config-untrusted-base-url");
  // Position 0 means that the text begins with this phrase, not merely that it holds it.
  EXPECT_EQ(w.text.find("Маршрутизация из /w/.quorel/config.json не применена"), 0u);
  EXPECT_NE(w.text.find("(https://a, https://b)"), std::string::npos);
  EXPECT_NE(w.text.find("QUOREL_TRUST_WORKSPACE_CONFIG=1."), std::string::npos);
}

}  // namespace
}  // namespace quorel::app
