#pragma once
// The ask_human tool: the model asks the person at the keyboard a question
// through the asker in the call context and gets the answer, the declared
// default or a "no answer" text back. Stateless; thread-safe.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

inline constexpr std::string_view kAskHumanName = "ask_human";
// What the model is told about the tool, verbatim.
inline constexpr std::string_view kAskHumanDescription =
    "Ask the human a question and wait for the answer. Use it when the decision belongs to the "
    "human and the answer changes what you do next — not for facts you can look up yourself. "
    "State what you will do if nobody answers in `default` (the human sees it together with the "
    "question); without a default an unanswered question means there is no answer, and you must "
    "not guess one.";
// The input schema as a JSON text (the registry canonicalises it).
inline constexpr std::string_view kAskHumanSchema =
    R"js({"type":"object","properties":{)js"
    R"js("question":{"type":"string","description":"The question to ask, in the human's language"},)js"
    R"js("options":{"type":"array","items":{"type":"string"},)js"
    R"js("description":"Optional choices shown as buttons; leave empty for a free-form answer"},)js"
    R"js("default":{"type":"string","description":"What you will do if no answer arrives within )js"
    R"js(the timeout (shown to the human with the question). Omit when there is no safe default."},)js"
    R"js("timeout_seconds":{"type":"number","description":"How long to wait for the answer, in )js"
    R"js(seconds (default 300, max 3600)"}},"required":["question"]})js";

// The handler: asks through question::GetAsker(ctx) and turns the answer into
// the text for the model. Errors: "ask_human: bad arguments: …",
// "ask_human: question is required", "ask_human: question: no channel to the
// human" (identity question::kNoChannel), "ask_human: <the asker's error>".
// Blocks for at most the question's timeout (5 s to 1 h, 5 min by default).
base::Result<std::string> AskHuman(const base::Context& ctx, std::string_view args_json);

}  // namespace quorel::tools
