// The relay's file blocks: 100 MiB stored (PUT) and fetched (GET) through the
// block client against the same bytes sent by a bare libcurl easy request
// with the same signed headers, both to the test relay on loopback.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_curl_blocks.h"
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
  static Bench* bench = new Bench();
  return *bench;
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

void BM_RelayBlocksPutGet(benchmark::State& state) {
  Bench& b = Shared();
  base::Context ctx = base::Context::Background();
  const std::string& data = b.data;
  BlockWriter write = [&data](BlockSink& sink) -> base::Result<> {
    for (size_t at = 0; at < data.size(); at += 256 << 10) {
      QUOREL_RETURN_IF_ERROR(sink.Write(std::string_view(data).substr(at, 256 << 10)));
    }
    return base::Ok();
  };
  std::vector<char> buf(256 << 10);
  for (auto _ : state) {
    std::string file = b.NextFile();
    int status = UploadRelayBlob(ctx, b.relay->http_base(), kRoom, file, write, *b.alice.crypto)
                     .value();
    if (status != 201) state.SkipWithError("upload refused");
    auto body = DownloadRelayBlob(ctx, b.relay->http_base(), kRoom, file, *b.alice.crypto).value();
    size_t total = 0;
    for (;;) {
      size_t n = body->Read(ctx, buf.data(), buf.size()).value();
      if (n == 0) break;
      total += n;
    }
    if (total != data.size()) state.SkipWithError("short download");
    state.PauseTiming();
    (void)DeleteRelayBlob(ctx, b.relay->http_base(), kRoom, file, *b.alice.crypto);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlockBytes);
}
BENCHMARK(BM_RelayBlocksPutGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawCurlBlocksPutGet(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::string file = b.NextFile();
    if (RawCurl(b, "PUT", file) != 201) state.SkipWithError("upload refused");
    if (RawCurl(b, "GET", file) != 200) state.SkipWithError("download refused");
    state.PauseTiming();
    RawCurl(b, "DELETE", file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlockBytes);
}
BENCHMARK(BM_RawCurlBlocksPutGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quorel::relay
