/*
 * Projects the tool registry onto the list one request may offer. The registry's definitions come
 * first, then the provider's own web search may replace the built-in one, and last either the plan
 * list narrows the result or the bridge decides which outside tools a session sees. FilterTools
 * runs discovery before this because discovery can add tools to the same registry; ProjectTools
 * reads only what is there already.
 */
#include "internal/agent/tool_catalogue.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/context.h"
#include "internal/mcp/agent_bridge.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

// The tools plan mode's permission policy lets run (write only for the plan
// file); offering more would only invite refusals.
constexpr std::array<std::string_view, 6> kPlanTools = {"read",     "grep",      "glob",
                                                        "repo_map", "ask_human", "write"};

}  // namespace

provider::ToolDef NativeWebSearchDef() {
  return provider::ToolDef{
      .type = "web_search_20250305",
      .name = "web_search",
      .description =
          "Search the web for current, up-to-date information. Use when the question "
          "needs live data, recent news, or facts newer than your training cutoff.",
  };
}

RegistryToolCatalogue::RegistryToolCatalogue(const tools::Registry& registry,
                                             mcp::AgentBridge* bridge,
                                             std::function<bool()> native_search)
    : registry_(registry), bridge_(bridge), native_search_(std::move(native_search)) {}

std::vector<provider::ToolDef> RegistryToolCatalogue::FilterTools(std::string_view session_id,
                                                                  std::string_view mode,
                                                                  std::string_view intent) {
  // The discovery is shared by every session: a cancelled turn must not cut it short.
  if (bridge_ != nullptr) bridge_->DiscoverOnce(base::Context::Background());
  return ProjectTools(session_id, mode, intent);
}

std::vector<provider::ToolDef> RegistryToolCatalogue::ProjectTools(std::string_view session_id,
                                                                   std::string_view mode,
                                                                   std::string_view intent) const {
  std::vector<provider::ToolDef> defs = registry_.Defs();
  // An empty std::function is tested first, since calling one throws. The callback is asked on
  // each projection, so a change of provider shows in the next request.
  if (native_search_ && native_search_()) {
    auto it = std::find_if(defs.begin(), defs.end(),
                           [](const provider::ToolDef& d) { return d.name == "web_search"; });
    // The swap happens only when the registry holds web_search, so native search adds no tool that
    // was not registered. The replacement moves to the end of the list.
    if (it != defs.end()) {
      defs.erase(it);
      defs.push_back(NativeWebSearchDef());
    }
  }
  if (mode == "plan") {
    std::erase_if(defs, [&](const provider::ToolDef& def) {
      // Matched by name, so the rule holds for the built-in and the native definition alike.
      if (def.name == "web_search") return intent != "search";
      return std::find(kPlanTools.begin(), kPlanTools.end(), def.name) == kPlanTools.end();
    });
    return defs;
  }
  // Plan mode has returned by now, so a tool that a session found by tool_search still stays out
  // of its plan requests.
  if (bridge_ == nullptr) return defs;
  return bridge_->VisibleTools(session_id, defs);
}

}  // namespace quorel::agent
