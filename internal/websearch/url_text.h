#pragma once
// URL text helpers of the search sources: escaping a query component or a path
// segment, and resolving a redirect target against the URL it came from.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::websearch {

// Escapes `s` for a URL query component: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// Escapes `s` for one URL path segment: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte becomes "%XX".
std::string PathEscape(std::string_view s);

// `location` (trimmed) resolved against `base` as a relative reference: the
// absolute URL text. Errors when either does not parse.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view location);

// The host of `url` with its port when one is given ("api.github.com",
// "127.0.0.1:8080"); empty when it does not parse.
std::string UrlHost(std::string_view url);

}  // namespace quorel::websearch
