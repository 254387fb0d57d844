#pragma once
// AgentBridge: the agent's side of the MCP manager. Turns outside tools into
// records of the agent's tool registry, discovers them once, refreshes a
// server whose channel changed, hides the tools of deferred servers unless a
// session found them, and answers the tool_search tool (it is the agent's
// ToolSearcher). Thread-safe. The registry and the manager are borrowed.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/mcp/manager.h"
#include "internal/provider/chat_request.h"
#include "internal/tools/agent_tools.h"
#include "internal/tools/registry.h"

namespace quorel::mcp {

class AgentBridge final : public tools::ToolSearcher {
 public:
  // Bound of Discover and DiscoverOne made for the agent.
  static constexpr base::Duration kDiscoverTimeout = std::chrono::seconds(90);
  // Bound of a search made for tool_search, and its number of hits.
  static constexpr base::Duration kSearchTimeout = std::chrono::seconds(60);
  static constexpr int kSearchLimit = 12;
  // Names kept per session, and the size budget of their definitions.
  static constexpr size_t kSessionToolSet = 12;
  static constexpr size_t kDeferredBudget = 20000;

  // `manager` may be null: then no MCP feature exists and every call says so.
  AgentBridge(tools::Registry& registry, Manager* manager);

  // Registers each tool as an external registry record (risk "medium") whose
  // handler calls the manager. A built-in tool of the same name is never
  // replaced. Returns the names the model sees, in the tools' order.
  std::vector<std::string> RegisterTools(const std::vector<Tool>& tools);
  // Discovers and registers once per bridge. A call made while the first
  // discovery runs waits for it (or for its own ctx to end); later calls do
  // nothing.
  void DiscoverOnce(const base::Context& ctx);
  // Re-lists one server; with no tools found its registry tools are removed.
  void Refresh(const base::Context& ctx, std::string_view server);
  // The definitions the model gets for a session: all but the tools of
  // deferred servers that are not hot, which pass only when the session's
  // searches found them (most recent first, within the size budget).
  std::vector<provider::ToolDef> VisibleTools(std::string_view session_id,
                                              const std::vector<provider::ToolDef>& defs) const;
  // The session's found tool names, oldest first.
  std::vector<std::string> SessionTools(std::string_view session_id) const;
  // A found tool the session has just used becomes its newest; a name the
  // session has not found is not added.
  void TouchTool(std::string_view session_id, std::string_view name);

  // tool_search: never an error; the text tells the model what happened.
  base::Result<std::string> ToolSearch(std::string_view session_id,
                                       std::string_view query) override;

 private:
  void KeepTools(std::string_view session_id, const std::vector<std::string>& names);

  tools::Registry& registry_;
  Manager* const manager_;

  enum class Discovery { kNotStarted, kRunning, kDone };

  mutable std::mutex mu_;
  std::condition_variable discovery_done_;
  Discovery discovery_ = Discovery::kNotStarted;
  std::map<std::string, std::vector<std::string>, std::less<>> session_tools_;
};

// The "/mcp" slash command's text for the manager's status (no manager: none configured).
std::string RenderSlashMCP(const Manager* manager);
// The debug report's line "- MCP: N servers (R running, T tombstoned)\n".
std::string DebugStatusLine(const Manager& manager);

}  // namespace quorel::mcp
