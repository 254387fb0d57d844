#pragma once
// The fallback download path of web_fetch: the outside curl program, run once
// per hop with redirects followed here, so that every hop passes the address
// checks and curl connects only to the addresses checked. Thread-safe.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/web/fetch_client.h"

namespace quorel::tools {

// Bytes of a body kept by the curl path.
inline constexpr size_t kMaxCurlBody = 2 * 1024 * 1024;
// Requests of one curl fetch at most (9 redirects followed).
inline constexpr int kMaxCurlRedirects = 10;

// Downloads `url` with curl, following up to 9 redirects. The text is
// "Content from <url>:" (plus a truncation note past 2 MiB), a line feed and
// the body. Errors: "curl fetch blocked: ...", "curl fetch: redirect blocked:
// ...", "curl exec: ...", "curl fetch: bad redirect from <url>: ...",
// "curl fetch: stopped after 10 redirects", "empty response from curl",
// refusals of the addresses ("ssrf dial ..."), the context's error.
base::Result<std::string> CurlFetch(const base::Context& ctx, std::string_view url,
                                    const FetchClient& client);

struct CurlHop {
  std::string body;
  std::string location;  // empty when the answer has none
};

// One run of curl for `url` without following redirects. curl reads no
// configuration file, uses no proxy, speaks only http and https, does not
// expand "{}" "[]" patterns, and is told the checked addresses of the host.
base::Result<CurlHop> CurlFetchOnce(const base::Context& ctx, std::string_view url,
                                    const FetchClient& client);

// Splits curl's "-i" output into the last header block (1xx blocks skipped)
// and the body.
std::pair<std::string, std::string> SplitCurlResponse(std::string_view out);
// Whether the block's status line is "HTTP/... 1xx".
bool IsInformationalStatus(std::string_view header_block);
// The value of the first header named `name` (any letter case), trimmed; empty when none.
std::string HeaderValue(std::string_view header_block, std::string_view name);
// `location` resolved against `base`.
base::Result<std::string> ResolveRedirect(std::string_view base, std::string_view location);

}  // namespace quorel::tools
