// The step loop of a turn: each step checks its limits, assembles the request,
// calls the model, and either runs the requested tools and goes on or ends the
// turn in one of its fixed ways.

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/aborted_turn.h"
#include "internal/agent/agent.h"
#include "internal/agent/answer_figures.h"
#include "internal/agent/budgets.h"
#include "internal/agent/cache_diagnosis.h"
#include "internal/agent/call_errors.h"
#include "internal/agent/claim_guard.h"
#include "internal/agent/claims/claim_phrases.h"
#include "internal/agent/compaction.h"
#include "internal/agent/context_budget.h"
#include "internal/agent/doom_detector.h"
#include "internal/agent/hooks/user_turn_hooks.h"
#include "internal/agent/loop_options.h"
#include "internal/agent/loop_state.h"
#include "internal/agent/result_send.h"
#include "internal/agent/session_files.h"
#include "internal/agent/steering.h"
#include "internal/agent/system_prompt.h"
#include "internal/agent/tool_catalogue.h"
#include "internal/agent/tool_round.h"
#include "internal/agent/turn_hooks.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/checkpoint/store.h"
#include "internal/provider/provider.h"

namespace quorel::agent {
namespace {

// Tools that may change files. "bash" is here because a command can write, but not in the certain
// list below, because it can just as well only read.
constexpr std::array<std::string_view, 6> kMutatingTools = {
    "bash", "edit", "write", "move_file", "apply_diff", "delete_file"};
constexpr std::array<std::string_view, 5> kCertainlyMutatingTools = {"edit", "write", "move_file",
                                                                     "apply_diff", "delete_file"};
// Tools that run commands. Their use is tracked apart from mutations, because the claim guard is
// told both whether the session ever ran one and whether this turn did.
constexpr std::array<std::string_view, 2> kExecTools = {"bash", "powershell"};

// The same tool alone in more consecutive steps than this stops the turn.
// An answer carrying it declines edits: the claim guard's verdict does not end the turn.
constexpr std::string_view kDeclineMarker = "[Правки не требуются:";
constexpr int kMaxSameToolRepeats = 6;
// Retries of a model call that timed out, per turn.
constexpr int kMaxDecodeRetries = 2;
// Used when the configured retry pause is not positive.
constexpr base::Duration kRetryPause = std::chrono::seconds(3);
// Stands in for a context window that is not configured. It only serves as the divisor of the
// context fill shown in the live state, so it limits no request.
constexpr int64_t kDefaultContextWindow = 1000000;

// Exact, case-sensitive match against a short list; a linear search is enough for so few names.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// A message counts by either side of a call: as the tool result that carries the name, or as the
// message that asked for the tool. One side is enough, so a call whose result is absent from the
// history still counts.
template <size_t N>
bool MessageTouches(const provider::Message& m, const std::array<std::string_view, N>& set) {
  if (m.role == "tool" && In(set, m.name)) return true;
  return std::any_of(m.tool_calls.begin(), m.tool_calls.end(),
                     [&](const provider::ToolCall& c) { return In(set, c.function.name); });
}

template <size_t N>
bool AnyMessageTouches(const std::vector<provider::Message>& messages,
                       const std::array<std::string_view, N>& set) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const provider::Message& m) { return MessageTouches(m, set); });
}

template <size_t N>
bool AnyCall(const std::vector<provider::ToolCall>& calls,
             const std::array<std::string_view, N>& set) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const provider::ToolCall& c) { return In(set, c.function.name); });
}

// The text serves three ends in the loop: the cache diagnosis compares it, the token estimate
// measures it, and its size goes into the context fill.
std::string ToolsJson(const std::vector<provider::ToolDef>& tools) {
  base::JsonWriter w;
  w.BeginArray();
  for (const provider::ToolDef& t : tools) provider::WriteJson(w, t);
  w.EndArray();
  return w.Take();
}

// The loop sets internal on the user-role messages it writes itself, namely claim nudges and stop
// hook blocks, to keep them apart from what the user typed.
provider::Message Msg(std::string role, std::string content, bool internal = false) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.internal = internal;
  return m;
}

