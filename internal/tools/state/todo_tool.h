#pragma once
// The todo tool: the model adds tasks to the workspace's task list, changes
// their status and lists them, through the TodoStore in the call's context.

#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// Arguments {"action": "add"|"update"|"list", "text", "id", "status"}.
// Fails with "todo store unavailable in this context" without a store.
ToolOutput TodoToolHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
