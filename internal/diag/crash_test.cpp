#include "internal/diag/crash.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::diag {
namespace {

using ::testing::HasSubstr;

TEST(CrashTextTest, CutsAtACharacterStart) {
  EXPECT_EQ(CutCrashText(std::string(16384, 'a')).size(), 16384u);
  // 16,383 ASCII bytes, then a two-byte character across the limit.
  std::string text = std::string(16383, 'a') + "ж" + std::string(20000 - 16385, 'b');
  ASSERT_EQ(text.size(), 20000u);
  EXPECT_EQ(CutCrashText(text).size(), 16383u);
}

class CrashGateTest : public ::testing::Test {
 protected:
  void TearDown() override { CrashGate::Get().Release(); }
  base::testing::TempDir dir_;
};

TEST_F(CrashGateTest, EmptyFileGivesNoReportAndStaysEmpty) {
  dir_.Write("state/panic-crash.log", "");
  ASSERT_TRUE(CrashGate::Get().Install(dir_ / "state"));
  EXPECT_FALSE(CrashGate::Get().SweepPending());
  EXPECT_EQ(dir_.Read("state/panic-crash.log"), "");
}

TEST_F(CrashGateTest, ReportIsTakenOnceAndTheFileEmptied) {
  const std::string text = std::string(16383, 'a') + "ж" + std::string(20000 - 16385, 'b');
  dir_.Write("state/panic-crash.log", text);
  ASSERT_TRUE(CrashGate::Get().Install(dir_ / "state"));
  EXPECT_EQ(CrashGate::Get().CrashPath(), (dir_ / "state/panic-crash.log").string());
  std::optional<CrashReport> r = CrashGate::Get().SweepPending();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 20000);
  EXPECT_EQ(r->text.size(), 16383u);
  EXPECT_NE(r->at, base::WallTime{});
  EXPECT_FALSE(CrashGate::Get().SweepPending());
  EXPECT_EQ(dir_.Read("state/panic-crash.log"), "");
  // A second install in the same run reads nothing.
  dir_.Write("state2/panic-crash.log", "old");
  EXPECT_TRUE(CrashGate::Get().Install(dir_ / "state2"));
  EXPECT_FALSE(CrashGate::Get().SweepPending());
}

TEST_F(CrashGateTest, ALinkAtTheCrashFileIsReplacedNotEmptied) {
  // A symbolic link and a hard link: either way the file at the crash file's
  // name is the user's file elsewhere; it is neither read as a report nor
  // emptied, and the crash file becomes a file of its own.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    std::filesystem::remove_all(dir_ / "state");
    dir_.Write("elsewhere/notes.log", std::string(450, 'n'));
    std::filesystem::create_directories(dir_ / "state");
    if (hard) {
      std::filesystem::create_hard_link(dir_ / "elsewhere/notes.log",
                                        dir_ / "state/panic-crash.log");
    } else {
      std::filesystem::create_symlink(dir_ / "elsewhere/notes.log", dir_ / "state/panic-crash.log");
    }
    ASSERT_TRUE(CrashGate::Get().Install(dir_ / "state"));
    EXPECT_FALSE(CrashGate::Get().SweepPending());
    CrashGate::Get().Release();
    EXPECT_EQ(dir_.Read("elsewhere/notes.log"), std::string(450, 'n'));
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(dir_ / "state/panic-crash.log")));
    EXPECT_EQ(std::filesystem::hard_link_count(dir_ / "elsewhere/notes.log"), 1u);
  }
}

TEST_F(CrashGateTest, BlankFolderIsRefused) { EXPECT_FALSE(CrashGate::Get().Install("  ")); }

