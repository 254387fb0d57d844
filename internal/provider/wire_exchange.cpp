/*
 * Carries a provider's request over HTTP and turns what comes back into text or an error. Headers
 * are brought to one spelling and checked, the body goes out through the paced client, and the
 * reply is then read whole, examined for JSON where a stream was due, or reported by its status.
 * The functions keep no state between calls, and the wording of an exchange error comes from the
 * caller, so that the message names the operation that failed.
 */
#include "internal/provider/wire_exchange.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/error_body.h"
#include "internal/provider/http_error.h"
#include "internal/provider/http_headers.h"

namespace quorel::provider {
namespace {

// The characters HTTP allows in a header name. The ranges are written out because isalnum depends
// on the locale.
bool IsHeaderTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::unique_ptr<RateLimitedClient> NewProviderClient(
    HttpTransport* transport, base::Clock* clock, std::unique_ptr<HttpTransport>& own_transport) {
  if (transport == nullptr) {
    // Replaces, and so destroys, any transport already held in own_transport; no client may still
    // be using that one.
    own_transport = std::make_unique<CurlTransport>();
    transport = own_transport.get();
  }
  return std::make_unique<RateLimitedClient>(*transport, kProviderRate, kProviderBurst,
                                             kProviderRetries,
                                             clock != nullptr ? *clock : base::SystemClock::Get());
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A bad name is passed on unrepaired, so the header check in PostJson still sees it as given.
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsHeaderTokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only '-' starts a new word; any other character ends the start. So "x-api-key" gives
    // "X-Api-Key", but "x_api" gives "X_api".
    upper = c == '-';
  }
  return out;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  // The key is a copy made before the erase, so name may point into an entry that is about to be
  // removed.
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, key); });
  headers.emplace_back(std::move(key), std::move(value));
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

base::Result<HttpResponse> PostJson(const base::Context& ctx, RateLimitedClient& client,
                                    std::string url, Headers headers, std::string body,
                                    std::string_view new_request_words,
                                    std::string_view request_words) {
  // Has to run before the headers are moved into the request below.
  for (const auto& [name, value] : headers) {
    if (base::Result<> ok = ValidateHeader(name, value); !ok) {
      return std::unexpected(ok.error().Wrap(new_request_words));
    }
  }
  HttpRequest request{.method = "POST",
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = std::move(body)};
  base::Result<HttpResponse> response = client.Do(ctx, request);
  if (!response) return std::unexpected(response.error().Wrap(request_words));
  return response;
}

base::Result<std::string> ReadAll(const base::Context& ctx, ResponseBody& body, size_t limit) {
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  for (;;) {
    if (out.size() > limit) {
      return base::Fail(base::kInvalidArgument, "reply body larger than {} bytes: not read", limit);
    }
    // With a limit of 10 the first step asks for 11 bytes. If 11 arrive, the check above fails the
    // next round; if 10 arrive, the next step asks for 1 byte, and a read of 0 ends the loop with
    // the full body.
    size_t before = out.size();
    // One byte past the limit tells a body of exactly the limit from a longer one.
    size_t step = std::min(kStep, limit + 1 - before);
    out.resize(before + step);
    base::Result<size_t> n = body.Read(ctx, out.data() + before, step);
    // Cuts the buffer back to the bytes really received, none on failure, since the limit check
    // and the next write position both rely on its size.
    out.resize(before + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes can only mean the end, because the check at the top of the loop keeps step
    // at 1 or more.
    if (*n == 0) return out;
  }
}

std::optional<base::Error> JsonInsteadOfStream(const base::Context& ctx, HttpResponse& response,
                                               std::string_view who) {
  std::optional<std::string> type = response.Header("Content-Type");
  if (!type) return std::nullopt;
  std::string lower = base::ToLowerAscii(*type);
  // Decided from the header alone, before any read, so a real stream reaches its reader with
  // nothing consumed. A type that names both counts as a stream.
  if (lower.find("event-stream") != std::string::npos || lower.find("json") == std::string::npos ||
      response.body == nullptr) {
    return std::nullopt;
  }
  std::string bytes = ReadErrBody(ctx, *response.body);
  base::Result<nlohmann::json> parsed = base::ParseJson(bytes);
  if (parsed) {
    if (std::optional<std::string> message = ServiceErrorMessage(*parsed)) {
      return base::Error(fmt::format("{}: {}", who, *message));
    }
  }
  // Reached by broken JSON as well as by valid JSON without a recognisable service message; the
  // quoted body is cut to 500 runes.
  return base::Error(fmt::format("{}: the service answered {} instead of an event stream: {}", who,
                                 *type, base::TruncateRunes(ErrBodyText(bytes), 500)));
}

base::Error ApiStatusError(std::string_view who, int status, std::string_view text) {
  base::Error cause = HttpError(status);
  return base::Error::WithCause(fmt::format("{} API {}: {}: {}", who, status, text, cause.What()),
                                cause);
}

}  // namespace quorel::provider
