// Start-up of the whole graph with the local Ollama port refused, next to
// opening the session store alone; and turning stream results into wire-event
// JSON, next to writing the same JSON with the writer alone.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/agent/stream_result.h"
#include "internal/app/build.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/protocol/constructors.h"
#include "internal/protocol/convert.h"
#include "internal/protocol/wire_event.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Nothing listens on port 1 of the loopback address.
constexpr const char* kRefusedTags = "http://127.0.0.1:1/api/tags";

// Takes the user's own environment out of the run: the config directory becomes one inside `user`,
// and the session bus address and local model variables are removed. Both the environment and the
// log sink belong to the whole process, so this must run before the first Build.
void QuietStart(base::testing::TempDir& user) {
  setenv("XDG_CONFIG_HOME", (user / "config").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("QUOREL_LOCAL_MODEL");
  base::SetLogSink([](std::string_view) {});
}

void BM_BuildOllamaRefused(benchmark::State& state) {
  base::testing::TempDir user;
  QuietStart(user);
  // Made once, outside the timed loop. The config of each iteration holds only its address, so it
  // has to outlive every graph built below.
  secrets::SecretBox box(secrets::NewKeyFile(user / "secret.key"));
  for (auto _ : state) {
    // A new directory for each iteration, so Build finds no database left by the one before.
    // Making and removing it falls inside the measured time.
    base::testing::TempDir ws;
    BuildConfig cfg{.db_path = (ws / "quorel.db").string(),
                    .workspace = ws.path().string(),
                    .ollama_tags_url = kRefusedTags,
                    .secret_box = &box};
    auto built = Build(base::Context::Background(), cfg);
    if (!built) state.SkipWithError(built.error().What().c_str());
    (*built)->Close();
  }
  base::SetLogSink(nullptr);
  state.SetLabel("goal < 300 ms");
}
BENCHMARK(BM_BuildOllamaRefused)->Unit(benchmark::kMillisecond)->Iterations(20);

// Baseline: opening and closing the session store alone.
void BM_BuildBaselineSessionStore(benchmark::State& state) {
  for (auto _ : state) {
    // The directory is made inside the loop here as well, so its cost is in both figures and their
    // difference comes from the rest of the graph.
    base::testing::TempDir ws;
    auto store = session::NewStore(base::Context::Background(), ws / "quorel.db");
    if (!store) state.SkipWithError(store.error().What().c_str());
    (void)(*store)->Close();
  }
}
BENCHMARK(BM_BuildBaselineSessionStore)->Unit(benchmark::kMillisecond)->Iterations(20);

// A turn-like mix: deltas, a tool run, usage.
std::vector<protocol::WireEvent> SampleEvents() {
  std::vector<protocol::WireEvent> out;
  for (int i = 0; i < 64; ++i) {
    // Cyrillic text, a dash and angle brackets put multi-byte characters and markup through the
    // JSON string writer; the number makes each delta different.
    out.push_back(protocol::Delta("Фрагмент ответа <b> номер " + std::to_string(i) + " — текст."));
  }
  out.push_back(protocol::ToolRun("call_1", "read", "src/main.cpp", "running"));
  // The one long string of the mix: 2,000 bytes against the short deltas.
  out.push_back(protocol::ToolOutput("call_1", "read", std::string(2000, 'x'), ""));
  out.push_back(protocol::Usage(12000, 340));
  return out;
}

// The same turn as the agent's stream results.
std::vector<agent::StreamResult> SampleResults() {
  std::vector<agent::StreamResult> out;
  // One result per event in the same order, 67 in all, so both benchmarks work on the same
  // content.
  for (const auto& e : SampleEvents()) {
    agent::StreamResult r;
    if (e.type == "delta") r.delta = e.delta;
    if (e.type == "tool_run")
      r.tool_run =
          agent::ToolRunStatus{.id = e.id, .name = e.tool, .action = e.action, .status = e.status};
    if (e.type == "tool_output")
      r.tool_out =
          agent::ToolOutputStatus{.id = e.tool_call_id, .name = e.name, .output = e.output};
    // These counts repeat the literals in SampleEvents instead of being read from the event;
    // change them in both places together.
    if (e.type == "usage") r.usage = provider::Usage{.input_tokens = 12000, .output_tokens = 340};
    out.push_back(std::move(r));
  }
  return out;
}

// The results are built before the loop, so only conversion, setting the session and serialising
// are timed.
void BM_FromStreamResultToJson(benchmark::State& state) {
  const auto results = SampleResults();
  size_t n = 0;
  for (auto _ : state) {
    for (const auto& r : results) {
      for (const auto& e : protocol::FromStreamResult(r)) {
        std::string json = protocol::ToJson(e.WithSession("session-1"));
        benchmark::DoNotOptimize(json);
        // Counts the wire events written, not the results read, since one result is converted to a
        // list of events.
        ++n;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_FromStreamResultToJson);

// Baseline: the same objects written directly with the JSON writer.
void BM_WireEventsBaselineWriter(benchmark::State& state) {
  const auto events = SampleEvents();
  size_t n = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      base::JsonWriter w;
      // Only the type, session, delta and output are written; ids, tool names and token counts are
      // not part of this baseline.
      w.BeginObject().Field("type", e.type).Field("session_id", "session-1");
      if (!e.delta.empty()) w.Field("delta", e.delta);
      if (!e.output.empty()) w.Field("output", e.output);
      w.EndObject();
      std::string json = w.Take();
      benchmark::DoNotOptimize(json);
      ++n;
    }
  }
  // The total over all iterations, which the library turns into events per second, the figure to
  // set beside BM_FromStreamResultToJson.
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_WireEventsBaselineWriter);

}  // namespace
}  // namespace quorel::app
