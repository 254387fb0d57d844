#pragma once
// The service's chat commands ("/help", "/clear", "/trace 50", ...): each
// inspects or changes the current session or the workspace's state files
// without a model call and answers with Markdown.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/commands/registry.h"
#include "internal/session/session.h"

namespace quorel::cron {
class Scheduler;
}  // namespace quorel::cron
namespace quorel::mcp {
class Manager;
}  // namespace quorel::mcp
namespace quorel::session {
class SessionStore;
}  // namespace quorel::session
namespace quorel::tools {
class TodoStore;
}  // namespace quorel::tools
namespace quorel::trace {
struct Event;
}  // namespace quorel::trace

namespace quorel::app {

class AgentPort;

// What the command handlers work with. Borrowed pointers; `agent` may be null.
struct SlashEnv {
  session::SessionStore* sessions = nullptr;
  AgentPort* agent = nullptr;
  const commands::Registry* commands = nullptr;  // for /help
  std::filesystem::path state_dir;               // the workspace's .quorel

  std::filesystem::path RulesPath() const { return state_dir / "rules.md"; }
  std::filesystem::path PlanPath() const { return state_dir / "plan.md"; }
  // Loads the session (a missing one starts fresh), applies `change` and
  // saves it: through the agent's write-behind queue when there is one
  // (waiting for it at most 2 s), else directly.
  base::Result<> LoadAndMutate(std::string_view session_id,
                               const std::function<void(session::Session&)>& change) const;
  // The "effort" of preferences.json; "medium" when unset or unreadable.
  std::string ReadEffort() const;
  // Sets "effort" keeping every other key. A file that is not a JSON object
  // is set aside (".bad-<time>") rather than overwritten.
  base::Result<> WriteEffort(std::string_view level) const;
};

// The thirteen commands.
commands::Registry BuildSlashCommands();

// Markdown renderers of the components the commands show.
std::string RenderSlashTrace(const std::vector<trace::Event>& events);
std::string RenderSlashMCP(mcp::Manager& manager);
std::string RenderSlashTodo(tools::TodoStore& todo);
std::string RenderSlashCron(cron::Scheduler& scheduler);

}  // namespace quorel::app
