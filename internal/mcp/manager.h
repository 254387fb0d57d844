#pragma once
// Manager: runs outside tool servers that speak MCP (JSON-RPC 2.0, one JSON
// object per line on the child's standard input and output). Starts servers
// lazily, lists and calls their tools, tombstones servers that fail, keeps
// deferred servers out of discovery and finds their tools by search.
// Thread-safe. Requests to one server are serialised; servers work in parallel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/mcp/config.h"
#include "internal/tools/tool.h"

namespace quorel::base {
class ChildProcess;
}

namespace quorel::mcp {

// One tool offered by a server. `full_name` is server + "_" + name, the name
// under which the rest of the system knows it.
struct Tool {
  std::string server{};
  std::string name{};
  std::string description{};
  std::string input_schema{};  // JSON text of the schema the server listed
  std::string full_name{};
};

// One part of a tool result; `data` carries an encoded payload (an image) as text.
struct ContentPart {
  std::string type{};
  std::string text{};
  std::string data{};
  std::string mime_type{};
};

// The parts of a call's result, and the error when the call failed. A result
// the server marked as an error keeps its parts beside the error.
struct CallContent {
  std::vector<ContentPart> parts{};
  std::optional<base::Error> error{};
};

struct ServerStatus {
  std::string name{};
  bool running = false;
  bool tombstoned = false;
  std::string reason{};
  size_t tools = 0;
  int pid = 0;  // of the running process; 0 when none
};

struct ManagerOptions {
  // Wait for an answer when the caller's context sets no deadline.
  base::Duration request_timeout = std::chrono::seconds(60);
  // Longest answer line read; a longer line fails the request it belongs to.
  size_t max_line = size_t{64} << 20;
  // The environment servers inherit from (before the allowlist); nullopt: the
  // process's own. The system's own credentials are taken out of either.
  std::optional<std::vector<std::string>> environment{};
};

// Pages of one tools/list answer that are followed by their cursor.
inline constexpr int kMaxToolPages = 100;
// Deferred servers the catalogue probe starts at the same time.
inline constexpr size_t kCatalogProbeWidth = 4;

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  // Stops every server process.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds or replaces the server (a replaced instance is not stopped: callers
  // replacing a running server call Unregister first) and clears its tombstone.
  void Register(Server server);
  void RegisterAll(std::span<const Server> servers);
  // Removes the server, its tombstone and its tool mappings and stops its
  // process. Deferred and hot flags stay.
  void Unregister(std::string_view name);

  // Starts and lists every server that is neither tombstoned nor deferred,
  // each on its own thread, so one hung server costs the others nothing.
  // Tools come in server-name order. Never fails as a whole.
  std::vector<Tool> Discover(const base::Context& ctx);
  // Starts and lists one server and replaces its catalogue; empty when it is
  // tombstoned, unknown or fails (a failed listing tombstones it).
  std::vector<Tool> DiscoverOne(const base::Context& ctx, std::string_view name);

  bool IsEnabled() const;
  // Every catalogued tool once, sorted by full name.
  std::vector<Tool> ListTools() const;

  // Calls a tool and flattens its content into one text ("[image content]" for
  // an image). The text comes back beside the error when the server marked
  // the result as an error.
  tools::ToolOutput Execute(const base::Context& ctx, std::string_view full_name,
                            std::string_view arguments);
  // Calls a tool and returns its content parts.
  CallContent ExecuteContent(const base::Context& ctx, std::string_view full_name,
                             std::string_view arguments);

  // One entry per registered server, sorted by name.
  std::vector<ServerStatus> Status() const;
  // Stops every running server; tombstones, catalogues and mappings stay.
  void StopAll();

  // Deferred servers are skipped by Discover; their tools are found by
  // SearchTools. A deferred mark is never removed.
  void DeferDiscovery(std::span<const std::string> names);
  bool IsDeferred(std::string_view name) const;
  // A hot server's tools are shown to the model although it is deferred.
  void SetHot(std::string_view name, bool on);
  bool IsHot(std::string_view name) const;

  // Ranked tools for a plain-language query (English or Russian), at most
  // `limit` (10 when limit <= 0). The first search starts each server without
  // a catalogue once, lists it and stops it again; later ones start nothing.
  std::vector<Tool> SearchTools(const base::Context& ctx, std::string_view query, int limit);

 private:
  struct Instance;
  struct ToolRef {
    std::string server;
    std::string tool;
  };

  base::Result<std::shared_ptr<Instance>> Lookup(std::string_view name) const;
  // Starts the instance unless it runs; tombstones it when the start fails.
  // Instance lock held.
  base::Result<> EnsureRunningLocked(const base::Context& ctx, Instance& inst);
  base::Result<> StartLocked(const base::Context& ctx, Instance& inst);
  // One request and its answer's result (null when absent). Instance lock held.
  base::Result<nlohmann::json> RequestLocked(const base::Context& ctx, Instance& inst,
                                             std::string_view method,
                                             std::optional<std::string_view> params);
  void NotifyLocked(Instance& inst, std::string_view method, std::string_view params);
  base::Result<std::vector<Tool>> ListToolsLocked(const base::Context& ctx, Instance& inst);
  void StopProcessLocked(Instance& inst);
  void TombstoneLocked(Instance& inst, std::string reason);
  // DiscoverOne without touching toolMap; nullopt when it failed.
  std::optional<std::vector<Tool>> ListServer(const base::Context& ctx, std::string_view name);
  // Replaces the server's tool mappings, logging collisions. Manager lock held.
  void MapToolsLocked(std::string_view server, const std::vector<Tool>& tools);
  // Runs ListServer for every name in parallel; results in the names' order.
  std::vector<std::optional<std::vector<Tool>>> ListServers(const base::Context& ctx,
                                                            const std::vector<std::string>& names);
  CallContent Call(const base::Context& ctx, std::string_view full_name,
                   std::string_view arguments);
  // The catalogue probe behind SearchTools.
  void EnsureCatalog(const base::Context& ctx);
  void StopProbe(const std::string& name, const std::shared_ptr<Instance>& inst);

  const ManagerOptions options_;

  // Guards the maps below; held only for map work, never while waiting for a
  // server. Lock order: an instance's lock before this one.
  mutable std::mutex mu_;
  // Shared with requests in flight, which keep using an instance that
  // Unregister removed meanwhile.
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> servers_;
  std::map<std::string, std::string, std::less<>> tomb_;
  std::map<std::string, ToolRef, std::less<>> tool_map_;
  std::map<std::string, bool, std::less<>> deferred_;
  std::map<std::string, bool, std::less<>> hot_;
};

}  // namespace quorel::mcp
