#pragma once
// ToolRound: runs the tool calls of one step. It sends their ToolRun, ToolOut
// and ToolReceipt results, appends one tool message per call to the session,
// feeds the turn's loop detector and returns its verdict for the batch.
//
// ParallelToolRound runs every call of a step through the tool pipeline on a
// thread of its own, at most kMaxParallelCalls at once (the others wait, in
// the model's order, for a free place). Calls the user marked before they
// started are recorded as skipped; a running call can be stopped on its own
// through the step registry. When the turn ends while calls run, the round
// gives them 3 seconds and returns; from then on those late calls can no
// longer touch the session, the result stream or the loop detector. After a
// round whose calls all finished, the build check runs on the turn thread.
// Thread-safe; Close waits for every call thread still running.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/doom_detector.h"
#include "internal/agent/stream_result.h"
#include "internal/base/context.h"
#include "internal/provider/message.h"
#include "internal/session/session.h"

namespace quorel::permissions {
class Engine;
}  // namespace quorel::permissions
namespace quorel::tools {
class Registry;
class ToolPipeline;
}  // namespace quorel::tools
namespace quorel::trace {
class Writer;
}  // namespace quorel::trace

namespace quorel::agent {

class BuildCheck;
class SessionFiles;
class StepRegistry;

// Calls of one step that run at the same time.
inline constexpr size_t kMaxParallelCalls = 8;
// How long a round still waits for its calls once the turn has ended.
inline constexpr base::Duration kToolGrace = std::chrono::seconds(3);
// Output shown to the user for one call, in characters.
inline constexpr size_t kShownOutputChars = 2000;
// The reason of a call stopped by the user, and the model's text for one stopped mid-run.
inline constexpr std::string_view kStoppedByHuman = "остановлен человеком";
inline constexpr std::string_view kStoppedMidRun =
    "остановлен человеком: инструмент прерван на середине";
// What the user is shown for a call refused before it ran (the model reads
// "Tool <name> rejected by permission policy").
inline constexpr std::string_view kRefusedShown =
    "Вызов отклонён: разрешения не было, инструмент не запускался.";
// The error offered to the user when the turn ended while calls ran.
inline constexpr std::string_view kAbortedWhileExecuting =
    "Ход прерван, пока работали инструменты: их результаты могли не дойти до ассистента.";

// One round's inputs. `ctx` of Run is the turn's context (the workspace already in it).
struct ToolRoundRequest {
  session::Session* session = nullptr;
  std::vector<provider::ToolCall> calls{};
  std::string mode{};
  int turn = 0;
  // The build check's failure streak of the turn; may be null (no check).
  int* diag_fail_streak = nullptr;
  // The turn's loop detector; may be null.
  std::shared_ptr<DoomDetector> doom{};
};

class ToolRound {
 public:
  virtual ~ToolRound() = default;
  // Runs on the turn thread and returns when every call has finished, or
  // after the grace once the context ended. The session is again only the
  // caller's when it returns.
  virtual DoomVerdict Run(const base::Context& ctx, ToolRoundRequest& request, ResultChan& out) = 0;
  // Waits for call threads still running (their contexts have ended by then).
  virtual void Close() {}
};

// What the round borrows from the agent. Every reference outlives the round.
struct ToolRoundServices {
  const tools::ToolPipeline& pipeline;
  const tools::Registry& registry;
  const permissions::Engine& perm;
  StepRegistry& steps;
  const SessionFiles& files;
  trace::Writer* trace = nullptr;
  const BuildCheck* build_check = nullptr;
  // The context a call of the session runs in: the turn's plus the values tools read.
  std::function<base::Context(const base::Context& ctx, const std::string& session_id)>
      tool_context{};
  // The session's skip marks (call id -> reason), taken from their queue.
  std::function<std::map<std::string, std::string>(const std::string& session_id)> drain_skips{};
  // The token budget of tool results (read anew for each call).
  std::function<int64_t()> output_budget{};
  // A call of the tool ran without refusal, skip or error.
  std::function<void(std::string_view session_id, std::string_view tool)> tool_used{};
};

class ParallelToolRound final : public ToolRound {
 public:
  explicit ParallelToolRound(ToolRoundServices services);
  ~ParallelToolRound() override;

  DoomVerdict Run(const base::Context& ctx, ToolRoundRequest& request, ResultChan& out) override;
  void Close() override;

 private:
  struct Batch;
  struct Worker;

  void RunCall(const std::shared_ptr<Batch>& batch, provider::ToolCall call);
  void RecordSkipped(Batch& batch, const provider::ToolCall& call, const std::string& reason);
  void Spawn(std::function<void()> body);
  void ReapWorkers();

  ToolRoundServices s_;
  std::mutex workers_mu_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by workers_mu_
};

// What a read-only call explores; a step makes progress when one of its calls
// explores something the turn has not seen.
std::string ExploreSignature(std::string_view tool, std::string_view args);

}  // namespace quorel::agent
