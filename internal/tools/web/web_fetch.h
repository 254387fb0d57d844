#pragma once
// The web_fetch tool and the HTTP download path it shares with batch_fetch.
// Thread-safe.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/web/fetch_client.h"

namespace quorel::tools {

// web_fetch {url}: downloads one URL with the fetch client of the call's
// context, then with curl when that fails; the page text is returned raw.
// Errors: "invalid args: ...", "web_fetch blocked: ..." for a refused URL.
// When both paths fail the result (not an error) names both causes on three
// lines: "Fetch failed for <url>." / "HTTP error: ..." / "Curl error: ...".
base::Result<std::string> WebFetchTool(const base::Context& ctx, std::string_view args);

// Downloads `url` with `client`: "Content from <url>:", a truncation note past
// 5 MiB, a line feed and the body. Errors: "fetch blocked: ...", "http get:
// ..." (transport, redirects, time limit), "HTTP 404 404 Not Found" for a
// status of 400 or above.
base::Result<std::string> HttpFetch(const base::Context& ctx, std::string_view url,
                                    FetchClient& client);

}  // namespace quorel::tools
