/*
 * Keeps a map for lookup by name, a vector for registration order and the active name in step
 * under one lock, exclusive for writers and shared for readers. Nothing is ever removed, so each
 * name in the vector is a key of the map and can be looked up without a check.
 */
#include "internal/provider/registry.h"

#include <mutex>
#include <utility>

#include "internal/base/text.h"

namespace quorel::provider {

void Registry::Add(std::shared_ptr<Provider> p) {
  if (p == nullptr) return;
  std::unique_lock lock(mu_);
  std::string name = p->Name();
  // The key is copied, so the name is still usable below. A replacement reports inserted as false,
  // which keeps the name from entering the order twice.
  auto [it, inserted] = providers_.insert_or_assign(name, std::move(p));
  if (inserted) order_.push_back(name);
  if (active_.empty()) active_ = std::move(name);
}

std::shared_ptr<Provider> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::shared_ptr<Provider> Registry::Active() const {
  std::shared_lock lock(mu_);
  // The active provider is stored by name, so replacing it takes effect here at once.
  if (auto it = providers_.find(active_); it != providers_.end()) return it->second;
  if (order_.empty()) return nullptr;
  return providers_.find(order_.front())->second;
}

std::string Registry::ActiveName() const {
  std::shared_lock lock(mu_);
  return active_;
}

base::Result<> Registry::SetActive(std::string_view name) {
  std::unique_lock lock(mu_);
  if (!providers_.contains(name)) {
    return base::Fail(base::kNotFound, "provider {} not found", base::Quote(name));
  }
  active_ = std::string(name);
  return base::Ok();
}

std::vector<std::shared_ptr<Provider>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Provider>> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(providers_.find(name)->second);
  return out;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace quorel::provider
