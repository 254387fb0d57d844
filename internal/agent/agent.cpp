/*
 * Assembles the agent and runs what outlasts a single turn: limits, provider choice, steering
 * texts, session deletion, anomaly reports and the turn threads. New builds the parts in
 * dependency order, since later ones hold pointers or references to earlier ones and some call
 * back into the agent through lambdas. Live streams, loop states, threads and callbacks sit behind
 * separate mutexes; steering, skip and anomaly callbacks are copied out of their lock before they
 * run. Close stops the producers first (streams, threads, tool calls, summaries) and only then the
 * save queue, cache and trace they write to.
 */
#include "internal/agent/agent.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/agent/anchored_compaction.h"
#include "internal/agent/budgets.h"
#include "internal/agent/build_check.h"
#include "internal/agent/cache_diagnosis.h"
#include "internal/agent/claim_guard.h"
#include "internal/agent/claims/phrase_claim_guard.h"
#include "internal/agent/compaction.h"
#include "internal/agent/context_cap.h"
#include "internal/agent/context_file_cache.h"
#include "internal/agent/hooks/user_turn_hooks.h"
#include "internal/agent/insight/agent_self_diagnoser.h"
#include "internal/agent/insight/prefix_cache_diagnoser.h"
#include "internal/agent/limit_budgets.h"
#include "internal/agent/local_lane.h"
#include "internal/agent/loop_state.h"
#include "internal/agent/result_send.h"
#include "internal/agent/session_files.h"
#include "internal/agent/session_naming.h"
#include "internal/agent/step_registry.h"
#include "internal/agent/system_prompt.h"
#include "internal/agent/tool_catalogue.h"
#include "internal/agent/tool_context_decorator.h"
#include "internal/agent/tool_output.h"
#include "internal/agent/tool_round.h"
#include "internal/agent/turn_hooks.h"
#include "internal/agent/usage_accounting.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/cache/ssm_cache.h"
#include "internal/contacts/store.h"
#include "internal/council/runner.h"
#include "internal/cron/scheduler.h"
#include "internal/mcp/agent_bridge.h"
#include "internal/memory/memory.h"
#include "internal/permissions/permissions.h"
#include "internal/persist/queue.h"
#include "internal/provider/provider.h"
#include "internal/provider/registry.h"
#include "internal/session/session_store.h"
#include "internal/skills/skills.h"
#include "internal/tools/agent_tools.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/pipeline_hooks.h"
#include "internal/tools/registry.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/state/skill_store_loader.h"
#include "internal/tools/state/todo_store.h"
#include "internal/tools/user_hooks.h"
#include "internal/trace/writer.h"

