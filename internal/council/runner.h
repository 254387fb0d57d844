#pragma once
// Runner: the expert council. A round asks each expert of a preset in
// parallel (at most three model calls at once) and then asks once more for a
// synthesis; deep mode repeats rounds until two syntheses agree. The same
// runner offers the one-shot summary the agent uses to compress history.
// Immutable once built; serves any number of councils at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/council/verdict.h"
#include "internal/provider/provider.h"

namespace quorel::council {

// Expert threads inside a model call at the same time.
inline constexpr int kMaxParallelRoles = 3;
// Characters of a task the experts see.
inline constexpr size_t kMaxTaskRunes = 4000;
// Rounds of a deep council at most, and by default.
inline constexpr int kDeepMaxRounds = 5;
inline constexpr int kDeepDefaultRounds = 3;
// Characters of the previous synthesis passed to the next deep round.
inline constexpr size_t kDeepPriorMaxRunes = 1200;

// The summary's synthesis text when the caller ended the council early.
inline constexpr std::string_view kInterruptedSynthesis = "[Совет прерван пользователем]";

// Reports one model call's usage: session id, model, usage, time of the report.
using UsageFunc = std::function<void(std::string_view session_id, std::string_view model,
                                     const provider::Usage& usage, base::WallTime at)>;

struct RunnerConfig {
  // Experts and synthesis. Shared with the agent, which keeps its providers
  // for its whole life.
  std::shared_ptr<provider::Provider> prov;
  std::string model;        // experts, and the synthesis when synth_model is empty
  std::string synth_model;  // empty: model
  int64_t max_tokens = 0;   // output limit of every expert and synthesis call
  // Budget of one round: experts get 6/10 of it, the synthesis 4/10.
  base::Duration timeout = std::chrono::seconds(180);
  std::shared_ptr<provider::Provider> summary_prov;  // may be null: prov
  std::string summary_model;
  UsageFunc usage;               // may be empty
  UsageFunc usage_summary;       // may be empty: usage
  base::Clock* clock = nullptr;  // time of usage reports; null: the system clock
};

class Runner {
 public:
  explicit Runner(RunnerConfig config);

  // One round with the preset's experts. The session id comes from the
  // context (WithSessionID). Errors: "unknown preset %q (available: ...)",
  // "council: session ID not in context (caller bug)", and the caller
  // context's error when it ends first (the error's payload is then the
  // Verdict gathered so far, synthesis "[Совет прерван пользователем]").
  // An expert that fails in time contributes its error text; one that
  // misses the deadline is left out; a failed synthesis reads
  // "Синтез не удался: <error>".
  base::Result<Verdict> Run(const base::Context& ctx, std::string_view task,
                            std::string_view preset) const;
  // Rounds (max_rounds <= 0: 3; above 5: 5) each fed the previous synthesis,
  // until two consecutive syntheses agree up to white space. A failed first
  // round is an error; a later one ends with the last good verdict.
  base::Result<DeepResult> RunDeep(const base::Context& ctx, std::string_view task,
                                   std::string_view preset, int max_rounds) const;
  // A compact Markdown summary of a piece of conversation.
  base::Result<std::string> Summarize(const base::Context& ctx, std::string_view session_id,
                                      std::string_view text) const;

  const RunnerConfig& config() const { return config_; }

 private:
  base::Result<std::string> AskRole(const base::Context& ctx, std::string_view session_id,
                                    std::string_view task, std::string_view role_id) const;
  base::Result<std::string> Synthesize(const base::Context& ctx, std::string_view session_id,
                                       std::string_view task, const Verdict& verdict) const;
  void Report(const UsageFunc& fn, std::string_view session_id, std::string_view model,
              const provider::Usage& usage) const;
  const std::string& SynthModel() const;

  RunnerConfig config_;
};

// The task as experts see it: cut to kMaxTaskRunes characters (marked
// "\n[…truncated]") and with instruction-override phrases "[filtered]".
std::string SanitizeTask(std::string_view task);
// The text without spaces, tabs, line feeds and carriage returns.
std::string NormalizeSynthesis(std::string_view text);

// The agent puts its runner (borrowed; it outlives every call) and the
// session id into every tool call's context.
base::Context WithRunner(const base::Context& ctx, const Runner* runner);
const Runner* FromRunner(const base::Context& ctx);
base::Context WithSessionID(const base::Context& ctx, std::string session_id);
std::string FromSessionID(const base::Context& ctx);

}  // namespace quorel::council
