// A model's streamed answer end to end: 100,000 small server-sent events from a
// loopback server through a client's ChatStream (transport, line framing,
// event decoding, the channel to a consumer thread), against a plain libcurl
// read of the same stream in the same run. The figure that matters is the
// time added per event, "median_added_us_per_event" (goal: at most 5 us).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/raw_curl.h"
#include "internal/base/testing/http_server.h"
#include "internal/provider/deepseek.h"

namespace quorel::provider {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100'000;

const std::string& StreamText() {
  static const std::string text = [] {
    std::string s;
    s += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":"
         "\"deepseek-v4-flash\",\"content\":[]}}\n\n";
    for (int i = 0; i < kEvents; ++i) {
      s += fmt::format(
          "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{{\"type\":\"text_delta\",\"text\":\"w{}\"}}}}\n\n",
          i % 1000);
    }
    s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return s;
  }();
  return text;
}

// Counts the data lines across reads: the least a reader of this stream does.
struct DataLineCounter final : bench::ChunkSink {
  std::string tail;
  int lines = 0;
  [[gnu::noinline]] void Feed(std::string_view data) override {
    tail.append(data);
    size_t start = 0;
    for (;;) {
      size_t nl = tail.find('\n', start);
      if (nl == std::string::npos) break;
      if (std::string_view(tail).substr(start, 6) == "data: ") ++lines;
      start = nl + 1;
    }
    tail.erase(0, start);
  }
};

int ReadRaw(const std::string& url) {
  DataLineCounter counter;
  bench::RawCurlPost(url, counter);
  return counter.lines - 2;  // message_start and message_stop
}

// The text deltas the consumer received; -1 when the stream did not finish.
int ReadThroughClient(DeepSeek& client) {
  ChatRequest request{.model = "deepseek-v4-flash",
                      .messages = {Message{.role = "user", .content = "hi"}}};
  base::Result<EventStream> stream = client.ChatStream(base::Context::Background(), request);
  if (!stream) return -1;
  int deltas = 0;
  bool finished = false;
  while (base::Result<StreamEvent> e = stream->Recv(base::Context::Background())) {
    if (std::holds_alternative<TextDelta>(*e)) ++deltas;
    if (std::holds_alternative<StreamFinish>(*e)) finished = true;
  }
  return finished ? deltas : -1;
}

void BM_ProviderStreamVsRawCurl(benchmark::State& state) {
  const std::string& text = StreamText();
  base::testing::TestHttpServer server(
      [&](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < text.size(); at += kPiece) {
          if (!w.Write(std::string_view(text).substr(at, kPiece))) return;
        }
      });
  const std::string url = server.Url("/v1/messages");
  double raw_seconds = 0;
  double ours_seconds = 0;
  std::vector<double> added_ns_per_event;
  for (auto _ : state) {
    // A fresh client per round, so its pacing never delays a measured call.
    DeepSeek client("bench-key", {WithBaseURL(server.Url("/v1"))});
    const bool raw_first = state.iterations() % 2 == 0;
    double raw = 0;
    double ours = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const bool is_raw = (pass == 0) == raw_first;
      auto start = Clock::now();
      int events = is_raw ? ReadRaw(url) : ReadThroughClient(client);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (events != kEvents) {
        state.SkipWithError("stream lost events");
        return;
      }
      (is_raw ? raw : ours) = seconds;
    }
    raw_seconds += raw;
    ours_seconds += ours;
    added_ns_per_event.push_back((ours - raw) * 1e9 / kEvents);
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  std::sort(added_ns_per_event.begin(), added_ns_per_event.end());
  state.counters["raw_events_per_s"] = kEvents * n / raw_seconds;
  state.counters["ours_events_per_s"] = kEvents * n / ours_seconds;
  state.counters["median_added_us_per_event"] =
      added_ns_per_event[added_ns_per_event.size() / 2] / 1e3;
  state.SetItemsProcessed(static_cast<int64_t>(kEvents * n));
  state.SetLabel("goal: median_added_us_per_event <= 5");
}
BENCHMARK(BM_ProviderStreamVsRawCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
}  // namespace quorel::provider
