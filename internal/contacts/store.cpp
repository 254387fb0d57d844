/*
 * Answers queries on the contacts registry and passes changes on to the mailing functions. Reads
 * go from Dir through Merge to a fresh list, which Search filters and Statistics counts. Writes
 * make the same folder check first, so a missing folder gives one common error. The mutex covers
 * the folder lookup alone, not the reading or writing of files.
 */
#include "internal/contacts/store.h"

#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/contacts/mailing.h"

namespace quorel::contacts {
namespace {

const base::ContextKey<Store*> kStoreKey;

base::Error NotFound() { return base::Error(base::kNotFound, "mailing registry not found"); }

}  // namespace

void WriteJson(base::JsonWriter& w, const Stats& s) {
  w.BeginObject()
      .Field("total", s.total)
      .Field("regions", s.regions)
      .Field("verified", s.verified)
      .Field("withEmail", s.with_email)
      .EndObject();
}

std::filesystem::path Store::Dir() {
  std::lock_guard lock(mu_);
  // A separate flag is needed because an empty path is also a remembered answer. The lock is held
  // during the search, so callers arriving together cause one lookup.
  if (!looked_up_) {
    dir_ = FindDirFrom(root_);
    looked_up_ = true;
  }
  return dir_;
}

base::Result<std::vector<MailingContact>> Store::List() {
  const std::filesystem::path dir = Dir();
  if (dir.empty()) return NotFound();
  return Merge(dir);
}

base::Result<std::vector<MailingContact>> Store::Search(std::string_view query,
                                                        std::string_view role,
                                                        std::optional<bool> verified,
                                                        int64_t max) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<MailingContact> all, List());
  // A query of spaces becomes empty here and filters nothing.
  const std::string q = base::ToLowerText(base::TrimSpace(query));
  std::vector<MailingContact> out;
  for (MailingContact& c : all) {
    if (!role.empty() && c.role != role) continue;
    if (verified && c.verified != *verified) continue;
    if (!q.empty()) {
      // The fields are joined by spaces, so a query may run across two of them: "область
      // губернатор" matches a region ending in the first word with a title starting with the
      // second.
      const std::string hay =
          base::ToLowerText(c.region + " " + c.title + " " + c.fio + " " + c.email);
      if (hay.find(q) == std::string::npos) continue;
    }
    out.push_back(std::move(c));
  }
  // The limit applies after the filters. Testing for max > 0 first keeps a negative value from
  // turning into a huge size_t.
  if (max > 0 && static_cast<size_t>(max) < out.size()) out.resize(static_cast<size_t>(max));
  return out;
}

base::Result<Stats> Store::Statistics() {
  QUOREL_ASSIGN_OR_RETURN(std::vector<MailingContact> all, List());
  Stats s;
  // The views point into the strings of `all`, which must stay unchanged while the set is in use.
  std::set<std::string_view> regions;
  for (const MailingContact& c : all) {
    ++s.total;
    regions.insert(c.region);
    if (c.verified) ++s.verified;
    if (!c.email.empty()) ++s.with_email;
  }
  s.regions = static_cast<int64_t>(regions.size());
  return s;
}

base::Result<> Store::Upsert(MailingContact contact) {
  const std::filesystem::path dir = Dir();
  if (dir.empty()) return NotFound();
  QUOREL_RETURN_IF_ERROR(UpsertCustom(dir, std::move(contact)));
  return base::Ok();
}

base::Result<> Store::SetVerified(std::string_view region, std::string_view role, bool verified) {
  const std::filesystem::path dir = Dir();
  if (dir.empty()) return NotFound();
  // The qualification is needed: a plain SetVerified would find this member and not the namespace
  // function.
  return contacts::SetVerified(dir, region, role, verified);
}

base::Context WithStore(const base::Context& ctx, Store* store) {
  return base::WithValue(ctx, kStoreKey, store);
}

// The context holds a Store*, so the lookup yields a pointer to that pointer, or null when none
// was put in.
Store* StoreFromContext(const base::Context& ctx) {
  Store* const* store = ctx.Value(kStoreKey);
  return store == nullptr ? nullptr : *store;
}

}  // namespace quorel::contacts
