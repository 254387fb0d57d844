/*
 * Sends one JSON body to the collector through libcurl and turns the result into an error that can
 * be shown to the user. The address helpers and PostDiag go through the same Parse, so what is
 * displayed, what is checked and what is requested rest on one reading of the URL. A failed
 * transfer carries a TransferFailure payload, which DescribePostError later splits into reason and
 * detail; an answer outside 200..299 carries HttpStatus instead.
 */
#include "internal/diag/post.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"

namespace quorel::diag {
namespace {

struct CurlUrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ParsedURL {
  std::string scheme, host, port, path;
};

std::optional<ParsedURL> Parse(std::string_view raw) {
  // A function-local static runs once even with concurrent callers. PostDiag calls Parse before
  // creating its handle, so libcurl's global setup comes first there too.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  const std::string text(base::TrimSpace(raw));
  if (text.empty()) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlCloser> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    // A missing part gives an error code and so an empty string; the value is copied before
    // curl_free releases it.
    if (curl_url_get(u.get(), which, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  ParsedURL p{.scheme = base::ToLowerAscii(part(CURLUPART_SCHEME)),
              .host = part(CURLUPART_HOST),
              .port = part(CURLUPART_PORT),
              .path = part(CURLUPART_PATH)};
  return p;
}

// Claims the whole chunk as consumed: a smaller return would make libcurl abort the transfer, and
// without a callback it would print the answer to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Why a request got no answer, in the user's words.
std::string TransferReason(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "адрес сборщика не найден";
    case CURLE_COULDNT_CONNECT:
      return "не удалось соединиться со сборщиком";
    case CURLE_OPERATION_TIMEDOUT:
      return "сборщик не ответил вовремя";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "сертификат сборщика не прошёл проверку";
    case CURLE_SSL_CONNECT_ERROR:
      return "защищённое соединение со сборщиком не установилось";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "связь со сборщиком оборвалась";
    default:
      return "не удалось связаться со сборщиком";
  }
}

}  // namespace

PostProblem DescribePostError(const base::Error& error) {
  const TransferFailure* failure = error.Payload<TransferFailure>();
  // Errors made before the transfer, and HTTP status errors, have no such payload; their own text
  // is the reason and the detail stays empty.
  if (failure == nullptr || error.Cause() == nullptr) return {.reason = error.What()};
  return {.reason = failure->reason, .detail = error.Cause()->What()};
}

std::string SanitizeDiagURL(std::string_view raw) {
  std::optional<ParsedURL> p = Parse(raw);
  if (!p || p->host.empty()) return {};
  std::string out = p->scheme + "://" + p->host;
  if (!p->port.empty()) out += ":" + p->port;
  out += p->path;
  return out;
}

std::string DiagURLHost(std::string_view raw) {
  std::optional<ParsedURL> p = Parse(raw);
  if (!p) return {};
  return p->port.empty() ? p->host : p->host + ":" + p->port;
}

std::string DiagURLScheme(std::string_view raw) {
  std::optional<ParsedURL> p = Parse(raw);
  return p ? p->scheme : std::string();
}

bool LoopbackHost(std::string_view raw_url) {
  std::optional<ParsedURL> p = Parse(raw_url);
  if (!p) return false;
  std::string host = base::ToLowerAscii(p->host);
  // libcurl answers "localhost" itself with the loopback addresses, asking no
  // resolver; any other name goes to DNS and may lead anywhere.
  if (host == "localhost") return true;
  // libcurl returns an IPv6 host with its brackets, which inet_pton does not accept, so "[::1]" is
  // tested as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string TokenFingerprint(std::string_view token) {
  // Without this, a missing token would show the digest of an empty string and look like a real
  // key.
  if (token.empty()) return {};
  return base::Sha256Hex(token).substr(0, 8);
}

std::string RedactEndpointText(std::string_view message, std::string_view endpoint) {
  // An empty endpoint leaves the message as it is rather than replacing it with the general text
  // below.
  if (message.empty() || endpoint.empty()) return std::string(message);
  const std::string clean = SanitizeDiagURL(endpoint);
  if (clean.empty()) return "запрос не выполнен";
  std::string out;
  size_t from = 0;
  // Searches the original message and continues after each match, so inserted text is never
  // scanned again. That matters when the endpoint is already clean and its replacement equals the
  // match.
  for (size_t at; (at = message.find(endpoint, from)) != std::string_view::npos;) {
    out.append(message.substr(from, at - from));
    out += clean;
    from = at + endpoint.size();
  }
  out.append(message.substr(from));
  return out;
}

base::Result<> PostDiag(std::string_view endpoint, std::string_view token, std::string_view body,
                        base::Duration timeout) {
  std::optional<ParsedURL> p = Parse(endpoint);
  if (!p || p->host.empty()) return base::Fail("коллектор: адрес не разбирается");
  // Checked before a handle exists, so a token never leaves over plain http to another machine.
  if (p->scheme != "https" && !(p->scheme == "http" && LoopbackHost(endpoint))) {
    return base::Fail("коллектор: только https (http лишь на этот компьютер)");
  }
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return base::Fail("коллектор: curl не запустился");
  // Trimmed just as Parse trims it, so the address requested is the one checked above.
  const std::string url(base::TrimSpace(endpoint));
  std::unique_ptr<curl_slist, SlistCloser> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string auth;
  if (!token.empty()) {
    auth = fmt::format("Authorization: Bearer {}", token);
    // A line break inside the value would end this header and begin another one in the request.
    if (auth.find_first_of("\r\n") != std::string::npos) {
      return base::Fail("коллектор: ключ доступа содержит перевод строки");
    }
    headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  }
  // A name with no value removes the header libcurl may add by itself; with "Expect: 100-continue"
  // it could pause for an interim answer before sending the body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
  // explicit size is needed because a string_view need not end in NUL.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A 3xx answer therefore ends as an HttpStatus error, and the body and token are not sent on to
  // another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps a proxy taken from the environment from receiving requests meant for this machine.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  // Limits the whole transfer, connecting included: 8 seconds becomes 8000. libcurl reads 0 as no
  // limit, and a duration under one millisecond truncates to 0.
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the general text for the code stands in
    // then.
    const std::string why = err[0] != '\0' ? err : curl_easy_strerror(rc);
    std::string reason = TransferReason(rc);
    base::Error failed =
        base::MakeError("Post {}: {}", base::Quote(SanitizeDiagURL(url)), why).Wrap(reason);
    return std::unexpected(std::move(failed).SetPayload(TransferFailure{std::move(reason)}));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return base::Ok();
  return std::unexpected(base::Error(fmt::format("коллектор: HTTP {}", status))
                             .SetPayload(HttpStatus{static_cast<int>(status)}));
}

}  // namespace quorel::diag
