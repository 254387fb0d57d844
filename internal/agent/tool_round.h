#pragma once
// ToolRound: runs the tool calls of one step. It sends their ToolRun,
// ToolOut and ToolReceipt results, appends one tool message per call to the
// session in the model's order, and returns the loop detector's verdict.
// SequentialToolRound runs the calls one after another through the tool
// pipeline.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

namespace quorel::agent {

// What the loop detector made of a round: a pattern and "abort", "warn" or "".
struct DoomVerdict {
  std::string pattern{};
  std::string action{};
};

// One round's inputs. `ctx` is the turn's context (the workspace already in it).
struct ToolRoundRequest {
  session::Session* session = nullptr;
  std::vector<provider::ToolCall> calls{};
  std::string mode{};
  int turn = 0;
  int* diag_fail_streak = nullptr;
};

class ToolRound {
 public:
  virtual ~ToolRound() = default;
  // Runs on the turn thread and returns when every call has finished (or the
  // context ended).
  virtual DoomVerdict Run(const base::Context& ctx, ToolRoundRequest& request, ResultChan& out) = 0;
};

// Adds the values tools read to a call's context (session id given).
using ToolContextFunc =
    std::function<base::Context(const base::Context& ctx, const std::string& session_id)>;

class SequentialToolRound final : public ToolRound {
 public:
  // All borrowed; they outlive the round.
  SequentialToolRound(const tools::ToolPipeline& pipeline, const tools::Registry& registry,
                      const permissions::Engine& perm, ToolContextFunc tool_context);

  DoomVerdict Run(const base::Context& ctx, ToolRoundRequest& request, ResultChan& out) override;

 private:
  const tools::ToolPipeline& pipeline_;
  const tools::Registry& registry_;
  const permissions::Engine& perm_;
  ToolContextFunc tool_context_;
};

// The text the model gets for a refused path ("read: denied — ...").
std::string DenialMessage(const provider::ToolDenied& denied);
// A short preview of a call's arguments for the user.
std::string ArgPreview(std::string_view tool, std::string_view args);
// The first `max_chars` characters of a tool's output, marked when cut.
std::string PruneToolOutput(std::string_view output, size_t max_chars);

}  // namespace quorel::agent
