/*
 * Runs an agent against a scripted provider and a real session store, and collects what a turn
 * streams back. SetUp prepares the folder, the store and the configuration and then calls Build,
 * which a test may call again after changing cfg_. The agent works with a raw pointer to the
 * store, so the store has to outlive it.
 */
#include "internal/agent/testing/agent_fixture.h"

#include "internal/persist/queue.h"

namespace quorel::agent::testing {

// The limit covers the whole stream, not each receive, because the context is made once before the
// loop. On a timeout the results gathered so far are still returned.
std::vector<StreamResult> Drain(ResultChan& out, base::Duration limit) {
  std::vector<StreamResult> results;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ScopedCancel release(cancel);
  for (;;) {
    base::Result<StreamResult> r = out.Recv(ctx);
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::kClosed)) << "stream not closed: " << r.error().What();
      return results;
    }
    results.push_back(std::move(*r));
  }
}

int Finals(const std::vector<StreamResult>& results) {
  int n = 0;
  for (const StreamResult& r : results) n += r.Final() ? 1 : 0;
  return n;
}

std::string Text(const std::vector<StreamResult>& results) {
  std::string text;
  for (const StreamResult& r : results) text += r.delta;
  return text;
}

void AgentFixture::SetUp() {
  workspace_ = dir_ / "ws";
  std::filesystem::create_directories(workspace_);
  auto store = session::NewStore(ctx_, dir_ / "quorel.db");
  ASSERT_TRUE(store) << store.error().What();
  store_ = std::move(*store);
  cfg_.workspace = workspace_.string();
  cfg_.trace_dir = (dir_ / "traces").string();
  cfg_.system_prompt = "You are a test.";
  // Shorter than Drain's default of 30 seconds, so a stall can run out before Drain gives up.
  cfg_.stall_timeout = std::chrono::seconds(20);
  cfg_.retry_pause = std::chrono::milliseconds(10);
  Build();
}

// Also runs when SetUp stopped early, hence the null checks. The agent goes first because it uses
// the store.
void AgentFixture::TearDown() {
  if (agent_) agent_->Close();
  agent_.reset();
  if (store_) (void)store_->Close();
}

// Replaces the provider and store in cfg_ but keeps the same store object, so stored sessions
// survive a rebuild. A failed assertion returns from Build only, leaving the old, closed agent in
// place.
void AgentFixture::Build() {
  if (agent_) agent_->Close();
  cfg_.provider = provider_;
  cfg_.session_store = store_.get();
  auto agent = Agent::New(cfg_);
  ASSERT_TRUE(agent) << agent.error().What();
  agent_ = std::move(*agent);
}

std::vector<StreamResult> AgentFixture::Turn(std::string_view session_id, std::string_view message,
                                             const std::vector<StreamOption>& options) {
  auto out = agent_->ChatStream(ctx_, session_id, message, "", options);
  EXPECT_TRUE(out) << out.error().What();
  if (!out) return {};
  return Drain(**out);
}

session::Session AgentFixture::Stored(std::string_view id) {
  // Waits for the persist queue, when there is one, so that the read below finds the writes
  // already queued.
  if (agent_->Persist() != nullptr) (void)agent_->Persist()->Barrier(ctx_);
  auto s = store_->GetSessionStrict(ctx_, id);
  EXPECT_TRUE(s) << s.error().What();
  return s ? *s : session::Session{};
}

}  // namespace quorel::agent::testing
