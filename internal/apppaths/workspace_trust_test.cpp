#include "internal/apppaths/workspace_trust.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::apppaths {
namespace {

namespace fs = std::filesystem;

// A per-user folder and two workspaces of a temporary folder; the
// environment and the root are the test's own and restored after it.
class WorkspaceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    unsetenv("HOME");
    setenv("XDG_CONFIG_HOME", (tmp_ / "cfg").c_str(), 1);
    fs::create_directories(tmp_ / "ws" / ".quorel");
    fs::create_directories(tmp_ / "other");
    ws_ = fs::canonical(tmp_ / "ws").string();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  base::testing::TempDir tmp_;
  std::string ws_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(WorkspaceTrustTest, TrustIsKeptPerWorkspaceByItsRealPathAndRevocable) {
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));
  fs::create_symlink(tmp_ / "ws", tmp_ / "link");

  // Trusted through a link: the real folder is listed, once.
  auto trusted = TrustWorkspace(tmp_ / "link");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().What();
  EXPECT_EQ(*trusted, ws_);
  ASSERT_TRUE(TrustWorkspace(tmp_ / "ws" / "." / ".quorel" / "..").has_value());
  EXPECT_EQ(TrustedWorkspaces().value(), std::vector<std::string>{ws_});
  EXPECT_EQ(TrustedWorkspacesPath(), tmp_ / "cfg" / "quorel" / "trusted-workspaces.json");

  // Every way to the folder counts; another folder does not.
  EXPECT_TRUE(UserTrustsWorkspace(tmp_ / "ws"));
  EXPECT_TRUE(UserTrustsWorkspace(tmp_ / "link"));
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "other"));
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "missing"));

  ASSERT_TRUE(TrustWorkspace(tmp_ / "other").has_value());
  // A path that is not listed changes nothing; one that is, as listed.
  ASSERT_TRUE(RevokeWorkspaceTrust(tmp_ / "nowhere").has_value());
  EXPECT_EQ(TrustedWorkspaces().value().size(), 2u);
  ASSERT_TRUE(RevokeWorkspaceTrust(ws_).has_value());
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));
  EXPECT_TRUE(UserTrustsWorkspace(tmp_ / "other"));
  // A listed folder that is gone since can still be taken off.
  fs::remove(tmp_ / "other");
  const std::string other = TrustedWorkspaces().value().at(0);
  ASSERT_TRUE(RevokeWorkspaceTrust(other).has_value());
  EXPECT_TRUE(TrustedWorkspaces().value().empty());
}

TEST_F(WorkspaceTrustTest, AWorkspaceCannotTrustItself) {
  const std::string listing = R"({"workspaces":[")" + ws_ + R"("]})";
  // Its own state folder holding the list counts for nothing.
  tmp_.Write("ws/.quorel/trusted-workspaces.json", listing);
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));

  // Without a user configuration folder the per-user folder would be the
  // workspace's own: nothing is trusted, and trusting has nowhere to go.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));
  EXPECT_TRUE(TrustedWorkspacesPath().empty());
  auto refused = TrustWorkspace(tmp_ / "ws");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::kUnavailable));
  EXPECT_NE(refused.error().What().find("папка настроек пользователя"), std::string::npos);

  // A link planted at the file's name is not followed to a list elsewhere.
  setenv("XDG_CONFIG_HOME", (tmp_ / "cfg").c_str(), 1);
  fs::create_directories(tmp_ / "cfg" / "quorel");
  fs::create_symlink(tmp_ / "ws" / ".quorel" / "trusted-workspaces.json",
                     tmp_ / "cfg" / "quorel" / "trusted-workspaces.json");
  EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));
}

TEST_F(WorkspaceTrustTest, ADamagedListTrustsNothingAndIsLeftAsItWas) {
  for (std::string_view damaged :
       {std::string_view("{not json"), std::string_view(R"({"workspaces":"/x"})"),
        std::string_view(R"({"workspaces":[1]})"), std::string_view("[]")}) {
    SCOPED_TRACE(damaged);
    tmp_.Write("cfg/quorel/trusted-workspaces.json", damaged);
    EXPECT_FALSE(UserTrustsWorkspace(tmp_ / "ws"));
    auto refused = TrustWorkspace(tmp_ / "ws");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().What().find("повреждён"), std::string::npos);
    EXPECT_FALSE(TrustedWorkspaces().has_value());
    EXPECT_EQ(tmp_.Read("cfg/quorel/trusted-workspaces.json"), damaged);
  }
}

}  // namespace
}  // namespace quorel::apppaths
