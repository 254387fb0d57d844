/*
 * Runs the tool calls of one model reply side by side and gathers their results. Run starts a
 * thread per call up to a limit; RunCall takes a call through the pipeline, redacts and shapes its
 * result, streams it and appends it to the session. Both work on a shared Batch, whose lock guards
 * the history and the count of running calls. When the turn ends early, Run waits a short grace
 * time and detaches the batch, so late threads finish without reaching the caller's session or
 * channel. Those threads are joined by a later round or by Close.
 */
#include "internal/agent/tool_round.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/arg_preview.h"
#include "internal/agent/build_check.h"
#include "internal/agent/result_send.h"
#include "internal/agent/session_files.h"
#include "internal/agent/step_registry.h"
#include "internal/agent/tool_output.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/redact/redact.h"
#include "internal/tools/pipeline.h"
#include "internal/tools/registry.h"
#include "internal/trace/writer.h"

namespace quorel::agent {
namespace {

// A "read" whose output is estimated at this many tokens or fewer is never shaped.
constexpr int64_t kSmallReadTokens = 500;

StreamResult RunResult(ToolRunStatus status) {
  StreamResult r;
  r.tool_run = std::move(status);
  return r;
}

// Malformed JSON, a value that is not an object, a missing field and a field that is not a string
// all give "", so callers handle one case. Parsing is told not to throw and yields a discarded
// value instead.
std::string JsonStringField(std::string_view args, const char* field) {
  nlohmann::json j = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  auto it = j.find(field);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Reduces a call to what it looks at, so differences in other arguments do not matter. For glob
// with pattern "*.h" and path "src" the result is "glob:*.h", a NUL byte, then "src"; the NUL
// keeps pattern "ab" with path "c" apart from "a" with "bc". A list or read without a usable path
// falls through to the tool name and its raw arguments.
std::string ExploreSignature(std::string_view tool, std::string_view args) {
  if (tool == "glob" || tool == "grep") {
    return std::string(tool) + ":" + JsonStringField(args, "pattern") + '\0' +
           JsonStringField(args, "path");
  }
  if (tool == "list" || tool == "list_directory") {
    if (std::string path = JsonStringField(args, "path"); !path.empty()) return "list:" + path;
  }
  if (tool == "read") {
    if (std::string path = JsonStringField(args, "path"); !path.empty()) return "read:" + path;
  }
  if (tool == "repo_map") return "repo_map:";
  return std::string(tool) + ":" + std::string(args);
}

// A call thread and the flag it sets as its last step. The thread holds its own reference to the
// flag, so setting it does not depend on this object.
struct ParallelToolRound::Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The state one round shares with its call threads. Threads that outlive the
// round keep it alive but find `session` and `out` gone.
struct ParallelToolRound::Batch {
  // Fixed before the first call starts.
  base::Context tool_ctx = base::Context::Background();
  std::string session_id;
  std::string mode;
  int turn = 0;
  std::shared_ptr<DoomDetector> doom;

  // The batch lock: the session's history, the detector's feed and the
  // verdict, the "tool_call" trace lines and the count of running calls.
  std::mutex mu;
  std::condition_variable_any cv;
  size_t running = 0;
  session::Session* session = nullptr;  // null once the round has returned
  // The verdict Run returns. Calls update it under the lock as they finish.
  DoomVerdict verdict;

  // Sends hold the gate shared; the round's end holds it exclusively, so no
  // send is under way when `out` goes. Taken before `mu` when both are held.
  std::shared_mutex gate;
  ResultChan* out = nullptr;  // null once the round has returned

  void Send(StreamResult result) {
    // The shared lock is held for the whole send, so the channel cannot be detached halfway, while
    // other calls may still send at the same time.
    std::shared_lock lock(gate);
    if (out != nullptr) SafeSend(*out, tool_ctx, std::move(result));
  }

  // From here on late calls touch nothing of the caller's.
  void Detach() {
    // Taking the gate exclusively waits for sends under way. Then the lock keeps the session from
    // going while a call appends to its history.
    std::unique_lock gate_lock(gate);
    std::lock_guard lock(mu);
    out = nullptr;
    session = nullptr;
  }
};

ParallelToolRound::ParallelToolRound(ToolRoundServices services) : s_(std::move(services)) {}

ParallelToolRound::~ParallelToolRound() { Close(); }

// Throws std::system_error when no thread can be started; nothing has been added to the list by
// then, and Run falls back to an inline call.
void ParallelToolRound::Spawn(std::function<void()> body) {
  auto w = std::make_unique<Worker>();
  std::shared_ptr<std::atomic<bool>> done = w->done;
  w->thread = std::thread([body = std::move(body), done] {
    // An exception that leaves a thread's function terminates the process, so whatever escapes the
    // body is logged here and the flag is still set.
    try {
      body();
    } catch (const std::exception& e) {
      base::Log("agent", "tool call thread failed: {}", e.what());
    } catch (...) {
      base::Log("agent", "tool call thread failed");
    }
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lock(workers_mu_);
  workers_.push_back(std::move(w));
}

// Joins only the threads that have set their flag, so a call that outlived its round does not hold
// up the next one. The joins come after the lock is released.
void ParallelToolRound::ReapWorkers() {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w->thread.join();
}

// Takes the whole list under the lock and joins outside it. Unlike ReapWorkers it waits for calls
// still running, which use this object's services and so must end before it goes.
void ParallelToolRound::Close() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(workers_mu_);
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

// Starts the calls in the order given, waits for them and returns the detector's verdict. The
// batch borrows the session and the channel only until Detach, which has to come before the
// return.
DoomVerdict ParallelToolRound::Run(const base::Context& ctx, ToolRoundRequest& request,
                                   ResultChan& out) {
  ReapWorkers();
  session::Session& session = *request.session;
  auto batch = std::make_shared<Batch>();
  batch->tool_ctx = s_.tool_context ? s_.tool_context(ctx, session.id) : ctx;
  batch->session_id = session.id;
  batch->mode = request.mode;
  batch->turn = request.turn;
  batch->doom = request.doom;
  batch->session = &session;
  batch->out = &out;

  std::map<std::string, std::string> skips;
  if (s_.drain_skips) skips = s_.drain_skips(session.id);

  // For each call the order is: wait for a place, check the context, honour skip marks, take the
  // place, announce, start. A context that ends stops the loop, and the calls behind it are not
  // started.
  for (const provider::ToolCall& call : request.calls) {
    bool waited = false;
    {
      std::unique_lock lock(batch->mu);
      if (batch->running >= kMaxParallelCalls) {
        waited = true;
        if (!batch->tool_ctx.Wait(batch->cv, lock,
                                  [&] { return batch->running < kMaxParallelCalls; })) {
          break;
        }
      }
    }
    if (batch->tool_ctx.Done()) break;
    // A call that waited for a place also honours the marks made meanwhile.
    if (waited && s_.drain_skips) {
      for (auto& [id, reason] : s_.drain_skips(session.id)) skips.insert_or_assign(id, reason);
    }
    // A call with an empty id cannot be marked. A skipped call takes no place and is recorded on
    // this thread.
    if (auto it = skips.find(call.id); !call.id.empty() && it != skips.end()) {
      RecordSkipped(*batch, call, it->second);
      continue;
    }
    {
      std::lock_guard lock(batch->mu);
      // Counted here and not in the new thread; otherwise the loop could pass the limit before the
      // threads had counted themselves. RunCall gives the place back on every way out.
      ++batch->running;
    }
    // Sent before the thread exists, so the running status goes ahead of everything the call
    // itself sends.
    batch->Send(RunResult({.id = call.id,
                           .name = call.function.name,
                           .action = TrimArgPreview(call.function.name, call.function.arguments),
                           .status = std::string(kToolRunning)}));
    try {
      // The batch pointer and the call are captured by value because the thread may outlive both
      // this round and the request.
      Spawn([this, batch, call] { RunCall(batch, call); });
    } catch (const std::system_error& e) {
      // No thread to be had: the call runs here, before the next one starts.
      base::Log("agent", "tool call {} runs inline: {}", call.id, e.what());
      RunCall(batch, call);
    }
  }

  bool all_done = false;
  {
    std::unique_lock lock(batch->mu);
    all_done = batch->tool_ctx.Wait(batch->cv, lock, [&] { return batch->running == 0; });
  }
  if (all_done) {
    // A turn that ended just as its calls did gets no build check.
    if (s_.build_check != nullptr && !batch->tool_ctx.Done()) {
      // No call is running at this point, so the session's messages can be handed over without the
      // batch lock.
      s_.build_check->AutoDiagnose(batch->tool_ctx, session.messages, request.calls, request.mode,
                                   request.diag_fail_streak, out);
    }
  } else {
    {
      std::unique_lock lock(batch->mu);
      // A plain timed wait, as the context has already ended. Calls that finish within the grace
      // time still reach the history.
      batch->cv.wait_for(lock, kToolGrace, [&] { return batch->running == 0; });
    }
    // The context has ended: the stream takes this only when it has room now.
    batch->Send(ErrorResult(std::string(kAbortedWhileExecuting)));
  }
  DoomVerdict verdict;
  {
    std::lock_guard lock(batch->mu);
    verdict = batch->verdict;
  }
  batch->Detach();
  return verdict;
}

// Carries one call from start to recorded result. Sends are made without the batch lock, which is
// taken only for short looks at the session and for the final record.
void ParallelToolRound::RunCall(const std::shared_ptr<Batch>& batch, provider::ToolCall call) {
  Batch& b = *batch;
  const std::string name = call.function.name;
  std::string run_status(kToolDone);
  std::string run_reason;
  // A child of the round's context: ending the turn ends each call, while cancelling this one
  // leaves its neighbours running.
  auto [step_ctx, cancel] = base::WithCancel(b.tool_ctx);
  const bool registered = s_.steps.Begin(b.session_id, call.id, cancel);
  // On every way out: the step leaves the registry, its context ends and the
  // round learns that one call fewer runs.
  struct Finish {
    ParallelToolRound* round;
    Batch& b;
    const std::string& call_id;
    bool registered;
    base::CancelFunc& cancel;
    // Runs after the result is recorded, so a count of 0 means that the history is complete. The
    // count drops under the lock so that a waiter cannot miss the change between its check and its
    // sleep.
    ~Finish() {
      if (registered) round->s_.steps.End(b.session_id, call_id);
      cancel();
      {
        std::lock_guard lock(b.mu);
        --b.running;
      }
      b.cv.notify_all();
    }
  } finish{this, b, call.id, registered, cancel};
  const auto start = std::chrono::steady_clock::now();

  tools::PipelineResult result;
  try {
    tools::HookContext hc;
    hc.tool_call = &call;
    hc.mode = b.mode;
    hc.session_id = b.session_id;
    hc.perm_check = [this](const base::Context& c, const permissions::Request& r) {
      return s_.perm.Check(c, r);
    };
    hc.perm_check_args = [this](const base::Context& c, const permissions::Request& r) {
      return s_.perm.CheckArgs(c, r);
    };
    result = s_.pipeline.Run(step_ctx, hc);
  } catch (const std::exception& e) {
    result = {.tool_call_id = call.id, .error = fmt::format("tool {} failed: {}", name, e.what())};
    // The error text is also the output, because the model's content is taken from the output.
    // Left empty, it would be replaced by the text about a permission refusal.
    result.output = result.error;
  }
  if (!result.denied && !result.skipped && result.error.empty() && s_.tool_used) {
    s_.tool_used(b.session_id, name);
  }
  // Only the call's own context has ended, not the turn's. When the whole turn ends, the result is
  // kept as the tool returned it.
  if (step_ctx.Done() && !b.tool_ctx.Done()) {
    // The user stopped this call: whatever it returned is dropped.
    run_status = kToolSkipped;
    run_reason = kStoppedByHuman;
    result = {.tool_call_id = call.id, .skipped = true, .skip_reason = std::string(kStoppedMidRun)};
  }

  // Redaction comes before shaping, so the spilled file, the stream, the audit, the hashes and the
  // history are all built from the redacted texts.
  std::vector<std::string> parts =
      redact::RedactParts({std::move(result.output), std::move(result.error)});
  result.output = std::move(parts[0]);
  result.error = std::move(parts[1]);
  if (result.denied) {
    std::vector<std::string> denial =
        redact::RedactParts({std::move(result.denied->path), std::move(result.denied->detail)});
    result.denied->path = std::move(denial[0]);
    result.denied->detail = std::move(denial[1]);
  }

  std::string content;
  bool refused = false;  // stopped before it ran, without a word of why
  ToolOutputStatus shown{.id = call.id, .name = name};
  if (result.denied) {
    content = DenialMessage(*result.denied);
    shown.error = result.error;
    shown.denied = result.denied;
  } else if (!result.skipped && result.error.empty()) {
    content = result.output;
    // Integer division lets through up to 2003 bytes: 2003 / 4 is 500, while 2004 / 4 is 501 and
    // gets shaped.
    const bool small_read =
        name == "read" && static_cast<int64_t>(content.size() / 4) <= kSmallReadTokens;
    if (!small_read) {
      int64_t history = 0;
      {
        std::lock_guard lock(b.mu);
        // After a detach there is no session to count, so the history stays 0 and the whole budget
        // is open.
        if (b.session != nullptr) {
          for (provider::Message& m : b.session->messages) history += m.EstimatedTokens();
        }
      }
      // Without a callback the budget is a tenth of the default window, 100,000 tokens. With a
      // history of 99,800 tokens 200 remain; an output of 4,000 bytes is estimated at 1,000, so it
      // is shaped under the 500-token minimum, a limit of 2,000.
      const int64_t budget = s_.output_budget ? s_.output_budget() : ToolOutputBudget(0, 0);
      content = ShapeToolOutput(result.output, budget, history, [&](std::string_view whole) {
        return s_.files.WriteSessionIO(b.session_id, call.id, whole);
      });
    }
  } else {
    content = result.output;
    // A skip reason replaces whatever output there was. If the text is still empty, the model is
    // told of a refusal while the user sees a separate fixed text.
    if (result.skipped && !result.skip_reason.empty()) content = result.skip_reason;
    if (content.empty()) {
      content = fmt::format("Tool {} rejected by permission policy", name);
      refused = true;
    }
    shown.error = result.error;
  }
  // The shown text gets its own cut and leaves the content untouched, so the model can receive
  // more than the user sees.
  shown.output = refused ? std::string(kRefusedShown) : PruneToolOutput(content, kShownOutputChars);
  StreamResult shown_result;
  shown_result.tool_out = std::move(shown);
  b.Send(std::move(shown_result));

  const std::string preview = TrimArgPreview(name, call.function.arguments);
  std::string risk;
  if (std::optional<tools::ToolMeta> meta = s_.registry.Meta(name)) risk = meta->risk;
  // Covers redaction, shaping and the send of the output as well as the run itself.
  const int64_t duration_ms = Millis(std::chrono::steady_clock::now() - start);
  ToolReceiptStatus receipt{
      .id = call.id,
      .name = name,
      .status = !result.error.empty() ? "error"
                : result.skipped      ? "skipped"
                                      : "ok",
      .duration_ms = duration_ms,
      .risk = risk,
      .input_preview = preview,
      .output_chars = static_cast<int64_t>(content.size()),
      .error = result.error,
      .session_id = b.session_id,
  };
  // Written before the receipt is moved into the stream. The audit therefore gets its entry even
  // when the batch is already detached.
  s_.files.WriteToolAudit(receipt);
  StreamResult receipt_result;
  receipt_result.tool_receipt = std::move(receipt);
  b.Send(std::move(receipt_result));

  const bool ok = result.error.empty() && !result.skipped;
  const std::string args_hash = DoomHash(call.function.arguments);
  // Hashes the output before shaping. Shaping depends on the history's size, so equal results
  // could otherwise hash differently from one call to the next. The NUL marks where the output
  // ends and the error begins.
  const std::string result_hash = DoomHash(result.output + '\0' + result.error);
  {
    // One lock spans the message, the detector and the trace line, so all three see parallel calls
    // in the same order. That is the order of finishing, not of the request; tool_call_id ties
    // each message to its call.
    std::lock_guard lock(b.mu);
    if (b.session != nullptr) {
      provider::Message msg;
      msg.role = "tool";
      msg.tool_call_id = call.id;
      msg.name = name;
      msg.content = std::move(content);
      msg.denied = result.denied;
      b.session->messages.push_back(std::move(msg));
      // A call the user stopped says nothing about the model going round in
      // circles: like a call skipped before it started, it is not observed.
      if (b.doom != nullptr && run_status != kToolSkipped) {
        DoomVerdict v = b.doom->Record(name, args_hash, result_hash, b.turn);
        // A later verdict with a pattern replaces an earlier one, except that an abort stays: once
        // one call has caused it, no other call of the round can soften it.
        if (!v.pattern.empty() && b.verdict.action != kDoomAbort) b.verdict = std::move(v);
      }
      if (s_.trace != nullptr) {
        s_.trace->Append({.session_id = b.session_id,
                          .type = "tool_call",
                          .data = {{"name", name},
                                   {"id", call.id},
                                   {"turn", b.turn},
                                   {"risk", risk},
                                   {"args_hash", args_hash},
                                   {"result_hash", result_hash},
                                   {"duration_ms", duration_ms},
                                   {"ok", ok}}});
      }
    }
  }

  // Comes last, after the result is in the history and before the running count drops.
  b.Send(RunResult({.id = call.id, .name = name, .status = run_status, .reason = run_reason}));
}

// Records a call that was marked before it started. It gets a tool message like any other, so the
// model finds an answer to its call id, but the detector is not fed.
void ParallelToolRound::RecordSkipped(Batch& b, const provider::ToolCall& call,
                                      const std::string& reason) {
  const std::string& name = call.function.name;
  const std::string preview = TrimArgPreview(name, call.function.arguments);
  // A blank reason is replaced only in the model's text; the status sent below carries the reason
  // as it was given.
  const std::string shown_reason =
      base::TrimSpace(reason).empty() ? std::string(kStoppedByHuman) : reason;
  // Tells the model in Russian that a human skipped the step, that the tool did not run, and that
  // it should go on without counting on a result.
  std::string content = "Шаг пропущен человеком (" + shown_reason +
                        "): инструмент не выполнялся. Не считай его результат полученным и "
                        "продолжи работу без него.";

  b.Send(RunResult({.id = call.id,
                    .name = name,
                    .action = preview,
                    .status = std::string(kToolSkipped),
                    .reason = reason}));
  StreamResult shown;
  shown.tool_out = ToolOutputStatus{
      .id = call.id, .name = name, .output = PruneToolOutput(content, kShownOutputChars)};
  b.Send(std::move(shown));
  ToolReceiptStatus receipt{.id = call.id,
                            .name = name,
                            .status = std::string(kToolSkipped),
                            .input_preview = preview,
                            .output_chars = static_cast<int64_t>(content.size()),
                            .session_id = b.session_id};
  s_.files.WriteToolAudit(receipt);
  StreamResult receipt_result;
  receipt_result.tool_receipt = std::move(receipt);
  b.Send(std::move(receipt_result));

  std::string risk;
  if (std::optional<tools::ToolMeta> meta = s_.registry.Meta(name)) risk = meta->risk;
  // Needed although this runs on the round's own thread: calls started earlier may be appending to
  // the same history.
  std::lock_guard lock(b.mu);
  if (b.session == nullptr) return;
  provider::Message msg;
  msg.role = "tool";
  msg.tool_call_id = call.id;
  msg.name = name;
  msg.content = std::move(content);
  b.session->messages.push_back(std::move(msg));
  if (s_.trace != nullptr) {
    s_.trace->Append({.session_id = b.session_id,
                      .type = "tool_call",
                      .data = {{"name", name},
                               {"id", call.id},
                               {"turn", b.turn},
                               {"risk", risk},
                               {"skipped", true},
                               {"ok", false},
                               {"reason", "stopped_by_human"}}});
  }
}

}  // namespace quorel::agent
