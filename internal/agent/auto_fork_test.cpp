#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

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

// Holds the first save of every forked child until the test lets it through,
// so a second turn can start while the first one is in the middle of its fork.
class ForkGateStore final : public session::SessionStore {
 public:
  explicit ForkGateStore(session::SessionStore& inner) : inner_(inner) {}

  base::Result<> AddUsage(const base::Context& ctx, const session::UsageRecord& record) override {
    return inner_.AddUsage(ctx, record);
  }
  base::Result<> DeleteSession(const base::Context& ctx, std::string_view id) override {
    return inner_.DeleteSession(ctx, id);
  }
  base::Result<session::Session> GetSession(const base::Context& ctx,
                                            std::string_view id) override {
    return inner_.GetSession(ctx, id);
  }
  base::Result<std::vector<session::SessionSummary>> ListSessions(
      const base::Context& ctx) override {
    return inner_.ListSessions(ctx);
  }
  base::Result<> SetRouteActual(const base::Context& ctx, std::string_view id,
                                std::string_view model, std::string_view provider) override {
    return inner_.SetRouteActual(ctx, id, model, provider);
  }
  base::Result<> SaveSession(const base::Context& ctx, const session::Session& s) override {
    std::unique_lock lock(mu_);
    if (!s.parent_id.empty() && !children_.contains(s.id)) {
      children_.insert(s.id);
      const size_t mine = children_.size();
      cv_.notify_all();
      cv_.wait(lock, [&] { return opened_ >= mine; });
      lock.unlock();
      // The save was already under way when the turn was replaced.
      return inner_.SaveSession(base::Context::Background(), s);
    }
    lock.unlock();
    return inner_.SaveSession(ctx, s);
  }

  // Waits until `n` children are held; false after 30 s.
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return children_.size() >= n; });
  }
  // Lets the first `n` held saves through.
  void Open(size_t n) {
    std::lock_guard lock(mu_);
    opened_ = std::max(opened_, n);
    cv_.notify_all();
  }

 private:
  session::SessionStore& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> children_;
  size_t opened_ = 0;
};

TEST_F(AutoForkTest, ANewerTurnStartedDuringTheForkStaysReachableByTheParentId) {
  SeedLongSession("parent");
  ForkGateStore gate(*store_);
  agent_->Close();
  cfg_.provider = provider_;
  cfg_.session_store = &gate;
  auto built = Agent::New(cfg_);
  ASSERT_TRUE(built) << built.error().What();
  agent_ = std::move(*built);
  // Lets every held save go, so a failing check never leaves a turn thread waiting.
  struct OpenAll {
    ForkGateStore& gate;
    ~OpenAll() { gate.Open(100); }
  } open_all{gate};

  auto first = agent_->ChatStream(ctx_, "parent", "first question", "", {});
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_TRUE(gate.WaitHeld(1));
  // The second start replaces the first turn while its child is being saved.
  auto second = agent_->ChatStream(ctx_, "parent", "second question", "", {});
  ASSERT_TRUE(second) << second.error().What();
  ASSERT_TRUE(gate.WaitHeld(2));

  gate.Open(1);
  (void)testing::Drain(**first);
  // The first turn's fork took only its own registrations with it.
  EXPECT_TRUE(agent_->StreamActive("parent"));
  EXPECT_TRUE(agent_->LoopState("parent").has_value());

  gate.Open(2);
  const std::vector<StreamResult> results = testing::Drain(**second);
  std::optional<ForkInfo> fork;
  for (const StreamResult& r : results) {
    if (r.fork) fork = r.fork;
  }
  ASSERT_TRUE(fork.has_value());
  EXPECT_EQ(testing::Text(results), "ok");
  EXPECT_EQ(Stored(fork->session_id).messages.back().content, "ok");
  EXPECT_FALSE(agent_->StreamActive("parent"));
  EXPECT_FALSE(agent_->StreamActive(fork->session_id));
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
  size_t summaries = 0;
  for (const session::UsageRecord& r : *all) {
    if (r.source == session::kUsageSourceFact) {
      rows.push_back(r);
    } else {
      ++summaries;
    }
  }
  ASSERT_EQ(rows.size(), 12u);
  // The summary is written in the background, so the turn that first uses a
  // new one may miss the cache; every other turn reuses its predecessor's
  // prefix.
  int64_t hits = 0;
  int64_t input = 0;
  size_t misses = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].cache_hit_tokens == 0) ++misses;
    hits += rows[i].cache_hit_tokens;
    input += rows[i].input_tokens;
  }
  EXPECT_LE(misses, summaries);
  EXPECT_LT(misses, rows.size() / 2);
  RecordProperty("cache_hit_ratio", std::to_string(static_cast<double>(hits) / input));
}

}  // namespace
}  // namespace quorel::agent
