/*
 * Turns the settled start-up values into a running agent and ties it to the service. BuildAgent
 * reads past spend from the session store, gathers settings and component pointers into one
 * config, creates the agent and its port, and gives the holder callbacks for running prompts.
 * ConnectAgent comes later, once the service exists, and installs callbacks that lead from the
 * agent back into it. The callbacks capture plain pointers to objects held by Built, so those
 * objects must live as long as the callbacks can run.
 */
#include "internal/app/agent_wiring.h"

#include "internal/agent/agent.h"
#include "internal/app/agent_adapter.h"
#include "internal/app/build.h"
#include "internal/app/service.h"
#include "internal/app/startup.h"
#include "internal/app/system_prompt.h"
#include "internal/app/teamchat_setup.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/memory/memory.h"
#include "internal/provider/registry.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/tools/state/todo_store.h"

namespace quorel::app {
namespace {

// Keeps fractions as far as the tick of base::Duration allows and cuts off the rest. Zero stays
// zero, which LimitValues later reports as the default timeout.
base::Duration Seconds(double s) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

// Reads one turn to its end: the answer text trimmed, and the turn's error.
cron::RunOutcome DrainTurn(AgentPort& port, const base::Context& ctx, std::string_view session_id,
                           std::string_view prompt, std::string_view model) {
  // An empty option list runs the prompt as a plain turn. If the turn cannot start, the outcome
  // has the error and no text.
  auto stream = port.ChatStream(ctx, session_id, prompt, model, {});
  if (!stream) return {"", stream.error()};
  std::string text;
  for (;;) {
    auto item = (*stream)->Recv(ctx);
    if (!item) {
      // A closed stream is a normal end, so it leaves the loop without an error. Another receive
      // error, such as one caused by the context, returns the text gathered so far along with it.
      if (item.error().Is(base::kClosed)) break;
      return {std::string(base::TrimSpace(text)), item.error()};
    }
    // The delta is added before the error and done checks, so text carried by the last item is
    // kept.
    text += item->delta;
    if (!item->error.empty()) {
      return {std::string(base::TrimSpace(text)), base::Error(item->error)};
    }
    if (item->done) break;
  }
  return {std::string(base::TrimSpace(text)), std::nullopt};
}

}  // namespace

// Expects the session store, checkpoints, cron, MCP and contacts to be in Built already, because
// their pointers are copied into the config as they are at that moment. Anything set afterwards
// would not reach the agent this way.
void BuildAgent(const base::Context& ctx, const BuildConfig& cfg, const Startup& start,
                Built& built, std::shared_ptr<provider::Provider> aux) {
  session::SqliteSessionStore* sessions = built.sessions_.get();
  const std::filesystem::path workspace = start.workspace;

  // 19. Spend already recorded counts against the cap, priced by the primary.
  double seed = 0;
  // History is summed just when a cap is set; without one the seed stays 0 and the query is saved.
  if (start.limits.spend_limit.value > 0) {
    std::shared_ptr<provider::Provider> primary = start.primary;
    seed = sessions->CumulativeSpend(ctx, [primary](std::string_view model) {
      const provider::Price p = primary->PriceFor(model);
      return std::pair<double, double>(p.input, p.output);
    });
    base::LogLine(
        fmt::format("▲ общий предел расхода ${:.2f} (уже израсходовано ${:.2f} по истории)",
                    start.limits.spend_limit.value, seed));
  }
  // A restart keeps what today's recorded calls already spent.
  double daily_seed = 0;
  if (start.limits.daily_budget.value > 0) {
    std::shared_ptr<provider::Provider> primary = start.primary;
    // Counting starts at local midnight. After a restart at 15:00 the calls made since 00:00 count
    // against the daily budget, and yesterday's do not.
    daily_seed = sessions->SpendSince(ctx, agent::LocalMidnight(std::chrono::system_clock::now()),
                                      [primary](std::string_view model) {
                                        const provider::Price p = primary->PriceFor(model);
                                        return std::pair<double, double>(p.input, p.output);
                                      });
  }

  // The to-do store and the memory manager are made before the config because it takes their raw
  // pointers, while Built keeps ownership.
  built.todo_ = std::make_unique<tools::TodoStore>(workspace / ".quorel" / "todo.json");
  built.memory_ = std::make_unique<memory::Manager>(workspace);

  // 21-22.
  std::shared_ptr<provider::Provider> active = start.registry->Active();
  // The registry may have no active provider; the primary then fills the place, so the agent
  // starts with the same provider that priced the seeds.
  if (active == nullptr) active = start.primary;
  agent::Config c;
  c.provider = active;
  // A bare pointer: the registry has to stay alive for as long as the agent uses it.
  c.providers = start.registry.get();
  c.default_model = start.default_model;
  c.session_store = sessions;
  c.system_prompt = BuildSystemPrompt(workspace.string());
  c.cache_path = cfg.cache_path;
  c.max_tokens = start.max_tokens;
  c.turn_timeout = Seconds(start.turn_timeout);
  c.request_timeout = Seconds(start.request_timeout);
  c.daily_budget = start.limits.daily_budget.value;
  c.spend_limit = start.limits.spend_limit.value;
  c.spend_seed_usd = seed;
  c.daily_seed_usd = daily_seed;
  // The cast drops a fraction, so a limit of 1500.9 becomes 1500 tokens.
  c.session_token_limit = static_cast<int64_t>(start.limits.session_token_limit.value);
  c.session_cost_limit = start.limits.session_cost_limit.value;
  c.tool_output_len = start.numbers.tool_output_len;
  c.fold_budget = start.numbers.fold_budget;
  c.hard_context_cap_tokens = start.numbers.hard_context_cap_tokens;
  c.context_window = start.numbers.context_window;
  c.aux_provider = std::move(aux);
  c.local_lane_model = start.numbers.local_lane_model;
  // For the three local lane settings below, zero or less means unset: the timeout falls back to 8
  // seconds, the minimum length to 800 and the maximum to 2. The fork threshold after them is
  // passed on as given.
  c.local_lane_timeout = cfg.local_lane_timeout > base::Duration::zero()
                             ? cfg.local_lane_timeout
                             : std::chrono::duration_cast<base::Duration>(std::chrono::seconds(8));
  c.local_lane_min_chars = cfg.local_lane_min_chars > 0 ? cfg.local_lane_min_chars : 800;
  c.local_lane_max = cfg.local_lane_max > 0 ? cfg.local_lane_max : 2;
  c.auto_fork_threshold = cfg.auto_fork_threshold;
  c.workspace = workspace.string();
  c.checkpoints = built.checkpoints_.get();
  c.todo = built.todo_.get();
  c.memory = built.memory_.get();
  c.cron = built.cron_.get();
  c.mcp = built.mcp_.get();
  c.contacts = built.contacts_.get();
  // Team chat is optional, and its decorator can be reached just when the set-up exists.
  if (built.teamchat_ != nullptr) c.team_chat = built.teamchat_->decorator.get();
  c.machine_dir = apppaths::MachineDir().string();
  auto made = agent::Agent::New(std::move(c));
  // A failed build is logged and not passed to the caller. The port and the holder are left unset
  // here, and ConnectAgent returns early when there is no agent.
  if (!made) {
    base::Log("app", "agent: {}", made.error().What());
    return;
  }
  built.agent_ = std::move(*made);
  // The order matters: the adapter binds to the agent, and the callbacks below capture both
  // pointers, so both must exist first.
  built.agent_port_ = std::make_unique<AgentAdapter>(*built.agent_);
  AgentPort* port = built.agent_port_.get();
  agent::Agent* agent = built.agent_.get();
  built.holder_.Set(
      [port](const base::Context& run_ctx, std::string_view session_id, std::string_view prompt,
             std::string_view model) {
        return DrainTurn(*port, run_ctx, session_id, prompt, model);
      },
      [agent] {
        // The provider is asked for on each call instead of being captured, so the answer follows
        // what the agent reports then. Without a provider the model name is empty.
        auto p = agent->Provider();
        return p != nullptr ? p->DefaultModel() : std::string();
      });
}

void ConnectAgent(Built& built) {
  // Needs both sides, so call it after the agent and the service are in place; with either one
  // absent it does nothing.
  if (built.agent_ == nullptr || built.service_ == nullptr) return;
  Service* service = built.service_.get();
  built.agent_->SetSteerSource(
      [service](const std::string& session_id) { return service->DrainSteers(session_id); });
  built.agent_->SetSkipSource(
      [service](const std::string& session_id) { return service->DrainSkips(session_id); });
  // The way back for steering texts: the agent hands over a list for a session and the service
  // takes it by move.
  built.agent_->SetSteerReturn(
      [service](const std::string& session_id, std::vector<std::string> texts) {
        service->ReturnSteers(session_id, std::move(texts));
      });
  built.agent_->SetAnomalySink([service](const agent::AnomalyEvent& event) {
    DiagEntry entry;
    // The code is settled before the type because the type falls back to it. With both empty, both
    // become "agent_anomaly"; with code "x" and no type, the type is "x".
    entry.code = event.code.empty() ? "agent_anomaly" : event.code;
    entry.type = event.type.empty() ? entry.code : event.type;
    entry.message = event.message;
    // Metadata is copied just for an object with content; null, arrays and an empty object leave
    // the entry's default.
    if (event.meta.is_object() && !event.meta.empty()) entry.meta = event.meta;
    service->DiagPush(std::move(entry));
  });
}

}  // namespace quorel::app
