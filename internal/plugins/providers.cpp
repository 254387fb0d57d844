/*
 * Keeps providers by id under a mutex and runs those the manifests name. Packages must register
 * before Activate runs, since it looks each id up once and does not wait. Find returns a copy, so
 * the callback runs with the table unlocked and may itself register providers.
 */
#include "internal/plugins/providers.h"

#include <fmt/format.h>

#include "internal/base/log.h"

namespace quorel::plugins {

void ProviderTable::Register(Provider p) {
  std::lock_guard lock(mu_);
  // Copied first because `p` is moved from in the next call.
  std::string id = p.id;
  providers_.insert_or_assign(std::move(id), std::move(p));
}

std::optional<Provider> ProviderTable::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

ProviderTable& Providers() {
  // Never deleted, so the table stays usable while other static objects are destroyed at exit.
  static ProviderTable* table = new ProviderTable();
  return *table;
}

void RegisterProvider(Provider p) { Providers().Register(std::move(p)); }

void Activate(const std::vector<Manifest>& ms, tools::Registry& registry,
              const ProviderTable& table) {
  for (const Manifest& m : ms) {
    std::optional<Provider> p = table.Find(m.id);
    if (!p || !p->register_tools) continue;
    if (base::Result<> r = p->register_tools(registry); !r) {
      base::LogLine(
          fmt::format("⚠ плагин {}: инструменты не подключены: {}", m.id, r.error().What()));
      // One plugin's failure does not stop those after it.
      continue;
    }
    base::LogLine(fmt::format("▲ плагин включён: {} ({})", m.id, m.name));
  }
}

}  // namespace quorel::plugins