namespace quorel::agent {

// A thread and the flag it raises as its last act. ReapTurnThreads reads the flag to join only
// threads whose work is over; the thread holds its own share of the flag, so it never needs this
// struct.
struct Agent::TurnThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {

constexpr base::Duration kQueueFlushInterval = std::chrono::milliseconds(500);
constexpr int kQueueMaxBatch = 50;
constexpr size_t kTraceMaxEvents = 2000;
// 1 << 20 is 1,048,576 bytes.
constexpr size_t kTraceMaxBytes = 1 << 20;
constexpr base::Duration kCouncilTimeout = std::chrono::seconds(180);
// How long the report of undelivered steering texts waits for room in the stream.
constexpr base::Duration kLeftoverSendWait = std::chrono::seconds(2);

// An empty setting means the application root. The path is made absolute and tidied by its text
// alone, so /a/b/../c becomes /a/c without a look at symbolic links.
std::string AbsoluteWorkspace(const std::string& configured) {
  std::filesystem::path ws =
      configured.empty() ? apppaths::Root() : std::filesystem::path(configured);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(ws, ec);
  // On failure `abs` is empty, so the path is returned as it was configured.
  return ec ? ws.string() : abs.lexically_normal().string();
}

// What a shell command that runs unasked sees: its sandbox's answer.
bool ReadOnlyCommandSees(const base::Context& ctx, const std::vector<std::filesystem::path>& paths,
                         const std::filesystem::path& workspace) {
  return tools::SandboxFromContext(ctx).ReadOnlySees(paths, workspace);
}

}  // namespace

Agent::Agent(Token) {}

Agent::~Agent() { Close(); }

base::Result<std::unique_ptr<Agent>> Agent::New(Config config) {
  // Both required parts are checked before anything is built, so a refusal leaves nothing to undo.
  // The rest of the code uses the session store without a null check.
  if (config.provider == nullptr) {
    return base::Fail(kAgentConfig, "agent: a provider is required");
  }
  if (config.session_store == nullptr) {
    return base::Fail(kAgentConfig, "agent: a session store is required");
  }
  auto a = std::make_unique<Agent>(Token{});
  a->cfg_ = std::move(config);
  // The clock is settled first because the queue, limits, usage, council, cache and trace below
  // all share it.
  a->clock_ = a->cfg_.clock != nullptr ? a->cfg_.clock : &base::SystemClock::Get();

  a->tools_ = std::make_unique<tools::Registry>();
  a->tools_->Defaults();
  a->workspace_ = AbsoluteWorkspace(a->cfg_.workspace);
  const std::filesystem::path state_dir = std::filesystem::path(a->workspace_) / ".quorel";

  // The pipeline takes a bare pointer to the hooks and a reference to the registry, so both must
  // exist before it. Problems in the hook files are logged and do not stop the agent.
  a->hooks_ = tools::UserHooks::LoadHooks(a->workspace_);
  for (const std::string& problem : a->hooks_->problems()) base::Log("hooks", "{}", problem);
  a->pipeline_ = tools::NewAgentPipeline(*a->tools_, a->hooks_.get());
  a->perm_ = std::make_unique<permissions::Engine>(
      permissions::New({permissions::WithPlanFile((state_dir / "plan.md").string()),
                        permissions::WithWorkspaceRoot(a->workspace_),
                        permissions::WithVisibleTest(&ReadOnlyCommandSees)}));

  // A queue that cannot be made is not fatal: `persist_` stays null, usage accounting is handed
  // that null, and DeleteQueued goes straight to the store.
  base::Result<std::unique_ptr<persist::Queue>> queue = persist::Queue::New(
      *a->clock_, {.flush_interval = kQueueFlushInterval, .max_batch = kQueueMaxBatch});
  if (queue) {
    a->persist_ = std::move(*queue);
  } else {
    base::Log("agent", "save queue disabled, saving directly: {}", queue.error());
  }

  const LimitSettings limit_settings{.daily_budget = a->cfg_.daily_budget,
                                     .daily_seed_usd = a->cfg_.daily_seed_usd,
                                     .spend_limit = a->cfg_.spend_limit,
                                     .spend_seed_usd = a->cfg_.spend_seed_usd,
                                     .session_token_limit = a->cfg_.session_token_limit,
                                     .session_cost_limit = a->cfg_.session_cost_limit,
                                     .task_token_limit_in = a->cfg_.task_token_limit_in,
                                     .task_token_limit_out = a->cfg_.task_token_limit_out};
  auto limits = std::make_unique<LimitBudgets>(*a->clock_, limit_settings);
  // `limits_` is a plain pointer to the object that `budgets_` owns. It has to be taken before the
  // move, which leaves the local pointer null.
  a->limits_ = limits.get();
  a->budgets_ = std::move(limits);
  a->cap_refusals_ = std::make_unique<CapRefusals>();
  // An empty model name turns this lane off. Otherwise the auxiliary provider serves it when there
  // is one, and the Ollama summarizer when there is not.
  if (!a->cfg_.local_lane_model.empty()) {
    if (a->cfg_.aux_provider != nullptr) {
      a->local_lane_ = std::make_unique<LocalSummarizer>(
          a->cfg_.aux_provider, a->cfg_.local_lane_model, a->cfg_.local_lane_timeout,
          a->cfg_.local_lane_min_chars, a->cfg_.local_lane_max);
      base::Log("agent", "layer 2.5 lane provider: {}", a->cfg_.aux_provider->Name());
    } else {
      a->local_lane_ =
          LocalSummarizer::New(a->cfg_.local_lane_model, "", a->cfg_.local_lane_timeout,
                               a->cfg_.local_lane_min_chars, a->cfg_.local_lane_max);
      base::Log("agent", "layer 2.5 lane provider: local ollama (aux provider not set)");
    }
  }
  a->usage_ = std::make_unique<QueuedUsageAccounting>(*a->cfg_.session_store, a->persist_.get(),
                                                      *a->clock_, a->limits_);
  // The council gets the configured provider and its default model once, here, instead of asking
  // Provider() on each call.
  council::RunnerConfig council;
  council.prov = a->cfg_.provider;
  council.model = a->cfg_.provider->DefaultModel();
  council.max_tokens = a->cfg_.max_tokens;
  council.timeout = kCouncilTimeout;
  council.summary_prov = a->cfg_.aux_provider;
  council.clock = a->clock_;
  UsageAccounting* usage = a->usage_.get();
  // Council calls are served by the primary provider, summaries by the
  // auxiliary one when there is one.
  std::shared_ptr<provider::Provider> council_prov = a->cfg_.provider;
  std::shared_ptr<provider::Provider> summary_prov =
      a->cfg_.aux_provider != nullptr ? a->cfg_.aux_provider : a->cfg_.provider;
  // The recorder holds a bare pointer to `usage_`, so the council must not call it after the agent
  // is gone. The price is looked up for the model of each call, from the provider that served it;
  // pricing a summary with the primary provider would use the wrong rates.
  council.usage = [usage, council_prov](std::string_view sid, std::string_view model,
                                        const provider::Usage& u, base::WallTime) {
    usage->Record(sid, model, u, session::kUsageSourceFact, council_prov->PriceFor(model));
  };
  council.usage_summary = [usage, summary_prov](std::string_view sid, std::string_view model,
                                                const provider::Usage& u, base::WallTime) {
    usage->Record(sid, model, u, session::kUsageSourceSummary, summary_prov->PriceFor(model));
  };
  a->council_ = std::make_unique<council::Runner>(std::move(council));

  // The cache is optional twice over: no path means none is made, and a failure to open it is
  // logged while the agent carries on with `cache_` null.
  if (!a->cfg_.cache_path.empty()) {
    base::Result<std::unique_ptr<cache::SSMCache>> c =
        cache::SSMCache::New(base::Context::Background(), a->cfg_.cache_path, *a->clock_);
    if (c) {
      a->cache_ = std::move(*c);
      a->cache_->SetPersist(a->persist_.get());
      base::Log("agent", "SSM cache enabled at {}", a->cfg_.cache_path);
    } else {
      base::Log("agent", "SSM cache disabled: {}", c.error());
    }
  }

  trace::WriterOptions trace_options;
  // The explicit trace folder wins, then the per-machine one, then the workspace's state folder.
  // With no trace folder and a machine folder of /m, traces go to /m/traces.
  if (!a->cfg_.trace_dir.empty()) {
    trace_options.dir = a->cfg_.trace_dir;
  } else if (!a->cfg_.machine_dir.empty()) {
    trace_options.dir = std::filesystem::path(a->cfg_.machine_dir) / "traces";
  } else {
    trace_options.dir = state_dir / "traces";
  }
  trace_options.max_events = kTraceMaxEvents;
  trace_options.max_bytes = kTraceMaxBytes;
  trace_options.clock = a->clock_;
  a->trace_ = std::make_unique<trace::Writer>(std::move(trace_options));

  a->ctx_files_ = std::make_unique<ContextFileCache>();
  a->steer_source_ = a->cfg_.steer_source;
  a->skip_source_ = a->cfg_.skip_source;

  a->steps_ = std::make_unique<StepRegistry>();
  a->files_ = std::make_unique<SessionFiles>(a->workspace_, a->cfg_.machine_dir, *a->clock_);
  // The build check keeps its build cache in the per-machine folder, so later checks stay fast.
  BuildCheckOptions build_check_options;
  if (!a->cfg_.machine_dir.empty()) {
    build_check_options.cache_dir = std::filesystem::path(a->cfg_.machine_dir) / "build-check";
  }
  a->build_check_ = std::make_unique<BuildCheck>(a->workspace_, std::move(build_check_options));
  a->mcp_bridge_ = std::make_unique<mcp::AgentBridge>(*a->tools_, a->cfg_.mcp);
  a->skills_ = std::make_unique<skills::Store>(a->workspace_);
  a->skill_loader_ = std::make_unique<tools::SkillStoreLoader>(*a->skills_);

  // The seams of the step loop, each with its present behaviour.
  a->prompt_ = std::make_unique<WorkspacePromptBuilder>(
      PromptSources{
          .state_dir = state_dir,
          .memory_dir = a->cfg_.memory != nullptr ? a->cfg_.memory->Dir() : std::filesystem::path(),
          .todo_file = a->cfg_.todo != nullptr ? a->cfg_.todo->Path() : std::filesystem::path(),
          .skills = [store = a->skills_.get()] { return store->List(); },
          .skill_roots = [root = a->workspace_] { return skills::Roots(root); },
      },
      *a->ctx_files_);
  // The lambdas below keep this pointer. It stays good when New returns, because moving the
  // unique_ptr does not move the agent itself.
  Agent* self = a.get();
  a->catalogue_ = std::make_unique<RegistryToolCatalogue>(*a->tools_, a->mcp_bridge_.get(),
                                                          [self] { return self->NativeSearch(); });
  // The services are mostly references and bare pointers, so every part named here must be built
  // already and must outlive the tool round. Skips, the output budget and the tool context are
  // asked for through callbacks, so each use sees the current state.
  a->tool_round_ = std::make_unique<ParallelToolRound>(ToolRoundServices{
      .pipeline = *a->pipeline_,
      .registry = *a->tools_,
      .perm = *a->perm_,
      .steps = *a->steps_,
      .files = *a->files_,
      .trace = a->trace_.get(),
      .build_check = a->build_check_.get(),
      .tool_context = [self](const base::Context& ctx,
                             const std::string& sid) { return self->ToolContext(ctx, sid); },
      .drain_skips = [self](const std::string& sid) { return self->DrainSkips(sid); },
      .output_budget = [self] { return self->ToolOutputBudget(); },
      .tool_used = [self](std::string_view sid,
                          std::string_view tool) { self->mcp_bridge_->TouchTool(sid, tool); },
  });
  // Summaries are made by the council and thereby recorded as usage, which is why Close ends the
  // compactor before the save queue.
  a->compactor_ = std::make_unique<AnchoredCompactor>(
      state_dir / "session-io",
      CompactionSettings{.context_window = a->cfg_.context_window,
                         .hard_cap = a->cfg_.hard_context_cap_tokens,
                         .tool_output_len = a->cfg_.tool_output_len},
      [self](const base::Context& ctx, std::string_view sid, std::string_view text) {
        return self->council_->Summarize(ctx, sid, text);
      });
  a->turn_hooks_ = std::make_unique<UserTurnHooks>(a->hooks_.get());
  a->claim_guard_ = std::make_unique<PhraseClaimGuard>();
  a->cache_diag_ = std::make_unique<PrefixCacheDiagnoser>();
  a->namer_ = std::make_unique<AutoSessionNamer>([self] { return self->Prefs(); });
  a->self_diagnoser_ = std::make_unique<AgentSelfDiagnoser>(*self);
  // Runs last, as it needs `files_`. It clears folders of sessions whose purge was recorded while
  // their files stayed behind, for instance in an earlier run.
  a->ForgetPurgedSessionFiles(base::Context::Background());
  return a;
}

// Empty when no daily limit object exists, which callers must keep apart from a limit that exists
// and has been checked.
std::optional<BudgetState> Agent::DailyBudget() const {
  if (limits_ == nullptr || limits_->Daily() == nullptr) return std::nullopt;
  return limits_->Daily()->Check();
}

std::optional<BudgetState> Agent::SpendCap() const {
  if (limits_ == nullptr || limits_->SpendCap() == nullptr) return std::nullopt;
  return limits_->SpendCap()->Check();
}

std::pair<int64_t, int64_t> Agent::SessionUsageTotals(std::string_view session_id) const {
  return limits_ == nullptr ? std::pair<int64_t, int64_t>{0, 0}
                            : limits_->SessionTotals(session_id);
}

// Puts the cost of a call made elsewhere on the same limits as the agent's own calls. It goes to
// `limits_` directly and not through `usage_`, so no usage record is written here. The price comes
// from the provider active now; without one a default Price is used.
void Agent::ChargeOutsideCall(std::string_view session_id, std::string_view model,
                              const provider::Usage& usage) {
  if (limits_ == nullptr) return;
  std::shared_ptr<provider::Provider> active = Provider();
  const provider::Price price = active != nullptr ? active->PriceFor(model) : provider::Price{};
  limits_->Charge(session_id, price, usage.TotalInput(), usage.output_tokens,
                  usage.CacheHitTokens());
}

// Asks the registry on every call, so a switch by SetProvider shows at the next use. The
// configured provider serves when there is no registry or it has nothing active. Callers share
// ownership, so the provider they got lives on through a switch.
std::shared_ptr<provider::Provider> Agent::Provider() const {
  if (cfg_.providers != nullptr) {
    if (std::shared_ptr<provider::Provider> p = cfg_.providers->Active()) return p;
  }
  return cfg_.provider;
}

base::Result<> Agent::SetProvider(std::string_view name) {
  if (cfg_.providers == nullptr) return base::Fail("multi-provider not enabled");
  return cfg_.providers->SetActive(name);
}

void Agent::SetSteerSource(SteerSource source) {
  std::unique_lock lock(steer_mu_);
  steer_source_ = std::move(source);
}

void Agent::SetSkipSource(SkipSource source) {
  std::unique_lock lock(steer_mu_);
  skip_source_ = std::move(source);
}

void Agent::SetSteerReturn(SteerReturn give_back) {
  std::unique_lock lock(steer_mu_);
  steer_return_ = std::move(give_back);
}

// Returns a copy so that the source runs without `steer_mu_` held; a slow source then blocks no
// setter, and it may itself call one.
SteerSource Agent::SteerSourceFn() const {
  std::shared_lock lock(steer_mu_);
  return steer_source_;
}

SkipSource Agent::SkipSourceFn() const {
  std::shared_lock lock(steer_mu_);
  return skip_source_;
}

// Hands undelivered texts back to whoever queued them. Without a return function they are dropped,
// and only their number is logged.
void Agent::ReturnSteers(const std::string& session_id, std::vector<std::string> texts) const {
  if (texts.empty()) return;
  SteerReturn give_back;
  {
    std::shared_lock lock(steer_mu_);
    give_back = steer_return_;
  }
  if (!give_back) {
    base::Log("agent", "steer: {} правок не доставлены и потеряны (возврат в очередь не настроен)",
              texts.size());
    return;
  }
  give_back(session_id, std::move(texts));
}

std::map<std::string, std::string> Agent::DrainSkips(const std::string& session_id) const {
  SkipSource source = SkipSourceFn();
  if (!source) return {};
  return source(session_id);
}

// Takes the steering texts still waiting for the session and offers them to the stream as one
// result. If the reader makes no room in time, the texts go back through ReturnSteers.
void Agent::ReportLeftoverSteers(const std::string& session_id, ResultChan& out) const {
  SteerSource source = SteerSourceFn();
  if (!source) return;
  std::vector<std::string> texts = source(session_id);
  if (texts.empty()) return;
  TraceEvent(session_id, "steer_leftover", {{"count", texts.size()}});
  StreamResult leftover;
  // A copy, because `texts` is needed again if the send fails.
  leftover.steer_leftover = texts;
  // Starts from a background context, so the report gets its two seconds even if the turn has been
  // cancelled.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLeftoverSendWait);
  base::ScopedCancel release(cancel);
  if (out.Send(ctx, std::move(leftover))) return;
  base::Log("agent", "steer: {} правок не доставлены (приёмник не читает) — остаются в очереди",
            texts.size());
  ReturnSteers(session_id, std::move(texts));
}

bool Agent::CancelStep(std::string_view session_id, std::string_view call_id) {
  return steps_->Cancel(session_id, call_id);
}

bool Agent::StepRunning(std::string_view session_id, std::string_view call_id) const {
  return steps_->Running(session_id, call_id);
}

int64_t Agent::ToolOutputBudget() const {
  // AgeFoldBudget first adjusts the configured budget by the preferences, then the context window
  // is applied. The agent:: prefix is needed: a bare ToolOutputBudget here would find this member,
  // not the free function.
  return agent::ToolOutputBudget(AgeFoldBudget(cfg_.fold_budget, Prefs()), cfg_.context_window);
}

void Agent::SetAnomalySink(AnomalySink sink) {
  std::unique_lock lock(anomaly_mu_);
  anomaly_sink_ = std::move(sink);
}

// Only asks the stream to end and returns without waiting for it. An unknown session is ignored.
void Agent::CancelSession(std::string_view session_id) {
  std::lock_guard lock(stream_mu_);
  auto it = active_streams_.find(session_id);
  if (it != active_streams_.end() && it->second.cancel) it->second.cancel();
}

bool Agent::StreamActive(std::string_view session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard lock(stream_mu_);
  return active_streams_.contains(session_id);
}

// The shared pointer is copied under the lock and the snapshot taken after it, so `loop_mu_` is
// held only for the lookup and the state stays alive even if its entry is removed meanwhile.
std::optional<LoopStateInfo> Agent::LoopState(std::string_view session_id) const {
  std::shared_ptr<LiveLoopState> state;
  {
    std::lock_guard lock(loop_mu_);
    auto it = loop_states_.find(session_id);
    if (it == loop_states_.end()) return std::nullopt;
    state = it->second;
  }
  return state->Snapshot();
}

// The files are dealt with only after the store has confirmed the deletion. The sweep covers all
// session folders, not just this one, so it also picks up what an earlier sweep could not remove.
base::Result<> Agent::DeleteSession(const base::Context& ctx, std::string_view session_id) {
  base::Result<> deleted = DeleteQueued(ctx, session_id);
  if (deleted) ForgetPurgedSessionFiles(ctx);
  return deleted;
}

void Agent::ForgetPurgedSessionFiles(const base::Context& ctx) {
  // Being able to tell purged sessions is an optional ability of a store; without it no folder is
  // removed.
  auto* purged = dynamic_cast<session::PurgedSessionReader*>(cfg_.session_store);
  if (purged == nullptr) return;
  for (const std::string& id : files_->SessionIOFolders()) {
    base::Result<bool> gone = purged->WasPurged(ctx, id);
    // An unanswered question counts as "not purged": files are removed only on a clear yes, and a
    // folder kept by mistake is tried again at the next sweep.
    if (!gone || !*gone) continue;
    if (base::Result<> r = files_->RemoveSessionIO(id); !r) {
      base::Log("agent", "removing the files of purged session {}: {}", id, r.error());
    }
  }
}

// Sends the deletion through the save queue under the session's key, then waits for its outcome.
// With no queue, or when the queue refuses the operation, it deletes directly.
base::Result<> Agent::DeleteQueued(const base::Context& ctx, std::string_view session_id) {
  CancelSession(session_id);
  session::SessionStore& store = *cfg_.session_store;
  const std::string id(session_id);
  if (persist_ == nullptr) return store.DeleteSession(ctx, id);

  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Result<>> result;
  };
  // Shared by the caller and the queued operation, because the caller may stop waiting and return
  // before the operation runs.
  auto outcome = std::make_shared<Outcome>();
  persist::Op op;
  op.key = id;
  op.tombstone = true;
  // The operation holds the store by reference, so the store must outlive the queue.
  op.apply = [&store, id, outcome]() -> base::Result<> {
    base::Result<> r = [&]() -> base::Result<> {
      // An exception is turned into a result so that `outcome` is filled in all the same;
      // otherwise the waiting caller would sit there until its context ended.
      try {
        // Not the caller's context: once queued, the deletion is carried out even if the caller
        // gives up.
        return store.DeleteSession(base::Context::Background(), id);
      } catch (const std::exception& e) {
        return base::Fail(base::kInternal, "delete session: {}", e.what());
      }
    }();
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = r;
    }
    outcome->cv.notify_all();
    return r;
  };
  if (!persist_->TryEnqueue(std::move(op))) return store.DeleteSession(ctx, id);
  (void)persist_->Barrier(ctx);
  std::unique_lock lock(outcome->mu);
  // Reached with no result only when the context ended first. The error then means that the wait
  // was broken off, not that the session is still there: the queued deletion may yet run.
  if (!ctx.Wait(outcome->cv, lock, [&] { return outcome->result.has_value(); })) {
    base::Result<> err = ctx.Err();
    if (!err) return err;
    return base::Error(base::kCancelled);
  }
  return *outcome->result;
}

