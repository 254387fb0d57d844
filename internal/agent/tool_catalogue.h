#pragma once
// ToolCatalogue: the tool definitions one request offers, by session, work
// mode and intent. RegistryToolCatalogue offers every registered tool; in
// mode "plan" only the tools plan mode's permission policy lets run (with
// web_search for the intent "search"); outside servers' tools are discovered
// once and those of deferred servers are offered only after a session's
// tool_search found them. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat_request.h"

namespace quorel::tools {
class Registry;
}  // namespace quorel::tools
namespace quorel::mcp {
class AgentBridge;
}  // namespace quorel::mcp

namespace quorel::agent {

class ToolCatalogue {
 public:
  virtual ~ToolCatalogue() = default;
  virtual std::vector<provider::ToolDef> FilterTools(std::string_view session_id,
                                                     std::string_view mode,
                                                     std::string_view intent) = 0;
};

// The definition sent in place of the built-in web_search when the provider
// searches the web by itself.
provider::ToolDef NativeWebSearchDef();

class RegistryToolCatalogue final : public ToolCatalogue {
 public:
  // `bridge` may be null (no outside tools); `native_search` tells whether
  // the active provider searches by itself (empty: never). Both borrowed.
  RegistryToolCatalogue(const tools::Registry& registry, mcp::AgentBridge* bridge = nullptr,
                        std::function<bool()> native_search = {});
  // Runs the one-time discovery of outside tools (bounded by its own
  // deadline, not by the turn), then ProjectTools.
  std::vector<provider::ToolDef> FilterTools(std::string_view session_id, std::string_view mode,
                                             std::string_view intent) override;
  // The projection alone; an empty session sees no on-demand tools.
  std::vector<provider::ToolDef> ProjectTools(std::string_view session_id, std::string_view mode,
                                              std::string_view intent) const;

 private:
  const tools::Registry& registry_;
  mcp::AgentBridge* const bridge_;
  const std::function<bool()> native_search_;
};

}  // namespace quorel::agent
