#pragma once
// The council tool: puts a task before the expert council (the agent's
// council Runner in the call's context) and returns its Markdown verdict.

#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// Arguments {"task", "preset", "deep", "max_rounds"}. Fails with
// "совет недоступен в этом контексте" without a runner in the context.
ToolOutput CouncilToolHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