bool Agent::NativeSearch() const {
  std::shared_ptr<provider::Provider> p = Provider();
  return p != nullptr && p->SupportsNativeSearch();
}

std::vector<std::string> Agent::AvailableToolNames(std::string_view mode,
                                                   std::string_view intent) const {
  // A catalogue of its own with an empty session id, so the answer belongs to no session and
  // `catalogue_` is left alone.
  RegistryToolCatalogue catalogue(*tools_, mcp_bridge_.get(), [this] { return NativeSearch(); });
  std::vector<std::string> names;
  for (const provider::ToolDef& def : catalogue.ProjectTools("", mode, intent)) {
    names.push_back(def.name);
  }
  return names;
}

void Agent::RefreshMCP(std::string_view server) {
  mcp_bridge_->Refresh(base::Context::Background(), server);
}

// Adds to the context the stores that tools look up there, skipping those not configured. The team
// chat gets a function instead of a provider, so it sees later switches; that function points at
// this agent, so the context must not be used after it.
base::Context Agent::WithWorkspace(const base::Context& ctx) const {
  base::Context out = ctx;
  if (!workspace_.empty()) out = tools::WithWorkspace(out, workspace_);
  if (cfg_.todo != nullptr) out = tools::WithTodoStore(out, cfg_.todo);
  if (cfg_.contacts != nullptr) out = contacts::WithStore(out, cfg_.contacts);
  if (cfg_.team_chat != nullptr) {
    out = cfg_.team_chat->DecorateToolContext(out, [this] { return Provider(); });
  }
  if (cfg_.cron != nullptr) out = cron::WithScheduler(out, cfg_.cron);
  return out;
}

