#pragma once
// The built-in tool catalogue: the fixed records of the tools every agent
// offers (names, descriptions, schemas, risks, side effects, flags) in their
// registration order. Handlers that live with other parts of the tools are
// filled in with Registry::SetHandler; until then such a tool answers that it
// is not available.

#include <string_view>
#include <vector>

#include "internal/tools/tool.h"

namespace quorel::tools {

class Registry;

// The built-in records in registration order. `powershell_path` is where
// PowerShell was found (FindPowerShell); the powershell tool is left out when
// it is empty.
std::vector<Tool> BuiltinTools(std::string_view powershell_path);

// Registers BuiltinTools(powershell_path), replacing records of the same names.
void RegisterBuiltinTools(Registry& registry, std::string_view powershell_path);

// The handler of a built-in tool whose work is not wired in yet: fails every
// call with a kUnavailable error naming the tool.
ToolHandler PendingHandler(std::string_view tool_name);

// Records built from more than a fixed text.
Tool CouncilTool();
Tool MemoryTool();
Tool PowerShellTool(std::string_view powershell_path);
Tool TodoTool();
Tool CronTool();
// ask_human, with its handler.
Tool QuestionTool();

}  // namespace quorel::tools
