#pragma once
// Agent: turns one user message into a stream of results by looping model
// calls and tool calls over the active provider. Built once by New; every
// operation may be called from any thread. Each turn runs on a thread of its
// own; Close cancels the running turns and waits for them.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/anomaly.h"
#include "internal/agent/budget.h"
#include "internal/agent/compaction.h"
#include "internal/agent/config.h"
#include "internal/agent/loop_state_info.h"
#include "internal/agent/preferences.h"
#include "internal/agent/stream_option.h"
#include "internal/agent/stream_result.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"
#include "internal/provider/message.h"
#include "internal/session/session.h"

namespace quorel::permissions {
class Engine;
}  // namespace quorel::permissions
namespace quorel::persist {
class Queue;
}  // namespace quorel::persist
namespace quorel::cache {
class SSMCache;
}  // namespace quorel::cache
namespace quorel::trace {
class Writer;
}  // namespace quorel::trace
namespace quorel::council {
class Runner;
}  // namespace quorel::council
namespace quorel::tools {
class Registry;
class SkillStoreLoader;
class ToolPipeline;
class UserHooks;
}  // namespace quorel::tools
namespace quorel::mcp {
class AgentBridge;
}  // namespace quorel::mcp
namespace quorel::skills {
class Store;
}  // namespace quorel::skills

namespace quorel::agent {

class LiveLoopState;
class PromptBuilder;
class ToolCatalogue;
class ToolRound;
class Compactor;
class TurnBudgets;
class LimitBudgets;
class CapRefusals;
class LocalSummarizer;
class UsageAccounting;
class TurnHooks;
class ClaimGuard;
class CacheDiagnoser;
class SessionNamer;
class ContextFileCache;
class BuildCheck;
class SessionFiles;
class StepRegistry;
class AgentSelfDiagnoser;
struct LoopOptions;
struct ReportFacts;
struct TurnTally;
class SessionSaveCopy;

// Sessions whose save copies are kept at once (one per running turn).
inline constexpr size_t kMaxSaveCopies = 8;

class Agent {
  struct Token {};

 public:
  // Builds the agent: the tool registry with the built-in tools, the tool
  // pipeline with its hooks, the permission engine, the save queue, the
  // council runner, the trace writer and, when configured, the answer cache.
  // Fails only without a provider or a session store; problems of optional
  // parts are logged and the part is left out.
  static base::Result<std::unique_ptr<Agent>> New(Config config);

  explicit Agent(Token);
  // Close()s.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- Turns ----

  // Starts a turn of `session_id` with the user's `message` and returns its
  // result stream (capacity 64) at once; the turn runs on a thread of its own
  // and closes the stream after its last result. An empty `model` takes the
  // session's model, else the active provider's default. A newer turn of the
  // same session cancels this one (its stream then closes without a final
  // result). The only error: the session could not be loaded ("session: ...").
  base::Result<std::shared_ptr<ResultChan>> ChatStream(
      const base::Context& ctx, std::string_view session_id, std::string_view message,
      std::string_view model, const std::vector<StreamOption>& options = {});
  // A whole turn without streaming (every model call non-streamed and bounded
  // by the request timeout), collected into one record. A turn that ends with
  // an error gives that error ("agent: <text>"; a model call out of time gives
  // an error that Is(base::kDeadlineExceeded)).
  base::Result<ChatResult> Chat(const base::Context& ctx, std::string_view session_id,
                                std::string_view message, std::string_view model);
  base::Result<ChatResult> ChatWithImages(const base::Context& ctx, std::string_view session_id,
                                          std::string_view message, std::string_view model,
                                          std::vector<provider::MessageImage> images);
  // Cancels the running turn of the session, if any (its entry stays until
  // the turn ends).
  void CancelSession(std::string_view session_id);
  // Whether a turn of the session is registered; false for "".
  bool StreamActive(std::string_view session_id) const;
  // The live loop state of the session's running turn, nullopt without one.
  std::optional<LoopStateInfo> LoopState(std::string_view session_id) const;