// The session id goes in three times because the council, the self-diagnoser and the tool search
// each read it under their own key. The runner, diagnoser, searcher and skill loader are passed as
// bare pointers, so a tool call must end before the agent does.
base::Context Agent::ToolContext(const base::Context& ctx, const std::string& session_id) const {
  base::Context out = council::WithRunner(ctx, council_.get());
  out = council::WithSessionID(out, session_id);
  out = tools::WithDiagnoseSessionID(out, session_id);
  out = tools::WithSelfDiagnoser(out, self_diagnoser_.get());
  out = tools::WithToolSearcher(out, mcp_bridge_.get());
  out = tools::WithToolSearchSession(out, session_id);
  if (cfg_.memory != nullptr) out = memory::WithManager(out, cfg_.memory);
  return tools::WithSkillLoader(out, skill_loader_.get());
}

// The sink is called outside the lock, so it may replace itself through SetAnomalySink without a
// deadlock.
void Agent::ReportAnomaly(AnomalyEvent event) const {
  AnomalySink sink;
  {
    std::shared_lock lock(anomaly_mu_);
    sink = anomaly_sink_;
  }
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
    // A failing sink never ends a turn.
  }
}

void Agent::ReportProviderAnomaly(std::string_view session_id, std::string_view model,
                                  const base::Error& error) const {
  AnomalyEvent e;
  e.message = error.What();
  // The two codes are told apart by the wording of the error, so a change to that phrase where it
  // is produced would turn chain failures into plain provider errors.
  e.code = std::string(e.message.find("all providers failed") != std::string::npos
                           ? kAnomalyProviderChainFailed
                           : kAnomalyProviderError);
  e.type = e.code;
  if (!session_id.empty()) e.meta["sessionId"] = std::string(session_id);
  if (!model.empty()) e.meta["model"] = std::string(model);
  // Names the provider active at the time of the report.
  if (std::shared_ptr<provider::Provider> p = Provider()) {
    if (std::string name = p->Name(); !name.empty()) e.meta["provider"] = name;
  }
  ReportAnomaly(std::move(e));
}

