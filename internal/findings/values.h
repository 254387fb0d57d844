#pragma once
// The allowed values of the registry's checked fields, and the form of ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::findings {

bool IsStatus(std::string_view s);         // fixed, open, known, unverified, archived
bool IsPriority(std::string_view s);       // critical, high, medium, low
bool IsKind(std::string_view s);           // дефект, решение, замер
bool IsOrigin(std::string_view s);         // own, external
bool IsClass(std::string_view s);          // N1 … N10, OTH
bool IsSubclass(std::string_view s);       // К1 … К15 (Cyrillic К)
bool IsBacklogStatus(std::string_view s);  // todo, in-progress, done

// "QUOREL-<n>" with n > 0, or the older "QUOREL-<class>-<n>".
bool IsRegistryID(std::string_view id);
// The number of a "QUOREL-<digits>" id (QUOREL-0000 has 0); none for any
// other form.
std::optional<int64_t> OpaqueIDNumber(std::string_view id);
// "QUOREL-0001"; at least four digits.
std::string FormatRegistryID(int64_t n);

}  // namespace quorel::findings
