#pragma once
// Posting a message to the diagnostics collector, and how a collector's
// address and key are shown without revealing them. Thread-safe.

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quorel::diag {

inline constexpr base::Duration kPostTimeout = std::chrono::seconds(8);
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(10);

// The payload of a post's error when the collector answered with a status
// outside 200..299; the error reads "коллектор: HTTP <status>".
struct HttpStatus {
  int code = 0;
};

// The payload of a post's error when the request never got an answer (no
// connection, an untrusted certificate, a timeout): what happened, in the
// user's words. The error reads "<reason>: Post <address>: <libcurl's text>"
// and keeps the part after the reason as its cause.
struct TransferFailure {
  std::string reason{};
};

// A failed post as the user is told it: the reason and, apart from it, the
// transfer library's own text as the detail (empty when the error has no
// such part: it is then in the user's words already).
struct PostProblem {
  std::string reason{};
  std::string detail{};
};
PostProblem DescribePostError(const base::Error& error);

// POSTs `body` as application/json with "Authorization: Bearer <token>" when
// the token is not empty. HTTPS verifies the certificate and host name (the
// CA file named by SSL_CERT_FILE when set, else the system's); plain http is
// refused unless the host is this machine. Redirects are not followed.
base::Result<> PostDiag(std::string_view endpoint, std::string_view token, std::string_view body,
                        base::Duration timeout = kPostTimeout);

// The URL without user information, query and fragment; empty when it does
// not parse or has no host.
std::string SanitizeDiagURL(std::string_view raw);
// The host with its port as written; empty when the URL does not parse.
std::string DiagURLHost(std::string_view raw);
// The scheme in lower case; empty when the URL does not parse.
std::string DiagURLScheme(std::string_view raw);
// Whether the URL's host is this machine: an IP literal in 127.0.0.0/8, [::1],
// or "localhost" (which libcurl answers itself, asking no resolver). Any other
// name, "127.0.0.1.example" included, is not.
bool LoopbackHost(std::string_view raw_url);
// The first 8 hexadecimal digits of the token's SHA-256; empty for none.
std::string TokenFingerprint(std::string_view token);
// Every occurrence of the endpoint in the message replaced by its sanitised
// form; the whole message "запрос не выполнен" when it sanitises to nothing.
std::string RedactEndpointText(std::string_view message, std::string_view endpoint);

}  // namespace quorel::diag
