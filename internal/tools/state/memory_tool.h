#pragma once
// The memory tool: the model saves short facts to the workspace's long-term
// memory and looks them up again, through the memory manager the agent puts
// into every tool call's context.

#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// Arguments {"action": "set"|"search"|"list", "scope": "project"|"user",
// "text", "query", "score"}. Fails with "memory store unavailable in this
// context" without a manager, "invalid args: ..." for arguments that do not
// decode, "memory set requires text", "unknown memory action %q (use
// set|search|list)" and the memory's own refusals and write errors.
ToolOutput MemoryToolHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
