/*
 * Drives the diagnoser with small made-up histories and checks what each request reports against
 * the one before it. The tests cover the cause and place of a break, the kept hashes, eviction of
 * old sessions and the hit ratio; the last one tests the message fingerprint by itself. Most
 * expectations follow from the order of calls, because a diagnosis becomes the baseline of the
 * next one in the same session. Cases that must not influence each other therefore use a diagnoser
 * of their own.
 */
#include "internal/agent/insight/prefix_cache_diagnoser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/provider/message.h"

namespace quorel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text depends on the index alone, so a shorter history is an exact prefix of a longer one:
// History(4) and the first four messages of History(6) are equal.
std::vector<provider::Message> History(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = "message number " + std::to_string(i);
    out.push_back(m);
  }
  return out;
}

class PrefixCacheDiagnoserTest : public ::testing::Test {
 protected:
  // All calls go to session "s1" of the shared diagnoser, so calls within one test build on each
  // other. The messages come by value, so memos made during the diagnosis stay in the copy and the
  // caller's list is not touched.
  CacheDiag Diag(std::vector<provider::Message> messages, std::string system = "sys",
                 std::string tools = "[]", std::string intent = "code") {
    return d_.Diagnose("s1", system, tools, messages, intent, "none");
  }
  PrefixCacheDiagnoser d_;
};

TEST_F(PrefixCacheDiagnoserTest, FirstRequestOfASession) {
  CacheDiag d = Diag(History(3));
  EXPECT_EQ(d.miss_cause, "first");
  EXPECT_THAT(d.changed, IsEmpty());
  EXPECT_EQ(d.prefix_break, -1);
  // No usage was observed, so there is no ratio yet.
  EXPECT_EQ(d.hit_ratio, -1);
  EXPECT_EQ(d.system_hash, base::Sha256Hex("sys"));
  EXPECT_EQ(d.tools_hash, base::Sha256Hex("[]"));
  // With fewer than 8 messages the head hash is the hash of the empty text.
  EXPECT_EQ(d.head_hash, base::Sha256Hex(""));
  EXPECT_EQ(d.compaction, "none");
}

// "kept" is used again in each round and so is never the oldest, although it was the first to be
// added. Of the 104 numbered sessions, the 63 latest, s41 to s103, remain beside it.
TEST_F(PrefixCacheDiagnoserTest, OnlyTheSessionsUsedLastAreTracked) {
  // Session after session: the oldest trackers go, the recent ones stay.
  for (size_t i = 0; i < kMaxTrackedSessions + 40; ++i) {
    std::vector<provider::Message> m = History(3);
    (void)d_.Diagnose("kept", "sys", "[]", m, "", "none");
    (void)d_.Diagnose("s" + std::to_string(i), "sys", "[]", m, "", "none");
  }
  std::vector<provider::Message> m = History(3);
  EXPECT_NE(d_.Diagnose("kept", "sys", "[]", m, "", "none").miss_cause, "first");
  EXPECT_NE(d_.Diagnose("s" + std::to_string(kMaxTrackedSessions + 39), "sys", "[]", m, "", "none")
                .miss_cause,
            "first");
  // Checked last because asking for s0 adds a tracker again and pushes out another one.
  EXPECT_EQ(d_.Diagnose("s0", "sys", "[]", m, "", "none").miss_cause, "first");
}

// Growing at the end leaves everything sent before in place, so it is neither a break nor a cause.
TEST_F(PrefixCacheDiagnoserTest, AppendedMessagesKeepThePrefix) {
  Diag(History(4));
  CacheDiag d = Diag(History(6));
  EXPECT_EQ(d.miss_cause, "");
  EXPECT_THAT(d.changed, IsEmpty());
  EXPECT_EQ(d.prefix_break, -1);
}

TEST_F(PrefixCacheDiagnoserTest, RewrittenMessageBreaksTheHeadOrThePrefix) {
  struct Case {
    int index;
    std::string_view cause;
  };
  // 7 and 8 lie on either side of the head's limit of 8 messages, which pins the comparison at
  // that edge.
  for (const Case& c : {Case{3, "head"}, Case{7, "head"}, Case{8, "prefix"}}) {
    SCOPED_TRACE(c.index);
    PrefixCacheDiagnoser d;
    std::vector<provider::Message> before = History(20);
    (void)d.Diagnose("s", "sys text", "[tools]", before, "", "none");
    std::vector<provider::Message> after = History(20);
    after[static_cast<size_t>(c.index)].content = "summary";
    CacheDiag got = d.Diagnose("s", "sys text", "[tools]", after, "", "anchored");
    EXPECT_EQ(got.miss_cause, c.cause);
    EXPECT_THAT(got.changed, ElementsAre("messages[" + std::to_string(c.index) + "]"));
    EXPECT_EQ(got.prefix_break, c.index);
    // "sys text" has 8 characters and "[tools]" has 7, so rounding each down gives 2 + 1 = 3;
    // rounding the sum of 15 would give the same here.
    int64_t want = 8 / 4 + 7 / 4;  // system and tools texts
    for (int i = 0; i < c.index; ++i) want += after[static_cast<size_t>(i)].EstimatedTokens();
    EXPECT_EQ(got.prefix_break_tokens, want);
  }
}

