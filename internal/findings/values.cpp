/*
 * Decides which texts the registry's checked fields may hold, and recognises, reads and builds
 * ids. Word lists are compared whole and with case, numbered values go through a prefix and a
 * range check, and the class part of an older id reuses the class check. Nothing here keeps state.
 */
#include "internal/findings/values.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

namespace quorel::findings {
namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A signed decimal integer as a whole text: an optional sign, then digits
// (leading zeros allowed).
std::optional<int64_t> SignedInt(std::string_view s) {
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses a number too large for int64_t, and trailing text as in "7a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// Both bounds are included. With the prefix "N" and 1 to 10, "N10" passes, "N11" does not, and a
// bare "N" has no number.
bool NumberedIn(std::string_view s, std::string_view prefix, int64_t lo, int64_t hi) {
  if (!s.starts_with(prefix)) return false;
  const std::optional<int64_t> n = SignedInt(s.substr(prefix.size()));
  return n && *n >= lo && *n <= hi;
}

constexpr std::string_view kIDPrefix = "QUOREL-";

}  // namespace

bool IsStatus(std::string_view s) {
  return OneOf(s, {"fixed", "open", "known", "unverified", "archived"});
}
bool IsPriority(std::string_view s) { return OneOf(s, {"critical", "high", "medium", "low"}); }
bool IsKind(std::string_view s) { return OneOf(s, {"дефект", "решение", "замер"}); }
bool IsOrigin(std::string_view s) { return OneOf(s, {"own", "external"}); }
bool IsClass(std::string_view s) { return s == "OTH" || NumberedIn(s, "N", 1, 10); }
bool IsSubclass(std::string_view s) { return NumberedIn(s, "К", 1, 15); }
bool IsBacklogStatus(std::string_view s) { return OneOf(s, {"todo", "in-progress", "done"}); }

std::optional<int64_t> OpaqueIDNumber(std::string_view id) {
  if (!id.starts_with(kIDPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kIDPrefix.size());
  // Signs are refused here, unlike in SignedInt. The empty case needs its own test because all_of
  // is true for no characters.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool IsRegistryID(std::string_view id) {
  // A plain number is settled here, so QUOREL-0000 is refused. One too large for int64_t falls
  // through and fails below for lack of a dash.
  if (const std::optional<int64_t> n = OpaqueIDNumber(id)) return *n > 0;
  if (!id.starts_with(kIDPrefix)) return false;
  const std::string_view rest = id.substr(kIDPrefix.size());
  // For "QUOREL-N2-7" the rest is "N2-7": class N2, number 7.
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::optional<int64_t> n = SignedInt(rest.substr(dash + 1));
  return IsClass(rest.substr(0, dash)) && n && *n > 0;
}

// Pads but never cuts: 7 gives QUOREL-0007, 12345 gives QUOREL-12345.
std::string FormatRegistryID(int64_t n) { return fmt::format("QUOREL-{:04d}", n); }

}  // namespace quorel::findings
