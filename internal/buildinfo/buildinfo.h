#pragma once
// Which build is running: the version text for logs and the page, whether the
// build is a release, and the ordering of release versions. Thread-safe.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::buildinfo {

// The release version set when the build was configured; empty or "dev" for
// a development build.
std::string_view Version();
// The source revision recorded when the build was configured; may be empty.
std::string_view Revision();

// Version() for a release; else "dev-" and the first 7 characters of the
// revision when it has at least 7; else "dev".
std::string String();
// Version() for a release; empty for a development build.
std::string Release();

// Both functions above for explicit inputs (tests, and the two above).
std::string StringOf(std::string_view version, std::string_view revision);
std::string ReleaseOf(std::string_view version);

// A release version: an optional leading "v", then one to three non-negative
// decimal parts separated by "."; missing parts are 0.
std::optional<std::array<long long, 3>> ParseRelease(std::string_view s);
// -1, 0 or 1 as release version a is older than, equal to or newer than b.
// Text that is not a release version ranks below every release version; two
// such texts are equal.
int Compare(std::string_view a, std::string_view b);

}  // namespace quorel::buildinfo