  // ---- Running tool calls ----

  // Stops one running tool call of the session (the call is reported as
  // skipped); false when either id is empty or the call is not running.
  bool CancelStep(std::string_view session_id, std::string_view call_id);
  // Whether that tool call of the session is running now.
  bool StepRunning(std::string_view session_id, std::string_view call_id) const;

  // ---- Sessions ----

  // Deletes a session through the save queue: the deletion is queued as a
  // tombstone, so a save of the session still waiting in the queue cannot
  // write it back, and is applied before this returns. A running turn of the
  // session is cancelled first. The store's error is returned
  // ("session <id> not found"). The workspace files of every session purged
  // by then (".quorel/session-io/<id>") are removed as well; the same sweep
  // runs when the agent is built.
  base::Result<> DeleteSession(const base::Context& ctx, std::string_view session_id);
  // Removes the spilled outputs and fold state of every session the store has
  // purged (deleted and past the undo window). Never fails: a folder that
  // cannot be removed is logged and tried again on the next sweep.
  void ForgetPurgedSessionFiles(const base::Context& ctx);

  // ---- Providers ----

  // The registry's active provider, else the configured one.
  std::shared_ptr<provider::Provider> Provider() const;
  // Makes the named provider active; "multi-provider not enabled" without a registry.
  base::Result<> SetProvider(std::string_view name);

  // ---- Tools ----

  // The names of the tools a request in this mode and intent offers, without
  // any session's on-demand tools and without starting outside servers.
  std::vector<std::string> AvailableToolNames(std::string_view mode, std::string_view intent) const;
  // Lists one outside server again (its channel changed); with no tools
  // found its tools leave the registry. Bounded by 90 s.
  void RefreshMCP(std::string_view server);

  // ---- Accessors ----

  provider::Registry* Providers() const { return cfg_.providers; }
  mcp::Manager* MCP() const { return cfg_.mcp; }
  tools::Registry& Tools() const { return *tools_; }
  session::SessionStore& Sessions() const { return *cfg_.session_store; }
  const permissions::Engine& Permissions() const { return *perm_; }
  cache::SSMCache* Cache() const { return cache_.get(); }
  persist::Queue* Persist() const { return persist_.get(); }
  checkpoint::Store* Checkpoints() const { return cfg_.checkpoints; }
  tools::TodoStore* Todo() const { return cfg_.todo; }
  cron::Scheduler* Cron() const { return cfg_.cron; }
  trace::Writer* Trace() const { return trace_.get(); }
  // The absolute workspace folder.
  const std::string& Workspace() const { return workspace_; }
  const Config& config() const { return cfg_; }

  // ---- Budgets ----

  // The daily budget and the cumulative spend cap; nullopt when not configured.
  std::optional<BudgetState> DailyBudget() const;
  std::optional<BudgetState> SpendCap() const;
  // (input, output) tokens the session used in this process while a session
  // or task limit is set; (0, 0) otherwise.
  std::pair<int64_t, int64_t> SessionUsageTotals(std::string_view session_id) const;
  // Adds a model call made outside the agent's turns (the room assistant's,
  // say) to the daily budget and the spend cap, priced by the active provider.
  void ChargeOutsideCall(std::string_view session_id, std::string_view model,
                         const provider::Usage& usage);

  // ---- Looking inside (Markdown, redacted; they only read state) ----

  // The model's "self_diagnose": scope "all" (or ""), "loop", "context",
  // "cache", "issues" or "tools"; another scope gives "". Never fails.
  base::Result<std::string> SelfDiagnose(std::string_view session_id, std::string_view scope) const;
  // The "/debug" report: configuration and the session's loop state.
  std::string DebugSnapshot(std::string_view session_id) const;
  // The "ctx_viz" report: the session's context-window fill.
  std::string ContextViz(std::string_view session_id) const;

  // ---- Sources and sinks the service installs ----

