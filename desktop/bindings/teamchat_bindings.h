#pragma once
// The page's team-chat tab: the operations named TeamChat… over the team
// chat's store, actions, key decisions, drafts and room assistant, and the
// bridge that forwards the hub's change notices to the main window as the
// window event "teamchat". The bindings keep no team-chat state of their own.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/bindings/bindings.h"
#include "internal/base/result.h"
#include "internal/teamchat/hub.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider
namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat
namespace quorel::teamsync {
class SyncService;
}  // namespace quorel::teamsync

namespace quorel::desktop {

// "team-chat plugin not active": the service exists, the team chat does not.
inline constexpr base::ErrorId kTeamChatOff{"team-chat plugin not active"};

// What the team-chat operations reach. Everything is borrowed and outlives
// the bindings.
struct TeamChatDeps {
  // Whether the application service was built; without it every operation
  // answers "агент не собран".
  bool service = false;
  // The workspace's team-chat store; null when team chat is off.
  teamchat::Store* store = nullptr;
  // The agent's active provider for the room assistant; null (or an empty
  // function) when there is none.
  std::function<std::shared_ptr<provider::Provider>()> provider;
  // The delivery path of a room as JSON; an empty function while there is no
  // sync service.
  std::function<base::Result<nlohmann::json>(std::string_view room_id)> path;
  // Keeps the local-network path of a room awake; may be empty.
  std::function<void(std::string_view room_id)> mark_active;
  // Where a new room's relay is registered when the page names none
  // (TEAMCHAT_RELAY_URL, else the build's setting); read on every call.
  std::function<std::string()> fallback_relay;
};

// The delivery path of a room as the sync service reports it: {room_id, mode
// (the room's effective mode), path ("direct", "relay", "waiting" or "off"),
// peers, lost when true, last_direct when known}.
std::function<base::Result<nlohmann::json>(std::string_view room_id)> TeamChatSyncPath(
    teamsync::SyncService& sync);

// Adds every TeamChat… operation.
void RegisterTeamChatBindings(Bindings& b, TeamChatDeps deps);

// One hub notice as the page receives it.
nlohmann::json HubMsgJson(const teamchat::HubMsg& m);

// Forwards every notice of the process's hub to `emit` on a thread of its
// own. Start is a no-op once started; the destructor stops the thread.
class TeamChatBridge {
 public:
  using Emit = std::function<void(const nlohmann::json& notice)>;
  TeamChatBridge() = default;
  ~TeamChatBridge();
  TeamChatBridge(const TeamChatBridge&) = delete;
  TeamChatBridge& operator=(const TeamChatBridge&) = delete;

  // Subscribes and starts forwarding; false when it already runs.
  bool Start(Emit emit);
  // Unsubscribes, closes the queue and waits for the thread.
  void Stop();

 private:
  std::mutex mu_;
  std::function<void()> unsubscribe_;  // guarded by mu_; set while started
  std::shared_ptr<teamchat::HubChan> events_;
  std::thread thread_;
};

}  // namespace quorel::desktop