void Agent::ReportAbortedTurn(std::string_view session_id, std::string_view reason,
                              std::string_view technical) const {
  AnomalyEvent e;
  e.code = std::string(kAnomalyTurnAborted);
  e.type = e.code;
  // The reason code comes first, as in "loop_abort: ..." followed by the technical text.
  e.message = std::string(reason) + ": " + std::string(technical);
  e.meta["reason"] = std::string(reason);
  if (!session_id.empty()) e.meta["sessionId"] = std::string(session_id);
  ReportAnomaly(std::move(e));
}

void Agent::ReportDeliverableClaim(std::string_view session_id, std::string_view intent,
                                   std::string_view stage, std::string_view reason) const {
  AnomalyEvent e;
  e.code = std::string(kAnomalyUnbackedClaim);
  e.type = e.code;
  e.message = std::string(stage) + ":" + std::string(reason);
  e.meta["stage"] = std::string(stage);
  e.meta["reason"] = std::string(reason);
  if (!session_id.empty()) e.meta["sessionId"] = std::string(session_id);
  if (!intent.empty()) e.meta["intent"] = std::string(intent);
  ReportAnomaly(std::move(e));
}

void Agent::TraceEvent(std::string_view session_id, std::string_view type,
                       nlohmann::json data) const {
  if (trace_ == nullptr) return;
  trace_->Append(
      {.session_id = std::string(session_id), .type = std::string(type), .data = std::move(data)});
}

