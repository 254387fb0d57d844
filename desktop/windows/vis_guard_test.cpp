/*
 * Checks the guard's decisions by feeding VisGuard records states and durations directly, so no
 * window, thread or real waiting is involved. The record carries its counts from one call to the
 * next, which makes the order of calls inside a test part of what is tested. The expected values
 * rest on the default limits in vis_guard.h: a change to a streak, an allowance, a delay or the
 * silence limit there calls for new numbers here.
 */
#include "desktop/windows/vis_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorel::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each step: the page's state at one wake-up and what the guard decides.
struct Step {
  // The view points at string literals in the table, so it stays valid for the whole test.
  std::string_view state;
  VisAction want;
};

// After giving up, the two visible steps leave visible_left at 2 and the next hidden one sets it
// back to 0. The hidden pair that follows therefore still gets no repair, though it fills the
// streak.
TEST(VisGuardTest, HiddenPageWalksThroughRepairsAndGivesUpOnce) {
  const std::vector<Step> steps = {
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kReshow},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kReshow},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kHardNudge},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kGiveUp},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kNone},
      // Unknown changes nothing; two visible are not yet healthy.
      {"", VisAction::kNone},
      {"visible", VisAction::kNone},
      {"visible", VisAction::kNone},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kNone},
      // Three visible in a row restore the allowances.
      {"visible", VisAction::kNone},
      {"visible", VisAction::kNone},
      {"visible", VisAction::kNone},
      {"hidden", VisAction::kNone},
      {"hidden", VisAction::kReshow},
  };
  // One record runs through all the steps; a new one per step would never reach the streak of two.
  VisGuard g;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " " << steps[i].state);
    EXPECT_EQ(ObserveVisibility(g, steps[i].state), steps[i].want);
  }
  // Two re-shows before giving up and one after the recovery: the totals outlive the healthy
  // reset, while the allowances start again.
  EXPECT_EQ(g.reshows, 3);
  EXPECT_EQ(g.nudges, 1);
}

