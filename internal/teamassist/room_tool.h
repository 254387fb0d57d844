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
#include "internal/teamproto/records.h"
#include "internal/tools/tool.h"

namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat
namespace quorel::tools {
class Registry;
}  // namespace quorel::tools

namespace quorel::teamassist {

// The plugin id whose manifest switches the team chat and this tool on.
inline constexpr std::string_view kPluginId = "team-chat";

// Puts the store and the model getter into a context.
base::Context WithTeamChat(const base::Context& ctx, teamchat::Store* store,
                           agent::ProviderGetter active_provider);
// The store of the context; null when absent.
teamchat::Store* StoreFromContext(const base::Context& ctx);
// The model the getter of the context gives now, as an LLM; null without a
// getter or when it gives no provider.
std::unique_ptr<LLM> LLMFromContext(const base::Context& ctx);

// The agent's tool-context decorator over one store (borrowed).
class StoreDecorator final : public agent::ToolContextDecorator {
 public:
  explicit StoreDecorator(teamchat::Store& store) : store_(store) {}
  base::Context DecorateToolContext(const base::Context& ctx,
                                    agent::ProviderGetter active_provider) override;

 private:
  teamchat::Store& store_;
};

// The tool record with its handler.
tools::Tool RoomTool();
// The plugin's registration: adds RoomTool() to `registry` (replacing a tool
// of the same name). Never fails.
void RegisterTools(tools::Registry& registry);
tools::ToolOutput TeamChatHandler(const base::Context& ctx, std::string_view args);

// A new event of the room: a fresh id, kind "text", the text as body and the
// current time; the author is set when the event is delivered.
base::Result<teamproto::RoomEvent> NewTextEvent(std::string_view room_id, std::string_view text);
// NewTextEvent with the emoji, kind "reaction", the referenced event and the
// removal flag; a removal carries no body.
base::Result<teamproto::RoomEvent> NewReactionEvent(std::string_view room_id,
                                                    std::string_view ref_id,
                                                    std::string_view emoji, bool remove);

}  // namespace quorel::teamassist
