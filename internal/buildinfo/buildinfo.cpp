/*
 * Supplies the version texts fixed at compile time and the ordering of release versions. Version
 * and Revision return the macros; String and Release pass them to StringOf and ReleaseOf, which
 * take plain arguments and can be tested with other values. Compare relies on ParseRelease and
 * works on numbers, not on text.
 */
#include "internal/buildinfo/buildinfo.h"

#include <charconv>
#include <vector>

#include "internal/base/text.h"

#ifndef QUOREL_BUILD_VERSION
#define QUOREL_BUILD_VERSION "dev"
#endif
#ifndef QUOREL_BUILD_REVISION
#define QUOREL_BUILD_REVISION ""
#endif

namespace quorel::buildinfo {
namespace {

bool IsDevelopment(std::string_view version) { return version.empty() || version == "dev"; }

}  // namespace

std::string_view Version() { return QUOREL_BUILD_VERSION; }
std::string_view Revision() { return QUOREL_BUILD_REVISION; }

std::string String() { return StringOf(Version(), Revision()); }
std::string Release() { return ReleaseOf(Version()); }

std::string StringOf(std::string_view version, std::string_view revision) {
  if (!IsDevelopment(version)) return std::string(version);
  // A shorter revision is left out altogether: "abc" gives plain "dev".
  if (revision.size() >= 7) return "dev-" + std::string(revision.substr(0, 7));
  return "dev";
}

std::string ReleaseOf(std::string_view version) {
  return IsDevelopment(version) ? std::string() : std::string(version);
}

std::optional<std::array<long long, 3>> ParseRelease(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::array<long long, 3> parts{0, 0, 0};
  size_t count = 0;
  while (true) {
    // Without a dot this is npos, and substr then takes the whole rest as the last part.
    const size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Refuses "", "1." and "1..2", and stops a fourth part before it could be written past the
    // array.
    if (part.empty() || count == 3) return std::nullopt;
    // An optional sign and leading zeros are accepted; the value may not be negative.
    std::string_view digits = part;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // refuses "3-rc1".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = ParseRelease(a);
  auto pb = ParseRelease(b);
  if (!pa && !pb) return 0;
  if (!pb) return 1;
  if (!pa) return -1;
  // The first part that differs decides: 1.10.0 is newer than 1.9.9 because 10 > 9.
  for (size_t i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace quorel::buildinfo
