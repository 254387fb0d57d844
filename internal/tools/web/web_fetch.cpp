/*
 * Turns a URL into page text along two routes. WebFetchTool checks the URL, tries HttpFetch, and
 * goes on to curl only when the failure was not a refusal; both routes use the resolver of the
 * same client.
 */
#include "internal/tools/web/web_fetch.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/tools/web/curl_fetch.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::tools {

base::Result<std::string> HttpFetch(const base::Context& ctx, std::string_view url,
                                    FetchClient& client) {
  base::Result<std::string> checked = ValidateURL(ctx, url, client.resolver());
  if (!checked) {
    return base::Error::WithCause("fetch blocked: " + checked.error().What(), checked.error());
  }
  // Fetches the normal form that was checked, not the caller's spelling, which another parser
  // might read as a different host.
  base::Result<FetchedPage> page = client.Get(ctx, *checked);
  if (!page) return base::Error::WithCause("http get: " + page.error().What(), page.error());
  if (page->status >= 400) {
    // status_text already begins with the number, so a 404 reads "HTTP 404 404 Not Found".
    return base::MakeError(base::kUnavailable, "HTTP {} {}", page->status, page->status_text)
        .SetPayload(page->status);
  }
  const std::string_view note = page->truncated ? "\n\n[Response truncated at 5MB]" : "";
  return fmt::format("Content from {}:{}\n{}", url, note, page->body);
}

base::Result<std::string> WebFetchTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string url;
  QUOREL_RETURN_IF_ERROR(decoder.Get("url", url));

  FetchClient& client = FetchClientFromContext(ctx);
  // HttpFetch checks again, but this early return keeps a refused URL from curl whatever kind of
  // error it carries.
  base::Result<std::string> checked = ValidateURL(ctx, url, client.resolver());
  if (!checked) {
    return base::Error::WithCause("web_fetch blocked: " + checked.error().What(), checked.error());
  }
  base::Result<std::string> http = HttpFetch(ctx, url, client);
  if (http) return std::move(*http);
  // An address the HTTP path refused (a redirect or a name that now resolves
  // to a private address) is not tried again another way.
  if (http.error().Is(base::kPermissionDenied)) {
    return base::Error::WithCause("web_fetch blocked: " + http.error().What(), http.error());
  }
  base::Result<std::string> curl = CurlFetch(ctx, url, client);
  if (curl) return std::move(*curl);
  // Returned as a value, so the caller sees ordinary text.
  return fmt::format("Fetch failed for {}.\nHTTP error: {}\nCurl error: {}", url,
                     http.error().What(), curl.error().What());
}

}  // namespace quorel::tools
