// A program run as root runs read-only commands as an unprivileged user: the
// kernel refuses them whatever that user may not read, however the file came
// to be closed (a chmod through a hard link from elsewhere, a file system
// mounted later, a file made after the first command, the kernel's own files
// of /proc), and no folder is walked or watched for it.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "closed-0123456789abcdef";

// Inotify watches this process holds (every "inotify wd:" line of its
// descriptors' fdinfo).
int InotifyWatches() {
  int watches = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("inotify wd:")) ++watches;
    }
  }
  return watches;
}

class AsRoot : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program does not run as root here";
    if (std::string why = WhyUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(outside_.path().empty());
    outside_.OpenToAll();
    ws_ = fs::canonical(dir_.path()) / "ws";
    dir_.Write("ws/a.txt", "plain text\n");
    // A toolchain's folder outside the workspace, open to all, as installed.
    outside_.Write("tool/share/data.txt", "open data\n");
    outside_.Write("tool/share/later.txt", "open later\n");
    fs::create_directories(outside_.path() / "tool/mnt");
    fs::create_directories(outside_.path() / "elsewhere");
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths = SandboxPaths::ForUser();
    options.paths.toolchains.push_back(outside_.path() / "tool");
    sandbox_ = std::make_unique<Sandbox>(options);
  }

  void TearDown() override {
    if (mounted_) ::umount2((outside_.path() / "tool/mnt").c_str(), MNT_DETACH);
  }

  std::string Run(const std::string& command) {
    return RunIn(*sandbox_, ws_, command, SandboxLevel::kReadOnly);
  }

  OutsideTmpDir outside_;
  base::testing::TempDir dir_;
  fs::path ws_;
  std::unique_ptr<Sandbox> sandbox_;
  bool mounted_ = false;
};

TEST_P(AsRoot, WhatTheUnprivilegedUserMayNotReadIsRefusedHoweverItCameToBeClosed) {
  const fs::path tool = outside_.path() / "tool";
  // The first command sees the folders as they are.
  ASSERT_THAT(Run(fmt::format("cat '{}/share/data.txt' a.txt", tool.string())),
              HasSubstr("open data"));

  // Each way of closing a file comes after a command has run, and is
  // checked by the next one before anything else changes.
  auto refused = [&](const std::string& file) {
    SCOPED_TRACE(file);
    int exit_code = 0;
    const std::string out = RunIn(*sandbox_, ws_, fmt::format("head -c 200 '{}'", file),
                                  SandboxLevel::kReadOnly, &exit_code);
    EXPECT_NE(exit_code, 0) << out;
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
  };
  // A file closed and written through a hard link that lies outside every
  // folder a command sees.
  const fs::path link = outside_.path() / "elsewhere/link";
  fs::create_hard_link(tool / "share/data.txt", link);
  ASSERT_EQ(::chmod(link.c_str(), 0600), 0);
  std::ofstream(link) << kSecret << "\n";
  refused((tool / "share/data.txt").string());
  // A file system mounted over a folder it sees.
  ASSERT_EQ(::mount("tmpfs", (tool / "mnt").c_str(), "tmpfs", 0, "mode=0755"), 0)
      << std::strerror(errno);
  mounted_ = true;
  outside_.Write("tool/mnt/mounted.txt", kSecret);
  ASSERT_EQ(::chmod((tool / "mnt/mounted.txt").c_str(), 0600), 0);
  ASSERT_THAT(RunPlain(fmt::format("cat '{}'", (tool / "mnt/mounted.txt").string())),
              HasSubstr(kSecret));
  refused((tool / "mnt/mounted.txt").string());
  // A file made closed in a folder it sees, and one in the workspace.
  outside_.Write("tool/share/new.txt", kSecret);
  ASSERT_EQ(::chmod((tool / "share/new.txt").c_str(), 0600), 0);
  refused((tool / "share/new.txt").string());
  dir_.Write("ws/closed.txt", kSecret);
  ASSERT_EQ(::chmod((ws_ / "closed.txt").c_str(), 0600), 0);
  refused((ws_ / "closed.txt").string());
  // The system's secrets and the kernel's files only root may read.
  std::vector<std::string> closed = {"/etc/shadow"};
  if (fs::exists("/etc/gshadow")) closed.emplace_back("/etc/gshadow");
  for (std::string_view name : {"slabinfo", "vmallocinfo", "timer_list", "pagetypeinfo", "kcore",
                                "kallsyms", "sched_debug", "zoneinfo"}) {
    const fs::path proc = fs::path("/proc") / name;
    struct stat st;
    if (::stat(proc.c_str(), &st) == 0 && (st.st_mode & S_IROTH) == 0) closed.push_back(proc);
  }
  for (const std::string& file : closed) refused(file);
  // What stays open to everyone still reads.
  EXPECT_THAT(Run(fmt::format("cat '{}/share/later.txt'", tool.string())), HasSubstr("open later"));
  // Nothing watches the folders for it.
  EXPECT_EQ(InotifyWatches(), 0);
}

