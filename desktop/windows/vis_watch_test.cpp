/*
 * Runs a real VisibilityGuard, its delays cut to milliseconds, against a fake window whose on_js
 * hook plays the page by answering probe scripts through Report. The guard's findings come back
 * through the diagnosis callback, where the fixture records them under a lock for the test thread
 * to compare. Each guard is local to its test body, so it ends its watches before the fixture's
 * window and lists go away.
 */
#include "desktop/windows/vis_watch.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/testing/fake_native_window.h"

namespace quorel::desktop {
namespace {

using namespace std::chrono_literals;

// The guard's clock run fast: the steps stay the same.
constexpr VisTimings kFast{
    .settle = 40ms, .interval = 15ms, .idle = 60ms, .silence = 250ms, .self_act = 20ms};

class VisWatchTest : public ::testing::Test {
 protected:
  // Returns a copy, so callers compare without the lock; mu_ is not recursive, so never call this
  // while holding it.
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  void Record(const VisEntry& e) {
    std::lock_guard lock(mu_);
    // Cuts by length alone: "desktop-page-hidden-reshow" loses 20 characters and becomes "reshow";
    // a shorter code would make substr throw.
    kinds_.push_back(e.code.substr(std::string("desktop-page-hidden-").size()));
    entries_.push_back(e);
  }
  // Returns once at least n entries exist, so later ones need a further wait; the limit only
  // bounds a failing run.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Kinds().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> kinds_;
  std::vector<VisEntry> entries_;
  testing::FakeNativeWindow win_;
};

TEST_F(VisWatchTest, HiddenPageIsRepairedStepByStepThenGivenUp) {
  VisTimings timings = kFast;
  timings.silence = 10s;  // this page answers; a loaded machine must not make it look silent
  VisibilityGuard guard([this](const VisEntry& e) { Record(e); }, VisDebug{}, timings);
  // The page answers every probe with "hidden".
  win_.on_js = [&guard](const std::string& js) {
    if (js.find("ReportPageVisibility") != std::string::npos) guard.Report("hidden", "main");
  };
  guard.RunWindowWatch(&win_, "main");
  ASSERT_TRUE(WaitFor(4));
  // Leaves room for 20 more intervals of 15 ms, so that a fifth entry would break the exact
  // comparison below.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"reshow", "reshow", "nudged", "unrepaired"}));
  std::vector<std::string> calls = win_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide"), calls.end());
  // Declared after the guard and so released before it: the guard's destructor waits for its
  // thread, which must not be stuck in Record on this mutex.
  std::lock_guard lock(mu_);
  EXPECT_EQ(nlohmann::json(entries_[3].meta).at("windowLeft"), 0);
  EXPECT_EQ(nlohmann::json(entries_[3].meta).at("nudgeLeft"), 0);
}

// A page that takes probes through its event stream is never sent a script
// (that would give the window's process a JavaScript engine of its own); a
// page that cannot be reached so gets the script as before.
TEST_F(VisWatchTest, ProbesGoThroughThePageWhenItListensAndAsAScriptWhenItDoesNot) {
  for (const bool listens : {true, false}) {
    SCOPED_TRACE(listens ? "the page listens" : "nobody listens");
    testing::FakeNativeWindow win;
    std::atomic<int> probes{0};
    VisTimings timings = kFast;
    timings.silence = 10s;
    // The probe function is handed over before the guard exists, so it goes through this pointer,
    // which must be set before the watch begins.
    VisibilityGuard* guard_ptr = nullptr;
    VisibilityGuard guard([](const VisEntry&) {}, VisDebug{}, timings,
                          [&](const std::string& label) {
                            EXPECT_EQ(label, "auth");
                            ++probes;
                            if (listens) guard_ptr->Report("visible", label);
                            return listens;
                          });
    guard_ptr = &guard;
    win.on_js = [&guard](const std::string& js) {
      if (js.find("ReportPageVisibility") != std::string::npos) guard.Report("visible", "auth");
    };
    guard.RunWindowWatch(&win, "auth");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (probes < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // Joins the watch before counting: the third probe may be counted while its script is still to
    // be run.
    guard.Stop();
    EXPECT_GE(probes, 3);
    size_t scripts = 0;
    for (const std::string& call : win.Calls()) scripts += call.starts_with("js:") ? 1 : 0;
    if (listens) {
      EXPECT_EQ(scripts, 0u);
    } else {
      EXPECT_GE(scripts, 3u);
    }
  }
}

TEST_F(VisWatchTest, MinimisedWindowIsLeftAloneAndCountsNoSilence) {
  win_.minimised = true;
  VisibilityGuard guard([this](const VisEntry& e) { Record(e); }, VisDebug{}, kFast);
  guard.RunWindowWatch(&win_, "main");
  // More than twice the 250 ms silence limit, so counted silence would show as an entry.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(Kinds().empty());
  EXPECT_TRUE(win_.Calls().empty());
}

TEST_F(VisWatchTest, SilentPageIsReportedOnce) {
  VisibilityGuard guard([this](const VisEntry& e) { Record(e); },
                        VisDebug{.on = true, .seconds = 5}, kFast);
  guard.RunWindowWatch(&win_, "auth");
  ASSERT_TRUE(WaitFor(1));
  std::this_thread::sleep_for(700ms);
  // Stops the test on a mismatch, since entries_[0] is read next.
  ASSERT_EQ(Kinds(), std::vector<std::string>{"probe-silent"});
  std::lock_guard lock(mu_);
  EXPECT_EQ(nlohmann::json(entries_[0].meta).at("nudged"), true);
  EXPECT_EQ(nlohmann::json(entries_[0].meta).at("reason"), "auth");
  EXPECT_EQ(nlohmann::json(entries_[0].meta).at("debug"), true);
}

TEST_F(VisWatchTest, VisiblePageNeedsNothingAndBadReportsAreDropped) {
  VisTimings timings = kFast;
  timings.silence = 10s;
  VisibilityGuard guard([this](const VisEntry& e) { Record(e); }, VisDebug{}, timings);
  win_.on_js = [&guard](const std::string& js) {
    if (js.find("ReportPageVisibility") != std::string::npos) {
      // Wrong case, then a blank in the label; the valid report comes last.
      guard.Report("Hidden", "main");
      guard.Report("hidden", "ma in");
      guard.Report("visible", "main");
    }
  };
  guard.RunWindowWatch(&win_, "main");
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(Kinds().empty());
}

}  // namespace
}  // namespace quorel::desktop
