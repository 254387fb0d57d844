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
using ::testing::Not;

TEST(CrashTextTest, CutsAtACharacterStart) {
  EXPECT_EQ(CutCrashText(std::string(16384, 'a')).size(), 16384u);
  // 16,383 ASCII bytes, then a two-byte character across the limit.
  std::string text = std::string(16383, 'a') + "ж" + std::string(20000 - 16385, 'b');
  ASSERT_EQ(text.size(), 20000u);
  EXPECT_EQ(CutCrashText(text).size(), 16383u);
}

// A report of many threads over the limit: the crashed thread's stack stays
// whole, every other thread keeps its line and its top frames.
TEST(CrashTextTest, ALongReportKeepsEveryThreadWithItsTopFrames) {
  auto frames = [](const std::string& who, int n) {
    std::string out = "backtrace:\n";
    for (int i = 0; i < n; ++i) {
      out += "/usr/lib/quorel(" + who + "_frame_" + std::to_string(i) + "+0x1f)[0x55d0c0de" +
             std::to_string(1000 + i) + "]\n";
    }
    return out;
  };
  std::string text = "fatal error: SIGSEGV (signal 11)\nversion: 1.2.3\npid: 42\n";
  text += "\nthread 42 \"quorel\" (crashed):\n" + frames("crash", 30);
  for (int t = 0; t < 24; ++t) {
    text += "\nthread " + std::to_string(100 + t) + " \"worker-" + std::to_string(t) + "\":\n" +
            frames("w" + std::to_string(t), 40);
  }
  text += "\nthread 200 \"gmain\": no stack (the thread blocks signals)\n";
  ASSERT_GT(text.size(), kMaxCrashReportBytes);

  const std::string fit = FitCrashText(text);
  EXPECT_LE(fit.size(), kMaxCrashReportBytes);
  EXPECT_TRUE(fit.starts_with("fatal error: SIGSEGV (signal 11)\nversion: 1.2.3\npid: 42\n"));
  EXPECT_THAT(fit, HasSubstr("\nthread 42 \"quorel\" (crashed):\n" + frames("crash", 30)));
  for (int t = 0; t < 24; ++t) {
    const std::string w = "w" + std::to_string(t);
    EXPECT_THAT(fit, HasSubstr("\"worker-" + std::to_string(t) + "\":\nbacktrace:\n"));
    EXPECT_THAT(fit, HasSubstr(w + "_frame_0+"));
    EXPECT_THAT(fit, Not(HasSubstr(w + "_frame_39+")));
  }
  EXPECT_THAT(fit, HasSubstr("more frames left out)\n"));
  EXPECT_TRUE(fit.ends_with("\nthread 200 \"gmain\": no stack (the thread blocks signals)\n"));
  // A text that fits stays as it is.
  EXPECT_EQ(FitCrashText(fit), fit);
}

