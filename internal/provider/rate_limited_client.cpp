#include "internal/provider/rate_limited_client.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/http_error.h"
#include "internal/provider/retry_delay.h"

namespace quorel::provider {
namespace {

// Retried bodies are read to their end so the connection can be reused, but no
// further than this: past it the connection is dropped instead.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

// The path of `url` as sent (no scheme, host, query or fragment); "" when it has none.
std::string_view UrlPath(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    size_t path = url.find_first_of("/?#");
    if (path == std::string_view::npos) return {};
    url.remove_prefix(path);
  }
  return url.substr(0, url.find_first_of("?#"));
}

void DrainAndClose(const base::Context& ctx, ResponseBody* body) {
  if (body == nullptr) return;
  std::array<char, 16 * 1024> scratch;
  size_t total = 0;
  while (total < kDrainLimit) {
    base::Result<size_t> n = body->Read(ctx, scratch.data(), scratch.size());
    if (!n || *n == 0) break;
    total += *n;
  }
  body->Close();
}

}  // namespace

RateLimitedClient::RateLimitedClient(HttpTransport& inner, double rate, double burst, int retries,
                                     base::Clock& clock)
    : inner_(inner), clock_(clock), bucket_(rate, burst, clock), retries_(retries) {}

base::Result<HttpResponse> RateLimitedClient::Do(const base::Context& ctx,
                                                 const HttpRequest& request) {
  base::Error last = HttpError(0);
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    QUOREL_RETURN_IF_ERROR(bucket_.Wait(ctx));
    const bool more = attempt < retries_;

    base::Result<HttpResponse> response = inner_.Send(ctx, request);
    if (!response) {
      last = std::move(response).error();
      // Nobody listens at the address: another attempt would only make the
      // user wait for the same refusal.
      if (IsConnectRefused(last)) break;
      if (more) QUOREL_RETURN_IF_ERROR(clock_.Sleep(ctx, Backoff(attempt)));
      continue;
    }

    const int status = response->status;
    if (status != 429 && status < 500) return response;

    DrainAndClose(ctx, response->body.get());
    last = HttpError(status);
    if (!more) break;
    base::Duration delay = RetryDelay(&*response, attempt, clock_.Now());
    base::Log("ratelimit", "{} {} -> {}, retry {}/{} (delay {})", request.method,
              UrlPath(request.url), status, attempt + 1, retries_, base::FormatDuration(delay));
    QUOREL_RETURN_IF_ERROR(clock_.Sleep(ctx, delay));
  }
  return last;
}

}  // namespace quorel::provider
