// Writing a session-sized JSON document (~5 MB of chat messages) with our
// writer, next to nlohmann's own dump() of the same value in the same run.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/chat_text.h"
#include "internal/base/json.h"

namespace quorel::base {
namespace {

using Json = nlohmann::json;

constexpr int kMessages = 2000;

std::string ToolArguments(int i) {
  return R"({"path":"src/module_)" + std::to_string(i) +
         R"(.cpp","offset":120,"limit":400,"pattern":"TODO|FIXME <x>","recursive":true})";
}

// One value shaped like a saved session: an array of messages, every third
// with a tool call whose arguments are JSON text.
const Json& SessionDocument() {
  static const Json doc = [] {
    Json messages = Json::array();
    for (int i = 0; i < kMessages; ++i) {
      Json m = {{"role", i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool")},
                {"content", bench::ChatMessageText(i)},
                {"tokens", 512 + i},
                {"cost", 0.000125 * i}};
      if (i % 3 == 1) {
        m["tool_calls"] =
            Json::array({{{"id", "call_" + std::to_string(i)},
                          {"type", "function"},
                          {"function", {{"name", "read_file"}, {"arguments", ToolArguments(i)}}}}});
      }
      messages.push_back(std::move(m));
    }
    return Json{{"id", "session-1"}, {"title", "Отладка <сборки>"}, {"messages", messages}};
  }();
  return doc;
}

void BM_JsonToJson(benchmark::State& state) {
  const Json& doc = SessionDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ToJson(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JsonToJson)->Unit(benchmark::kMillisecond);

// The baseline: nlohmann's serializer on the same value.
void BM_JsonNlohmannDump(benchmark::State& state) {
  const Json& doc = SessionDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JsonNlohmannDump)->Unit(benchmark::kMillisecond);

// The same session written field by field, arguments embedded as raw JSON.
void BM_JsonWriterStreaming(benchmark::State& state) {
  std::vector<std::string> texts;
  std::vector<std::string> args;
  for (int i = 0; i < kMessages; ++i) {
    texts.push_back(bench::ChatMessageText(i));
    args.push_back(ToolArguments(i));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    w.Reserve(bytes + 1024);
    w.BeginObject().Field("id", "session-1").Field("title", "Отладка <сборки>").Key("messages");
    w.BeginArray();
    for (int i = 0; i < kMessages; ++i) {
      w.BeginObject()
          .Field("role", i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool"))
          .Field("content", texts[i])
          .Field("tokens", 512 + i)
          .Field("cost", 0.000125 * i);
      if (i % 3 == 1) {
        w.Key("tool_calls").BeginArray().BeginObject();
        w.Field("id", "call_" + std::to_string(i)).Field("type", "function");
        w.Key("function").BeginObject().Field("name", "read_file").FieldRaw("arguments", args[i]);
        w.EndObject().EndObject().EndArray();
      }
      w.EndObject();
    }
    w.EndArray().EndObject();
    std::string out = w.Take();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JsonWriterStreaming)->Unit(benchmark::kMillisecond);

// Both serializers in each iteration, reported as MB/s and as the ratio of
// our time to dump()'s (below 1 means faster than the baseline).
void BM_JsonWriterVsDump(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Json& doc = SessionDocument();
  double ours_seconds = 0;
  double dump_seconds = 0;
  double ours_bytes = 0;
  double dump_bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string ours = ToJson(doc);
    const auto t1 = Clock::now();
    std::string theirs = doc.dump();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
    ours_seconds += std::chrono::duration<double>(t1 - t0).count();
    dump_seconds += std::chrono::duration<double>(t2 - t1).count();
    ours_bytes += static_cast<double>(ours.size());
    dump_bytes += static_cast<double>(theirs.size());
  }
  state.counters["ours_MBps"] = ours_bytes / ours_seconds / 1e6;
  state.counters["dump_MBps"] = dump_bytes / dump_seconds / 1e6;
  state.counters["time_ratio"] = ours_seconds / dump_seconds;
}
BENCHMARK(BM_JsonWriterVsDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::base
