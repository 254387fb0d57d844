/*
 * Checks how an outgoing chat request is held to a token cap, at two levels. The first tests call
 * the cap, refusal and estimate code directly, on requests built from filler text. The
 * ContextCapTurnTest cases run whole turns through the agent, then read its results, its trace and
 * what reached provider_. The expected numbers fit an estimate of four characters to a token, plus
 * one token for a message.
 */
#include "internal/agent/context_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/trace/writer.h"

namespace quorel::agent {
namespace {

provider::Message Msg(std::string role, size_t bytes) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::string(bytes, 'x');
  return m;
}

// A user turn of about `tokens` estimated tokens (two messages).
void AddTurn(std::vector<provider::Message>& msgs, int64_t tokens) {
  // For tokens = 1000 each message gets 4 * 499 = 1996 bytes, counted as 499 tokens plus one, so
  // the pair makes 1000. Pass at least 2: below that the value is negative before the
  // multiplication and wraps to a huge size.
  msgs.push_back(Msg("user", 4 * static_cast<size_t>(tokens / 2 - 1)));
  msgs.push_back(Msg("assistant", 4 * static_cast<size_t>(tokens / 2 - 1)));
}

TEST(OutgoingContextCapTest, PassesTrimsOrRefuses) {
  struct Case {
    const char* name;
    std::vector<int64_t> turns;
    size_t system_bytes;
    int64_t cap;
    // Counted in messages, so one dropped turn is 2.
    size_t want_dropped;
    std::string want_error_prefix;  // empty: no error
  };
  const Case cases[] = {
      {"cap off", {5000, 5000, 5000}, 0, 0, 0, ""},
      {"fits exactly", {1000, 1000, 1000}, 0, 3000, 0, ""},
      {"system and tools over the cap",
       {10},
       4 * 200,
       100,
       0,
       "context cap exceeded: system+tools ≈ 200 tokens already exceed the 100-token hard cap"},
      {"two turns only",
       {1000, 1000},
       0,
       1500,
       0,
       "context cap exceeded: outgoing request ≈ 2000 tokens (messages) exceeds the 1500-token "
       "hard cap and there is no older turn to drop"},
      {"oldest turn dropped", {1000, 1000, 1000}, 0, 2500, 2, ""},
      {"newest two alone too large",
       {1000, 1000, 1000},
       0,
       1500,
       2,
       "context cap exceeded: the newest turn alone ≈ 2000 tokens does not fit the 1500-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider::ChatRequest request;
    request.system = std::string(c.system_bytes, 's');
    for (int64_t t : c.turns) AddTurn(request.messages, t);
    // Taken before the call, which trims request.messages in place.
    const size_t before = request.messages.size();
    base::Result<size_t> r = EnforceOutgoingContextCap(request, c.cap);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(*r, c.want_dropped);
      EXPECT_EQ(request.messages.size(), before - c.want_dropped);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What().substr(0, c.want_error_prefix.size()), c.want_error_prefix);
      // A refusal does not undo the trimming: three turns of 1000 against a cap of 1500 lose the
      // oldest two messages, the remaining 2000 tokens still do not fit, and the request stays at
      // four messages.
      EXPECT_EQ(request.messages.size(), before - c.want_dropped);
    }
  }
}

TEST(OutgoingContextCapTest, RefusalIsToldOncePerSession) {
  CapRefusals told;
  // Told only asks; a session counts as told once Note has been called for it.
  EXPECT_FALSE(told.Told("a"));
  told.Note("a");
  EXPECT_TRUE(told.Told("a"));
  EXPECT_FALSE(told.Told("b"));
}

TEST(OutgoingContextCapTest, RequestEstimateCountsCharactersOfSystemAndTools) {
  provider::ChatRequest request;
  request.system = "жжжжжжжж";  // 8 characters, 16 bytes
  request.messages.push_back(Msg("user", 7));
  const int64_t without_tools = EstimateRequestTokens(request);
  // Eight characters make 2 tokens, where 16 bytes would make 4; the 7-character message makes 1
  // plus its own extra 1.
  EXPECT_EQ(without_tools, 2 + 2);
  request.tools.push_back(provider::ToolDef{.type = "function",
                                            .name = "read_file",
                                            .description = std::string(400, 'd'),
                                            .input_schema = R"({"type":"object"})"});
  // The 400-character description alone is worth 100 tokens; what the name and schema add is left
  // open.
  EXPECT_GE(EstimateRequestTokens(request), without_tools + 100);
}

class ContextCapTurnTest : public testing::AgentFixture {};

std::vector<trace::Event> EventsOf(const Agent& agent, std::string_view session,
                                   std::string_view type) {
  std::vector<trace::Event> found;
  for (trace::Event& e : agent.Trace()->Recent(session, 1000)) {
    if (e.type == type) found.push_back(std::move(e));
  }
  return found;
}

TEST_F(ContextCapTurnTest, RefusalIsOneRussianNoticePerSessionAndTraced) {
  // One user turn of about 100,000 tokens against the 70,000-token default cap.
  const std::string huge(400'000, 'q');
  // Both turns use the same session, so the second must fail with the same error but carry no
  // notice.
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    const std::vector<StreamResult> results = Turn("capped", huge);
    std::vector<std::string> notices;
    std::string error;
    for (const StreamResult& r : results) {
      if (!r.notice.empty()) notices.push_back(r.notice);
      if (!r.error.empty()) error = r.error;
    }
    EXPECT_THAT(error, ::testing::StartsWith("context cap exceeded: outgoing request ≈ "));
    if (turn == 0) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_THAT(notices[0], ::testing::StartsWith(
                                  "Ход не поместился в лимит контекста: запрос ≈ "));
      EXPECT_THAT(notices[0], ::testing::HasSubstr("токенов, а потолок — 70000, поэтому"));
    } else {
      EXPECT_TRUE(notices.empty()) << notices[0];
    }
  }
  EXPECT_EQ(provider_->Calls(), 0);

  const std::vector<trace::Event> caps = EventsOf(*agent_, "capped", "context_cap");
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps[0].data["cap"], 70000);
  // The 400,000 letters alone make 100,000 tokens, so the rest of the request must push the
  // estimate above that.
  EXPECT_GT(caps[0].data["est_tokens"].get<int64_t>(), 100'000);
  EXPECT_THAT(caps[0].data["error"].get<std::string>(),
              ::testing::StartsWith("context cap exceeded"));
}

TEST_F(ContextCapTurnTest, ModelCallTraceCarriesTheCapAndTheWholeEstimate) {
  // Set before Build() so that the agent is made with this cap and not the 70,000 default.
  cfg_.hard_context_cap_tokens = 50'000;
  Build();
  Turn("traced", "привет, как дела?");
  const std::vector<provider::ChatRequest> sent = provider_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Without tools in the request, the comparison of estimates below would not show that they are
  // counted.
  ASSERT_FALSE(sent[0].tools.empty());
  provider::ChatRequest request = sent[0];
  const std::vector<trace::Event> calls = EventsOf(*agent_, "traced", "llm_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data["budget"], 50'000);
  EXPECT_EQ(calls[0].data["est_tokens"].get<int64_t>(), EstimateRequestTokens(request));
  EXPECT_EQ(calls[0].data["cap_hit"], false);
}

}  // namespace
}  // namespace quorel::agent
