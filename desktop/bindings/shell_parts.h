#pragma once
// The parts of the shell around modules, self-update and window visibility,
// made once by the program: the module service (with the windows an earlier
// run left open taken over), the module bindings and the chat sidecar, the
// update service and the visibility guard. Make and register before the
// bridge starts; Shutdown before the services are closed.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bindings/bindings.h"

namespace quorel::mcp {
class Manager;
}
namespace quorel::modules {
class Service;
}

namespace quorel::desktop {

class BridgeServer;
class ChatSidecar;
class ModulesBindings;
class NativeWindow;
class UpdateService;
class VisibilityGuard;
class WindowShell;
struct VisEntry;

struct ShellPartsConfig {
  std::filesystem::path workspace;
  std::vector<std::string> args;   // the program's arguments, for the relaunch after an update
  mcp::Manager* mcp = nullptr;     // borrowed; may be null
  bool workspace_trusted = false;  // the workspace's configuration is trusted
  // The agent's rediscovery of one module's tools (none: nothing).
  std::function<void(const std::string&)> refresh_mcp;
  // Receives the visibility guard's diagnostic entries.
  std::function<void(const VisEntry&)> diag;
  std::function<void()> quit;
};

class ShellParts {
 public:
  explicit ShellParts(ShellPartsConfig config);
  ~ShellParts();
  ShellParts(const ShellParts&) = delete;
  ShellParts& operator=(const ShellParts&) = delete;

  void Register(Bindings& bindings);
  // Window events go through the bridge from now on (borrowed).
  void SetBridge(BridgeServer* bridge);
  // The windows, once they exist: the shell for the folder dialog and the
  // main window for the sidecar (both borrowed, may be null).
  void SetWindows(WindowShell* shell, NativeWindow* main);
  // A window was entered ("main" or "auth"): its visibility watch begins, and
  // entering the main window starts the automatic update check.
  void Entered(NativeWindow* window, const std::string& label);
  // Ends the visibility watches; call before the windows go away.
  void StopWatches();
  // Closes the module windows and page nodes and ends the update threads;
  // call after the bridge has closed.
  void Shutdown();

 private:
  void Emit(std::string_view event, const nlohmann::json& data);
  // Asks the page of a guarded window to report its visibility through its
  // event stream; false when no such page listens.
  bool ProbePage(const std::string& label);

  ShellPartsConfig cfg_;
  std::unique_ptr<modules::Service> modules_;
  std::unique_ptr<ChatSidecar> sidecar_;
  std::unique_ptr<ModulesBindings> modules_bindings_;
  std::unique_ptr<UpdateService> updater_;
  std::unique_ptr<VisibilityGuard> vis_;
  std::mutex mu_;  // guards bridge_ and shell_
  BridgeServer* bridge_ = nullptr;
  WindowShell* shell_ = nullptr;
};

}  // namespace quorel::desktop
