// Redaction throughput on log-like text with and without secrets, next to a baseline
// of one plain RE2 search over the same text.
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "internal/redact/redact.h"

namespace quorel::redact {
namespace {

// Log-like text: words, numbers, paths, short commit hashes, a little JSON and
// Cyrillic, with no secret in it.
std::string PlainText(size_t size, unsigned seed) {
  static const std::vector<std::string_view> kWords = {
      "the",
      "request",
      "failed",
      "with",
      "status",
      "429",
      "retry",
      "after",
      "1m30s",
      "token",
      "count",
      "key",
      "order",
      "session",
      "created",
      "at",
      "2024-05-01T10:20:30Z",
      "/home/user/project/src/main.cpp",
      "commit",
      "3f2a9c1",
      "{\"model\":",
      "\"deepseek-v4-flash\",",
      "\"max_tokens\":",
      "4096}",
      "ошибка",
      "запроса",
      "password",
      "reset",
      "link",
      "sent",
      "to",
      "user@example.com",
      "line",
      "42:",
      "undefined",
      "value",
      "is",
      "not",
      "a",
      "function",
      "(node:1234)",
      "warning:",
      "deprecated",
  };
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += kWords[pick(rng)];
    text += (rng() % 12 == 0) ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// The same text with a secret of some kind about every 2 KiB.
std::string TextWithSecrets(size_t size, unsigned seed) {
  static const std::vector<std::string_view> kSecrets = {
      " Authorization: Bearer abcDEF123456ghiJKL789012mnoPQR ",
      " ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5 ",
      " API_KEY=Zx81kQp0Lm27Ty55 ",
      " \"password\": \"correct-horse-battery\" ",
      " sk-proj1234567890abcdefghij ",
      " eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U ",
      " 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ",
  };
  std::string text = PlainText(size, seed);
  std::mt19937 rng(seed + 1);
  for (size_t at = 1024, i = 0; at + 128 < size; at += 2048, ++i) {
    std::string_view secret = kSecrets[i % kSecrets.size()];
    text.replace(at, secret.size(), secret);
  }
  return text;
}

void BM_RedactPlain(benchmark::State& state) {
  const std::string text = PlainText(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactPlain)->Arg(16 << 10)->Arg(1 << 20);

void BM_RedactWithSecrets(benchmark::State& state) {
  const std::string text = TextWithSecrets(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactWithSecrets)->Arg(16 << 10)->Arg(1 << 20);

// One bearer token in the middle of the text: the usual shape of a failed HTTP answer.
void BM_RedactOneSecret(benchmark::State& state) {
  std::string text = PlainText(static_cast<size_t>(state.range(0)), 1);
  constexpr std::string_view kSecret = " Authorization: Bearer abcDEF123456ghiJKL789012mnoPQR ";
  text.replace(text.size() / 2, kSecret.size(), kSecret);
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactOneSecret)->Arg(16 << 10)->Arg(1 << 20);

// Baseline: one unanchored RE2 search for a pattern that never matches the text.
void BM_BaselineOneRe2Search(benchmark::State& state) {
  const std::string text = PlainText(static_cast<size_t>(state.range(0)), 1);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(R"(\b[0-9A-Fa-f]{32,}\b)", options);
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(text, re));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BaselineOneRe2Search)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quorel::redact