// The silence rule and the hidden rule share nudge_left, so the test alternates between them on
// one record.
TEST(VisGuardTest, SilenceReportsOncePerHealthyPeriodAndSpendsTheNudge) {
  VisGuard g;
  // One second under the 15 second limit; the next call sits exactly on it and must already
  // report.
  EXPECT_FALSE(ApplyPageSilence(g, seconds(14)).report);
  VisSilence s = ApplyPageSilence(g, milliseconds(15'000));
  EXPECT_TRUE(s.report);
  EXPECT_TRUE(s.nudged);
  EXPECT_FALSE(ApplyPageSilence(g, seconds(40)).report);
  // The nudge is spent: after two re-shows the next step is giving up.
  for (VisAction want : {VisAction::kNone, VisAction::kReshow, VisAction::kNone, VisAction::kReshow,
                         VisAction::kNone, VisAction::kGiveUp}) {
    EXPECT_EQ(ObserveVisibility(g, "hidden"), want);
  }
  // Three visible observations make a healthy period, which clears silence_told and refills the
  // nudge, so the silence below is reported and nudged again.
  for (int i = 0; i < 3; ++i) ObserveVisibility(g, "visible");
  s = ApplyPageSilence(g, seconds(16));
  EXPECT_TRUE(s.report);
  EXPECT_TRUE(s.nudged);
  // A second silence in the same period, with no nudge left, would not reset.
  VisGuard spent;
  // Emptied by hand to reach the case where a report is due but no reset may go with it.
  spent.nudge_left = 0;
  s = ApplyPageSilence(spent, seconds(20));
  EXPECT_TRUE(s.report);
  EXPECT_FALSE(s.nudged);
}

TEST(VisGuardTest, ReportsAreTakenOnlyWithExactStateAndPlainLabel) {
  struct Case {
    std::string_view state, label;
    bool ok;
  };
  // Named strings, because Case keeps only views: a temporary would be gone before the loop reads
  // it. The lengths 33 and 32 lie on either side of the label limit.
  const std::string long_label(33, 'a');
  const std::string max_label(32, 'a');
  const Case cases[] = {
      {"visible", "main", true},      {"hidden", "auth", true},     {"Visible", "main", false},
      {"HIDDEN", "main", false},      {"", "main", false},          {"visible", "", false},
      {"visible", long_label, false}, {"visible", max_label, true}, {"visible", "ma in", false},
      {"visible", "a-b_9", true},     {"visible", "ma'in", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + std::string(c.label));
    EXPECT_EQ(ValidPageVisState(c.state) && ValidWindowLabel(c.label), c.ok);
  }
}

// Mode and length are judged apart: "hide" leaves the mode off, yet its 5 seconds are still taken.
// The values 1 and 600 are the accepted ends, while 0, 601 and "x" fall back to 20.
TEST(VisGuardTest, DebugModeFromEnvironment) {
  struct Case {
    const char* mode;
    const char* secs;
    bool on;
    int seconds;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, 20}, {" Hidden ", "30", true, 30}, {"hidden", "0", true, 20},
      {"hidden", "601", true, 20},   {"hidden", "600", true, 600}, {"hide", "5", false, 5},
      {"hidden", "x", true, 20},     {"hidden", "1", true, 1},
  };
  for (const Case& c : cases) {
    VisDebug d = VisDebugFromEnv(c.mode, c.secs);
    EXPECT_EQ(d.on, c.on);
    EXPECT_EQ(d.seconds, c.seconds);
  }
}

TEST(VisGuardTest, EntriesCarryTheMetaAndTheDebugMark) {
  // Two hidden observations spend one re-show, the state in which a "reshow" entry would be sent.
  VisGuard g;
  ObserveVisibility(g, "hidden");
  ObserveVisibility(g, "hidden");
  VisEntry e = VisGuardEntry("reshow", "main", g);
  EXPECT_EQ(e.code, "desktop-page-hidden-reshow");
  EXPECT_EQ(e.meta.at("reason"), "main");
  EXPECT_FALSE(e.meta.contains("debug"));
  EXPECT_FALSE(e.meta.contains("silentSeconds"));

  g.debug = true;
  e = VisGuardEntry("probe-silent", "auth", g, VisSilenceMeta{milliseconds(15'999), true});
  // The mark must come last in the message, after the text for the kind.
  EXPECT_TRUE(e.message.ends_with("QUOREL_WINDOW_GUARD_DEBUG)"));
}

// Counts are numbers and flags are booleans in the entry as it is stored and
// sent, never their text.
TEST(VisGuardTest, MetaCountsAreNumbersAndFlagsAreBooleans) {
  VisGuard g;
  ObserveVisibility(g, "hidden");
  ObserveVisibility(g, "hidden");
  g.debug = true;
  VisEntry e =
      VisGuardEntry("probe-silent", "main", g, VisSilenceMeta{milliseconds(15'999), false});
  // The exact text can be compared because nlohmann::json keeps object keys sorted. One re-show of
  // two is spent, hence "reshows" 1 and "windowLeft" 1, and 15999 ms is cut to 15 seconds.
  EXPECT_EQ(nlohmann::json(e.meta).dump(),
            R"({"debug":true,"nudgeLeft":1,"nudged":false,"nudges":0,"reason":"main",)"
            R"("reshows":1,"silentSeconds":15,"windowLeft":1})");
}

TEST(VisGuardTest, WaitsSettleThenPollFastThenIdle) {
  int fast = 2;
  EXPECT_EQ(NextVisWait(milliseconds(100), fast), milliseconds(800));
  EXPECT_EQ(fast, 2);
  // At exactly 900 ms the settle delay is over, so this call takes the first of the two fast
  // polls.
  EXPECT_EQ(NextVisWait(milliseconds(900), fast), milliseconds(400));
  EXPECT_EQ(NextVisWait(milliseconds(5000), fast), milliseconds(400));
  // The result is the idle interval of 5 seconds, which only happens to equal the time passed in.
  EXPECT_EQ(NextVisWait(milliseconds(5000), fast), milliseconds(5000));
  EXPECT_EQ(fast, 0);
}

TEST(VisGuardTest, ProbeNamesTheLabelAndTheBoundOperation) {
  std::string js = VisProbeJS("auth");
  EXPECT_NE(js.find("window.__quorelVisLabel='auth'"), std::string::npos);
  EXPECT_NE(js.find("ReportPageVisibility"), std::string::npos);
  // The seconds reach the script as milliseconds: 30 becomes 30000.
  EXPECT_NE(VisDebugHideJS(30).find("+30000;"), std::string::npos);
}

}  // namespace
}  // namespace quorel::desktop
