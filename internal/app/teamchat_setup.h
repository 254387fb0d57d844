#pragma once
// The team chat in the composition root: the store of the workspace and the
// identity when the "team-chat" manifest was found, the tool context the
// agent's turns carry, and the usage sink of the room assistant.

#include <filesystem>
#include <memory>

namespace quorel::agent {
class Agent;
class ToolContextDecorator;
}  // namespace quorel::agent
namespace quorel::secrets {
class SecretBox;
}  // namespace quorel::secrets
namespace quorel::session {
class SessionStore;
}  // namespace quorel::session
namespace quorel::teamchat {
class Crypto;
class Store;
}  // namespace quorel::teamchat

namespace quorel::app {

// What the team chat brings up. Declared before the agent that borrows the
// decorator, so it outlives it.
struct TeamChat {
  std::unique_ptr<teamchat::Store> store;
  std::unique_ptr<teamchat::Crypto> crypto;  // null when the identity could not be built
  std::unique_ptr<agent::ToolContextDecorator> decorator;
  TeamChat();
  ~TeamChat();
};

// Opens <workspace>/.quorel/teamchat.db (a failure is logged "⚠ team-chat
// store: …" and gives null) and builds the identity (a failure is logged
// "⚠ team-chat crypto: …"). `secrets` seals the store's keys; the per-user
// box when null.
std::unique_ptr<TeamChat> OpenTeamChat(const std::filesystem::path& workspace,
                                       secrets::SecretBox* secrets);

// Installs the room assistant's usage sink: each call with tokens becomes a
// usage row of the session store (source "summary", logged "[teamchat] record
// usage: …" when it fails) and counts against the agent's daily budget and
// spend cap. Both borrowed; they must outlive ClearTeamChatUsage().
void InstallTeamChatUsage(agent::Agent& agent, session::SessionStore& sessions);
void ClearTeamChatUsage();

}  // namespace quorel::app