  void SetSteerSource(SteerSource source);
  void SetSkipSource(SkipSource source);
  // Where steering texts taken but not delivered go back to; without one they are lost.
  void SetSteerReturn(SteerReturn give_back);
  void SetAnomalySink(AnomalySink sink);

  // Cancels every running turn and waits for the turn threads, then closes
  // the save queue (which writes what is queued), the answer cache and the
  // trace writer. Idempotent.
  void Close();

 private:
  friend class TurnRunner;

  struct StreamEntry {
    base::CancelFunc cancel;
    uint64_t generation = 0;
  };
  struct TurnThread;

  // Turn entry (turn_entry.cpp).
  base::Result<std::shared_ptr<ResultChan>> StartTurn(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view message,
                                                      std::string_view model, LoopOptions opts);
  // Starts a turn thread; false (and `body` dropped) once Close has begun.
  [[nodiscard]] bool Spawn(std::function<void()> body);
  void ReapTurnThreads();
  // Removes the entry of `session_id` when it still carries `generation`.
  void ReleaseStream(std::string_view session_id, uint64_t generation);
  // Removes every entry of `generation`; returns the session id it stood under.
  std::optional<std::string> ReleaseGeneration(uint64_t generation);

  // The step loop (step_loop.cpp).
  void RunLoop(const base::Context& ctx, session::Session& session, std::string model,
               ResultChan& out, int stop_blocks, const LoopOptions& opts);

  // Auto-fork on the first step (auto_fork.cpp): the compacted history when
  // the stored one is past the fork threshold (the turn then runs on it), with
  // `session` replaced by the new child when the turn forked.
  int64_t AutoForkThresholdTokens() const;
  // Only the turn's own registrations (`generation`, `ls`) follow it to the
  // child: a newer turn of the parent that replaced them stays on the parent.
  std::optional<Compaction> MaybeAutoFork(const base::Context& ctx, session::Session& session,
                                          const std::shared_ptr<LiveLoopState>& ls,
                                          uint64_t generation, ResultChan& out);

  // One model call of a step (model_call.cpp): streams its results into `out`
  // and fills the step's accumulators. `tools_tokens`: the estimated tokens of
  // the request's tool definitions.
  base::Result<> CollectTurn(const base::Context& call_ctx, const std::string& session_id,
                             const std::string& model, std::string& answer, std::string& reasoning,
                             provider::ChatRequest& request, std::vector<provider::ToolCall>& calls,
                             const std::string& label, int64_t tools_tokens, TurnTally& tally,
                             ResultChan& out);

  // Saving and caching (saving.cpp).
  void EnqueueSave(const session::Session& session);
  // The session's save copy, kept while its turn runs (ForgetSaveCopy).
  std::shared_ptr<SessionSaveCopy> SaveCopyFor(const std::string& session_id);
  void ForgetSaveCopy(const std::string& session_id);
  // The deletion itself, through the save queue.
  base::Result<> DeleteQueued(const base::Context& ctx, std::string_view session_id);
  void MaybeCacheAnswer(const base::Context& ctx, const session::Session& session,
                        std::string_view answer, std::string_view model);

  // Context values of every turn and tool call.
  base::Context WithWorkspace(const base::Context& ctx) const;
  base::Context ToolContext(const base::Context& ctx, const std::string& session_id) const;

  // Steering: the installed sources, the return of undelivered texts, and the
  // report of texts that reached no step of a finished turn.
  SteerSource SteerSourceFn() const;
  SkipSource SkipSourceFn() const;
  void ReturnSteers(const std::string& session_id, std::vector<std::string> texts) const;
  void ReportLeftoverSteers(const std::string& session_id, ResultChan& out) const;
  std::map<std::string, std::string> DrainSkips(const std::string& session_id) const;

  // Whether the active provider searches the web by itself.
  bool NativeSearch() const;

  // The token budget of tool results in a session's history.
  int64_t ToolOutputBudget() const;

