// The per-step work of the prompt-cache diagnosis and the claim guard on a
// 1,000-message session, next to encoding one request of the same history.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/chat_text.h"
#include "internal/agent/claims/phrase_claim_guard.h"
#include "internal/agent/insight/prefix_cache_diagnoser.h"
#include "internal/provider/chat_request.h"

namespace quorel::agent {
namespace {

void BM_CacheDiagnosisPerStep(benchmark::State& state) {
  std::vector<provider::Message> messages = bench::ChatHistory(1000);
  const std::string system(20000, 's');
  const std::string tools(30000, 't');
  PrefixCacheDiagnoser diag;
  double ours = 0;
  double baseline = 0;
  double first = -1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(diag.Diagnose("s", system, tools, messages, "code", "none"));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (first < 0) first = took;
    ours += took;
    provider::ChatRequest request{.model = "m1", .messages = messages, .system = system};
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(provider::ToJson(request));
    baseline += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ours_over_request_encode"] = ours / baseline;
  // The loop's time holds the encode too: the diagnosis alone (goal: 0.3 ms).
  state.counters["diagnosis_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  // The first step hashes every message; the later ones find the memos.
  state.counters["first_step_ms"] = first * 1e3;
  if (state.iterations() > 1) {
    state.counters["later_steps_ms"] =
        (ours - first) * 1e3 / static_cast<double>(state.iterations() - 1);
  }
  state.counters["request_encode_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CacheDiagnosisPerStep)->Unit(benchmark::kMillisecond);

void BM_ClaimGuardFinalAnswer(benchmark::State& state) {
  std::string answer;
  for (int i = 0; i < 40; ++i) answer += bench::ChatMessageText(i) + "\n";
  answer += "Я создал файл main.go и запустил тесты — тесты прошли.";
  PhraseClaimGuard guard;
  ClaimInput in;
  in.mode = "auto";
  in.intent = "code";
  in.text = answer;
  in.request_text = "Добавь функцию parse в main.go и прогони тесты";
  in.session_touched = true;
  in.changed = [] { return ChangedCount{1, true}; };
  for (auto _ : state) benchmark::DoNotOptimize(guard.Judge(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ClaimGuardFinalAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorel::agent
