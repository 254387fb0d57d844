#include "desktop/start/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/testing/log_capture.h"

namespace quorel::desktop {
namespace {

// What the watcher reported, waited on without sleeping.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;

  void Add(int sig) {
    std::lock_guard lock(mu);
    signals.push_back(sig);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return signals.size() >= n; });
  }
};

// A thread that existed before the watcher, with the signals unblocked, as a
// library's thread started before main has them.
class ForeignThread {
 public:
  ForeignThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_; });
    });
  }
  ~ForeignThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Polls the log until `n` lines hold `needle` (a signal is delivered
// asynchronously); false after 30 seconds.
bool WaitForLines(const base::testing::LogCapture& log, std::string_view needle, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t found = 0;
    for (const std::string& line : log.Lines()) found += line.find(needle) != std::string::npos;
    if (found >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(QuitSignalsTest, ASignalToAnyThreadBecomesOneQuitRequest) {
  ForeignThread foreign;
  base::testing::LogCapture log;
  Seen seen;
  {
    auto watcher = QuitSignals::Install([&seen](int sig) { seen.Add(sig); });
    ASSERT_TRUE(watcher) << watcher.error().What();
    // Delivered to the thread that never heard of the watcher: the process
    // lives on and the watcher hears it.
    ASSERT_EQ(pthread_kill(foreign.handle(), SIGTERM), 0);
    ASSERT_TRUE(seen.WaitFor(1));
    // Later signals, to the process as a whole, no longer quit again.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(pthread_kill(foreign.handle(), SIGTERM), 0);
    ASSERT_TRUE(WaitForLines(log, "завершение уже идёт", 2)) << log.Text();
    // A second watcher is refused while one is installed.
    EXPECT_FALSE(QuitSignals::Install([](int) {}));
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.signals, std::vector<int>{SIGTERM});
}

TEST(QuitSignalsTest, EndingTheWatcherPutsTheDefaultsBack) {
  for (int round = 0; round < 2; ++round) {
    Seen seen;
    {
      auto watcher = QuitSignals::Install([&seen](int sig) { seen.Add(sig); });
      ASSERT_TRUE(watcher) << watcher.error().What();
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      ASSERT_TRUE(seen.WaitFor(1));
    }
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction now {};
      ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
    }
  }
}

}  // namespace
}  // namespace quorel::desktop
