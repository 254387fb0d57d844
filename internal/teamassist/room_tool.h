#pragma once
// The `team_chat` tool: the agent lists, reads and writes the user's team-chat
// rooms and summarises them, with the user's own identity and store. The store
// and a getter of the agent's active model reach the tool through the call's
// context, where StoreDecorator puts them for every turn (so the store never
// depends on the agent). Handlers are thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/tool_context_decorator.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/teamassist/llm.h"
#include "internal/tools/tool.h"

namespace quorel::teamchat {
class Signals;
class Store;
}  // namespace quorel::teamchat
namespace quorel::tools {
class Registry;
}  // namespace quorel::tools

namespace quorel::teamassist {

// The plugin id whose manifest switches the team chat and this tool on.
inline constexpr std::string_view kPluginId = "team-chat";

// Puts the store, the signals and the model getter into a context.
base::Context WithTeamChat(const base::Context& ctx, teamchat::Store* store,
                           teamchat::Signals* signals, agent::ProviderGetter active_provider);
// The store of the context; null when absent.
teamchat::Store* StoreFromContext(const base::Context& ctx);
// The model the getter of the context gives now, as an LLM; null without a
// getter or when it gives no provider.
std::unique_ptr<LLM> LLMFromContext(const base::Context& ctx);

// The agent's tool-context decorator over one store (borrowed).
// `signals` (borrowed) wakes the sync service after set_presence.
class StoreDecorator final : public agent::ToolContextDecorator {
 public:
  StoreDecorator(teamchat::Store& store, teamchat::Signals& signals)
      : store_(store), signals_(signals) {}
  base::Context DecorateToolContext(const base::Context& ctx,
                                    agent::ProviderGetter active_provider) override;

 private:
  teamchat::Store& store_;
  teamchat::Signals& signals_;
};

// The tool record with its handler.
tools::Tool RoomTool();
// The plugin's registration: adds RoomTool() to `registry` (replacing a tool
// of the same name). Never fails.
void RegisterTools(tools::Registry& registry);
tools::ToolOutput TeamChatHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::teamassist

