// A streamed chat-completions call from a loopback service through
// OpenAICompat (paced client, CurlTransport, stream reader thread, channel),
// against a plain libcurl easy read of the same stream in the same run (the
// baseline). Reported: the time our layers add per event, "added_us_per_event"
// (goal: at most 5 us), events per second of both, and the time to the first
// event of both (the latency our layers add).
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/raw_curl.h"
#include "internal/base/testing/http_server.h"
#include "internal/provider/openai_compat.h"

namespace quorel::provider {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 50'000;

// What the service sends: small text deltas, a finish reason, a usage chunk, [DONE].
const std::string& StreamText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < kEvents; ++i) {
      s += fmt::format(
          "data: {{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"m\","
          "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"w{}\"}}}}]}}\n\n",
          i % 1000);
    }
    s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    s += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return text;
}

struct Timing {
  int events = 0;
  double first_seconds = 0;
  double total_seconds = 0;
};

// Counts "data: " lines carrying content, as a reader would frame them.
struct RawCounter final : bench::ChunkSink {
  Clock::time_point start;
  Timing timing;
  std::string carry;

  void Feed(std::string_view chunk) override {
    carry.append(chunk);
    size_t at = 0;
    for (;;) {
      size_t nl = carry.find('\n', at);
      if (nl == std::string::npos) break;
      std::string_view line(carry.data() + at, nl - at);
      if (line.starts_with("data: ") && line.find("\"content\"") != std::string_view::npos) {
        if (timing.events++ == 0) {
          timing.first_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
      }
      at = nl + 1;
    }
    carry.erase(0, at);
  }
};

Timing ReadRaw(const std::string& url) {
  RawCounter counter;
  counter.start = Clock::now();
  bench::RawCurlPost(url, counter);
  counter.timing.total_seconds =
      std::chrono::duration<double>(Clock::now() - counter.start).count();
  return counter.timing;
}

Timing ReadThroughClient(OpenAICompat& client) {
  Timing timing;
  const auto start = Clock::now();
  ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
  base::Result<EventStream> stream = client.ChatStream(base::Context::Background(), request);
  if (!stream) return timing;
  for (;;) {
    base::Result<StreamEvent> e = stream->Recv(base::Context::Background());
    if (!e) break;
    if (std::holds_alternative<TextDelta>(*e) && timing.events++ == 0) {
      timing.first_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  timing.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return timing;
}

void BM_OpenAIStreamVsRawCurl(benchmark::State& state) {
  const std::string& text = StreamText();
  base::testing::TestHttpServer server(
      [&](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < text.size(); at += kPiece) {
          if (!w.Write(std::string_view(text).substr(at, kPiece))) return;
        }
      });
  OpenAICompat client("k", server.Url("/v1"), "m");
  const std::string raw_url = server.Url("/v1/chat/completions");
  Timing raw_sum;
  Timing ours_sum;
  for (auto _ : state) {
    // Alternate the order so neither side always runs on a warmer machine.
    const bool raw_first = state.iterations() % 2 == 0;
    Timing raw;
    Timing ours;
    for (int pass = 0; pass < 2; ++pass) {
      if ((pass == 0) == raw_first) {
        raw = ReadRaw(raw_url);
      } else {
        ours = ReadThroughClient(client);
      }
    }
    if (raw.events != kEvents || ours.events != kEvents) {
      state.SkipWithError("stream lost events");
      return;
    }
    raw_sum.first_seconds += raw.first_seconds;
    raw_sum.total_seconds += raw.total_seconds;
    ours_sum.first_seconds += ours.first_seconds;
    ours_sum.total_seconds += ours.total_seconds;
    state.SetIterationTime(ours.total_seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_events_per_s"] = kEvents * n / raw_sum.total_seconds;
  state.counters["ours_events_per_s"] = kEvents * n / ours_sum.total_seconds;
  state.counters["added_us_per_event"] =
      (ours_sum.total_seconds - raw_sum.total_seconds) * 1e6 / (kEvents * n);
  state.counters["raw_first_event_us"] = raw_sum.first_seconds / n * 1e6;
  state.counters["ours_first_event_us"] = ours_sum.first_seconds / n * 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(kEvents * n));
  state.SetLabel("goal: added_us_per_event <= 5");
}
BENCHMARK(BM_OpenAIStreamVsRawCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
}  // namespace quorel::provider