// Guards the memo check against shortcuts: a memo that merely looks right, by length or by the
// ends of the text, must not be used again.
TEST_F(PrefixCacheDiagnoserTest, FingerprintsTravelWithCopiesAndChangedCopiesAreRehashed) {
  std::vector<provider::Message> stored = History(12);
  // Texts longer than anything sampled from their ends.
  stored[5].content = "a long answer: " + std::string(300, '.') + " and its end";
  // Two of the edits below change the arguments of this call, so message 5 needs one.
  stored[5].tool_calls = {
      {.id = "c1",
       .type = "function",
       .function = {"read", R"({"path":"src/a/rather/long/folder/name/that/goes/on/main.cpp","p":1})"}}};
  // A diagnosis leaves each message's fingerprint in its memo.
  EXPECT_EQ(d_.Diagnose("s1", "sys", "[]", stored, "code", "none").miss_cause, "first");
  // The list was passed by reference, so the memos are now in the stored messages themselves.
  for (const provider::Message& m : stored) {
    EXPECT_EQ(fmt::format("{:016x}", m.cached_fingerprint->fingerprint), MessageFingerprint(m));
  }

  // The outgoing copies carry the memos; what a compaction rewrote is
  // hashed again, whatever memo it carries.
  struct Case {
    std::string name;
    void (*edit)(provider::Message&);
  };
  const Case kCases[] = {
      {"content replaced", [](provider::Message& m) { m.content = "summary of the earlier work"; }},
      {"same length, other start", [](provider::Message& m) { m.content[0] = 'M'; }},
      {"same length, other end", [](provider::Message& m) { m.content.back() = 'x'; }},
      {"same length, one byte in the middle",
       [](provider::Message& m) { m.content[m.content.size() / 2] = 'x'; }},
      {"tool arguments", [](provider::Message& m) { m.tool_calls[0].function.arguments = "{}"; }},
      {"tool arguments, same length, one byte in the middle",
       [](provider::Message& m) {
         std::string& args = m.tool_calls[0].function.arguments;
         // Picks a different letter if the byte is already 'x', so the edit is sure to change
         // something.
         args[args.size() / 2] = args[args.size() / 2] == 'x' ? 'y' : 'x';
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new diagnoser per case, so the baseline is the unedited history and not the edit before.
    PrefixCacheDiagnoser d;
    std::vector<provider::Message> first = stored;
    (void)d.Diagnose("s", "sys", "[]", first, "", "none");
    // The copy shares the memos of the stored messages, so after the edit message 5 carries one
    // that no longer fits its text.
    std::vector<provider::Message> outgoing = stored;
    c.edit(outgoing[5]);
    CacheDiag got = d.Diagnose("s", "sys", "[]", outgoing, "", "anchored");
    EXPECT_EQ(got.prefix_break, 5);
    EXPECT_EQ(fmt::format("{:016x}", outgoing[5].cached_fingerprint->fingerprint),
              MessageFingerprint(outgoing[5]));
    // The stored message must keep its own fingerprint; the rehash may only replace the memo of
    // the copy.
    EXPECT_NE(outgoing[5].cached_fingerprint->fingerprint, stored[5].cached_fingerprint->fingerprint);
  }
}

// The head hash is of the first 8 messages as stored, whatever changed in
// them since the last request, in place or in a copy.
TEST_F(PrefixCacheDiagnoserTest, HeadHashFollowsEveryChangeOfTheHead) {
  // Computes the expected hash straight from the JSON of the first 8 messages, without the
  // diagnoser's memo. It needs a list of at least 8.
  auto head_hash = [](const std::vector<provider::Message>& m) {
    return base::Sha256Hex(provider::ToJson(std::vector<provider::Message>(m.begin(), m.begin() + 8)));
  };
  std::vector<provider::Message> messages = History(10);
  // Reasoning is not part of the message fingerprint but is in the head's JSON, so this hash has
  // to notice it even when no break is reported.
  messages[3].reasoning_content = std::string(100, 'r');
  EXPECT_EQ(Diag(messages).head_hash, head_hash(messages));
  // An eleventh message lies outside the head, so the kept hash stays right.
  messages.push_back({.role = "user", .content = "one more"});
  EXPECT_EQ(Diag(messages).head_hash, head_hash(messages));
  const struct {
    std::string name;
    void (*edit)(provider::Message&);
  } kEdits[] = {
      {"reasoning, one byte in the middle", [](provider::Message& m) { m.reasoning_content[50] = 'x'; }},
      {"marked internal", [](provider::Message& m) { m.internal = true; }},
      {"content", [](provider::Message& m) { m.content += "!"; }},
  };
  // The edits pile up on the same message, and each is compared with the state just before it.
  for (const auto& e : kEdits) {
    SCOPED_TRACE(e.name);
    const std::string before = head_hash(messages);
    e.edit(messages[3]);
    // Makes sure that the edit shows in the JSON at all; otherwise a stale hash would pass the
    // check below.
    ASSERT_NE(head_hash(messages), before);
    EXPECT_EQ(Diag(messages).head_hash, head_hash(messages));
  }
}

TEST_F(PrefixCacheDiagnoserTest, ShorterListBreaksAtItsOwnLength) {
  Diag(History(6));
  CacheDiag d = Diag(History(4));
  // The four messages left are all unchanged, so the break is at the new length. As 4 is below 8,
  // the cause is "head".
  EXPECT_EQ(d.prefix_break, 4);
  EXPECT_EQ(d.miss_cause, "head");
}

// Each request is compared with the one just before it, whatever came earlier:
// growing, cut short, grown again and rewritten in the middle.
TEST_F(PrefixCacheDiagnoserTest, EachRequestIsComparedWithTheLastOne) {
  // Index 9 is the tenth message, within the 12 sent in the step before.
  std::vector<provider::Message> rewritten = History(12);
  rewritten[9].content = "changed";
  const struct {
    std::vector<provider::Message> messages;
    int64_t prefix_break;
  } kSteps[] = {
      {History(10), -1},  // first
      {History(12), -1},  // grown
      {History(9), 9},    // cut short
      {History(12), -1},  // grown past where it was
      {rewritten, 9},     // the tenth message rewritten
      {rewritten, -1},    // the same again
      {History(12), 9},   // and back
  };
  // The steps share one session, so their order matters: growing from 9 back to 12 is no break,
  // although 12 messages had been sent before the cut.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    EXPECT_EQ(Diag(kSteps[i].messages).prefix_break, kSteps[i].prefix_break) << "step " << i;
  }
}

TEST_F(PrefixCacheDiagnoserTest, SystemAndToolsChangedTogether) {
  Diag(History(2));
  CacheDiag d = Diag(History(2), "other system", "[other]");
  // Both differ, but only the first one checked becomes the cause.
  EXPECT_EQ(d.miss_cause, "system");
  EXPECT_THAT(d.changed, ElementsAre("system", "tools"));
}

TEST_F(PrefixCacheDiagnoserTest, IntentAloneLeavesTheCauseEmpty) {
  Diag(History(2));
  CacheDiag d = Diag(History(2), "sys", "[]", "discuss");
  // The intent is listed as changed, but it is not part of the hashed prompt texts, so the cause
  // stays empty.
  EXPECT_EQ(d.miss_cause, "");
  EXPECT_THAT(d.changed, ElementsAre("intent"));
}

TEST_F(PrefixCacheDiagnoserTest, HitRatioCoversTheCallsBeforeThisOne) {
  Diag(History(2));
  d_.ObserveUsage("s1", {.input_tokens = 100});
  // Cached tokens are counted apart from input_tokens: this call has 20 + 80 = 100 prompt tokens,
  // as many as the one before.
  d_.ObserveUsage("s1", {.input_tokens = 20, .cache_read_input_tokens = 80});
  CacheDiag d = Diag(History(3));
  // 200 prompt tokens in all, 80 of them hits.
  EXPECT_DOUBLE_EQ(d.hit_ratio, 0.4);
  // Another session has its own tracker.
  std::vector<provider::Message> other = History(1);
  EXPECT_EQ(d_.Diagnose("s2", "sys", "[]", other, "", "none").miss_cause, "first");
}

// A change the fingerprint leaves out must not be reported as a prefix break, so both sides are
// tested: fields that must not matter and fields that must.
TEST(MessageFingerprintTest, CoversToolCallsButNotReasoning) {
  provider::Message a;
  a.role = "assistant";
  a.content = "x";
  const std::string base = MessageFingerprint(a);
  // 8 bytes of the digest are 16 hex digits, with leading zeros kept by the format.
  EXPECT_EQ(base.size(), 16u);
  provider::Message b = a;
  b.reasoning_content = "thinking";
  b.internal = true;
  EXPECT_EQ(MessageFingerprint(b), base);
  b.tool_calls.push_back({.id = "c1", .type = "function", .function = {"read", R"({"p":1})"}});
  EXPECT_NE(MessageFingerprint(b), base);
  // Role and content are separated: "ab"+"c" differs from "a"+"bc".
  provider::Message c1, c2;
  c1.role = "ab";
  c1.content = "c";
  c2.role = "a";
  c2.content = "bc";
  EXPECT_NE(MessageFingerprint(c1), MessageFingerprint(c2));
}

}  // namespace
}  // namespace quorel::agent
