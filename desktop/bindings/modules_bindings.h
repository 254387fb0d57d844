#pragma once
// The page's operations on modules (listing, page modules, module windows,
// pictures, install, uninstall, folder choice), the chat sidecar around
// module windows, and the file "modules-active.md" from which the agent
// learns which module windows are open. Thread-safe.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/bindings/bindings.h"
#include "desktop/windows/chat_sidecar.h"
#include "internal/modules/modules.h"

namespace quorel::modules {
class Service;
}

namespace quorel::desktop {

// The text of "modules-active.md" for the listed modules; empty when no
// module window is open.
std::string ModulesContextText(const std::vector<modules::Entry>& entries);

class ModulesBindings {
 public:
  // `service` and `sidecar` are borrowed. `pick_folder` shows the folder
  // dialog (none: "нативный диалог недоступен").
  ModulesBindings(modules::Service& service, ChatSidecar& sidecar, std::filesystem::path workspace,
                  std::function<base::Result<std::string>(const std::string&)> pick_folder);

  void Register(Bindings& bindings);
  // Rewrites (or removes) the context file of the workspace.
  void WriteModulesContext();
  // A module window went away: undock and rewrite the context.
  void WindowGone(const std::string& id);

 private:
  modules::Service& svc_;
  ChatSidecar& sidecar_;
  std::filesystem::path workspace_;
  std::function<base::Result<std::string>(const std::string&)> pick_folder_;
};

}  // namespace quorel::desktop
