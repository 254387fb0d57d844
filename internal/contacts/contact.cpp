/*
 * Holds the rules for a contact's role, key, order and JSON form. WriteJson and ContactFromJson
 * are counterparts: what the writer leaves out as empty, the reader leaves at its default, so a
 * contact survives the round trip through CustomFileText.
 */
#include "internal/contacts/contact.h"

#include <algorithm>

#include "internal/base/json.h"

namespace quorel::contacts {

int RoleRank(std::string_view role) {
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    if (kRoles[i] == role) return static_cast<int>(i);
  }
  // Shares rank 0 with kRoleHead, so a contact with an unknown role sorts among the first of its
  // region; use ValidateRole to tell the two apart.
  return 0;
}

base::Result<> ValidateRole(std::string_view role) {
  for (std::string_view r : kRoles) {
    if (r == role) return base::Ok();
  }
  return base::Fail(base::kInvalidArgument, "unknown role: {}", role);
}

std::string ContactKey(std::string_view region, std::string_view role) {
  std::string key;
  key.reserve(region.size() + role.size() + 1);
  key.append(region);
  // The separator keeps pairs apart that would join to the same text: "ab" with "c" and "a" with
  // "bc" would both give "abc".
  key.push_back('\0');
  key.append(role);
  return key;
}

void Sort(std::vector<MailingContact>& contacts) {
  // Stable, so contacts with equal region and rank keep the order in which they were merged.
  std::stable_sort(contacts.begin(), contacts.end(),
                   [](const MailingContact& a, const MailingContact& b) {
                     if (a.region != b.region) return a.region < b.region;
                     return RoleRank(a.role) < RoleRank(b.role);
                   });
}

void WriteJson(base::JsonWriter& w, const MailingContact& c) {
  w.BeginObject().Field("region", c.region).Field("role", c.role);
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Field(key, value);
  };
  optional("title", c.title);
  optional("fio", c.fio);
  optional("email", c.email);
  optional("phone", c.phone);
  optional("address", c.address);
  optional("site", c.site);
  optional("source", c.source);
  // Written even when false, unlike the text members, so each record states its flag.
  w.Field("verified", c.verified);
  optional("note", c.note);
  w.EndObject();
}

std::string CustomFileText(const std::vector<MailingContact>& contacts) {
  base::JsonWriter w(base::JsonOptions{.escape_html = false, .indent = "  "});
  w.BeginArray();
  for (const MailingContact& c : contacts) WriteJson(w, c);
  w.EndArray();
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

base::Result<MailingContact> ContactFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail("contact: not an object");
  MailingContact c;
  const std::pair<const char*, std::string*> fields[] = {
      {"region", &c.region}, {"role", &c.role},       {"title", &c.title},
      {"fio", &c.fio},       {"email", &c.email},     {"phone", &c.phone},
      {"address", &c.address}, {"site", &c.site},     {"source", &c.source},
      {"note", &c.note}};
  for (const auto& [key, out] : fields) QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, key, *out));
  // A missing or null flag leaves the default false; a number such as 1 is refused here, although
  // the base and wave files use integers.
  if (auto it = v.find("verified"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("verified: not a boolean");
    c.verified = it->get<bool>();
  }
  return c;
}

}  // namespace quorel::contacts
