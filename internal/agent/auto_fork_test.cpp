#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"

namespace quorel::agent {
namespace {

class AutoForkTest : public testing::AgentFixture {
 protected:
  // 40 user turns of about 1,000 tokens: 40,000 stored tokens, past the fork
  // threshold of a 30,000-token window (18,000); folded to about 16,000.
  void SeedLongSession(const std::string& id) {
    session::Session s{.id = id, .name = "Long work", .model = "m1", .mode = "auto"};
    for (int i = 0; i < 40; ++i) {
      provider::Message u;
      u.role = "user";
      u.content = "question " + std::to_string(i);
      provider::Message a;
      a.role = "assistant";
      a.content = std::string(4000, 'a' + i % 26);
      s.messages.push_back(u);
      s.messages.push_back(a);
    }
    ASSERT_TRUE(store_->SaveSession(ctx_, s).has_value());
  }
  void SetUp() override {
    AgentFixture::SetUp();
    cfg_.context_window = 30'000;
    Build();
  }
};

TEST_F(AutoForkTest, PastTheThresholdTheTurnContinuesInAChildSession) {
  SeedLongSession("parent");
  const std::vector<StreamResult> results = Turn("parent", "continue please");
  std::optional<ForkInfo> fork;
  bool noticed = false;
  for (const StreamResult& r : results) {
    if (r.fork) fork = r.fork;
    noticed |= r.notice == "Контекст продолжен в новой сессии (авто-форк).";
  }
  ASSERT_TRUE(fork.has_value());
  EXPECT_TRUE(noticed);
  EXPECT_EQ(fork->parent_id, "parent");
  EXPECT_EQ(fork->name, "Long work ⟳");
  EXPECT_EQ(testing::Finals(results), 1);

  const session::Session parent = Stored("parent");
  ASSERT_FALSE(parent.messages.empty());
  EXPECT_EQ(parent.messages.back().content, "[продолжено в новой сессии — авто-форк]");
  EXPECT_EQ(parent.messages.size(), 82u);  // the history, the new question, the marker

  const session::Session child = Stored(fork->session_id);
  EXPECT_EQ(child.parent_id, "parent");
  EXPECT_EQ(child.name, "Long work ⟳");
  EXPECT_LT(child.messages.size(), parent.messages.size());
  EXPECT_EQ(child.messages.back().content, "ok");  // the answer went to the child
  EXPECT_FALSE(agent_->StreamActive(fork->session_id));
}

TEST_F(AutoForkTest, OffNeverForks) {
  std::filesystem::create_directories(workspace_ / ".quorel");
  std::ofstream(workspace_ / ".quorel" / "preferences.json") << R"({"auto_fork":"off"})";
  SeedLongSession("stay");
  const std::vector<StreamResult> results = Turn("stay", "continue please");
  for (const StreamResult& r : results) EXPECT_FALSE(r.fork.has_value());
  EXPECT_EQ(Stored("stay").messages.back().content, "ok");
}

}  // namespace
}  // namespace quorel::agent

namespace quorel::agent {
namespace {

// A long session past the fold threshold keeps its request prefix from turn to
// turn: the model service's prompt cache serves most of every request.
TEST_F(AutoForkTest, FoldedRequestsKeepTheirPrefixForThePromptCache) {
  std::filesystem::create_directories(workspace_ / ".quorel");
  std::ofstream(workspace_ / ".quorel" / "preferences.json") << R"({"auto_fork":"off"})";
  provider_->SetPrefixCache(true);
  SeedLongSession("cached");
  for (int i = 0; i < 12; ++i) {
    Turn("cached", "next step " + std::to_string(i) + " " + std::string(2'000, 'q'));
  }
  (void)Stored("cached");  // flushes the queued usage rows
  auto all = store_->UsageForSession(ctx_, "cached");
  ASSERT_TRUE(all.has_value());
  std::vector<session::UsageRecord> rows;  // the turns' calls, not the fold summaries
  for (const session::UsageRecord& r : *all) {
    if (r.source == session::kUsageSourceFact) rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 12u);
  int64_t hits = 0;
  int64_t input = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(rows[i].cache_hit_tokens, 0) << i;
    }
    hits += rows[i].cache_hit_tokens;
    input += rows[i].input_tokens;
  }
  RecordProperty("cache_hit_ratio", std::to_string(static_cast<double>(hits) / input));
}

}  // namespace
}  // namespace quorel::agent
