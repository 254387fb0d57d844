#pragma once
// Build: the composition root. Turns the start-up record into the working
// graph (session store, providers, snapshots, scheduler, MCP servers, agent,
// service) and hands it back with the close function and the start-up
// warnings. Called once, before any window exists.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/agent_port.h"
#include "internal/app/build_config.h"
#include "internal/app/cron_runner.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugins/manifest.h"

namespace quorel::agent {
class Agent;
}  // namespace quorel::agent
namespace quorel::checkpoint {
class Store;
}  // namespace quorel::checkpoint
namespace quorel::contacts {
class Store;
}  // namespace quorel::contacts
namespace quorel::cron {
class Scheduler;
}  // namespace quorel::cron
namespace quorel::memory {
class Manager;
}  // namespace quorel::memory
namespace quorel::mcp {
class Manager;
}  // namespace quorel::mcp
namespace quorel::provider {
class Provider;
class Registry;
}  // namespace quorel::provider
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session
namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat
namespace quorel::teamsync {
class SyncService;
}  // namespace quorel::teamsync
namespace quorel::tools {
class TodoStore;
}  // namespace quorel::tools

namespace quorel::app {

class Service;
struct Startup;
struct TeamChat;

// What Build returns. Owns the graph; Close (or the destructor) releases it
// in order: MCP servers, agent, service, session store.
class Built {
 public:
  Built();
  ~Built();
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;

  Service* service() const { return service_.get(); }
  // Created, not started; the desktop shell starts it.
  cron::Scheduler* cron() const { return cron_.get(); }
  // Null when no server was configured.
  mcp::Manager* mcp() const { return mcp_.get(); }
  // The agent; null when it could not be built (logged).
  agent::Agent* agent() const { return agent_.get(); }
  session::SqliteSessionStore* sessions() const { return sessions_.get(); }
  // The plugin manifests found at start-up, in their order.
  const std::vector<plugins::Manifest>& plugins() const { return plugins_; }
  // The workspace's contacts registry; null unless its plugin was found.
  contacts::Store* contacts() const { return contacts_.get(); }
  // The workspace's team-chat store; null unless its plugin was found and the
  // store opened.
  teamchat::Store* teamchat() const;
  // The team chat's sync service, running on a thread of its own from the
  // end of Build until the build's context ends or Close; null unless the
  // store and the identity were made.
  teamsync::SyncService* teamchat_sync() const;
  // The texts of the workspace-trust warnings, in the order raised.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // Stops the team chat's sync loop (joined with its push listeners), the
  // scheduler's runs and the MCP servers, flushes the agent's
  // queued saves and closes the stores; leaves no child process. Later calls
  // do nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Built>> Build(const base::Context& ctx, BuildConfig cfg);
  friend void BuildAgent(const base::Context& ctx, const BuildConfig& cfg, const Startup& start,
                         Built& built, std::shared_ptr<provider::Provider> aux);
  friend void ConnectAgent(Built& built);

  std::shared_ptr<provider::Registry> registry_;
  std::unique_ptr<session::SqliteSessionStore> sessions_;
  std::unique_ptr<checkpoint::Store> checkpoints_;
  std::unique_ptr<tools::TodoStore> todo_;
  std::unique_ptr<memory::Manager> memory_;
  std::unique_ptr<cron::Scheduler> cron_;
  std::unique_ptr<mcp::Manager> mcp_;
  std::vector<plugins::Manifest> plugins_;
  // Borrowed by the agent: declared before it, so it goes after it.
  std::unique_ptr<contacts::Store> contacts_;
  std::unique_ptr<TeamChat> teamchat_;
  AgentHolder holder_;
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentPort> agent_port_;
  std::unique_ptr<Service> service_;
  std::vector<std::string> warnings_;
  bool closed_ = false;
};

// Errors: "session store: mkdir db dir: …", "session store: …"; every other
// problem is logged and the feature left off.
base::Result<std::unique_ptr<Built>> Build(const base::Context& ctx, BuildConfig cfg);

}  // namespace quorel::app
