#pragma once
// The `registry` tool: lets the model list, search, count, add and verify
// contacts of the contacts registry during a turn. It reaches the workspace's
// Store through the tool call's context (WithStore). Handlers are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/contacts/contact.h"
#include "internal/tools/tool.h"

namespace quorel::tools {
class Registry;
}  // namespace quorel::tools

namespace quorel::contacts {

// The plugin id whose manifest switches the contacts registry and this tool on.
inline constexpr std::string_view kPluginId = "mailing.registry";

// The tool record with its handler.
tools::Tool RegistryTool();
// The plugin's registration: adds RegistryTool() to `registry` (replacing a
// tool of the same name). Never fails.
void RegisterTools(tools::Registry& registry);

tools::ToolOutput RegistryToolHandler(const base::Context& ctx, std::string_view args);
// The listing the model reads: a header, at most `max` lines (40 when max is
// below 1) and the number left out.
std::string RenderContacts(const std::vector<MailingContact>& contacts, int64_t max);

}  // namespace quorel::contacts
