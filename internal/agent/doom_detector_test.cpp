/*
 * Feeds series of calls to a fresh detector and compares its verdicts. One table gives each call a
 * step of its own and checks the verdict after each call; the other sets the steps by hand and
 * checks only the last verdict. The hashes are short plain strings here, because Record only
 * compares them for equality.
 */
#include "internal/agent/doom_detector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

struct Call {
  std::string name;
  std::string args;
  std::string result;
};

// The step grows with each call, so equal results count fully towards a no-op. A new detector per
// series keeps one case's window out of the next.
std::vector<DoomVerdict> Feed(const std::vector<Call>& calls) {
  DoomDetector d;
  std::vector<DoomVerdict> out;
  int step = 0;
  for (const Call& c : calls) out.push_back(d.Record(c.name, c.args, c.result, step++));
  return out;
}

const DoomVerdict kNone{};
const DoomVerdict kRepeatWarn{"repeated", "warn"};
const DoomVerdict kRepeatAbort{"repeated", "abort"};
const DoomVerdict kNoopWarn{"noop", "warn"};
const DoomVerdict kNoopAbort{"noop", "abort"};
const DoomVerdict kOscWarn{"oscillation", "warn"};
const DoomVerdict kOscAbort{"oscillation", "abort"};

TEST(DoomDetectorTest, Verdicts) {
  struct Case {
    const char* what;
    std::vector<Call> calls;
    std::vector<DoomVerdict> want;
  };
  // Repeats warn at the third call and abort at the fifth; equal results warn at the third step
  // and abort at the fourth. Alternation needs four calls to show and a full window of six to
  // abort, so the fifth still warns. Its results differ on purpose: equal ones would trigger the
  // no-op check at the third call, before alternation is looked at.
  const Case cases[] = {
      {"the same call five times, different results",
       {{"r", "a", "1"}, {"r", "a", "2"}, {"r", "a", "3"}, {"r", "a", "4"}, {"r", "a", "5"}},
       {kNone, kNone, kRepeatWarn, kRepeatWarn, kRepeatAbort}},
      {"different calls, the same output",
       {{"a", "1", "x"}, {"b", "2", "x"}, {"c", "3", "x"}, {"d", "4", "x"}},
       {kNone, kNone, kNoopWarn, kNoopAbort}},
      {"two calls alternating",
       {{"x", "1", "r1"},
        {"y", "2", "r2"},
        {"x", "1", "r3"},
        {"y", "2", "r4"},
        {"x", "1", "r5"},
        {"y", "2", "r6"}},
       {kNone, kNone, kNone, kOscWarn, kOscWarn, kOscAbort}},
      {"alternating with equal results: the no-op count fires first",
       {{"x", "1", "r"}, {"y", "2", "r"}, {"x", "1", "r"}},
       {kNone, kNone, kNoopWarn}},
      {"a repeat is never an oscillation",
       {{"x", "1", "a"}, {"x", "1", "b"}, {"x", "1", "c"}, {"x", "1", "d"}},
       {kNone, kNone, kRepeatWarn, kRepeatWarn}},
      {"three of the same call and result: repeated, not no-op",
       {{"x", "1", "r"}, {"x", "1", "r"}, {"x", "1", "r"}},
       {kNone, kNone, kRepeatWarn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors also pins the calls that must give no verdict.
    EXPECT_EQ(Feed(c.calls), c.want);
  }
}

// Calls of one step run side by side: equal results count only across steps,
// the same call asked again counts also within one step.
TEST(DoomDetectorTest, EqualResultsAreCountedAcrossSteps) {
  struct Case {
    const char* what;
    std::vector<std::pair<Call, int>> calls;  // the call and its step
    DoomVerdict want;                         // the verdict of the last call
  };
  // Equal results are counted in distinct steps: steps 0, 0, 1, 2 make three and only warn, while
  // 0, 1, 2, 3 make four and abort. Repeats are counted in calls, so five within step 0 abort, and
  // four spread over three steps still warn.
  const Case cases[] = {
      {"four distinct calls of one step, all with empty output",
       {{{"mkdir", "a", ""}, 0}, {{"mkdir", "b", ""}, 0}, {{"mkdir", "c", ""}, 0},
        {{"mkdir", "d", ""}, 0}},
       kNone},
      {"the same call five times in one step",
       {{{"r", "a", "1"}, 0}, {{"r", "a", "2"}, 0}, {{"r", "a", "3"}, 0}, {{"r", "a", "4"}, 0},
        {{"r", "a", "5"}, 0}},
       kRepeatAbort},
      {"the same output over three steps",
       {{{"a", "1", "x"}, 0}, {{"b", "2", "x"}, 0}, {{"c", "3", "x"}, 1}, {{"d", "4", "x"}, 2}},
       kNoopWarn},
      {"the same output over four steps",
       {{{"a", "1", "x"}, 0}, {{"b", "2", "x"}, 1}, {{"c", "3", "x"}, 2}, {{"d", "4", "x"}, 3}},
       kNoopAbort},
      {"the same call in three steps, twice in one of them",
       {{{"r", "a", "1"}, 0}, {{"r", "a", "2"}, 1}, {{"r", "a", "3"}, 1}, {{"r", "a", "4"}, 2}},
       kRepeatWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DoomDetector d;
    DoomVerdict last;
    // Each verdict overwrites the one before, so only the one for the complete series is compared.
    for (const auto& [call, step] : c.calls) last = d.Record(call.name, call.args, call.result, step);
    EXPECT_EQ(last, c.want);
  }
}

TEST(DoomDetectorTest, KeepsTheLastSixObservations) {
  DoomDetector d;
  // Nine calls go in and the oldest three, t0 to t2, drop out. The verdicts do not matter here.
  for (int i = 0; i < 9; ++i) (void)d.Record("t" + std::to_string(i), "a", std::to_string(i), i);
  std::vector<ObsInfo> obs = d.Obs();
  ASSERT_EQ(obs.size(), 6u);
  EXPECT_EQ(obs.front().name, "t3");
  EXPECT_EQ(obs.back().name, "t8");
}

TEST(DoomDetectorTest, HashIsLowercaseMd5) {
  // Empty text is valid input and still gives all 32 digits.
  EXPECT_EQ(DoomHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(DoomHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace quorel::agent
