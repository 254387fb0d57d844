#pragma once
// MailingContact: one contact of the contacts registry (an official of a
// region's authority), its roles and their order, and its JSON form as
// "custom.json" keeps it. Pure values and functions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::contacts {

inline constexpr std::string_view kRoleHead = "глава";
inline constexpr std::string_view kRoleEconomy = "экономика";
inline constexpr std::string_view kRoleTourism = "туризм";
inline constexpr std::string_view kRoleOther = "иное";
inline constexpr std::string_view kRoleMinistry = "министерство";

// The five roles in the order of their rank.
inline constexpr std::string_view kRoles[] = {kRoleHead, kRoleEconomy, kRoleTourism, kRoleOther,
                                              kRoleMinistry};

// Sources of a merged contact.
inline constexpr std::string_view kSourceBase = "registry.json";
inline constexpr std::string_view kSourceWeb = "web";
inline constexpr std::string_view kSourceCustom = "custom";

struct MailingContact {
  std::string region{};
  std::string role{};
  std::string title{};    // the authority or position
  std::string fio{};      // the person's full name
  std::string email{};
  std::string phone{};
  std::string address{};
  std::string site{};
  std::string source{};   // kSourceBase, kSourceWeb or kSourceCustom
  bool verified = false;
  std::string note{};

  bool operator==(const MailingContact&) const = default;
};

// The place of a role in the sort; a role outside the table ranks 0.
int RoleRank(std::string_view role);
// Fails with "unknown role: <role>" for a role outside the table (exact comparison).
base::Result<> ValidateRole(std::string_view role);

// The key of a contact: region, a zero byte, role.
std::string ContactKey(std::string_view region, std::string_view role);

// Sorts by region (bytes, ascending), then by RoleRank; stable.
void Sort(std::vector<MailingContact>& contacts);

// Writes one contact as an object: region, role and verified always, the other
// keys only when not empty, in the record's order.
void WriteJson(base::JsonWriter& w, const MailingContact& c);
// The contacts as "custom.json" holds them: an array indented by two spaces,
// <, > and & as they are, a line break at the end.
std::string CustomFileText(const std::vector<MailingContact>& contacts);
// Reads one contact; a member of the wrong type is an error, unknown members
// are ignored, null counts as absent.
base::Result<MailingContact> ContactFromJson(const nlohmann::json& v);

}  // namespace quorel::contacts
