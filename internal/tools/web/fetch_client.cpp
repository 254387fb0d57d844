/*
 * Fetches a page with libcurl inside the process, handling redirects itself so that each target is
 * checked before it is requested. Get puts one deadline over the whole chain and calls Hop once
 * per URL; Hop pins the checked addresses and drives the transfer in its own loop. Curl's
 * callbacks run inside that loop and fill one Exchange, from which Hop judges the outcome and Get
 * builds the page. Connections outlive a request in the client's ConnectionShare, whose mutexes
 * let several threads use it.
 */
#include "internal/tools/web/fetch_client.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/curl_handles.h"
#include "internal/base/text.h"
#include "internal/websearch/url_text.h"

namespace quorel::tools {
namespace {

const base::ContextKey<FetchClient*> kFetchClientKey;

using base::curl::GlobalInit;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reason phrases for answers that carry none (HTTP/2).
std::string_view StandardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// What one request of a chain sees; written by curl's callbacks on the
// requesting thread.
struct Exchange {
  const base::Context* ctx = nullptr;
  size_t max_body = 0;
  // Curl only learns that a socket could not be opened; the reason for the refusal travels here
  // and takes precedence in Hop.
  std::optional<base::Error> dial_error;

  int status = 0;
  std::string reason;
  std::optional<std::string> location;
  // Once set, the header timeout no longer applies and a later transport failure still yields the
  // page.
  bool headers_done = false;
  // The transfer was stopped on purpose once the headers said enough.
  bool stopped_early = false;

  std::string body;
  bool truncated = false;
};

// Curl calls this once per header line, without a terminating NUL. Returning anything but the
// line's size makes curl stop with CURLE_WRITE_ERROR, which serves below as a deliberate stop.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx ones): "HTTP/1.1 404 Not Found".
    ex->status = 0;
    ex->reason.clear();
    ex->location.reset();
    ex->headers_done = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int value = 0;
      for (char c : code) value = (c >= '0' && c <= '9') ? value * 10 + (c - '0') : value;
      ex->status = value;
      if (sp2 != std::string_view::npos) ex->reason = base::TrimSpace(rest.substr(sp2 + 1));
    }
    return n;
  }
  if (line.empty()) {
    // A 1xx head is not the final one, so headers_done stays false and the header timeout keeps
    // running. A status left at 0 counts as final.
    if (ex->status >= 200 || ex->status < 100) {
      ex->headers_done = true;
      // The body of an error or of a redirect is not needed.
      if (ex->status >= 400 || (IsRedirect(ex->status) && ex->location)) {
        // The flag lets Hop tell this stop from a real write error. A redirect without Location
        // does not get here: its body is read and it becomes a page.
        ex->stopped_early = true;
        return 0;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && !ex->location &&
      base::EqualFoldAscii(base::TrimSpace(line.substr(0, colon)), "Location")) {
    ex->location = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // One byte beyond the limit is kept as proof that the body is longer: with a limit of 10, ten
  // bytes are complete and an eleventh marks the body truncated. The transfer stops then, so room
  // is at least 1 on entry.
  const size_t room = ex->max_body + 1 - ex->body.size();
  ex->body.append(data, std::min(n, room));
  if (ex->body.size() > ex->max_body) {
    ex->truncated = true;
    return 0;  // enough: stop the transfer
  }
  return n;
}

// Runs when curl opens a new connection and sees the numeric address about to be used, whatever
// name resolution said earlier.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  std::optional<IpAddress> ip = IpAddress::FromSockaddr(&address->addr, address->addrlen);
  if (!ip) {
    ex->dial_error = base::MakeError(base::kPermissionDenied, "ssrf dial: unsupported address");
    return CURL_SOCKET_BAD;
  }
  if (base::Result<> ok = CheckDialAddress(*ex->ctx, *ip); !ok) {
    ex->dial_error = ok.error();
    return CURL_SOCKET_BAD;
  }
  // Curl owns and closes the descriptor. The close-on-exec flag keeps it out of child processes,
  // and a failed call returns -1, which is CURL_SOCKET_BAD.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Time since the transfer began; 0 means the phase has not been reached, which the limits in Hop
// depend on.
int64_t Micros(CURL* easy, CURLINFO what) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, what, &value);
  return static_cast<int64_t>(value);
}