// A report of hundreds of threads, where even a line, "backtrace:" and a
// count per thread are too much: the other threads go on one line each, then
// what still does not fit is counted, and the head and the crashed thread's
// stack stay whole.
TEST(CrashTextTest, HundredsOfThreadsDegradeToOneLineEachThenACount) {
  auto frames = [](const std::string& who, int n) {
    std::string out = "backtrace:\n";
    for (int i = 0; i < n; ++i) {
      out += "/usr/lib/quorel(" + who + "_frame_" + std::to_string(i) + "+0x1f)[0x55d0c0de]\n";
    }
    return out;
  };
  const std::string head = "fatal error: SIGSEGV (signal 11)\nversion: 1.2.3\npid: 42\n";
  const std::string crashed = "\nthread 42 \"quorel\" (crashed):\n" + frames("crash", 30);
  auto report = [&](int others) {
    std::string text = head;
    for (int t = 0; t < others; ++t) {
      if (t == others / 2) text += crashed;  // not always the first
      text += "\nthread " + std::to_string(1000 + t) + " \"pool-" + std::to_string(t) + "\":\n" +
              frames("p" + std::to_string(t), 12);
    }
    return text;
  };

  // 301 threads: each of the 300 others keeps its line, on one line.
  std::string fit = FitCrashText(report(300));
  EXPECT_LE(fit.size(), kMaxCrashReportBytes);
  EXPECT_TRUE(fit.starts_with(head));
  EXPECT_THAT(fit, HasSubstr(crashed));
  for (int t = 0; t < 300; ++t) {
    EXPECT_THAT(fit, HasSubstr("\nthread " + std::to_string(1000 + t) + " \"pool-" +
                               std::to_string(t) + "\": (12 frames left out)\n"));
  }
  EXPECT_THAT(fit, Not(HasSubstr("p1_frame_0+")));
  EXPECT_EQ(FitCrashText(fit), fit);

  // 1,201 threads: the lines that fit, then the count of the rest.
  fit = FitCrashText(report(1200));
  EXPECT_LE(fit.size(), kMaxCrashReportBytes);
  EXPECT_TRUE(fit.starts_with(head));
  EXPECT_THAT(fit, HasSubstr(crashed));
  EXPECT_THAT(fit, HasSubstr("\nthread 1000 \"pool-0\": (12 frames left out)\n"));
  EXPECT_THAT(fit, ::testing::ContainsRegex("\n\\([0-9]+ more threads left out\\)\n$"));
  size_t lines = 0;
  for (size_t at = fit.find("\nthread "); at != std::string::npos;
       at = fit.find("\nthread ", at + 1)) {
    ++lines;
  }
  const size_t left = std::stoul(fit.substr(fit.rfind("\n(") + 2));
  EXPECT_EQ(lines + left, 1201u);
  EXPECT_GT(lines, 200u);
}

// A thread's section with no frames, one or many, in every spelling a report
// may hold (the last section with no line end, a line end of another
// system, a blank line, a count left by an earlier fit): in both shortened
// forms only real frames are counted, and a thread without any is counted
// as none.
TEST(CrashTextTest, OnlyRealFramesAreCountedInEveryShortenedForm) {
  auto frame = [](int i) {
    return "/usr/lib/quorel(probe_frame_" + std::to_string(i) + "+0x1f)[0x55d0c0de]\n";
  };
  auto frames = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += frame(i);
    return out;
  };
  struct Case {
    std::string name;
    std::string section;  // what follows the probe thread's line
    size_t frames;        // real frames in it
  };
  std::vector<Case> cases;
  for (int n : {0, 1, 2, 40}) {
    const std::string list = frames(n);
    cases.push_back({"lf/" + std::to_string(n), "backtrace:\n" + list, size_t(n)});
    cases.push_back({"crlf/" + std::to_string(n), "backtrace:\r\n" + list, size_t(n)});
    cases.push_back({"blank/" + std::to_string(n), "backtrace:\n" + list + "\n", size_t(n)});
    if (n > 0) {
      // Cut by an earlier fit: its top frame and the count of the rest.
      const int kept = std::min(n, 1);
      cases.push_back({"fitted/" + std::to_string(n),
                       "backtrace:\n" + frames(kept) +
                           (n > kept ? "(" + std::to_string(n - kept) + " more frames left out)\n"
                                     : std::string()),
                       size_t(n)});
    } else {
      cases.push_back({"no-line-end/0", "backtrace:", 0});
      cases.push_back({"nothing/0", "", 0});
    }
  }
  const std::string head = "fatal error: SIGSEGV (signal 11)\nversion: 1.2.3\npid: 42\n";
  const std::string crashed =
      "\nthread 42 \"quorel\" (crashed):\nbacktrace:\n/usr/lib/quorel(crash+0x1)[0x1]\n";
  auto others = [](int count, int each) {
    std::string out;
    for (int t = 0; t < count; ++t) {
      out += "\nthread " + std::to_string(1000 + t) + " \"pool-" + std::to_string(t) +
             "\":\nbacktrace:\n";
      for (int i = 0; i < each; ++i) {
        out += "/usr/lib/quorel(p" + std::to_string(t) + "_frame_" + std::to_string(i) +
               "+0x1f)[0x55d0c0de]\n";
      }
    }
    return out;
  };
  // The probe comes last: a section with no line end can only be the last one.
  const std::string probe_line = "\nthread 7 \"probe\":";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Top frames kept for every thread alike (the others have 40 frames, so
    // a few of each fit), the rest counted.
    {
      const std::string text = head + crashed + others(24, 40) + probe_line + "\n" + c.section;
      ASSERT_GT(text.size(), kMaxCrashReportBytes);
      const std::string fit = FitCrashText(text);
      EXPECT_LE(fit.size(), kMaxCrashReportBytes);
      const size_t at = fit.find(probe_line);
      ASSERT_NE(at, std::string::npos);
      const std::string probe = fit.substr(at);
      size_t shown = 0;
      for (size_t pos = probe.find("probe_frame_"); pos != std::string::npos;
           pos = probe.find("probe_frame_", pos + 1)) {
        ++shown;
      }
      const size_t more = probe.find("more frames left out");
      if (shown == c.frames) {
        EXPECT_EQ(more, std::string::npos) << probe;
      } else {
        ASSERT_NE(more, std::string::npos) << probe;
        const size_t open = probe.rfind('(', more);
        EXPECT_EQ(std::stoul(probe.substr(open + 1)) + shown, c.frames) << probe;
      }
      EXPECT_THAT(probe, Not(HasSubstr("(0 ")));
    }
    // Every other thread on one line.
    {
      const std::string text = head + crashed + others(300, 12) + probe_line + "\n" + c.section;
      const std::string fit = FitCrashText(text);
      EXPECT_LE(fit.size(), kMaxCrashReportBytes);
      const size_t at = fit.find(probe_line);
      ASSERT_NE(at, std::string::npos) << fit.substr(fit.size() - 200);
      const std::string probe = fit.substr(at);
      if (c.frames == 0) {
        EXPECT_EQ(probe, probe_line + "\n");
      } else {
        EXPECT_EQ(probe, probe_line + " (" + std::to_string(c.frames) + " frames left out)\n");
      }
    }
  }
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
  if (m == "muted") {
    // Threads that block every signal, as GLib's own threads do, beside one
    // that answers.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (const char* name : {"qr-muted-1", "qr-muted-2", "qr-muted-3", "qr-muted-4", "qr-open"}) {
      threads.emplace_back([&, name] {
        ::pthread_setname_np(::pthread_self(), name);
        if (std::string(name) != "qr-open") {
          sigset_t all;
          sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        ++started;
        for (;;) ::pause();
      });
    }
    while (started.load() < 5) std::this_thread::yield();
    ::raise(SIGSEGV);
  }
  FAIL() << "still alive";
}

