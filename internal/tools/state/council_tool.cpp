/*
 * Turns the JSON arguments of one call into a council run and the run into Markdown text. The
 * runner is looked up before the arguments are read, so without one even malformed JSON gets the
 * unavailable error. Decoding and the empty-task check come before the run, which is either a
 * single pass or a deep loop; an error from either goes back as it came.
 */
#include "internal/tools/state/council_tool.h"

#include <string>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/council/runner.h"

namespace quorel::tools {
namespace {

constexpr std::string_view kDecoderPrefix = "invalid args: ";

// The decoder's own message, without the prefix it adds for the other tools.
base::Error BadArgs(const base::Error& error) {
  std::string_view text = error.What();
  // Cut only at the front: "invalid args: expected a JSON object" comes out as "council: bad args:
  // expected a JSON object".
  if (text.starts_with(kDecoderPrefix)) text.remove_prefix(kDecoderPrefix.size());
  return base::Error::WithCause(fmt::format("council: bad args: {}", text), error);
}

}  // namespace

ToolOutput CouncilToolHandler(const base::Context& ctx, std::string_view args) {
  const council::Runner* runner = council::FromRunner(ctx);
  if (runner == nullptr)
    return base::Error(base::kUnavailable, "совет недоступен в этом контексте");
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder) return BadArgs(decoder.error());
  std::string task, preset;
  bool deep = false;
  int max_rounds = 0;
  // All four decodes run while the list is built; the loop then reports the first failure in this
  // order. An absent key is no failure and leaves the default above.
  for (base::Result<> r : {decoder->Get("task", task), decoder->Get("preset", preset),
                           decoder->Get("deep", deep), decoder->Get("max_rounds", max_rounds)}) {
    if (!r) return BadArgs(r.error());
  }
  const std::string_view trimmed = base::TrimSpace(task);
  if (trimmed.empty()) return base::Error(base::kInvalidArgument, "council: task required");
  if (preset.empty()) preset = "brainstorm";

  // max_rounds matters only to the deep loop; a single run ignores it.
  if (!deep) {
    base::Result<council::Verdict> verdict = runner->Run(ctx, trimmed, preset);
    if (!verdict) return verdict.error();
    return council::RenderVerdict(*verdict);
  }
  base::Result<council::DeepResult> result = runner->RunDeep(ctx, trimmed, preset, max_rounds);
  if (!result) return result.error();
  return council::RenderVerdict(result->verdict) +
         fmt::format("\n\n---\n*Deep-loop: {} раундов, {}.*", result->rounds,
                     result->converged ? "синтез стабилизировался" : "достигнут лимит раундов");
}

}  // namespace quorel::tools