int64_t ToMillis(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The connection cache shared by every request of one client.
class FetchClient::ConnectionShare {
 public:
  ConnectionShare() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ConnectionShare() { curl_share_cleanup(share_); }
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  // The access mode is ignored: shared access takes the mutex exclusively too, since the unlock
  // callback is not told which mode was used.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionShare*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionShare*>(user)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

namespace {

struct HopOptions {
  const FetchClientOptions* options;
  HostResolver* resolver;
  CURLSH* share;
};

// One request of a chain, under `ctx` (which carries the whole chain's deadline).
base::Result<Exchange> Hop(const base::Context& ctx, const HopOptions& hop,
                           const std::string& url) {
  // The addresses curl may connect to, each checked; curl does not resolve the
  // name itself, and the open-socket hook checks the address once more.
  QUOREL_ASSIGN_OR_RETURN(PinnedDial dial, PinDialTarget(ctx, url, *hop.resolver));
  const bool https = base::ToLowerAscii(dial.scheme) == "https";
  base::curl::List resolve;
  if (!dial.resolve_entry.empty()) {
    // The list is declared before the easy handle, so it is destroyed after it; curl uses the list
    // without copying it.
    resolve.reset(curl_slist_append(nullptr, dial.resolve_entry.c_str()));
  }

  Exchange ex;
  ex.ctx = &ctx;
  ex.max_body = hop.options->max_body;

  base::curl::Easy easy(curl_easy_init());
  if (!easy) return base::Fail(base::kInternal, "curl: cannot create a handle");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::optional<base::Duration> remaining = ctx.Remaining();
  const int64_t limit_ms = ToMillis(remaining.value_or(hop.options->request_timeout));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kBrowserUserAgent).c_str());
  // An empty string offers each encoding this libcurl can decode. OnBody receives decoded bytes,
  // so max_body limits the unpacked size.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // The context's deadline ends the transfer (checked below); curl's own limit
  // only backs it up, a little later, so that one error text is given.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms + 1000));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_ms + 1000));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         hop.options->idle_connection_timeout)
                                         .count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(hop.options->max_idle_connections));
  curl_easy_setopt(e, CURLOPT_SHARE, hop.share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());

  base::curl::Multi multi(curl_multi_init());
  if (!multi) return base::Fail(base::kInternal, "curl: cannot create a multi handle");
  curl_multi_add_handle(multi.get(), e);

  const base::SteadyTime start = std::chrono::steady_clock::now();
  const int64_t header_limit_us =
      std::chrono::duration_cast<std::chrono::microseconds>(hop.options->response_header_timeout)
          .count();
  const int64_t tls_limit_us =
      std::chrono::duration_cast<std::chrono::microseconds>(hop.options->tls_handshake_timeout)
          .count();
  std::optional<base::Error> abort;
  {
    CURLM* m = multi.get();
    // The callback may run on another thread, where curl_multi_wakeup is the one multi call
    // allowed. The inner block ends its life before that of the multi handle: its destructor waits
    // for a wakeup in progress.
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        abort = base::MakeError(base::kInternal, "curl: {}", curl_multi_strerror(mc));
        break;
      }
      // Tested before the context, so a transfer that has just finished counts even if the
      // deadline passed meanwhile.
      if (running == 0) break;
      if (ctx.Done()) {
        abort = ctx.Err().error();
        break;
      }
      const int64_t elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
      const int64_t pretransfer = Micros(e, CURLINFO_PRETRANSFER_TIME_T);
      // The clock starts when the request is about to be sent: with pretransfer at 300 ms and the
      // default 5 s, the hop fails after 5.3 s without headers.
      if (!ex.headers_done && pretransfer > 0 && elapsed_us > pretransfer + header_limit_us) {
        abort = base::MakeError(base::kDeadlineExceeded, "timeout awaiting response headers");
        break;
      }
      const int64_t connected = Micros(e, CURLINFO_CONNECT_TIME_T);
      // This is the state between TCP connected and handshake finished. Connected at 200 ms with
      // the default 5 s, the hop ends after 5.2 s.
      if (https && pretransfer == 0 && connected > 0 &&
          Micros(e, CURLINFO_APPCONNECT_TIME_T) == 0 && elapsed_us > connected + tls_limit_us) {
        abort = base::MakeError(base::kDeadlineExceeded, "TLS handshake timeout");
        break;
      }
      // Waits at most 100 ms so that the two limits above are looked at even when no data arrives;
      // the stop callback cuts the wait short.
      curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
  }
  // Stays CURLE_OK when the loop broke off before completion, so abort has to be tested before rc.
  // Messages are read before the handle is removed, which invalidates them.
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  // Comes first because curl reports a refused socket merely as a failed connection. A refusal
  // ends the hop even if curl went on to another address.
  if (ex.dial_error) return std::move(*ex.dial_error);
  if (abort) {
    // Past the deadline the body read so far is kept, like any failure while
    // reading it; a cancelled request is not a page.
    if (ex.headers_done && abort->Is(base::kDeadlineExceeded) && ctx.Done()) return ex;
    return std::move(*abort);
  }
  if (rc == CURLE_OK || ((rc == CURLE_WRITE_ERROR) && (ex.truncated || ex.stopped_early))) {
    return ex;
  }
  // The head arrived: a failure while the body is read ends it quietly.
  if (ex.headers_done) return ex;
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::kDeadlineExceeded, "{}", detail);
  return base::Fail(base::kUnavailable, "{}", detail);
}

}  // namespace

