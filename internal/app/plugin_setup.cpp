/*
 * Ties two plugin ids to callbacks that add their tools to a tool registry, so a plugin can be
 * activated by its id alone; the once-flag makes concurrent first callers wait until both
 * providers are in the table.
 */
#include "internal/app/plugin_setup.h"

#include <mutex>

#include "internal/contacts/registry_tool.h"
#include "internal/plugins/providers.h"
#include "internal/teamassist/room_tool.h"

namespace quorel::app {

void RegisterPluginProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugins::RegisterProvider({std::string(contacts::kPluginId), [](tools::Registry& r) {
                                 contacts::RegisterTools(r);
                                 return base::Ok();
                               }});
    plugins::RegisterProvider({std::string(teamassist::kPluginId), [](tools::Registry& r) {
                                 teamassist::RegisterTools(r);
                                 return base::Ok();
                               }});
  });
}

}  // namespace quorel::app
