// Tool-call overhead: the pipeline's own work per call (command guard,
// permission step, log line) with 8 parallel callers, next to the bare
// registry call as baseline; and Defs() of a registry of 300 tools next to a
// plain copy of the same definitions.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/builtin_tools.h"
#include "internal/tools/pipeline.h"
#include "internal/tools/pipeline_hooks.h"
#include "internal/tools/registry.h"

namespace quorel::tools {
namespace {

constexpr std::string_view kArgs = R"({"command":"ls -la src/internal && git status --short"})";

// A registry with a cheap stub "bash" and a pipeline with the agent's pre-hooks.
struct CallSetup {
  CallSetup()
      : pipeline([this](const base::Context& ctx, std::string_view name, std::string_view args) {
          return registry.Execute(ctx, name, args);
        }) {
    RegisterBuiltinTools(registry, "");
    (void)registry.SetHandler(
        "bash", [](const base::Context&, std::string_view) -> ToolOutput { return "ok"; });
    pipeline.SetMetaResolver([this](std::string_view name) { return registry.Meta(name); });
    pipeline.AddPreHook(SafetyHook());
    pipeline.AddPreHook(ExternalPreToolHook(nullptr));
    pipeline.AddPreHook(PermissionHook());
    pipeline.AddPreHook(LogHook());
    pipeline.AddPostHook(ExternalPostToolHook(nullptr));
  }

  Registry registry;
  ToolPipeline pipeline;
  permissions::Engine engine = permissions::New({permissions::WithPlanFile("/w/.quorel/plan.md")});
};

CallSetup& Setup() {
  static CallSetup setup;
  return setup;
}

// Log lines go nowhere while measuring: the sink is the caller's business.
struct QuietLog {
  QuietLog() {
    previous = base::SetLogSink([](std::string_view) {});
  }
  ~QuietLog() { base::SetLogSink(std::move(previous)); }
  base::LogSink previous;
};

void BM_RegistryExecuteBaseline(benchmark::State& state) {
  CallSetup& s = Setup();
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    ToolOutput out = s.registry.Execute(ctx, "bash", kArgs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RegistryExecuteBaseline)->Threads(8)->UseRealTime();

void BM_PipelineRun(benchmark::State& state) {
  CallSetup& s = Setup();
  std::unique_ptr<QuietLog> quiet;
  if (state.thread_index() == 0) quiet = std::make_unique<QuietLog>();
  // The user approves whatever the policy asks about, at once.
  base::Context ctx = permissions::WithPermissionCheckArgs(
      base::Context::Background(),
      [](const base::Context&, const permissions::Request&) -> base::Result<permissions::Decision> {
        permissions::Decision d;
        d.allowed = true;
        return d;
      });
  permissions::PermissionCheckArgs policy = [&s](const base::Context& c,
                                                 const permissions::Request& request) {
    return s.engine.CheckArgs(c, request);
  };
  for (auto _ : state) {
    provider::ToolCall call{.id = "c1",
                            .type = "function",
                            .function = {.name = "bash", .arguments = std::string(kArgs)}};
    HookContext hc{.tool_call = &call, .mode = "auto", .perm_check_args = policy};
    PipelineResult r = s.pipeline.Run(ctx, hc);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PipelineRun)->Threads(8)->UseRealTime();

// 300 tools: the built-ins and outside tools with schemas of typical size.
Registry& BigRegistry() {
  static Registry r;
  static const bool filled = [] {
    RegisterBuiltinTools(r, "");
    for (int i = 0; r.Size() < 300; ++i) {
      Tool t{
          .name = fmt::format("server{}_tool_{}", i % 9, i),
          .description = fmt::format("Outside tool number {} that does something useful.", i),
          .input_schema = fmt::format(
              R"({{"type": "object", "properties": {{"path": {{"type": "string", "description": "File {}"}},
                 "mode": {{"type": "string", "enum": ["a", "b", "c"]}}, "limit": {{"type": "integer"}}}},
                 "required": ["path"]}})",
              i),
          .risk = "medium",
          .external = true,
          .server = fmt::format("server{}", i % 9)};
      r.Register(std::move(t));
    }
    return true;
  }();
  (void)filled;
  return r;
}

void BM_DefsCopyBaseline(benchmark::State& state) {
  std::vector<provider::ToolDef> defs = BigRegistry().Defs();
  for (auto _ : state) {
    std::vector<provider::ToolDef> copy = defs;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DefsCopyBaseline);

void BM_Defs300(benchmark::State& state) {
  Registry& r = BigRegistry();
  for (auto _ : state) {
    std::vector<provider::ToolDef> defs = r.Defs();
    benchmark::DoNotOptimize(defs);
  }
}
BENCHMARK(BM_Defs300);

}  // namespace
}  // namespace quorel::tools
