#include "internal/apppaths/apppaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::apppaths {
namespace {

// Each test sets the environment and current folder it needs and restores them.
class AppPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    SaveEnv("HOME", old_home_);
    SaveEnv("XDG_CONFIG_HOME", old_xdg_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    RestoreEnv("HOME", old_home_);
    RestoreEnv("XDG_CONFIG_HOME", old_xdg_);
  }
  static void SaveEnv(const char* name, std::optional<std::string>& slot) {
    const char* v = std::getenv(name);
    if (v != nullptr) slot = v;
  }
  static void RestoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  base::testing::TempDir tmp_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_, old_xdg_;
};

// Root is process-wide and can only be set, so one test walks through its life.
TEST_F(AppPathsTest, RootFollowsCurrentFolderUntilSetThenStaysAbsolute) {
  std::filesystem::path canonical = std::filesystem::canonical(tmp_.path());
  std::filesystem::current_path(canonical);
  EXPECT_EQ(Root(), canonical);

  SetRoot("   \t ");
  EXPECT_EQ(Root(), canonical);

  std::filesystem::create_directories(canonical / "work" / "sub");
  SetRoot("  work/./sub/../sub/ ");
  EXPECT_EQ(Root(), canonical / "work" / "sub");
  EXPECT_EQ(Dir(), canonical / "work" / "sub" / ".quorel");

  // The current folder no longer matters once the root is set.
  std::filesystem::current_path("/");
  EXPECT_EQ(Root(), canonical / "work" / "sub");
}

TEST_F(AppPathsTest, MachineDirUsesUserConfigFolderElseWorkspace) {
  setenv("XDG_CONFIG_HOME", (tmp_.path() / "cfg").c_str(), 1);
  EXPECT_EQ(MachineDir({"checkpoints"}),
            tmp_.path() / "cfg" / "quorel" / "machine" / "checkpoints");
  EXPECT_EQ(MachineDir(), tmp_.path() / "cfg" / "quorel" / "machine");
  EXPECT_EQ(UserDir(), tmp_.path() / "cfg" / "quorel");

  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", tmp_.path().c_str(), 1);
  EXPECT_EQ(MachineDir({"a", "b"}), tmp_.path() / ".config" / "quorel" / "machine" / "a" / "b");

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(UserConfigDir().has_value());
  EXPECT_EQ(MachineDir({"checkpoints"}), Dir() / "machine" / "checkpoints");
}

// The per-user folder holds the conversations and keys: no moment where
// others may enter it, and an older open one is closed.
TEST_F(AppPathsTest, TheUserFolderIsTheUsersAloneFromTheStart) {
  const mode_t old_umask = ::umask(022);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  setenv("XDG_CONFIG_HOME", (tmp_.path() / "fresh" / "cfg").c_str(), 1);
  auto made = MakeUserDir();
  ASSERT_TRUE(made.has_value()) << made.error().What();
  EXPECT_EQ(*made, tmp_.path() / "fresh" / "cfg" / "quorel");
  EXPECT_EQ(mode(*made), 0700u);
  EXPECT_EQ(mode(tmp_.path() / "fresh" / "cfg"), 0700u);  // a config folder it had to make

  setenv("XDG_CONFIG_HOME", (tmp_.path() / "old").c_str(), 1);
  std::filesystem::create_directories(tmp_.path() / "old" / "quorel");
  ASSERT_EQ(::chmod((tmp_.path() / "old").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_.path() / "old" / "quorel").c_str(), 0755), 0);
  ASSERT_TRUE(MakeUserDir().has_value());
  EXPECT_EQ(mode(tmp_.path() / "old" / "quorel"), 0700u);
  EXPECT_EQ(mode(tmp_.path() / "old"), 0755u);  // the user's own folder is not ours to change
  ::umask(old_umask);
}

}  // namespace
}  // namespace quorel::apppaths
