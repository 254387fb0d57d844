/*
 * Exposes the mailing contacts and the plugin manifests to the page as named operations. The
 * folder and the manifests come from callbacks run inside the operations, so a change of workspace
 * shows at the next call. Reading and storing are left to the contacts library; the code here
 * checks the request, picks between an edit and a plain upsert, and answers with the freshly
 * merged list.
 */
#include "desktop/bindings/contacts_bindings.h"

#include "internal/base/json.h"
#include "internal/contacts/mailing.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// The contacts library writes JSON as text through a JsonWriter, so the list is written out whole
// and parsed back into the value an operation returns.
json ContactsJson(const std::vector<contacts::MailingContact>& list) {
  base::JsonWriter w;
  w.BeginArray();
  for (const contacts::MailingContact& c : list) contacts::WriteJson(w, c);
  w.EndArray();
  return json::parse(w.str());
}

}  // namespace

void RegisterContactsBindings(Bindings& b, MailingDirSource dir) {
  b.Add("ContactsList", [dir](const base::Context&, const CallArgs&) -> Result<json> {
    const std::filesystem::path d = dir();
    if (d.empty()) return json::array();
    return ContactsJson(contacts::Merge(d));
  });
  b.Add("ContactsUpsert", [dir](const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, a.Object(0));
    // The contact is checked before the folder is looked up, so a bad contact gets its own error
    // even where there is no mailing folder.
    QUOREL_ASSIGN_OR_RETURN(contacts::MailingContact contact, contacts::ContactFromJson(req));
    const std::filesystem::path d = dir();
    if (d.empty()) return base::Fail("mailing dir not found");
    // An edit names the contact it started from, whose region or role it
    // may have changed.
    if (auto was = req.find("was"); was != req.end() && was->is_object()) {
      // A missing or non-string key reads as an empty string, which EditCustom then receives as
      // part of the old key.
      const auto text = [&](const char* key) {
        auto it = was->find(key);
        return it != was->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string region = text("region");
      const std::string role = text("role");
      QUOREL_RETURN_IF_ERROR(contacts::EditCustom(d, region, role, std::move(contact)));
    } else {
      QUOREL_RETURN_IF_ERROR(contacts::UpsertCustom(d, std::move(contact)));
    }
    // Merging again after the write lets the page replace its whole list from this answer, without
    // a second call.
    return ContactsJson(contacts::Merge(d));
  });
  // The files whose contacts are missing from the list:
  // {"problems":[{"file","reason","detail"}]}, the reason in the user's words
  // and the reader's own text as the detail.
  b.Add("ContactsState", [dir](const base::Context&, const CallArgs&) -> Result<json> {
    json problems = json::array();
    const std::filesystem::path d = dir();
    if (std::optional<contacts::CustomFileProblem> why = contacts::CustomProblem(d)) {
      problems.push_back(
          {{"file", "custom.json"}, {"reason", why->reason}, {"detail", why->detail}});
    }
    return json{{"problems", problems}};
  });
}

void RegisterPluginsList(Bindings& b, PluginSource source) {
  b.Add("PluginsList", [source](const base::Context&, const CallArgs&) -> Result<json> {
    return json::parse(plugins::ToJson(source()).dump());
  });
}

}  // namespace quorel::desktop
