// Reading a long server-sent event stream from a loopback server through
// CurlTransport and its ResponseBody, against a plain libcurl easy read of the
// same stream in the same run (the baseline; the figure that matters is the ratio).
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/raw_curl.h"
#include "internal/base/testing/http_server.h"
#include "internal/provider/curl_transport.h"

namespace quorel::provider {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100'000;

// The stream the server sends: small events much like a model's text deltas.
const std::string& StreamText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < kEvents; ++i) {
      s += fmt::format(
          "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{{\"type\":\"text_delta\",\"text\":\"w{}\"}}}}\n\n",
          i % 1000);
    }
    return s;
  }();
  return text;
}

// Counts event ends ("\n\n") across reads, as a stream reader's framing would.
// Not inlined, so both sides pay the same for it.
class EventCounter final : public bench::ChunkSink {
 public:
  [[gnu::noinline]] void Feed(std::string_view data) override {
    const char* p = data.data();
    const char* end = p + data.size();
    if (p != end && last_ == '\n' && *p == '\n') ++events_;
    while (p != end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) break;
      if (nl + 1 != end && nl[1] == '\n') {
        ++events_;
        p = nl + 2;
      } else {
        p = nl + 1;
      }
    }
    if (!data.empty()) last_ = data.back();
  }
  int events() const { return events_; }

 private:
  char last_ = 0;
  int events_ = 0;
};

int ReadRaw(const std::string& url) {
  EventCounter counter;
  bench::RawCurlPost(url, counter);
  return counter.events();
}

int ReadThroughTransport(CurlTransport& transport, const std::string& url) {
  EventCounter counter;
  HttpRequest request{.method = "POST", .url = url, .headers = {}, .body = "{}"};
  auto response = transport.Send(base::Context::Background(), request);
  if (!response) return -1;
  char buf[32 * 1024];
  for (;;) {
    auto n = response->body->Read(base::Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) break;
    counter.Feed(std::string_view(buf, *n));
  }
  return counter.events();
}

void BM_SseStreamTransportVsRawCurl(benchmark::State& state) {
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
  CurlTransport transport;
  double raw_seconds = 0;
  double ours_seconds = 0;
  for (auto _ : state) {
    // Alternate the order so neither side always runs on a warmer machine.
    const bool raw_first = state.iterations() % 2 == 0;
    double raw = 0;
    double ours = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto start = Clock::now();
      int events = (pass == 0) == raw_first ? ReadRaw(url) : ReadThroughTransport(transport, url);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (events != kEvents) {
        state.SkipWithError("stream lost events");
        return;
      }
      ((pass == 0) == raw_first ? raw : ours) = seconds;
    }
    raw_seconds += raw;
    ours_seconds += ours;
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_events_per_s"] = kEvents * n / raw_seconds;
  state.counters["ours_events_per_s"] = kEvents * n / ours_seconds;
  state.counters["ours_over_raw"] = ours_seconds / raw_seconds;
  state.SetItemsProcessed(static_cast<int64_t>(kEvents * n));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * n));
}
BENCHMARK(BM_SseStreamTransportVsRawCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace quorel::provider
