// Many turns at once with random provider behaviour and cancellation at random
// moments: every stream closes, at most one final result comes (exactly one
// unless the turn was cancelled), and no registration is left behind.

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"

namespace quorel::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::Script;

// Drives the agent with many overlapping turns and checks what must hold however they interleave.
// RandomScript picks how the provider behaves, and Watched follows one turn with a reader thread
// of its own; the counts it gathers are compared after the readers are joined. The other two tests
// start turns in distinct sessions and call Close while those turns hang or are still being
// started.
class TurnCancellationConcurrencyTest : public AgentFixture {};

// Draws one of eight equally likely behaviours, from a quick answer to complete silence. The
// randomness comes from rng alone, so one seed gives the same scripts in the same order.
Script RandomScript(std::mt19937& rng) {
  // The bound is inclusive: ms(5) gives 0 to 5 milliseconds.
  auto ms = [&](int max) { return std::chrono::milliseconds(rng() % (max + 1)); };
  switch (rng() % 8) {
    case 0:
      return testing::TextScript("quick");
    case 1: {
      Script s = testing::TextScript("slow");
      s.events.front().delay = ms(15);
      s.events.back().delay = ms(15);
      return s;
    }
    case 2:
      return testing::ToolScript("c" + std::to_string(rng() % 1000), "get_current_time", "{}");
    case 3: {
      Script s;
      s.events = {{ms(5), provider::TextDelta{"then silence"}}};
      s.end = Script::End::kHang;
      return s;
    }
    case 4: {
      Script s;
      s.open_error = base::Error("refused");
      return s;
    }
    case 5: {
      Script s;
      s.open_throw = "thrown by the provider";
      return s;
    }
    case 6: {
      Script s;
      s.events = {
          {ms(5), provider::StreamError{"stream_cut", "reset"}},
          {ms(5), provider::StreamFinish{{.input_tokens = 1, .output_tokens = 1}, "m", "p"}}};
      return s;
    }
    default: {
      Script s;
      s.end = Script::End::kHang;  // ends by the stall timer or the turn timeout
      return s;
    }
  }
}

// Held through a unique_ptr because the atomics make it immovable and the reader thread keeps a
// raw pointer to it while the vector of turns grows. The reader writes finals and closed; the test
// thread writes cancelled.
struct Watched {
  std::string session;
  std::shared_ptr<ResultChan> out;
  base::CancelFunc cancel;
  std::atomic<bool> cancelled{false};
  std::atomic<int> finals{0};
  std::atomic<bool> closed{false};
  std::thread reader;
};

TEST_F(TurnCancellationConcurrencyTest, RandomCancellationKeepsTheContract) {
  // Short limits let the hanging scripts end well inside the 20 seconds each reader is willing to
  // wait.
  cfg_.stall_timeout = 60ms;
  cfg_.turn_timeout = 1500ms;
  Build();
  // The seed is printed with a failure so that the same scripts can be drawn again; the thread
  // timing still differs between runs.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 400; ++i) provider_->Push(RandomScript(rng));
  provider_->SetFallback(testing::TextScript("fallback"));

  const std::vector<std::string> sessions = {"a", "b", "c", "d"};
  std::vector<std::unique_ptr<Watched>> turns;
  for (int i = 0; i < 60; ++i) {
    auto w = std::make_unique<Watched>();
    w->session = sessions[rng() % sessions.size()];
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    w->cancel = cancel;
    // A newer turn of the session cancels the open older ones.
    for (auto& older : turns) {
      // A turn already seen closed must still show exactly one final result. One that closes just
      // after this check is only judged less strictly.
      if (older->session == w->session && !older->closed.load()) older->cancelled = true;
    }
    auto out = agent_->ChatStream(ctx, w->session, "message " + std::to_string(i), "");
    ASSERT_TRUE(out) << out.error().What();
    w->out = *out;
    Watched* raw = w.get();
    w->reader = std::thread([raw] {
      auto [limit, stop] = base::WithTimeout(base::Context::Background(), 20s);
      base::ScopedCancel release(stop);
      for (;;) {
        base::Result<StreamResult> r = raw->out->Recv(limit);
        if (!r) {
          // Only kClosed counts as a proper end. Running into the reader's time limit leaves
          // closed false, which fails the check after the join.
          raw->closed = r.error().Is(base::kClosed);
          return;
        }
        if (r->Final()) ++raw->finals;
      }
    });
    switch (rng() % 4) {
      case 0: {  // the caller goes away
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        // The turn may have finished already. The flag then only drops the exactly-one check; the
        // at-most-one check stays.
        w->cancelled = true;
        w->cancel();
        break;
      }
      case 1: {  // the session is killed
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        w->cancelled = true;
        agent_->CancelSession(w->session);
        break;
      }
      default:
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
        break;
    }
    turns.push_back(std::move(w));
  }
  for (auto& w : turns) w->reader.join();
  for (auto& w : turns) {
    SCOPED_TRACE(w->session);
    EXPECT_TRUE(w->closed.load()) << "every stream is closed";
    EXPECT_LE(w->finals.load(), 1);
    if (!w->cancelled.load()) {
      EXPECT_EQ(w->finals.load(), 1);
    }
  }
  for (const std::string& s : sessions) {
    EXPECT_FALSE(agent_->StreamActive(s));
    EXPECT_FALSE(agent_->LoopState(s));
  }
}

TEST_F(TurnCancellationConcurrencyTest, CloseEndsRunningTurnsAndClosesTheirStreams) {
  Script hang;
  hang.end = Script::End::kHang;
  provider_->SetFallback(hang);
  std::vector<std::shared_ptr<ResultChan>> outs;
  // Five different sessions, so no turn is cancelled by a newer one.
  for (int i = 0; i < 5; ++i) {
    auto out = agent_->ChatStream(ctx_, "s" + std::to_string(i), "hi", "");
    ASSERT_TRUE(out);
    outs.push_back(*out);
  }
  // Close runs on its own thread so that the streams can be drained while it is ending the turns.
  std::thread closer([&] { agent_->Close(); });
  for (auto& out : outs) {
    std::vector<StreamResult> r = testing::Drain(*out, 20s);
    EXPECT_EQ(testing::Finals(r), 0);
  }
  closer.join();
  EXPECT_FALSE(agent_->ChatStream(ctx_, "late", "hi", ""));
}

// Turns started while Close runs are either refused or cancelled and joined:
// an agent destroyed right after Close leaves no turn thread behind.
TEST_F(TurnCancellationConcurrencyTest, ChatStreamRacingCloseLeavesNoThreadBehind) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Build();
    std::atomic<bool> go{false};
    std::thread starter([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        if (!agent_->ChatStream(ctx_, "race" + std::to_string(i), "hi", "")) return;
      }
    });
    go.store(true);
    // The delays are 0, 200, 400, 600 and 800 microseconds, each used in four of the 20 rounds, so
    // Close meets the starter at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    agent_->Close();
    // The starter still calls agent_, so it has to be joined before the agent is destroyed.
    starter.join();
    // A thread still listed (or still running) here ends the process.
    agent_.reset();
  }
}

}  // namespace
}  // namespace quorel::agent
