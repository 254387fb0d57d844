#pragma once
// The team chat in the composition root: the store of the workspace and the
// identity when the "team-chat" manifest was found, the background sync
// service behind the process's wake function, the tool context the agent's
// turns carry, and the usage sink of the room assistant.

#include <filesystem>
#include <memory>
#include <thread>

#include "internal/base/context.h"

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
namespace quorel::teamsync {
class SyncService;
}  // namespace quorel::teamsync

namespace quorel::app {

class WakeGate;
struct TeamChat;

// Opens <workspace>/.quorel/teamchat.db (a failure is logged "⚠ team-chat
// store: …" and gives null) and builds the identity (a failure is logged
// "⚠ team-chat crypto: …" and leaves the sync service out). With the
// identity it makes the sync service (a timer pass every `interval`, 5
// seconds when zero) and stores its Wake as the process's wake function and
// its MarkRoomActive as the room-active function; the loop runs from
// StartSync on. `secrets` seals the store's keys; the
// per-user box when null.
std::unique_ptr<TeamChat> OpenTeamChat(const std::filesystem::path& workspace,
                                       secrets::SecretBox* secrets,
                                       base::Duration interval = {});

// What the team chat brings up. Declared before the agent that borrows the
// decorator, so it outlives it.
struct TeamChat {
  std::unique_ptr<teamchat::Store> store;
  std::unique_ptr<teamchat::Crypto> crypto;  // null when the identity could not be built
  std::unique_ptr<agent::ToolContextDecorator> decorator;
  // Null without an identity. Borrows the store and the identity.
  std::unique_ptr<teamsync::SyncService> sync;

  TeamChat();
  // Stops the sync loop first.
  ~TeamChat();

  // Runs the sync loop on a thread of its own until `ctx` ends or StopSync
  // is called. Does nothing without a sync service or when already started.
  void StartSync(const base::Context& ctx);
  // Switches the wake and room-active functions off, ends the loop and waits for it and its
  // push listeners. Later calls do nothing.
  void StopSync();

 private:
  friend std::unique_ptr<TeamChat> OpenTeamChat(const std::filesystem::path&,
                                                secrets::SecretBox*, base::Duration);
  std::shared_ptr<WakeGate> gate_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

// Installs the room assistant's usage sink: each call with tokens becomes a
// usage row of the session store (source "summary", logged "[teamchat] record
// usage: …" when it fails) and counts against the agent's daily budget and
// spend cap. Both borrowed; they must outlive ClearTeamChatUsage().
void InstallTeamChatUsage(agent::Agent& agent, session::SessionStore& sessions);
void ClearTeamChatUsage();

}  // namespace quorel::app
