// Folders bound back into a read-only sandbox: they reappear in the hidden
// home, read-only or writable as asked, while the hidden files in them stay
// hidden.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/landlock.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "sk-binds-0123456789abcdef";

class SandboxBindsTest : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = sandbox_testing::WhyUnavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    dir_.Write("ws/a.txt", "plain\n");
    dir_.Write("home/go/pkg/mod/m.txt", "module file\n");
    dir_.Write("home/notes.txt", "private\n");
    dir_.Write("home/.ssh/id_ed25519", std::string(kSecret));
    dir_.Write("home/.ssh/keys/k", std::string(kSecret));
    fs::create_directories(home_ / "cache");
    // The writable folder is the commands' own, as a caller makes it: a
    // program run as root runs read-only commands as an unprivileged user.
    if (std::optional<base::ProcessOptions::Credentials> user = ReadOnlyCommandUser(root_ / "ws")) {
      ASSERT_EQ(::chown((home_ / "cache").c_str(), user->uid, user->gid), 0);
    }
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = home_;
    options.paths.user_dir = home_ / ".config/quorel";
    sandbox_ = std::make_unique<Sandbox>(options);
  }

  // What `command` printed on both streams at the read-only level with `binds`;
  // `ok` tells whether it succeeded.
  std::string Run(const std::string& command, const SandboxBinds& binds, bool* ok = nullptr) {
    base::ProcessOptions plain;
    plain.argv = {"/bin/sh", "-c", command};
    plain.dir = root_ / "ws";
    base::Result<SandboxedCommand> wrapped =
        sandbox_->Wrap(std::move(plain), SandboxLevel::kReadOnly, root_ / "ws", binds);
    EXPECT_TRUE(wrapped.has_value()) << wrapped.error().What();
    if (!wrapped) return "";
    base::Result<base::ProcessResult> run =
        base::RunProcess(base::Context::Background(), wrapped->options());
    EXPECT_TRUE(run.has_value()) << run.error().What();
    if (!run) return "";
    if (ok != nullptr) *ok = run->end == base::ProcessEnd::kExited && run->exit_code == 0;
    return run->out + run->err;
  }

  base::testing::TempDir dir_;
  fs::path root_;
  fs::path home_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_P(SandboxBindsTest, BoundFoldersReappearInTheHiddenHomeAsAsked) {
  const SandboxBinds binds{.read_only = {home_ / "go/pkg/mod", home_ / "absent"},
                           .writable = {home_ / "cache"}};
  bool ok = false;
  EXPECT_EQ(Run(fmt::format("cat {}/go/pkg/mod/m.txt", home_.string()), binds, &ok),
            "module file\n");
  EXPECT_TRUE(ok);
  Run(fmt::format("echo x > {}/go/pkg/mod/new.txt", home_.string()), binds, &ok);
  EXPECT_FALSE(ok);
  Run(fmt::format("echo built > {}/cache/out.txt", home_.string()), binds, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(dir_.Read("home/cache/out.txt"), "built\n");
  // The rest of the home stays out of sight, and the rest of the file system read-only.
  EXPECT_THAT(Run(fmt::format("cat {}/notes.txt", home_.string()), binds, &ok),
              ::testing::Not(::testing::HasSubstr("private")));
  EXPECT_FALSE(ok);
  Run("echo x > a.txt", binds, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(home_ / "go/pkg/mod/new.txt"));
}

TEST_P(SandboxBindsTest, HiddenFilesStayHiddenInAndAroundABind) {
  // A bind of the whole home, and one inside a credential folder.
  const SandboxBinds binds{.read_only = {home_, home_ / ".ssh/keys"}};
  bool ok = false;
  EXPECT_EQ(Run(fmt::format("cat {}/notes.txt", home_.string()), binds, &ok), "private\n");
  EXPECT_TRUE(ok);
  for (const char* secret : {".ssh/id_ed25519", ".ssh/keys/k"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(Run(fmt::format("cat {}/{}", home_.string(), secret), binds, &ok),
                ::testing::Not(::testing::HasSubstr(kSecret)));
    EXPECT_FALSE(ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SandboxBindsTest,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         sandbox_testing::MechanismTestName);

}  // namespace
}  // namespace quorel::tools