// Runs CrashChild.Die in a child that dies as `mode` says, its crash file in
// `folder`, the sanitizers leaving the fatal signals to the program.
base::Result<base::ProcessResult> RunCrashChild(const std::string& mode,
                                                const std::filesystem::path& folder) {
  std::vector<std::string> env = base::Environ();
  env = base::EnvSet(env, "QUOREL_CRASH_CHILD", mode);
  env = base::EnvSet(env, "QUOREL_CRASH_DIR", folder.string());
  env = base::EnvSet(env, "ASAN_OPTIONS",
                     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                     "handle_abort=0:detect_leaks=0");
  base::ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=CrashChild.Die"};
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(60);
  return base::RunProcess(base::Context::Background(), options);
}

TEST(CrashGateProcessTest, TheReportHoldsTheStackOfEveryThread) {
  base::testing::TempDir dir;
  base::Result<base::ProcessResult> r = RunCrashChild("threads", dir / "state");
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

// Threads that block the dump signal are named with why, at once; the one
// that answers still gives its stack.
TEST(CrashGateProcessTest, ThreadsThatBlockSignalsAreNamedWithWhy) {
  base::testing::TempDir dir;
  base::Result<base::ProcessResult> r = RunCrashChild("muted", dir / "state");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->signal, SIGSEGV) << r->err;
  const std::string report = dir.Read("state/panic-crash.log");
  for (const char* name : {"qr-muted-1", "qr-muted-2", "qr-muted-3", "qr-muted-4"}) {
    EXPECT_THAT(report, HasSubstr(std::string("\"") + name +
                                  "\": no stack (the thread blocks signals)\n"))
        << report;
  }
  EXPECT_THAT(report, HasSubstr("\"qr-open\":\nbacktrace:\n")) << report;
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
    base::Result<base::ProcessResult> r = RunCrashChild(c.mode, folder);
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
