#pragma once
// Registry: the model providers the system knows, by name, in the order of
// their first registration, with one of them active. Thread-safe: a
// read/write lock guards the registry's own lists, and every answer is a copy.
// A provider's Name() must not call back into the registry.

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/provider/provider.h"

namespace quorel::provider {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers `p` under its Name(); a provider under a known name replaces
  // the earlier one in its place. The first name added becomes active. A null
  // provider is ignored.
  void Add(std::shared_ptr<Provider> p);
  // The provider registered under `name`; null when there is none.
  std::shared_ptr<Provider> Get(std::string_view name) const;
  // The active provider; the first registered when the active name is not
  // registered; null for an empty registry.
  std::shared_ptr<Provider> Active() const;
  std::string ActiveName() const;
  // Makes `name` active; "provider \"<name>\" not found" (kNotFound) leaves
  // the registry as it was.
  base::Result<> SetActive(std::string_view name);
  // The providers and their names in registration order.
  std::vector<std::shared_ptr<Provider>> List() const;
  std::vector<std::string> Names() const;
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
  std::vector<std::string> order_;
  std::string active_;
};

}  // namespace quorel::provider