// Cuts off the fraction: 1999.9 ms becomes 1999.
int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Runs one turn on the session in place. Each pass of the loop is one step, and messages gathered
// in a step are stored and saved before the next model request. A turn ends by a return inside the
// loop, or by the single break that hands a claim verdict to the code after it. The guards
// declared first clean up on every way out. A cancelled turn sends no closing result; the other
// endings send an error or a done. stop_blocks carries in the stop hook blocks counted before this
// call.
void Agent::RunLoop(const base::Context& turn_ctx, session::Session& session, std::string model,
                    ResultChan& out, int stop_blocks, const LoopOptions& opts) {
  const base::Context ctx = WithWorkspace(turn_ctx);
  const auto turn_start = std::chrono::steady_clock::now();
  // The caller's override wins, then the session's own mode, then "auto".
  const std::string mode = !opts.mode_override.empty() ? opts.mode_override
                           : !session.mode.empty()     ? session.mode
                                                       : std::string("auto");
  const int max_turns = opts.max_turns < 1 ? kDefaultMaxTurns : opts.max_turns;
  const int64_t window = cfg_.context_window > 0 ? cfg_.context_window : kDefaultContextWindow;

  base::CancelFunc llm_cancel;
  // Cancels a model call still open when the function is left early, for example by an exception.
  // The loop clears llm_cancel after cancelling it, and the check skips that empty state. It holds
  // a reference, so it sees the cancel function of the current step.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{llm_cancel};

  const int read_only_limit = Prefs().read_only_max_turns;
  // These flags start from the whole stored history, so an edit made in an earlier turn still
  // counts. bash_this_turn below starts at false instead and covers this turn alone.
  bool had_mutation = AnyMessageTouches(session.messages, kMutatingTools);
  bool had_certain_mutation = AnyMessageTouches(session.messages, kCertainlyMutatingTools);
  bool session_ran_exec = AnyMessageTouches(session.messages, kExecTools);
  bool session_touched = std::any_of(
      session.messages.begin(), session.messages.end(),
      [](const provider::Message& m) { return m.role == "tool" || !m.tool_calls.empty(); });
  bool bash_this_turn = false;
  std::string user_request;
  // The latest user message is the request. It is taken once, before the loop, so the nudges and
  // stop hook messages the loop later adds with the user role do not replace it.
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role == "user") {
      user_request = it->content;
      break;
    }
  }
  const bool receipt_requested = UserRequestsVerbatimOutput(user_request);
  const bool user_forbade_tools = UserForbidsTools(user_request);

  // The live loop state, registered while the loop runs, with the turn's loop detector.
  auto ls = std::make_shared<LiveLoopState>(session.id, mode, model);
  auto doom = std::make_shared<DoomDetector>();
  ls->SetDoom(doom);
  {
    std::lock_guard lock(loop_mu_);
    // Overwrites an entry that another loop may have left for this session; the unregistering
    // below allows for that.
    loop_states_[session.id] = ls;
  }
  struct Unregister {
    Agent* agent;
    std::shared_ptr<LiveLoopState> ls;
    session::Session& session;
    ~Unregister() {
      ls->SetActive(false);
      std::lock_guard lock(agent->loop_mu_);
      // Erases the entry only if it is still this loop's own. If a newer loop of the same session
      // has replaced it, removing by id alone would drop the live state of that loop.
      auto it = agent->loop_states_.find(session.id);
      if (it != agent->loop_states_.end() && it->second == ls) agent->loop_states_.erase(it);
    }
  } unregister{this, ls, session};

  // Steering texts waiting for the next request. Texts taken from the queue
  // that no request carried go back to it when the loop returns, so the
  // turn's leftover report (or the next turn) finds them.
  struct PendingSteers {
    Agent* agent;
    const session::Session& session;
    std::vector<std::string> texts;
    ~PendingSteers() {
      // Guards are destroyed in reverse order, so the texts are back in the queue before the loop
      // is unregistered.
      if (!texts.empty()) agent->ReturnSteers(session.id, std::move(texts));
    }
  } pending_steers{this, session, {}};

  std::shared_ptr<checkpoint::Pending> pending_snapshot;
  auto changed_files = [&]() -> ChangedFiles {
    if (cfg_.checkpoints == nullptr) return {};
    // The snapshot is what changes are measured from, so it has to finish first. The wait ends
    // with the turn's context, and its outcome is ignored: the query that follows reports its own
    // failure.
    if (pending_snapshot) (void)pending_snapshot->Wait(ctx);
    base::Result<std::vector<std::string>> paths =
        cfg_.checkpoints->ChangedFilesSinceTurn(ctx, session.id);
    if (!paths) return {};
    // The true marks a list that was really read. It tells "no files changed" from the default
    // value returned when there is no store or the query failed.
    return {std::move(*paths), true};
  };
  // The claim guard's probe: how many files changed since the turn's snapshot.
  ChangedCountFn changed_count;
  // Without a checkpoint store the probe stays unset, so the guard is handed no way to count
  // changes.
  if (cfg_.checkpoints != nullptr) {
    changed_count = [&]() -> ChangedCount {
      if (pending_snapshot) (void)pending_snapshot->Wait(ctx);
      base::Result<int64_t> n = cfg_.checkpoints->ChangedSinceTurn(ctx, session.id);
      if (!n) return {};
      return {*n, true};
    };
  }

  // What the turn's calls add up to; every save puts it on the turn's last
  // answer, so the final one carries what its footer showed.
  TurnTally tally;
  int64_t stamped_ms = 0;
  auto save = [&] {
    // The time is fixed here and not in send_done, so the stored answer and the done event carry
    // the same number. An ending that adds an answer therefore calls save first and send_done
    // after it.
    stamped_ms = Millis(std::chrono::steady_clock::now() - turn_start);
    StampAnswerFigures(session.messages, tally, stamped_ms);
    session.updated_at = clock_->Now();
    EnqueueSave(session);
  };
  // The end of the turn, with the time its answer keeps: the page shows the same.
  auto send_done = [&] {
    StreamResult done = DoneResult();
    done.elapsed_ms = stamped_ms;
    SafeSend(out, ctx, std::move(done));
  };
  // A guard stops the turn: a closing note for the model, the save, the anomaly, the error.
  auto finish_aborted = [&](std::optional<provider::Message> tool_msg, std::string_view reason,
                            std::string_view technical) {
    const ChangedFiles files = changed_files();
    const std::string model_text = AbortModelText(technical, files);
    if (tool_msg) {
      tool_msg->content = model_text;
      // Searches from the end for a result that already answers this call. If there is one, the
      // text is added to it, so that one call id does not get two results. An empty id matches
      // nothing and leads to a new message.
      auto found = std::find_if(session.messages.rbegin(), session.messages.rend(),
                                [&](const provider::Message& m) {
                                  return !tool_msg->tool_call_id.empty() && m.role == "tool" &&
                                         m.tool_call_id == tool_msg->tool_call_id;
                                });
      if (found != session.messages.rend()) {
        found->content += "\n\n" + model_text;
      } else {
        session.messages.push_back(std::move(*tool_msg));
      }
    } else {
      session.messages.push_back(Msg("assistant", model_text));
    }
    save();
    ReportAbortedTurn(session.id, reason, technical);
    SafeSend(out, ctx, ErrorResult(AbortHumanText(reason, files)));
  };

  std::string last_tool;
  // Consecutive single-call steps that used last_tool. It is separate from read_only_streak, which
  // looks at whether the calls repeat earlier exploring.
  int streak = 0;
  int read_only_streak = 0;
  // True when the previous step ran tools. It decides whether the next answer starts with a blank
  // line, and so how much text counts as received.
  bool had_tool_calls = false;
  int code_nudges = 0;
  int decode_retries = 0;
  bool stop_hook_active = stop_blocks > 0;
  int diag_fail_streak = 0;
  std::set<std::string> explored;
  std::optional<ClaimDecision> claim;  // a rejecting or noticing verdict ends the loop
  std::string claim_answer;
  int claim_turn = 0;

  // Builds the guard's input from the state at the moment of the call: the flags and the nudge
  // count are captured by reference, so each judgement sees what earlier steps changed.
  auto claim_input = [&](const std::string& text) {
    ClaimInput in;
    in.mode = mode;
    in.intent = opts.intent;
    in.text = text;
    in.certain_mutation = had_certain_mutation;
    in.had_mutation = had_mutation;
    in.session_touched = session_touched;
    in.session_ran_exec = session_ran_exec;
    in.bash_this_turn = bash_this_turn;
    in.nudges = code_nudges;
    in.max_nudges = kMaxCodeDeliverableNudges;
    in.changed = changed_count;
    in.receipt_requested = receipt_requested;
    // The outputs of commands are gathered only when the user asked to see output verbatim and a
    // command has run; otherwise the history is not searched for them.
    if (receipt_requested && session_ran_exec) {
      in.tool_outputs = ExecToolOutputs(session.messages, kMaxExecOutputBytes);
    }
    in.user_forbade_tools = user_forbade_tools;
    in.request_text = user_request;
    in.display_mode = opts.display_mode;
    return in;
  };
  // The previous step's compaction with the messages it sent, handed back to
  // the compactor: a step copies only what changed since the last one.
  Compaction previous;
  // The JSON of the tools offered last, taken again only when they change.
  std::vector<provider::ToolDef> offered_tools;
  std::string tools_json;

  auto report_claim = [&](const ClaimDecision& d) {
    const std::string_view stage = d.verdict == ClaimVerdict::kNudge    ? "nudge"
                                   : d.verdict == ClaimVerdict::kReject ? "reject"
                                                                        : "notice";
    ReportDeliverableClaim(session.id, opts.intent, stage, d.reason);
  };

  // turn counts passes, not answers. A retry after a timeout, a nudge and a stop hook block all go
  // through continue, so each uses up one of max_turns.
  for (int turn = 0;; ++turn) {
    // 1. Step limit.
    if (turn >= max_turns) {
      // A code turn that runs out of steps is judged once more. If its work is rejected, it ends
      // in an error in place of the ordinary notice about the limit.
      if (opts.intent == "code") {
        ClaimInput in;
        in.mode = mode;
        in.display_mode = opts.display_mode;
        in.request_text = user_request;
        in.certain_mutation = had_certain_mutation;
        in.bash_this_turn = bash_this_turn;
        in.changed = changed_count;
        // Equal values mean that no nudge is left: there is no further step in which the model
        // could act on one.
        in.nudges = in.max_nudges = kMaxCodeDeliverableNudges;
        ClaimDecision d = claim_guard_->JudgeExhausted(in);
        if (d.verdict != ClaimVerdict::kPass) report_claim(d);
        if (d.verdict == ClaimVerdict::kReject) {
          session.messages.push_back(Msg("assistant", d.human_text));
          save();
          TraceEvent(session.id, "error", {{"error", d.human_text}, {"at", "max_turns"}});
          SafeSend(out, ctx, ErrorResult(d.human_text));
          return;
        }
      }
      ReportAbortedTurn(session.id, kAbortMaxTurns, fmt::format("max turns: {}", max_turns));
      SafeSend(out, ctx, DeltaResult("\n\n" + AbortHumanText(kAbortMaxTurns, changed_files())));
      send_done();
      return;
    }
    // 2. Cancellation: no result.
    if (ctx.Done()) return;
    // 3. Steering typed since the last step.
    if (SteerSource source = SteerSourceFn()) {
      // New texts go behind those still waiting from a request that failed, so the order in which
      // they were typed is kept.
      for (std::string& text : source(session.id)) pending_steers.texts.push_back(std::move(text));
    }

    // Publishes the counters as the previous steps left them; this step's calls are not known yet.
    ls->Publish(turn, last_tool, streak, diag_fail_streak, 0, had_tool_calls);
    TraceEvent(session.id, "turn_start", {{"turn", turn}, {"mode", mode}, {"model", model}});

    // Set on the first step only, where it takes the place of the regular compaction further down.
    std::optional<Compaction> first_compaction;
    if (turn == 0) {
      first_compaction = MaybeAutoFork(ctx, session, ls, opts.generation, out);
      budgets_->BeginTask(session.id);
      if (cfg_.checkpoints != nullptr) {
        // Index of the last stored message, which the snapshot is tied to: with 5 messages it is
        // 4. An empty session gives 0 and not -1.
        const int64_t last_idx =
            session.messages.empty() ? 0 : static_cast<int64_t>(session.messages.size()) - 1;
        // Not bound to the turn: an answer without tools, a stop or a newer turn
        // ends the turn before the snapshot is done, and a point without files
        // would roll the chat back but not the workspace. Closing the store
        // still ends it; the waits below keep the turn's context.
        pending_snapshot = cfg_.checkpoints->SnapshotAsync(base::Context::Background(), session.id,
                                                           last_idx, "user turn");
      }
    }
    // Budgets and limits.
    if (std::string e = budgets_->DailyBudgetError(); !e.empty()) {
      // The limits are checked again on every step, because the steps of one turn add to the
      // spending. An error ends the turn before the next request is sent, while a notice lets the
      // step go on.
      SafeSend(out, ctx, ErrorResult(std::move(e)));
      return;
    }
    if (std::string n = budgets_->DailyBudgetWarning(); !n.empty()) {
      SafeSend(out, ctx, NoticeResult(std::move(n)));
    }
    if (std::string e = budgets_->SpendLimitError(); !e.empty()) {
      SafeSend(out, ctx, ErrorResult(std::move(e)));
      return;
    }
    if (std::string n = budgets_->SessionLimitNotice(session.id); !n.empty()) {
      SafeSend(out, ctx, NoticeResult(std::move(n)));
    }
    if (std::string e = budgets_->SessionLimitReason(session.id); !e.empty()) {
      SafeSend(out, ctx, ErrorResult(std::move(e)));
      return;
    }
    if (std::string n = budgets_->TaskBudgetNotice(session.id); !n.empty()) {
      SafeSend(out, ctx, NoticeResult(std::move(n)));
    }

    StreamResult thinking;
    thinking.thinking = true;
    SafeSend(out, ctx, std::move(thinking));
    // After tools, the blank line sets this step's text apart from what was shown before them. It
    // is part of the stored answer too.
    std::string answer = had_tool_calls ? "\n\n" : "";
    std::string reasoning;
    std::vector<provider::ToolCall> calls;

    // The model-call context: streamed calls are bounded by the turn and the
    // stall timer, a non-streamed call by the request timeout.
    base::Context call_ctx = ctx;
    if (opts.streaming) {
      // Both branches set llm_cancel, so the code after the call can release the context the same
      // way for either.
      std::tie(call_ctx, llm_cancel) = base::WithCancel(ctx);
    } else {
      const base::Duration limit = cfg_.request_timeout > base::Duration::zero()
                                       ? cfg_.request_timeout
                                       : kDefaultRequestTimeout;
      std::tie(call_ctx, llm_cancel) = base::WithTimeout(ctx, limit);
    }
    const auto call_start = std::chrono::steady_clock::now();

    // previous is moved into the compactor, which leaves it empty; it is filled again after the
    // model call. On the first step a compaction from MaybeAutoFork is used as it is, and previous
    // stays untouched.
    Compaction compaction = first_compaction
                                ? std::move(*first_compaction)
                                : compactor_->Compact(session.id, session.messages,
                                                      session.sent_len, std::move(previous));
    if (compaction.messages.size() < session.messages.size() || compaction.label != "none") {
      base::Log("agent",
                "context compacted: {} stored messages → {} outgoing (layer {}, session {})",
                session.messages.size(), compaction.messages.size(), compaction.label, session.id);
    }

    provider::ChatRequest request;
    request.system = prompt_->SystemPrompt(cfg_.system_prompt);
    request.tools = catalogue_->FilterTools(session.id, mode, opts.intent);
    // The effort setting adjusts the configured maximum first, then the intent caps the outcome.
    request.max_tokens =
        CapForIntent(EffortMaxTokens(cfg_.max_tokens, Prefs().effort), opts.intent);
    request.model = model;
    request.stream = opts.streaming;
    request.session_id = session.id;
    // The next step passes this to the compactor. After a "headtail" compaction it is 0, so the
    // length of that list is not carried over as what was sent.
    session.sent_len =
        compaction.label == "headtail" ? 0 : static_cast<int64_t>(compaction.messages.size());

    // Serializing is skipped while the tools stay the same. The empty check covers the first step;
    // later even an empty tool list has the text of an empty array.
    if (tools_json.empty() || request.tools != offered_tools) {
      tools_json = ToolsJson(request.tools);
      offered_tools = request.tools;
    }
    const int64_t tools_tokens = EstimateTextTokens(tools_json);
    // This must come before the messages are moved into the request. It sees them without the
    // volatile tail and the steering note, which are added only afterwards.
    CacheDiag diag = cache_diag_->Diagnose(session.id, request.system, tools_json,
                                           compaction.messages, opts.intent, compaction.label);
    // The live state and the trace take their data first, because diag is moved into the result
    // below.
    ls->SetCacheDiag(diag);
    TraceEvent(session.id, "cache_diag",
               {{"miss_cause", diag.miss_cause},
                {"hit_ratio", diag.hit_ratio},
                {"compaction", diag.compaction},
                {"changed", diag.changed},
                {"system_hash", diag.system_hash},
                {"tools_hash", diag.tools_hash},
                {"head_hash", diag.head_hash},
                {"intent", diag.intent},
                {"prefix_break", diag.prefix_break},
                {"prefix_break_tokens", diag.prefix_break_tokens}});
    StreamResult diag_result;
    diag_result.cache_diag = std::move(diag);
    SafeSend(out, ctx, std::move(diag_result));

    int64_t est = 0;
    for (provider::Message& m : compaction.messages) est += m.EstimatedTokens();
    // System prompt and tools are counted at four bytes a token: 8000 and 4000 bytes add 2000 +
    // 1000 = 3000. The volatile tail and the steering note are not included.
    est += static_cast<int64_t>(request.system.size() / 4) +
           static_cast<int64_t>(tools_json.size() / 4);
    // The value is a fraction, not a percentage: 250000 estimated tokens in a window of 1000000
    // give 0.25.
    ls->SetContextPct(static_cast<double>(est) / static_cast<double>(window));

    // compaction.messages is moved from here on, so anything that needs the list must read it
    // above or use request.messages.
    request.messages = PrependVolatileToLastUser(
        std::move(compaction.messages),
        TurnTail(opts.intent, opts.display_mode, prompt_->VolatileTail()));
    if (!pending_steers.texts.empty()) {
      // The note goes into the outgoing list only; session.messages is not changed. The texts are
      // passed but kept, since the request may fail and have to carry them again.
      request.messages = AppendSteerNote(std::move(request.messages), pending_steers.texts);
    }

    // Whatever arrives before a failure stays in answer, reasoning and calls, and the error
    // handling below decides by it.
    base::Result<> called = CollectTurn(call_ctx, session.id, model, answer, reasoning, request,
                                        calls, compaction.label, tools_tokens, tally, out);
    // Releases the call's context right away, on success and failure alike. Clearing the function
    // keeps the exit guard from calling it a second time.
    llm_cancel();
    llm_cancel = nullptr;
    // Done before the error check, so a retry also gives the compactor the last list to reuse.
    previous.messages = std::move(request.messages);
    previous.spare = std::move(compaction.spare);

    if (!called) {
      const base::Error& err = called.error();
      // A stall ends the turn as an ordinary, if partial, answer: saved and closed with done, not
      // with an error. Steering texts are not cleared on this path, so the guard puts them back in
      // the queue.
      if (err.Is(kStalled)) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(
                cfg_.stall_timeout > base::Duration::zero() ? cfg_.stall_timeout
                                                            : Prefs().thinking_timeout)
                .count();
        SafeSend(
            out, ctx,
            NoticeResult(fmt::format("Модель замолчала на {}с — сохраняю частичный ответ.", secs)));
        // Tool calls that had arrived are left out of the stored message. They will not be run,
        // and a stored call without a result would leave the history incomplete.
        if (!answer.empty() || !reasoning.empty()) {
          provider::Message m = Msg("assistant", answer);
          m.reasoning_content = reasoning;
          session.messages.push_back(std::move(m));
        }
        save();
        send_done();
        TraceEvent(session.id, "turn_end",
                   {{"turn", turn},
                    {"tool_calls", 0},
                    {"terminal", true},
                    {"stall", true},
                    {"reasoning_only", answer.empty() && !reasoning.empty()}});
        return;
      }
      // After tools the answer starts with two newline characters, so only a size above 2 means
      // that the model sent text.
      const bool received =
          answer.size() > (had_tool_calls ? 2u : 0u) || !reasoning.empty() || !calls.empty();
      std::shared_ptr<provider::Provider> active = Provider();
      // A retry starts with an empty answer, reasoning and calls, so it is allowed only when
      // nothing has arrived that would be lost. The limit holds for the whole turn, as the count
      // is not reset after a success.
      if (IsRetryableDecodeDeadline(err, ctx) && decode_retries < kMaxDecodeRetries && !received) {
        SafeSend(
            out, ctx,
            NoticeResult(fmt::format("{} не ответил за {} — повторяю запрос, попытка {} из {}.",
                                     ProviderFacts(active.get(), model),
                                     HumanWait(std::chrono::steady_clock::now() - call_start),
                                     decode_retries + 2, kMaxDecodeRetries + 1)));
        TraceEvent(session.id, "error",
                   {{"error", err.What()},
                    {"retry", decode_retries + 1},
                    {"turn", turn},
                    {"waited_ms", Millis(std::chrono::steady_clock::now() - call_start)}});
        const base::Duration pause =
            cfg_.retry_pause > base::Duration::zero() ? cfg_.retry_pause : kRetryPause;
        // If the turn ends during the pause, it returns without another request.
        if (!ctx.Sleep(pause)) return;
        ++decode_retries;
        continue;
      }
      // The turn's own context has ended. A passed deadline is explained to the user and stored; a
      // plain cancellation is only traced.
      if (ctx.Done()) {
        base::Result<> ended = ctx.Err();
        if (!ended && ended.error().Is(base::kDeadlineExceeded)) {
          const auto now = std::chrono::steady_clock::now();
          const std::string text = fmt::format(
              "{} не ответил за {} — ход остановлен по пределу времени (попытка {} из {}, всего с "
              "начала хода {}). Проверьте провайдера и повторите запрос.",
              ProviderFacts(active.get(), model), HumanWait(now - call_start), decode_retries + 1,
              kMaxDecodeRetries + 1, HumanWait(now - turn_start));
          ReportProviderAnomaly(session.id, model, err);
          // The turn's context has already expired here, so the final error goes out through
          // SendFinal, which does not take it.
          SendFinal(out, ErrorResult(text));
          session.messages.push_back(Msg("assistant", text));
          save();
          TraceEvent(session.id, "error",
                     {{"error", err.What()},
                      {"turn", turn},
                      {"provider_silent", true},
                      {"waited_ms", Millis(now - call_start)},
                      {"waited_total_ms", Millis(now - turn_start)}});
        } else {
          TraceEvent(session.id, "error", {{"error", err.What()}});
        }
        return;
      }
      ReportProviderAnomaly(session.id, model, err);
      // The turn is still alive, so the deadline was that of the call itself, and no retry was
      // possible or left. The error carries its own code, unlike the general one below.
      if (err.Is(base::kDeadlineExceeded)) {
        SafeSend(out, ctx,
                 ErrorResult(fmt::format("{} не ответил за {} — предел времени запроса к модели "
                                         "истёк (попытка {} из {}). Проверьте провайдера и "
                                         "повторите запрос.",
                                         ProviderFacts(active.get(), model),
                                         HumanWait(std::chrono::steady_clock::now() - call_start),
                                         decode_retries + 1, kMaxDecodeRetries + 1),
                             std::string(kCodeCallDeadline)));
      } else {
        SafeSend(out, ctx, ErrorResult(err.What(), StreamCutCode(err)));
      }
      TraceEvent(session.id, "error", {{"error", err.What()}});
      return;
    }

    // The steering texts went out with this request.
    pending_steers.texts.clear();

    // The model answered: what the turn now knows about mutations and runs.
    if (AnyCall(calls, kMutatingTools)) had_mutation = true;
    if (AnyCall(calls, kCertainlyMutatingTools)) had_certain_mutation = true;
    if (AnyCall(calls, kExecTools)) {
      session_ran_exec = true;
      bash_this_turn = true;
    }

    // Read-only guard of a code turn.
    if (mode != "plan" && opts.intent == "code" && !calls.empty() &&
        !AnyCall(calls, kMutatingTools)) {
      bool progress = false;
      for (const provider::ToolCall& c : calls) {
        // insert tells whether this signature is new in the turn. One new call is enough to make
        // the whole step count as progress.
        if (explored.insert(ExploreSignature(c.function.name, c.function.arguments)).second) {
          progress = true;
        }
      }
      // Reading a and then b keeps the streak at 0; reading a again makes it 1, and b again 2.
      // With a limit of 2 the turn would stop there. Any new target sets it back to 0.
      read_only_streak = progress ? 0 : read_only_streak + 1;
      if (read_only_streak >= read_only_limit) {
        const std::string text = fmt::format(
            "[Loop-guard: {} ходов подряд только повторное чтение/поиск без изменений — "
            "останавливаю. Если задача требует правок — вызови write/edit/apply_diff/bash с "
            "НОВЫМИ аргументами; иначе дай финальный ответ.]",
            read_only_streak);
        // The guard's text is stored in place of the model's reply, which is added only further
        // down. The calls that will not run therefore never enter the history.
        session.messages.push_back(Msg("assistant", text));
        save();
        TraceEvent(session.id, "error",
                   {{"error", text}, {"readonly_streak", read_only_streak}, {"turn", turn}});
        SafeSend(out, ctx, ErrorResult(text));
        return;
      }
    } else {
      // A step that may change files, has no calls, or belongs to another mode or intent breaks
      // the streak.
      read_only_streak = 0;
    }

    provider::Message reply = Msg("assistant", answer);
    reply.reasoning_content = reasoning;
    reply.tool_calls = calls;
    // Stored before the tools run, so that their results follow the message that asked for them.
    session.messages.push_back(std::move(reply));
    if (!calls.empty()) session_touched = true;

    if (calls.empty()) {
      // An answer without tool calls: the claim guard, the stop hooks, the end.
      ClaimDecision d = claim_guard_->Judge(claim_input(answer));
      // An answer that declines edits ends the turn normally: its verdict
      // stops nothing, so it is no unbacked claim either.
      const bool declined = answer.find(kDeclineMarker) != std::string::npos;
      const bool ending = d.verdict == ClaimVerdict::kReject || d.verdict == ClaimVerdict::kNotice;
      // A nudge is reported even when the answer declines edits; only the verdicts that would end
      // the turn are left out in that case.
      if (d.verdict != ClaimVerdict::kPass && !(ending && declined)) report_claim(d);
      if (d.verdict == ClaimVerdict::kNudge) {
        // The guard's text follows the answer as a user message, so the model replies to it in the
        // next step. The raised count reaches the guard with its next input.
        session.messages.push_back(Msg("user", d.model_text, /*internal=*/true));
        save();
        ++code_nudges;
        TraceEvent(session.id, "turn_end",
                   {{"turn", turn},
                    {"tool_calls", 0},
                    {"terminal", true},
                    {"code_nudge", code_nudges},
                    {"deliverable_reason", d.reason}});
        had_tool_calls = false;
        continue;
      }
      if (d.verdict == ClaimVerdict::kReject || d.verdict == ClaimVerdict::kNotice) {
        // The verdict outlives the loop, together with the answer and step it was made for. This
        // is the only break out of the step loop.
        claim = std::move(d);
        claim_answer = answer;
        claim_turn = turn;
        break;
      }
      // A reply of reasoning alone is closed here, before the stop hooks, the answer cache and the
      // session summary.
      if (answer.empty() && !reasoning.empty()) {
        save();
        send_done();
        TraceEvent(
            session.id, "turn_end",
            {{"turn", turn}, {"tool_calls", 0}, {"terminal", true}, {"reasoning_only", true}});
        return;
      }
      if (turn_hooks_->Enabled()) {
        StopHookResult stop = turn_hooks_->RunStopHooks(ctx, session.id, stop_hook_active);
        for (std::string& n : stop.notices) SafeSend(out, ctx, NoticeResult(std::move(n)));
        if (stop.blocked) {
          // Counts on from the blocks passed in by the caller, so the limit also covers those.
          // Once it is exceeded, the block is only reported and the turn goes on to its normal end
          // below; without the limit a hook that always blocks would keep the turn running until
          // its steps run out.
          ++stop_blocks;
          if (stop_blocks > kMaxStopHookBlocks) {
            SafeSend(out, ctx,
                     NoticeResult(fmt::format("Stop-хук заблокировал ход {} раз подряд — закрываю "
                                              "ход, дальше его блокировки не учитываются.",
                                              stop_blocks)));
          } else {
            SafeSend(out, ctx, NoticeResult("Stop-хук вернул ход в работу: " + stop.reason));
            session.messages.push_back(Msg("user",
                                           "[Stop hook] The turn was blocked before it could "
                                           "finish. Address this and finish the work:\n" +
                                               stop.reason,
                                           /*internal=*/true));
            save();
            TraceEvent(session.id, "turn_end",
                       {{"turn", turn},
                        {"tool_calls", 0},
                        {"terminal", false},
                        {"stop_hook_block", stop_blocks}});
            // Tells the hooks on their next run that the turn is already continuing because of a
            // block.
            stop_hook_active = true;
            had_tool_calls = false;
            continue;
          }
        }
      }
      MaybeCacheAnswer(ctx, session, answer, model);
      files_->WriteSessionSummary(session);
      save();
      send_done();
      TraceEvent(session.id, "turn_end", {{"turn", turn}, {"tool_calls", 0}, {"terminal", true}});
      return;
    }

    // The tool round. Same-tool streak first.
    if (calls.size() == 1 && !calls[0].function.name.empty()) {
      if (calls[0].function.name == last_tool) {
        ++streak;
      } else {
        last_tool = calls[0].function.name;
        streak = 1;
      }
    } else {
      last_tool.clear();
      streak = 0;
    }
    if (streak > kMaxSameToolRepeats) {
      // With a limit of 6, the seventh step in a row brings the streak to 7 and stops before its
      // call runs. The text says 6, the number of steps that went through.
      const std::string technical =
          fmt::format("[Loop-abort: {} called {} consecutive turns — stopping.]",
                      base::Quote(last_tool), streak - 1);
      provider::Message tool_msg;
      tool_msg.role = "tool";
      // The stored reply already contains this call, so the closing text is sent as its result;
      // otherwise the call would stay unanswered in the history.
      tool_msg.tool_call_id = calls[0].id;
      tool_msg.name = last_tool;
      finish_aborted(std::move(tool_msg), kAbortLoop, technical);
      TraceEvent(session.id, "error", {{"error", technical}});
      return;
    }
    // No tool touches the workspace before the snapshot of the user's turn is done.
    if (pending_snapshot) {
      (void)pending_snapshot->Wait(ctx);
      // Dropping the handle keeps later steps and the probes above from waiting for the snapshot
      // again.
      pending_snapshot.reset();
    }
    // The round gets a pointer to diag_fail_streak, so its count carries over between steps and is
    // published at the start of the next one. The doom passed in is the turn's detector.
    ToolRoundRequest round{.session = &session,
                           .calls = calls,
                           .mode = mode,
                           .turn = turn,
                           .diag_fail_streak = &diag_fail_streak,
                           .doom = doom};
    // This verdict hides the detector of the same name for the rest of the step.
    DoomVerdict doom = tool_round_->Run(ctx, round, out);
    if (ctx.Done()) return;
    if (!doom.action.empty()) {
      TraceEvent(session.id, "doom", {{"pattern", doom.pattern}, {"action", doom.action}});
    }
    if (doom.action == "abort") {
      const std::string technical = fmt::format("[Doom-loop: {} — цикл остановлен.]", doom.pattern);
      std::optional<provider::Message> tool_msg;
      // The tools have already run, so the last call normally has a result and the text is added
      // to it. A call without an id cannot be matched, and then the text is stored as an assistant
      // message.
      if (!calls.back().id.empty()) {
        tool_msg.emplace();
        tool_msg->role = "tool";
        tool_msg->tool_call_id = calls.back().id;
        tool_msg->name = "doom_detector";
      }
      finish_aborted(std::move(tool_msg), kAbortDoom, technical);
      return;
    }
    if (doom.action == "warn" && !session.messages.empty() &&
        session.messages.back().role == "tool") {
      // Added to the last tool result, so the model reads the warning in its next request without
      // an extra message.
      session.messages.back().content +=
          fmt::format("\n\n[Doom-loop warn: {} — смени подход или остановись.]", doom.pattern);
    }
    // Saves the reply, the tool results and any warning together before the next step begins.
    save();
    TraceEvent(session.id, "turn_end",
               {{"turn", turn}, {"tool_calls", calls.size()}, {"terminal", false}});
    had_tool_calls = true;
  }

  // Claim ending: the guard found the answer's claim unproven or rejected it.
  if (claim_answer.find(kDeclineMarker) != std::string::npos) {
    // The answer is kept as it is: the guard's text is not added, and the turn closes with done.
    save();
    send_done();
    TraceEvent(
        session.id, "turn_end",
        {{"turn", claim_turn}, {"tool_calls", 0}, {"terminal", true}, {"code_declined", true}});
    return;
  }
  if (!session.messages.empty() && session.messages.back().role == "assistant") {
    // The answer is normally the last message, and the guard's text joins it there, so that no
    // second assistant message follows. The other branch covers a list that ends differently.
    session.messages.back().content += "\n\n" + claim->model_text;
  } else {
    session.messages.push_back(Msg("assistant", claim->model_text));
  }
  save();
  // A rejection ends with an error and no done. A notice leaves the answer standing and closes the
  // turn with done, using the time fixed by the save above.
  if (claim->verdict == ClaimVerdict::kReject) {
    TraceEvent(session.id, "error",
               {{"error", claim->human_text},
                {"turn", claim_turn},
                {"code_nudges", code_nudges},
                {"deliverable_reason", claim->reason}});
    SafeSend(out, ctx, ErrorResult(claim->human_text));
  } else {
    TraceEvent(session.id, "turn_end",
               {{"turn", claim_turn},
                {"tool_calls", 0},
                {"terminal", true},
                {"deliverable_reason", claim->reason}});
    SafeSend(out, ctx, NoticeResult(claim->human_text));
    send_done();
  }
}

}  // namespace quorel::agent
