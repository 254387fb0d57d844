/*
 * Takes the channel servers found under the module root and hands them to the MCP manager. It
 * leaves early when there are none or when the trust check refuses the root. Otherwise the servers
 * are registered first and their discovery is then deferred by name.
 */
#include "internal/app/module_channels.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
#include "internal/mcp/manager.h"
#include "internal/modules/channel.h"

namespace quorel::app {

void RegisterModuleChannels(std::unique_ptr<mcp::Manager>& manager,
                            const std::filesystem::path& root,
                            const std::filesystem::path& workspace, bool trusted) {
  std::vector<mcp::Server> servers = modules::ChannelServers(root);
  if (servers.empty()) return;
  if (!modules::ChannelsAllowed(root, workspace, trusted)) {
    base::LogLine(fmt::format(
        "▲ модули-приложения в {} не подключены: папка модулей лежит в рабочей папке, а её "
        "настройки не помечены доверенными",
        root.string()));
    return;
  }
  // Created only past both early returns, so a null manager stays null when nothing is registered;
  // an existing one is extended.
  if (!manager) manager = std::make_unique<mcp::Manager>();
  std::vector<std::string> names;
  for (const mcp::Server& s : servers) names.push_back(s.name);
  manager->RegisterAll(servers);
  manager->DeferDiscovery(names);
  base::LogLine(fmt::format(
      "▲ модули-приложения: {} канал(ов) — {}. Это внешние процессы: приложение запускается от "
      "имени quorel по вызову агента, корни доступа задаёт манифест модуля, а не ядро.",
      names.size(), fmt::join(names, ", ")));
}

}  // namespace quorel::app
