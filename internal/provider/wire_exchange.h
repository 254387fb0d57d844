#pragma once
// The HTTP steps the provider clients share: making the paced client, request
// headers set by name (replacing earlier values), the POST of a request through
// the paced client, reading a reply body, and the error of a non-200 reply.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/provider/http_transport.h"
#include "internal/provider/rate_limited_client.h"

namespace quorel::provider {

// The header that carries the call's session id when no custom session header
// is configured.
inline constexpr std::string_view kQuorelSessionHeader = "x-quorel-session";

// The paced client a provider sends through, at the provider rate, burst and
// retries: over `transport`, or when it is null over a new CurlTransport stored
// in `own_transport` (which must outlive the client); timed by `clock`, or the
// system clock when it is null.
std::unique_ptr<RateLimitedClient> NewProviderClient(HttpTransport* transport, base::Clock* clock,
                                                     std::unique_ptr<HttpTransport>& own_transport);

// `name` in canonical form: the first letter and every letter after a '-'
// upper-case, the rest lower-case ("x-api-key" -> "X-Api-Key"). A name holding
// anything but letters, digits and "!#$%&'*+-.^_`|~" comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sets header `name` (canonical form) to `value`, removing every earlier value
// under that name, compared without regard to case.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// Trailing "/" characters removed.
std::string TrimTrailingSlashes(std::string_view url);

// POSTs `body` with `headers` to `url` through `client`. Headers that could not
// be sent as given (a line break in a value, a bad name) fail before anything
// is sent, wrapped as "<new_request_words>: ..."; a failure of the exchange
// after its retries is wrapped as "<request_words>: ...".
base::Result<HttpResponse> PostJson(const base::Context& ctx, RateLimitedClient& client,
                                    std::string url, Headers headers, std::string body,
                                    std::string_view new_request_words,
                                    std::string_view request_words);

// The most of a non-streamed reply that is read (64 MiB).
inline constexpr size_t kMaxReplyBody = 64 * 1024 * 1024;

// The whole body; an error when reading fails, the context ends, or the body
// is longer than `limit` (kInvalidArgument, naming the limit).
base::Result<std::string> ReadAll(const base::Context& ctx, ResponseBody& body,
                                  size_t limit = kMaxReplyBody);

// A 200 reply to a streamed request whose Content-Type is JSON rather than an
// event stream: the service sent an object instead (usually an error). Reads
// the body (bounded) and gives the error "<who>: <the service's message>";
// nullopt, reading nothing, when the reply is an event stream or names no
// JSON type. Does not close the body.
std::optional<base::Error> JsonInsteadOfStream(const base::Context& ctx, HttpResponse& response,
                                               std::string_view who);

// "<who> API <status>: <text>: request failed after retries", keeping
// HttpError(status) as its cause so IsRetryable sees the status. `text` is the
// bounded, redacted error body.
base::Error ApiStatusError(std::string_view who, int status, std::string_view text);

}  // namespace quorel::provider