  void ReportAnomaly(AnomalyEvent event) const;
  void ReportProviderAnomaly(std::string_view session_id, std::string_view model,
                             const base::Error& error) const;
  void ReportAbortedTurn(std::string_view session_id, std::string_view reason,
                         std::string_view technical) const;
  // stage: "nudge", "reject" or "notice".
  void ReportDeliverableClaim(std::string_view session_id, std::string_view intent,
                              std::string_view stage, std::string_view reason) const;
  void TraceEvent(std::string_view session_id, std::string_view type, nlohmann::json data) const;
  ReportFacts GatherReportFacts(std::string_view session_id, bool with_session) const;

  // The workspace preferences, read afresh (through the file cache) at every use.
  Preferences Prefs() const;

  Config cfg_;
  std::string workspace_;
  base::Clock* clock_ = nullptr;
  std::unique_ptr<tools::Registry> tools_;
  std::unique_ptr<tools::UserHooks> hooks_;
  std::unique_ptr<tools::ToolPipeline> pipeline_;
  std::unique_ptr<permissions::Engine> perm_;
  std::unique_ptr<persist::Queue> persist_;
  std::mutex save_copies_mu_;
  // Shared with the queued save ops, which may outlive the entry.
  std::map<std::string, std::shared_ptr<SessionSaveCopy>> save_copies_;
  std::unique_ptr<cache::SSMCache> cache_;
  std::unique_ptr<council::Runner> council_;
  std::unique_ptr<trace::Writer> trace_;
  std::unique_ptr<ContextFileCache> ctx_files_;
  std::unique_ptr<StepRegistry> steps_;
  std::unique_ptr<SessionFiles> files_;
  std::unique_ptr<BuildCheck> build_check_;
  // Outside tools' searcher and the skills loader that tool calls reach.
  std::unique_ptr<mcp::AgentBridge> mcp_bridge_;
  std::unique_ptr<skills::Store> skills_;
  std::unique_ptr<tools::SkillStoreLoader> skill_loader_;

  // Seams of the step loop; each has one file of its own.
  std::unique_ptr<PromptBuilder> prompt_;
  std::unique_ptr<ToolCatalogue> catalogue_;
  std::unique_ptr<ToolRound> tool_round_;
  std::unique_ptr<Compactor> compactor_;
  std::unique_ptr<TurnBudgets> budgets_;
  LimitBudgets* limits_ = nullptr;  // budgets_ itself when the limits are set
  std::unique_ptr<CapRefusals> cap_refusals_;
  // Small-model summaries of tool outputs; null without a lane model.
  std::unique_ptr<LocalSummarizer> local_lane_;
  std::unique_ptr<UsageAccounting> usage_;
  std::unique_ptr<TurnHooks> turn_hooks_;
  std::unique_ptr<ClaimGuard> claim_guard_;
  std::unique_ptr<CacheDiagnoser> cache_diag_;
  std::unique_ptr<SessionNamer> namer_;
  std::unique_ptr<AgentSelfDiagnoser> self_diagnoser_;

  // Running turns: session id -> entry, and the last generation handed out.
  mutable std::mutex stream_mu_;
  std::map<std::string, StreamEntry, std::less<>> active_streams_;
  uint64_t stream_gen_ = 0;

  // Live loop states by session id.
  mutable std::mutex loop_mu_;
  std::map<std::string, std::shared_ptr<LiveLoopState>, std::less<>> loop_states_;

  mutable std::shared_mutex anomaly_mu_;
  AnomalySink anomaly_sink_;
  mutable std::shared_mutex steer_mu_;
  SteerSource steer_source_;
  SkipSource skip_source_;
  SteerReturn steer_return_;

  // Turn threads; finished ones are joined by the next ChatStream and by Close.
  std::mutex threads_mu_;
  std::list<std::unique_ptr<TurnThread>> threads_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
};

// The agent's error for a turn without provider or store at New.
inline constexpr base::ErrorId kAgentConfig{"agent: configuration"};

}  // namespace quorel::agent