// Member order matters: resolver_ reads options_, which must already be in place. The comma
// expression runs GlobalInit before the share handle is created.
FetchClient::FetchClient(FetchClientOptions options)
    : options_(std::move(options)),
      resolver_(options_.resolver != nullptr ? *options_.resolver : SystemResolver::Get()),
      share_((GlobalInit(), std::make_unique<ConnectionShare>())) {}

// Defined here because ConnectionShare is complete only in this file, and unique_ptr needs the
// full type to delete it.
FetchClient::~FetchClient() = default;

FetchClient& FetchClient::Shared() {
  static FetchClient* client = new FetchClient();
  return *client;
}

base::Result<FetchedPage> FetchClient::Get(const base::Context& ctx, std::string_view url) {
  auto [bounded, cancel] = base::WithTimeout(ctx, options_.request_timeout);
  base::ScopedCancel done(cancel);
  // Names the root cause: the caller's context first, then this request's own time limit, then the
  // error itself. Without it an expired deadline would surface as whatever transport error it
  // happened to cause.
  auto ended = [&](base::Error cause) -> base::Error {
    if (ctx.Done()) return ctx.Err().error();
    if (bounded.Done()) {
      return base::MakeError(base::kDeadlineExceeded, "request timed out after {}",
                             base::FormatDuration(options_.request_timeout));
    }
    return cause;
  };

  base::Result<std::string> first = ValidateURL(bounded, url, resolver_);
  if (!first) return ended(first.error());
  std::string current = std::move(*first);
  const HopOptions hop{&options_, &resolver_, share_->get()};
  for (int requests = 1;; ++requests) {
    base::Result<Exchange> ex = Hop(bounded, hop, current);
    if (!ex) return ended(ex.error());
    if (IsRedirect(ex->status) && ex->location) {
      base::Result<std::string> next = websearch::ResolveReference(current, *ex->location);
      if (!next) {
        return base::Error::WithCause("bad redirect location: " + next.error().What(),
                                      next.error());
      }
      base::Result<> allowed = CheckRedirect(bounded, requests, *next, resolver_);
      if (!allowed) return ended(allowed.error());
      current = std::move(*next);
      continue;
    }
    FetchedPage page;
    page.status = ex->status;
    std::string reason = ex->reason.empty() ? std::string(StandardReason(ex->status)) : ex->reason;
    page.status_text =
        reason.empty() ? std::to_string(ex->status) : fmt::format("{} {}", ex->status, reason);
    page.truncated = ex->truncated;
    if (ex->truncated) {
      // Removes the extra byte OnBody kept, and a little more if the limit falls inside a
      // character.
      page.body = std::string(base::CutUtf8(ex->body, options_.max_body));
    } else {
      page.body = std::move(ex->body);
    }
    return page;
  }
}

base::Context WithFetchClient(const base::Context& ctx, FetchClient* client) {
  return base::WithValue(ctx, kFetchClientKey, client);
}

FetchClient& FetchClientFromContext(const base::Context& ctx) {
  // Two null tests: the context may hold no entry, or an entry whose pointer is null; both lead to
  // the shared client.
  FetchClient* const* client = ctx.Value(kFetchClientKey);
  if (client != nullptr && *client != nullptr) return **client;
  return FetchClient::Shared();
}

}  // namespace quorel::tools
