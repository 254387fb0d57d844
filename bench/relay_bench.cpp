// The relay's file blocks: 100 MiB stored (PUT) and fetched (GET) through the
// block client against the same bytes sent by a bare libcurl easy request
// with the same signed headers, both to the test relay on loopback: each
// alone, and both in alternation within one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/raw_curl_blocks.h"
#include "bench/shared_fixture.h"
#include "internal/relay/client.h"
#include "internal/relay/file_blocks.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/testing/identity.h"

namespace quorel::relay {
namespace {

constexpr char kRoom[] = "be0c0c0c0c0c0c0c";
constexpr size_t kBlockBytes = 100u << 20;

struct Bench {
  std::unique_ptr<testing::TestRelay> relay;
  teamchat::testing::Identity alice;
  std::string data;
  int next_file = 0;

  Bench() {
    relay = testing::TestRelay::Start().value();
    data.resize(kBlockBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    (void)RegisterRoomOnRelay(base::Context::Background(), relay->ws_url(), kRoom, "bench",
                              *alice.crypto, {}, "s", "Alice")
        .value();
  }
  std::string NextFile() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "f%08x", next_file++);
    return buf;
  }
};

Bench& Shared() {
  return quorel::bench::SharedFixture<Bench>();
}

// The baseline: one easy request with the signed headers; the body from
// memory (PUT) or dropped as it arrives (GET).
long RawCurl(Bench& b, const std::string& method, const std::string& file) {
  const char* action = method == "PUT" ? "upload" : method == "GET" ? "download" : "delete";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  const auto headers = b.alice.crypto->FileAuthHeaders(action, kRoom, file, now).value();
  std::vector<std::string> lines;
  for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
  return bench::RawCurlBlock(b.relay->http_base() + "/files/" + kRoom + "/" + file, method, lines,
                             &b.data)
      .status;
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds of the PUT and of the GET of one round.
struct Split {
  double put = 0, get = 0;
};

// One block through the client: PUT from memory, GET read into a reader's
// buffer of 256 KiB; false when the relay refused or the bytes fell short.
bool ClientPutGet(Bench& b, const std::string& file, Split& split) {
  base::Context ctx = base::Context::Background();
  const std::string& data = b.data;
  BlockWriter write = [&data](BlockSink& sink) -> base::Result<> {
    for (size_t at = 0; at < data.size(); at += 256 << 10) {
      QUOREL_RETURN_IF_ERROR(sink.Write(std::string_view(data).substr(at, 256 << 10)));
    }
    return base::Ok();
  };
  static std::vector<char> buf(256 << 10);
  auto t = Clock::now();
  auto status = UploadRelayBlob(ctx, b.relay->http_base(), kRoom, file, write, *b.alice.crypto);
  split.put = Since(t);
  if (!status || *status != 201) return false;
  t = Clock::now();
  auto body = DownloadRelayBlob(ctx, b.relay->http_base(), kRoom, file, *b.alice.crypto);
  if (!body) return false;
  size_t total = 0;
  for (;;) {
    auto n = (*body)->Read(ctx, buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
    total += *n;
  }
  split.get = Since(t);
  return total == data.size();
}

// The same through bare curl.
bool RawPutGet(Bench& b, const std::string& file, Split& split) {
  auto t = Clock::now();
  const bool put = RawCurl(b, "PUT", file) == 201;
  split.put = Since(t);
  t = Clock::now();
  const bool get = RawCurl(b, "GET", file) == 200;
  split.get = Since(t);
  return put && get;
}

void Forget(Bench& b, const std::string& file) {
  (void)DeleteRelayBlob(base::Context::Background(), b.relay->http_base(), kRoom, file,
                        *b.alice.crypto);
}

void BM_RelayBlocksPutGet(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::string file = b.NextFile();
    Split split;
    if (!ClientPutGet(b, file, split)) state.SkipWithError("the client's transfer failed");
    state.PauseTiming();
    Forget(b, file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlockBytes);
}
BENCHMARK(BM_RelayBlocksPutGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_RawCurlBlocksPutGet(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::string file = b.NextFile();
    Split split;
    if (!RawPutGet(b, file, split)) state.SkipWithError("the raw transfer failed");
    state.PauseTiming();
    Forget(b, file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlockBytes);
}
BENCHMARK(BM_RawCurlBlocksPutGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

using bench::Median;

// Both in alternation, one pair per iteration (the order swapped each time),
// so that the relay's own swings fall on both alike: the iteration's time is
// the client's; the counters give the medians and the median of the pairs'
// ratios.
void BM_RelayBlocksAgainstRawCurl(benchmark::State& state) {
  Bench& b = Shared();
  std::vector<double> client, raw, ratio, put[2], get[2];
  for (auto _ : state) {
    Split took[2];  // client, raw
    for (int k = 0; k < 2; ++k) {
      const bool is_client = (k == 0) == (client.size() % 2 == 0);
      std::string file = b.NextFile();
      const bool ok = is_client ? ClientPutGet(b, file, took[0]) : RawPutGet(b, file, took[1]);
      if (!ok) state.SkipWithError("a transfer failed");
      Forget(b, file);
    }
    const double ours = took[0].put + took[0].get, theirs = took[1].put + took[1].get;
    state.SetIterationTime(ours);
    client.push_back(ours * 1e3);
    raw.push_back(theirs * 1e3);
    ratio.push_back(ours / theirs);
    for (int k = 0; k < 2; ++k) {
      put[k].push_back(took[k].put * 1e3);
      get[k].push_back(took[k].get * 1e3);
    }
  }
  state.counters["client_ms"] = Median(client);
  state.counters["raw_ms"] = Median(raw);
  state.counters["ratio"] = Median(ratio);
  state.counters["client_put_ms"] = Median(put[0]);
  state.counters["client_get_ms"] = Median(get[0]);
  state.counters["raw_put_ms"] = Median(put[1]);
  state.counters["raw_get_ms"] = Median(get[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlockBytes);
}
BENCHMARK(BM_RelayBlocksAgainstRawCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

}  // namespace
}  // namespace quorel::relay
