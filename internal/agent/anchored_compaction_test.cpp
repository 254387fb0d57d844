/*
 * Checks how long histories are folded, pruned and rebuilt, mostly by comparing whole message
 * lists and the stored JSON with exact values. The fixture holds one compactor over a temporary
 * folder, with a stub summariser that counts its calls and keeps the last text it got. Synthetic
 * turns of equal size let the fold points be worked out by hand. Summaries run on other threads,
 * so a test calls WaitSummaries before it reads the stub's results or expects a summary in a view.
 */
#include "internal/agent/anchored_compaction.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// `turns` user turns, each a short question and an answer of about 1,000 tokens.
std::vector<provider::Message> History(int turns) {
  std::vector<provider::Message> msgs;
  for (int i = 0; i < turns; ++i) {
    msgs.push_back(Msg("user", "question " + std::to_string(i)));
    // The letter changes with the turn, so a view that took the neighbouring turn by mistake does
    // not compare equal.
    msgs.push_back(Msg("assistant", std::string(4000, 'a' + i % 26)));
  }
  return msgs;
}

std::string ReadAll(const fs::path& p) {
  // A missing file reads as an empty string, so the comparison with the expected JSON fails
  // instead of throwing.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ContextThresholdsTest, DefaultsAndSmallWindows) {
  // Cap off: the shares of the window alone.
  const ContextThresholds off = ThresholdsFor(0, -1);
  // A window of 0 stands for 1,000,000: summary is 18% of it, gate 10% and hard 50%, while
  // fold_min is an eighth of summary.
  EXPECT_EQ(off.summary, 180'000);
  EXPECT_EQ(off.gate, 100'000);
  EXPECT_EQ(off.hard, 500'000);
  EXPECT_EQ(off.tail_keep, 64'000);
  EXPECT_EQ(off.fold_min, 22'500);
  // The default cap of 70,000: folding starts at its message budget and the
  // tail and fold step fit under it.
  const ContextThresholds d = ThresholdsFor(0, 0);
  // Summary and gate coincide 8,000 below the cap. Half of 62,000 goes to the tail and a quarter
  // to a fold step, together 46,500.
  EXPECT_EQ(d.summary, 62'000);
  EXPECT_EQ(d.gate, 62'000);
  EXPECT_EQ(d.hard, 500'000);
  EXPECT_EQ(d.tail_keep, 31'000);
  EXPECT_EQ(d.fold_min, 15'500);
  const ContextThresholds s = ThresholdsFor(40'000, 0);
  // The fixture uses this window by default. At about 1,004 tokens a turn, tail_keep holds 19
  // turns and fold_min takes at least 8.
  EXPECT_EQ(s.summary, 7'200);
  EXPECT_EQ(s.gate, 4'000);
  EXPECT_EQ(s.tail_keep, 20'000);
  EXPECT_EQ(s.fold_min, 8'000);
}

TEST(FindTailStartTest, KeepsTheNewestTurnsThatFitAndAlwaysTheMinimum) {
  std::vector<provider::Message> msgs = History(5);  // each turn ~1,004 tokens
  // Two turns come to about 2,008 tokens and fit; a third would make 3,012. The tail therefore
  // starts at message 6, the question of turn 3.
  EXPECT_EQ(FindTailStartIdxByTokens(msgs, 2'100, 2), 6u);
  EXPECT_EQ(FindTailStartIdxByTokens(msgs, 10, 2), 6u);  // two turns whatever their size
  EXPECT_EQ(FindTailStartIdxByTokens(msgs, 1'000'000, 2), 0u);
  std::vector<provider::Message> none = {Msg("assistant", "x")};
  // With no user message there is no turn to begin the tail, so the result is the list's size: 1
  // here, 0 for the empty list.
  EXPECT_EQ(FindTailStartIdxByTokens(none, 10, 2), 1u);
  std::vector<provider::Message> empty;
  EXPECT_EQ(FindTailStartIdxByTokens(empty, 10, 2), 0u);
}

class AnchoredCompactorTest : public ::testing::Test {
 protected:
  AnchoredCompactor& Make(int64_t window = 40'000) {
    compactor_ = std::make_unique<AnchoredCompactor>(
        dir_ / "session-io", CompactionSettings{.context_window = window},
        [this](const base::Context&, std::string_view, std::string_view text) {
          // Runs on a summary thread: the lock guards last_middle_, while the atomic count can be
          // read without it.
          std::lock_guard lock(mu_);
          ++summaries_;
          last_middle_ = std::string(text);
          // The padding is deliberate input: the anchor is expected to hold the trimmed "SUMMARY".
          return base::Result<std::string>("  SUMMARY  \n");
        });
    return *compactor_;
  }

  base::testing::TempDir dir_;
  std::mutex mu_;
  std::atomic<int> summaries_{0};
  std::string last_middle_;
  std::unique_ptr<AnchoredCompactor> compactor_;  // last: its summaries use the above
};

TEST_F(AnchoredCompactorTest, FoldsTheMiddleOnceAndKeepsThePrefixStable) {
  AnchoredCompactor& c = Make();
  const std::vector<provider::Message> msgs = History(30);
  // The newest 19 turns, about 19,076 tokens, fit the tail of 20,000, so it starts at turn 11.
  // Turns 0 and 1 are the head; turns 2 to 10, about 9,036 tokens, exceed fold_min and are folded.
  // That leaves 4 head messages, the anchor pair and 38 tail messages.
  const Compaction first = c.Compact("s1", msgs, 0);
  EXPECT_EQ(first.label, "headtail");
  ASSERT_EQ(first.messages.size(), 4u + 2u + 38u);
  EXPECT_EQ(first.messages[4].content,
            std::string(kCompactPlaceholder) + "\n<!-- quorel:compact-anchor id=1 -->");
  EXPECT_EQ(first.messages[5].content, kCompactAck);
  EXPECT_EQ(first.messages[6].content, "question 11");
  // end_turn counts user messages from zero, so 11 is "question 11", the first message after the
  // anchor pair.
  EXPECT_EQ(ReadAll(c.StatePath("s1")), R"({"next_seq":2,"folds":[{"seq":1,"end_turn":11}]})");

  // Once the summary is written, the anchor carries it; nothing else changes.
  c.WaitSummaries();
  EXPECT_EQ(summaries_.load(), 1);
  // The summarised text begins right after the two head turns and stops before the tail.
  EXPECT_NE(last_middle_.find("user: question 2\n"), std::string::npos);
  EXPECT_EQ(last_middle_.find("question 11"), std::string::npos);
  const Compaction again = c.Compact("s1", msgs, 0);
  // The label tells whether this call made a new fold; the stored one still shapes the view.
  EXPECT_EQ(again.label, "none");
  ASSERT_EQ(again.messages.size(), first.messages.size());
  EXPECT_EQ(again.messages[4].content,
            std::string(kCompactPlaceholder) +
                "\n<!-- quorel:compact-anchor id=1 -->\n## Сжатый фрагмент диалога (асинхронное "
                "резюме)\n\nSUMMARY");
  for (size_t i = 0; i < first.messages.size(); ++i) {
    if (i != 4) {
      EXPECT_EQ(again.messages[i], first.messages[i]) << i;
    }
  }

  // The same history gives the same request; one more turn makes no new fold
  // (the span is small) and keeps the whole earlier request as its prefix.
  EXPECT_EQ(c.Compact("s1", msgs, 0).messages, again.messages);
  // By size the tail could now start at turn 12, but that would fold only turn 11, about 1,004
  // tokens against a fold_min of 8,000. The old boundary stays and the tail grows by two messages.
  const Compaction grown = c.Compact("s1", History(31), 0);
  EXPECT_EQ(grown.label, "none");
  ASSERT_EQ(grown.messages.size(), again.messages.size() + 2);
  EXPECT_TRUE(std::equal(again.messages.begin(), again.messages.end(), grown.messages.begin()));
  EXPECT_EQ(summaries_.load(), 1);
}

// Threads of finished summaries are joined as they end, not kept until Close.
TEST_F(AnchoredCompactorTest, EndedSummaryThreadsAreJoinedWithoutWaitingForClose) {
  AnchoredCompactor& c = Make();
  // Each session makes its own fold and so its own summary; repeating one id would reuse the first
  // fold.
  for (int i = 0; i < 6; ++i) (void)c.Compact("j" + std::to_string(i), History(30), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of calling WaitSummaries, which would join the threads itself and hide whether
  // they are joined as they end. One may remain, since the last to end has no successor to join
  // it.
  while (c.UnjoinedSummaries() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(c.UnjoinedSummaries(), 1u);
  c.WaitSummaries();
  EXPECT_EQ(c.UnjoinedSummaries(), 0u);
  EXPECT_EQ(summaries_.load(), 6);
}

TEST_F(AnchoredCompactorTest, LaterFoldsKeepEarlierAnchorsInOrder) {
  AnchoredCompactor& c = Make();
  (void)c.Compact("s2", History(30), 0);
  // The last 19 of 40 turns begin at turn 21. Turns 11 to 20, about 10,040 tokens since the first
  // fold's end, are enough for a second fold, and the first stays as stored.
  const Compaction second = c.Compact("s2", History(40), 0);
  EXPECT_EQ(second.label, "headtail");
  EXPECT_EQ(ReadAll(c.StatePath("s2")),
            R"({"next_seq":3,"folds":[{"seq":1,"end_turn":11},{"seq":2,"end_turn":21}]})");
  ASSERT_GE(second.messages.size(), 8u);
  EXPECT_NE(second.messages[4].content.find("id=1 -->"), std::string::npos);
  EXPECT_NE(second.messages[6].content.find("id=2 -->"), std::string::npos);
  EXPECT_EQ(second.messages[8].content, "question 21");
}

TEST_F(AnchoredCompactorTest, SmallOrShortHistoriesAreNotCompacted) {
  AnchoredCompactor& c = Make();
  struct Case {
    std::vector<provider::Message> msgs;
    const char* why;
  };
  // About 40,000 tokens, far above the thresholds, so only the number of user turns can prevent a
  // fold.
  std::vector<provider::Message> two_turns = {
      Msg("user", "a"), Msg("assistant", std::string(80'000, 'x')), Msg("user", "b"),
      Msg("assistant", std::string(80'000, 'y'))};
  // Three turns make about 3,012 tokens, under the gate of 4,000; seven make about 7,028, just
  // under the summary threshold of 7,200.
  const Case cases[] = {
      {History(3), "at or below the gate"},
      {two_turns, "fewer than three user messages"},
      {History(7), "between gate and summary threshold"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const Compaction r = c.Compact("short", k.msgs, 0);
    EXPECT_EQ(r.label, "none");
    EXPECT_EQ(r.messages, k.msgs);
  }
  EXPECT_FALSE(fs::exists(c.StatePath("short")));
}

TEST_F(AnchoredCompactorTest, FoldsBeyondARolledBackHistoryAreForgotten) {
  AnchoredCompactor& c = Make();
  (void)c.Compact("rb", History(30), 0);
  c.WaitSummaries();
  ASSERT_TRUE(fs::exists(c.SummaryPath("rb", 1)));
  // Cut back to 9 user turns: the fold ended at turn 11, so it is gone.
  const std::vector<provider::Message> cut = History(9);
  // Nine turns, about 9,036 tokens, pass the summary threshold but fit wholly in the tail, so no
  // new fold replaces the dropped one.
  const Compaction r = c.Compact("rb", cut, 0);
  EXPECT_EQ(r.messages, cut);
  // next_seq does not go back with the folds, so a number once used for an anchor is not given to
  // another.
  EXPECT_EQ(ReadAll(c.StatePath("rb")), R"({"next_seq":2,"folds":[]})");
  EXPECT_FALSE(fs::exists(c.SummaryPath("rb", 1)));
  // Growing again makes a fresh fold under a fresh number.
  const Compaction regrown = c.Compact("rb", History(30), 0);
  EXPECT_EQ(regrown.label, "headtail");
  EXPECT_NE(regrown.messages[4].content.find("id=2 -->"), std::string::npos);
}

TEST_F(AnchoredCompactorTest,
       WithoutAUsableSessionIdThePlaceholderPairIsInsertedAndNothingWritten) {
  AnchoredCompactor& c = Make();
  for (std::string_view id : {std::string_view(""), std::string_view("../escape")}) {
    SCOPED_TRACE(id);
    const Compaction r = c.Compact(id, History(30), 0);
    EXPECT_EQ(r.label, "headtail");
    ASSERT_EQ(r.messages.size(), 4u + 2u + 38u);
    // The fold falls in the same place, but the placeholder carries no anchor number because no
    // state is kept for it.
    EXPECT_EQ(r.messages[4].content, kCompactPlaceholder);
  }
  c.WaitSummaries();
  EXPECT_EQ(summaries_.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "session-io"));
  // This is where "../escape" would lead if it were joined to the session folder.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(AnchoredCompactorTest, UnsentLongToolResultsArePruned) {
  // The default window of 1,000,000 leaves this history far too small to fold, so only pruning can
  // change it.
  AnchoredCompactor& c = Make(0);
  provider::Message long_tool = Msg("tool", std::string(20'000, 'z'));
  std::string cyrillic;
  for (int i = 0; i < 15'000; ++i) cyrillic += "ж";
  provider::Message wide_tool = Msg("tool", cyrillic);
  const std::vector<provider::Message> msgs = {Msg("user", "q"), long_tool, Msg("user", "r"),
                                               long_tool, wide_tool};
  // The first two messages count as sent; shortening one of them would change the prefix of the
  // earlier request.
  const Compaction r = c.Compact("prune", msgs, 2);
  EXPECT_EQ(r.messages[1].content, long_tool.content);  // already sent
  // The limit of 16,000 is split into the first 9,600 and last 6,400 characters; the marker names
  // the 4,000 between them.
  EXPECT_EQ(r.messages[3].content,
            std::string(9'600, 'z') + "\n[... 4000 chars omitted ...]\n" + std::string(6'400, 'z'));
  // These 15,000 letters take 30,000 bytes in UTF-8 but stay whole, since the limit counts
  // characters.
  EXPECT_EQ(r.messages[4].content, cyrillic);
}

TEST_F(AnchoredCompactorTest, ReusedOutgoingMessagesGiveTheSameView) {
  // Whatever the previous request's view held, the view is the one a fresh
  // compaction makes: folded, pruned or as stored.
  std::vector<provider::Message> with_tool = History(3);
  with_tool.push_back(Msg("tool", std::string(20'000, 'z')));
  struct Case {
    std::string name;
    std::vector<provider::Message> history;
    int64_t sent_len;
  };
  const Case kCases[] = {
      {"small", History(3), 0},
      {"folded", History(30), 0},
      {"unsent long tool result", with_tool, 0},
      {"sent long tool result", with_tool, static_cast<int64_t>(with_tool.size())},
  };
  AnchoredCompactor& compactor = Make();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case keeps the folds of one out of the next.
    const std::string id = "reuse" + std::to_string(n++);
    // The first call folds; its summary is awaited so both views below read it.
    (void)compactor.Compact(id, c.history, c.sent_len);
    compactor.WaitSummaries();
    const Compaction want = compactor.Compact(id, c.history, c.sent_len);
    // Stale buffers as a previous call left them, with and without a spare.
    std::vector<provider::Message> stale = History(31);
    stale[1].content = "stale";
    stale.push_back(Msg("tool", std::string(20'000, 'z')));
    for (bool spare : {false, true}) {
      SCOPED_TRACE(spare ? "with a spare" : "without a spare");
      Compaction previous{.messages = stale};
      if (spare) previous.spare = History(2);
      const Compaction got = compactor.Compact(id, c.history, c.sent_len, std::move(previous));
      EXPECT_EQ(got.label, want.label);
      EXPECT_EQ(got.messages, want.messages);
      // Handed back again, the buffers give the same view.
      const Compaction again = compactor.Compact(id, c.history, c.sent_len, Compaction(got));
      EXPECT_EQ(again.messages, want.messages);
    }
  }
}

TEST(MiddleTextTest, LinesPerRoleAndTheSixtyThousandCut) {
  provider::Message tool = Msg("tool", std::string(250, 't'));
  tool.name = "read";
  const std::string text =
      MiddleText({Msg("system", "skip"), Msg("user", "hi"), tool, Msg("assistant", "done")});
  // The system message is left out, and the tool result of 250 characters is cut to 200 plus an
  // ellipsis.
  EXPECT_EQ(text, "user: hi\n[tool read] " + std::string(200, 't') + "…\nassistant: done\n");
  // "user: " and the line break make 7 code points: 60,000 in all stays whole.
  EXPECT_EQ(MiddleText({Msg("user", std::string(59'993, 'u'))}).size(), 60'000u);
  // One character more makes 60,001, so the middle is cut. The first 45,000 stay ("user: " and
  // 44,994 letters) and the last 15,000 (14,999 letters and the line break); the marker line comes
  // on top.
  const std::string big = MiddleText({Msg("user", std::string(59'994, 'u'))});
  EXPECT_EQ(big, "user: " + std::string(44'994, 'u') + "\n[…середина обрезана…]\n" +
                     std::string(14'999, 'u') + "\n");
}

}  // namespace
}  // namespace quorel::agent