// Parsed on every call from what the context file cache returns; no parsed copy is kept here.
Preferences Agent::Prefs() const {
  return ParsePreferences(
      ctx_files_->Read(std::filesystem::path(workspace_) / ".quorel" / kPreferencesFile));
}

// Returns false once closing has begun, and `body` is then not run. A body must not let an
// exception out, since that would end the process.
bool Agent::Spawn(std::function<void()> body) {
  // Close joins every thread listed here once it has set closed_; checked
  // under the same lock, no thread can start after that join.
  std::lock_guard lock(threads_mu_);
  if (closed_.load()) return false;
  auto t = std::make_unique<TurnThread>();
  std::shared_ptr<std::atomic<bool>> done = t->done;
  t->thread = std::thread([body = std::move(body), done] {
    body();
    // Release here pairs with the acquire in ReapTurnThreads. The flag goes up only after the body
    // has returned, so a turn thread that reaps others can never find itself among the finished.
    done->store(true, std::memory_order_release);
  });
  threads_.push_back(std::move(t));
  return true;
}

// Finished entries are moved out under the lock and joined after it. Those joins are short, as the
// body of each thread has already returned.
void Agent::ReapTurnThreads() {
  std::list<std::unique_ptr<TurnThread>> finished;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t->thread.join();
}

