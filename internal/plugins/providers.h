#pragma once
// Plugin providers: what a plugin package does once its manifest is found
// (adds its tools to the agent's tool registry), the table the packages fill
// at start-up, and the activation that runs the providers the manifests name.
// Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/plugins/manifest.h"

namespace quorel::tools {
class Registry;
}  // namespace quorel::tools

namespace quorel::plugins {

struct Provider {
  std::string id;
  // Adds the plugin's tools; may be empty (the provider is then passed over).
  std::function<base::Result<>(tools::Registry&)> register_tools;
};

class ProviderTable {
 public:
  // Adds `p` under its id, replacing an earlier provider of the same id.
  void Register(Provider p);
  std::optional<Provider> Find(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Provider, std::less<>> providers_;  // guarded by mu_
};

// The process's table, empty until the packages register their providers.
ProviderTable& Providers();
// Providers().Register(p).
void RegisterProvider(Provider p);

// For each manifest of `ms` in order whose id names a provider with a
// registration, calls it with `registry` and logs "▲ plugin active: <id>
// (<name>)", or "⚠ plugin <id>: register tools: <error>" when it fails. A
// manifest without a provider is passed over without a log line.
void Activate(const std::vector<Manifest>& ms, tools::Registry& registry,
              const ProviderTable& table = Providers());

}  // namespace quorel::plugins