TEST_P(AsRoot, OrdinaryWorkStillRunsUnasked) {
  RunPlain(fmt::format("cd '{}' && git init -q && git add a.txt", ws_.string()));
  dir_.Write("ws/src/main.go", "package main\n\nfunc main() {}\n");
  struct Case {
    std::string command;
    std::string prints;
    bool screened;  // on the screen's read-only list: runs unasked in "auto"
  };
  std::vector<Case> cases = {
      {"ls", "a.txt", true},
      {"cat a.txt", "plain text", true},
      {"grep -rn plain .", "a.txt:1:plain text", true},
      {"git status --short", "A  a.txt", true},
      {"ls /usr/bin", "python3", true},
      {"/usr/bin/python3 -c 'print(6*7)'", "42", false},
      {"id -u", "65534", false},
  };
  if (fs::exists("/usr/bin/go")) cases.push_back({"go env GOROOT", "/", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.screened) EXPECT_FALSE(AsksInAuto(*sandbox_, ws_, c.command));
    int code = -1;
    EXPECT_THAT(RunIn(*sandbox_, ws_, c.command, SandboxLevel::kReadOnly, &code),
                HasSubstr(c.prints));
    EXPECT_EQ(code, 0);
  }
}

TEST_P(AsRoot, AWorkspaceTheUnprivilegedUserCannotReadIsAskedAndTheLogSaysWhy) {
  const fs::path closed = outside_.path() / "closed";
  fs::create_directories(closed / "ws");
  std::ofstream(closed / "ws/a.txt") << "text\n";
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  base::testing::LogCapture log;
  for (const std::string command : {"ls", "cat a.txt", "pwd"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(AsksInAuto(*sandbox_, closed / "ws", command));
  }
  // Said once, however often it is asked.
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.find((closed / "ws").string()) != std::string::npos;
                          }),
            1)
      << log.Text();
  // A read-only command there is refused outright rather than run blind.
  base::ProcessOptions plain;
  plain.argv = {"/bin/true"};
  base::Result<base::ProcessResult> run = sandbox_->Run(
      base::Context::Background(), plain, SandboxLevel::kReadOnly, closed / "ws");
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().What(), HasSubstr("cannot read"));
}

// A host that lets root make user namespaces but nobody else (an AppArmor
// rule, a sysctl): bubblewrap could not start the read-only commands of a
// program run as root, so it is not chosen, and the status says why.
TEST(SandboxChoiceTest, AsRootABubblewrapTheUnprivilegedUserCannotStartIsNotChosen) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program does not run as root here";
  if (!Sandbox::BubblewrapWorks()) GTEST_SKIP() << "bubblewrap cannot start here";
  base::testing::TempDir dir;
  const fs::path bwrap = dir.path() / "bwrap";
  std::ofstream(bwrap) << "#!/bin/sh\n"
                          "[ \"$(id -u)\" = 0 ] && exec bwrap \"$@\"\n"
                          "echo 'bwrap: setting up uid map: Permission denied' >&2\n"
                          "exit 1\n";
  fs::permissions(bwrap, fs::perms(0755));
  const base::Result<> works = Sandbox::BubblewrapWorks(bwrap.string());
  ASSERT_FALSE(works.has_value());
  EXPECT_THAT(works.error().What(), HasSubstr("for user 65534: bwrap: setting up uid map"));
  SandboxOptions options;
  options.bwrap = bwrap.string();
  const Sandbox chosen(options);
  EXPECT_NE(chosen.mechanism(), SandboxMechanism::kBubblewrap);
  EXPECT_THAT(chosen.status(), HasSubstr("setting up uid map"));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, AsRoot,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         MechanismTestName);

}  // namespace
}  // namespace quorel::tools