// Runs once; a second caller waits until the first is done, and the destructor then finds nothing
// left to do. It must not be called from a thread made by Spawn, which would have to join itself.
// The null checks cover an agent whose construction broke off halfway.
void Agent::Close() {
  std::call_once(close_once_, [this] {
    // Set before the streams are cancelled and the threads joined, so that Spawn refuses new work
    // from here on.
    closed_.store(true);
    {
      std::lock_guard lock(stream_mu_);
      for (auto& [id, entry] : active_streams_) {
        if (entry.cancel) entry.cancel();
      }
    }
    // A turn thread may still spawn a thread of its own (a replay); join until none is left.
    for (;;) {
      std::list<std::unique_ptr<TurnThread>> threads;
      {
        std::lock_guard lock(threads_mu_);
        // The list is taken over whole and joined without the lock, since a running turn may be
        // waiting for it in Spawn; joining with it held would deadlock.
        threads.swap(threads_);
      }
      if (threads.empty()) break;
      for (auto& t : threads) {
        if (t->thread.joinable()) t->thread.join();
      }
    }
    // Tool calls that outlived their turns have had their contexts ended.
    if (tool_round_ != nullptr) tool_round_->Close();
    // Summaries in flight record usage through the save queue.
    if (compactor_ != nullptr) compactor_->Close();
    // The queue closes before the cache, which was given a pointer to it and may have writes
    // waiting there.
    if (persist_ != nullptr) persist_->Close();
    if (cache_ != nullptr) (void)cache_->Close();
    if (trace_ != nullptr) trace_->Close();
  });
}

}  // namespace quorel::agent