// The child of the test below: installs the gate in $QUOREL_CRASH_DIR and dies
// the way $QUOREL_CRASH_CHILD names.
TEST(CrashChild, Die) {
  const char* mode = std::getenv("QUOREL_CRASH_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only as a child of CrashGateProcessTest";
  ASSERT_TRUE(CrashGate::Get().Install(std::getenv("QUOREL_CRASH_DIR")));
  const std::string m = mode;
  if (m == "segv") ::raise(SIGSEGV);
  if (m == "bus") ::raise(SIGBUS);
  if (m == "fpe") ::raise(SIGFPE);
  if (m == "ill") ::raise(SIGILL);
  if (m == "abrt") std::abort();
  if (m == "throw") {
    std::thread([] { throw std::runtime_error("boom from a worker"); }).join();
  }
  if (m == "threads") {
    // Three named threads blocked on a pipe, then a crash on this one.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (const char* name : {"qr-block-1", "qr-block-2", "qr-block-3"}) {
      threads.emplace_back([&, name] {
        ::pthread_setname_np(::pthread_self(), name);
        ++started;
        char c;
        while (::read(p[0], &c, 1) < 0) {
        }
      });
    }
    while (started.load() < 3) std::this_thread::yield();
    ::raise(SIGSEGV);
  }
  FAIL() << "still alive";
}

TEST(CrashGateProcessTest, TheReportHoldsTheStackOfEveryThread) {
  base::testing::TempDir dir;
  std::vector<std::string> env = base::Environ();
  env = base::EnvSet(env, "QUOREL_CRASH_CHILD", "threads");
  env = base::EnvSet(env, "QUOREL_CRASH_DIR", (dir / "state").string());
  env = base::EnvSet(env, "ASAN_OPTIONS", "handle_segv=0:detect_leaks=0");
  base::Result<base::ProcessResult> r = base::RunProcess(
      base::Context::Background(), {.argv = {"/proc/self/exe", "--gtest_filter=CrashChild.Die"},
                                    .env = env,
                                    .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->signal, SIGSEGV) << r->err;
  const std::string report = dir.Read("state/panic-crash.log");
  EXPECT_THAT(report, HasSubstr("SIGSEGV"));
  for (const char* name : {"qr-block-1", "qr-block-2", "qr-block-3"}) {
    EXPECT_THAT(report, HasSubstr(std::string("\"") + name + "\"")) << report;
  }
  // The crashing thread's stack and one for each of the three.
  size_t stacks = 0;
  for (size_t at = report.find("backtrace:"); at != std::string::npos;
       at = report.find("backtrace:", at + 1)) {
    ++stacks;
  }
  EXPECT_EQ(stacks, 4u) << report;
  EXPECT_THAT(r->err, HasSubstr("qr-block-3"));
}

TEST(CrashGateProcessTest, EachWayOfDyingLeavesAReportForTheNextStart) {
  struct Case {
    const char* mode;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV"}, {"bus", SIGBUS, "SIGBUS"},
      {"fpe", SIGFPE, "SIGFPE"},    {"ill", SIGILL, "SIGILL"},
      {"abrt", SIGABRT, "SIGABRT"}, {"throw", SIGABRT, "uncaught exception: boom from a worker"},
  };
  base::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path folder = dir / c.mode;
    std::vector<std::string> env = base::Environ();
    env = base::EnvSet(env, "QUOREL_CRASH_CHILD", c.mode);
    env = base::EnvSet(env, "QUOREL_CRASH_DIR", folder.string());
    // The sanitizers must not stand in for the program's own handlers.
    env = base::EnvSet(env, "ASAN_OPTIONS",
                       "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                       "handle_abort=0:detect_leaks=0");
    base::Result<base::ProcessResult> r = base::RunProcess(
        base::Context::Background(), {.argv = {"/proc/self/exe", "--gtest_filter=CrashChild.Die"},
                                      .env = env,
                                      .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->signal, c.signal) << r->err;
    EXPECT_THAT(r->err, HasSubstr(c.text));

    // The next start: the report is pending once, the file emptied.
    ASSERT_TRUE(CrashGate::Get().Install(folder));
    std::optional<CrashReport> report = CrashGate::Get().SweepPending();
    CrashGate::Get().Release();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->text, HasSubstr(c.text));
    EXPECT_THAT(report->text, HasSubstr("version: "));
    EXPECT_THAT(report->text, HasSubstr("backtrace:"));
    EXPECT_EQ(dir.Read(std::string(c.mode) + "/panic-crash.log"), "");
  }
}

}  // namespace
}  // namespace quorel::diag
