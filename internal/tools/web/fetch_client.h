#pragma once
// FetchClient: the HTTP client of the web tools. Every hop of a redirect chain
// is checked (URL, resolved addresses, and again the address at connect time),
// no proxy is used, bodies are bounded while read. One shared instance serves
// the program; tests make their own. Thread-safe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::tools {

// Bytes of a page body kept by the HTTP path.
inline constexpr size_t kMaxFetchSize = 5 * 1024 * 1024;

// The browser identification both download paths send as User-Agent.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";

struct FetchClientOptions {
  // Whole request, redirects and body included.
  base::Duration request_timeout = std::chrono::seconds(15);
  base::Duration tls_handshake_timeout = std::chrono::seconds(5);
  // From the request being sent to the response headers.
  base::Duration response_header_timeout = std::chrono::seconds(5);
  // Idle connections kept for reuse, and how long each may stay idle.
  size_t max_idle_connections = 100;
  base::Duration idle_connection_timeout = std::chrono::seconds(90);
  // Body bytes kept; a longer body is cut (without splitting a character).
  size_t max_body = kMaxFetchSize;
  // Name resolution for the address checks; nullptr: the system's resolver.
  // Borrowed.
  HostResolver* resolver = nullptr;

  // The outside curl program of the fallback path and its limits per hop.
  std::string curl_program = "curl";
  base::Duration curl_connect_timeout = std::chrono::seconds(10);
  base::Duration curl_max_time = std::chrono::seconds(30);
};

// A response as the client received it (after the last redirect).
struct FetchedPage {
  int status = 0;
  // The status as "404 Not Found".
  std::string status_text;
  std::string body;
  // The body was longer than max_body and was cut.
  bool truncated = false;
};

class FetchClient {
 public:
  explicit FetchClient(FetchClientOptions options = {});
  ~FetchClient();
  FetchClient(const FetchClient&) = delete;
  FetchClient& operator=(const FetchClient&) = delete;

  // The client the program's web tools use.
  static FetchClient& Shared();

  // GETs `url` with the browser User-Agent, following up to 9 redirects.
  // Each URL must pass ValidateURL (the first one as well) and each connection
  // CheckDialAddress. Errors: "stopped after 10 redirects", "redirect blocked:
  // ...", refusals of the first URL and of the dial ("ssrf dial to ..."),
  // transport failures and time limits (kUnavailable / kDeadlineExceeded), the
  // context's error. Any status is a page; for a status of 400 or above the
  // body is not read. A failure while the body is read ends it quietly.
  base::Result<FetchedPage> Get(const base::Context& ctx, std::string_view url);

  HostResolver& resolver() const { return resolver_; }
  const FetchClientOptions& options() const { return options_; }

  class ConnectionShare;

 private:
  FetchClientOptions options_;
  HostResolver& resolver_;
  std::unique_ptr<ConnectionShare> share_;
};

// Puts the client the web tools use into a call's context (borrowed: it must
// outlive the call); without one they use FetchClient::Shared().
base::Context WithFetchClient(const base::Context& ctx, FetchClient* client);
FetchClient& FetchClientFromContext(const base::Context& ctx);

}  // namespace quorel::tools
