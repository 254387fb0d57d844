/*
 * Lets the page list, add and edit registry findings and backlog tasks. A request is turned from
 * the page's JSON into the registry's JSON and then into a typed record or patch, and the record
 * the service returns goes back to the page through its own text form. Each step returns on
 * failure, so nothing is stored from a request that could not be read. The handlers hold a
 * reference to the service, which must outlive every call made through the bindings.
 */
#include "desktop/bindings/registry_bindings.h"

#if defined(QUOREL_HAVE_APP)

#include <nlohmann/json.hpp>

#include "desktop/bindings/bindings.h"
#include "internal/app/service.h"
#include "internal/findings/patch.h"
#include "internal/findings/records.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// The page's object in the registry's own JSON form (its key order kept).
Result<findings::json> Ordered(const CallArgs& a, size_t i) {
  // The page's and the registry's JSON are different types, so the value crosses from one to the
  // other as text.
  QUOREL_ASSIGN_OR_RETURN(json req, a.Object(i));
  return findings::json::parse(req.dump());
}

// The record's text is parsed again so that the page receives an object; returned as it is, the
// text would arrive as one JSON string.
Result<json> EntryJson(const findings::RegistryEntry& e) {
  QUOREL_ASSIGN_OR_RETURN(std::string text, findings::MarshalEntry(e));
  return json::parse(text);
}

Result<json> ItemJson(const findings::BacklogItem& item) {
  QUOREL_ASSIGN_OR_RETURN(std::string text, findings::MarshalBacklogItem(item));
  return json::parse(text);
}

}  // namespace

void RegisterRegistryBindings(Bindings& b, app::Service& svc) {
  b.Add("RegistryList", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(findings::StorageState state, svc.RegistryStorage());
    // Checked before the entries are asked for, so the page learns why the registry could not be
    // read. Only the registry's own state counts: an unreadable backlog does not block this list.
    if (!state.registry.Readable()) return base::Fail("реестр не разобран: {}", state.registry.reason);
    QUOREL_ASSIGN_OR_RETURN(std::vector<findings::RegistryEntry> entries, svc.RegistryEntries());
    json list = json::array();
    for (const findings::RegistryEntry& e : entries) {
      // One entry that cannot be written out fails the whole list; it is not silently left out.
      QUOREL_ASSIGN_OR_RETURN(json one, EntryJson(e));
      list.push_back(std::move(one));
    }
    return json{{"entries", std::move(list)}};
  });
  b.Add("RegistryUpsert", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(findings::json req, Ordered(a, 0));
    QUOREL_ASSIGN_OR_RETURN(findings::RegistryEntry entry, findings::ReadEntry(req));
    // Either member is enough. {"cause": "x"} has neither and is refused before the service is
    // called, while a symptom of blanks is not empty and goes on to the service's own rules.
    if (entry.symptom.empty() && entry.code.empty()) {
      return base::Fail(base::kInvalidArgument, "symptom or code required");
    }
    QUOREL_ASSIGN_OR_RETURN(findings::RegistryEntry stored, svc.RegistryAdd(std::move(entry)));
    // The answer is built from the stored entry, not the one sent, so it includes what the store
    // filled in, such as a generated code.
    return EntryJson(stored);
  });
  b.Add("RegistryUpdate", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string address, a.String(0));
    QUOREL_ASSIGN_OR_RETURN(findings::json req, Ordered(a, 1));
    QUOREL_ASSIGN_OR_RETURN(findings::RegistryPatch patch, findings::ReadRegistryPatch(req));
    // There are two ways to end without a record: an error, such as a refused status, returns from
    // the macro, while an empty optional means that nothing has this address and becomes "not
    // found" below.
    QUOREL_ASSIGN_OR_RETURN(std::optional<findings::RegistryEntry> updated,
                            svc.RegistryUpdate(address, "", patch));
    if (!updated) return base::Error(base::kNotFound);
    return EntryJson(*updated);
  });
  b.Add("BacklogList", [&svc](const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(findings::StorageState state, svc.RegistryStorage());
    // The counterpart of the check in RegistryList: a broken registry does not stop the backlog
    // from being listed.
    if (!state.backlog.Readable()) return base::Fail("бэклог не разобран: {}", state.backlog.reason);
    QUOREL_ASSIGN_OR_RETURN(std::vector<findings::BacklogItem> items, svc.BacklogItems());
    json list = json::array();
    for (const findings::BacklogItem& item : items) {
      QUOREL_ASSIGN_OR_RETURN(json one, ItemJson(item));
      list.push_back(std::move(one));
    }
    return json{{"items", std::move(list)}};
  });
  b.Add("BacklogUpsert", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(findings::json req, Ordered(a, 0));
    QUOREL_ASSIGN_OR_RETURN(findings::BacklogItem item, findings::ReadBacklogItem(req));
    // The title is the one member checked here; nothing is stored without it.
    if (item.title.empty()) return base::Fail(base::kInvalidArgument, "title required");
    QUOREL_ASSIGN_OR_RETURN(findings::BacklogItem stored, svc.BacklogAdd(std::move(item)));
    return ItemJson(stored);
  });
  b.Add("BacklogUpdate", [&svc](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string id, a.String(0));
    QUOREL_ASSIGN_OR_RETURN(findings::json req, Ordered(a, 1));
    QUOREL_ASSIGN_OR_RETURN(findings::BacklogPatch patch, findings::ReadBacklogPatch(req));
    QUOREL_ASSIGN_OR_RETURN(std::optional<findings::BacklogItem> updated,
                            svc.BacklogUpdate(id, patch));
    // As with findings, an unknown id arrives as an empty optional, not as an error of the
    // service.
    if (!updated) return base::Error(base::kNotFound);
    return ItemJson(*updated);
  });
}

}  // namespace quorel::desktop

#endif  // QUOREL_HAVE_APP
