// Context compaction over a long session: 200 steps of a conversation that is
// already past the fold threshold (default 1,000,000-token window), each step
// adding a turn with a tool result. Every request is what the compactor makes
// of the stored history; a model service with a prompt cache would serve the
// leading messages a request shares with the previous one from its cache.
// Run without and with the outgoing cap that follows compaction.
// Reported: the prompt-cache hit ratio over the run (goal >= 80 %) and the
// tokens sent per step against sending the whole history (the baseline of the
// same run).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/agent/anchored_compaction.h"
#include "internal/agent/context_cap.h"
#include "internal/base/log.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::agent {
namespace {

constexpr int kSteps = 200;
constexpr int kStartTurns = 70;  // about 210,000 tokens: above the summary threshold

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

void AddTurn(std::vector<provider::Message>& history, int n) {
  history.push_back(Msg("user", "step " + std::to_string(n) + ": carry on with the task"));
  history.push_back(Msg("assistant", std::string(2'000, 'a' + n % 26)));
  history.push_back(Msg("tool", std::string(8'000, 'A' + n % 26)));
}

// Tokens of the leading messages two requests share.
int64_t CommonPrefixTokens(std::vector<provider::Message>& prev,
                           std::vector<provider::Message>& next) {
  int64_t tokens = 0;
  for (size_t i = 0; i < prev.size() && i < next.size(); ++i) {
    if (!(prev[i] == next[i])) break;
    tokens += next[i].EstimatedTokens();
  }
  return tokens;
}

void BM_CompactionPromptCache(benchmark::State& state) {
  base::LogSink previous = base::SetLogSink([](std::string_view) {});
  double hit_ratio = 0;
  double sent_per_step = 0;
  double whole_per_step = 0;
  for (auto _ : state) {
    base::testing::TempDir dir;
    AnchoredCompactor compactor(dir / "session-io", {}, {});
    std::vector<provider::Message> history;
    for (int i = 0; i < kStartTurns; ++i) AddTurn(history, i);
    std::vector<provider::Message> prev;
    int64_t hits = 0;
    int64_t sent = 0;
    int64_t whole = 0;
    for (int step = 0; step < kSteps; ++step) {
      AddTurn(history, kStartTurns + step);
      Compaction c =
          compactor.Compact("bench-session", history, static_cast<int64_t>(history.size()));
      provider::ChatRequest request;
      request.messages = std::move(c.messages);
      if (state.range(0) != 0) (void)EnforceOutgoingContextCap(request, EffectiveHardCap(0));
      hits += CommonPrefixTokens(prev, request.messages);
      sent += EstimateMessagesTokens(request.messages);
      whole += EstimateMessagesTokens(history);
      prev = std::move(request.messages);
    }
    hit_ratio = static_cast<double>(hits) / static_cast<double>(sent);
    sent_per_step = static_cast<double>(sent) / kSteps;
    whole_per_step = static_cast<double>(whole) / kSteps;
  }
  base::SetLogSink(std::move(previous));
  state.counters["cache_hit_ratio"] = hit_ratio;
  state.counters["tokens_sent_per_step"] = sent_per_step;
  state.counters["whole_history_per_step"] = whole_per_step;
  state.counters["sent_vs_whole"] = sent_per_step / whole_per_step;
}
// Argument 0: compaction alone; 1: followed by the default 70,000-token cap.
BENCHMARK(BM_CompactionPromptCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorel::agent
