#pragma once
// Store: the contacts registry of one workspace, as the agent's tools see it.
// It finds the mailing folder above the workspace root once and then reads the
// registry's files anew on every call (through the parse cache of mailing.h).
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/contacts/contact.h"

namespace quorel::contacts {

struct Stats {
  int64_t total = 0;
  int64_t regions = 0;
  int64_t verified = 0;
  int64_t with_email = 0;
};
// {"total":…,"regions":…,"verified":…,"withEmail":…}
void WriteJson(base::JsonWriter& w, const Stats& s);

class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The mailing folder, looked up on the first call; empty when none.
  std::filesystem::path Dir();
  // The merged list; "mailing registry not found" without a folder.
  base::Result<std::vector<MailingContact>> List();
  // The contacts whose role equals `role` (when not empty), whose flag equals
  // `verified` (when given) and whose region, title, fio and e-mail contain
  // the query (trimmed, any case); at most `max` when it is above 0.
  base::Result<std::vector<MailingContact>> Search(std::string_view query, std::string_view role,
                                                   std::optional<bool> verified, int64_t max);
  base::Result<Stats> Statistics();
  base::Result<> Upsert(MailingContact contact);
  base::Result<> SetVerified(std::string_view region, std::string_view role, bool verified);

 private:
  const std::filesystem::path root_;
  std::mutex mu_;
  std::filesystem::path dir_;  // guarded by mu_
  bool looked_up_ = false;     // guarded by mu_
};

// Puts the store into a context for the tools that run in it.
base::Context WithStore(const base::Context& ctx, Store* store);
// The store of a context, or nullptr.
Store* StoreFromContext(const base::Context& ctx);

}  // namespace quorel::contacts
