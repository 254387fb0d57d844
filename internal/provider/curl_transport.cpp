#include "internal/provider/curl_transport.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/curl_handles.h"
#include "internal/base/text.h"
#include "internal/provider/http_headers.h"

namespace quorel::provider {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

using base::curl::GlobalInit;
using EasyHandle = base::curl::Easy;
using MultiHandle = base::curl::Multi;
using SlistHandle = base::curl::List;

// An easy handle with the multi handle that drives it. The multi handle keeps
// the connection the last transfer used, so handing the pair to the next
// request for the same origin reuses that connection.
struct Handles {
  MultiHandle multi;
  EasyHandle easy;
  std::string origin;
  base::SteadyTime idle_since;
};

// "scheme://authority" of a URL, lower-cased: which connections a handle holds.
std::string OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  return base::ToLowerAscii(url.substr(0, end));
}

// The URL for messages: scheme, host and path; never user information or a
// query, which may hold credentials.
std::string UrlForMessages(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view prefix;
  if (scheme != std::string_view::npos) {
    prefix = url.substr(0, scheme + 3);
    url.remove_prefix(scheme + 3);
  }
  size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view path = url.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  return fmt::format("{}{}{}", prefix, authority, path);
}

bool IsToken(std::string_view s) { return !s.empty() && ValidateHeader(s, "").has_value(); }

}  // namespace

// Idle handle pairs, newest last. Thread-safe.
class CurlTransport::HandlePool {
 public:
  HandlePool(size_t max_idle, base::Duration max_age) : max_idle_(max_idle), max_age_(max_age) {}

  // A pair that last talked to `origin` when there is one, else the newest idle
  // pair, else a new one. Null when libcurl cannot make handles.
  std::unique_ptr<Handles> Acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Handles>> stale;
    std::unique_ptr<Handles> found;
    {
      std::lock_guard lock(mu_);
      stale = TakeStale(std::chrono::steady_clock::now());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (!found && !idle_.empty()) {
        found = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    stale.clear();  // closes their connections outside the lock
    if (found) return found;

    auto handles = std::make_unique<Handles>();
    handles->multi.reset(curl_multi_init());
    handles->easy.reset(curl_easy_init());
    if (!handles->multi || !handles->easy) return nullptr;
    // One cached connection per pair: the pool's size bounds the idle connections.
    curl_multi_setopt(handles->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return handles;
  }

  void Release(std::unique_ptr<Handles> handles) {
    std::vector<std::unique_ptr<Handles>> stale;
    {
      std::lock_guard lock(mu_);
      handles->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(handles));
      stale = TakeStale(idle_.back()->idle_since);
    }
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // Removes the pairs idle too long and the oldest beyond the limit.
  std::vector<std::unique_ptr<Handles>> TakeStale(base::SteadyTime now) {
    std::vector<std::unique_ptr<Handles>> stale;
    auto keep_from = idle_.begin();
    while (keep_from != idle_.end() && now - (*keep_from)->idle_since > max_age_) ++keep_from;
    if (static_cast<size_t>(idle_.end() - keep_from) > max_idle_) {
      keep_from = idle_.end() - static_cast<std::ptrdiff_t>(max_idle_);
    }
    for (auto it = idle_.begin(); it != keep_from; ++it) stale.push_back(std::move(*it));
    idle_.erase(idle_.begin(), keep_from);
    return stale;
  }

  const size_t max_idle_;
  const base::Duration max_age_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

namespace {

// The hosts no proxy may carry: the environment's no_proxy entries, and always
// the loopback names and addresses.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (base::TrimSpace(list) == "*") return "*";
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// One exchange. It has no thread of its own: the thread waiting on it drives
// libcurl (curl_multi_perform, then curl_multi_poll until the socket is ready),
// first the caller of Send until the head arrived, then the body's reader for as
// long as it waits for bytes. The write callback copies straight into the
// reader's buffer; what does not fit waits in `pending_`, and once that holds
// `body_buffer_bytes` the transfer pauses, so nothing is read from the
// connection ahead of the consumer.
//
// `drive_mu_` is held by whichever thread drives (Send, Read, Close). Other
// threads only raise `abort_` and wake curl_multi_poll (the exchange's context
// ending, Close); the driver then removes the transfer, which drops its
// connection. A finished transfer leaves its connection in the multi handle's
// cache for the next request.
class Transfer {
 public:
  Transfer(std::shared_ptr<CurlTransport::HandlePool> pool, std::unique_ptr<Handles> handles,
           const CurlTransportOptions& options, const base::Context& ctx)
      : pool_(std::move(pool)),
        handles_(std::move(handles)),
        options_(options),
        ctx_(ctx),
        multi_to_wake_(handles_->multi.get()) {}

  ~Transfer() { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  base::Result<> Configure(const HttpRequest& request);
  // Sends the request and drives it until the final status line and headers
  // arrived.
  base::Result<> Start();

  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max);
  // Aborts the transfer unless it finished and hands the handles back to the
  // pool. Idempotent; any thread; makes a blocked Read return.
  void Close();

 private:
  // Drives libcurl until `ready()` holds, the transfer finished (or was
  // aborted), or `ctx` ends (then its error). Holds drive_mu_.
  template <class Ready>
  base::Result<> Drive(const base::Context& ctx, Ready ready);
  // Removes the transfer from its multi handle and records how it ended.
  void Finish(std::optional<base::Error> failure);
  // Why the transfer was aborted: Close, or the end of the exchange's context.
  std::optional<base::Error> AbortError();
  void Wake();
  bool TlsHandshakeOverdue();
  base::Error FailureError(CURLcode code) const;
  size_t PendingSize() const { return pending_.size() - pending_at_; }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnSocket(void* self, curl_socket_t fd, curlsocktype purpose);
  void HeaderLine(std::string_view line);
  size_t WriteBody(const char* data, size_t n);

  std::shared_ptr<CurlTransport::HandlePool> pool_;
  std::unique_ptr<Handles> handles_;
  const CurlTransportOptions options_;
  const base::Context ctx_;

  // Request data that must live as long as the transfer.
  std::string method_;
  std::string url_for_messages_;
  std::string body_;
  SlistHandle header_list_;
  bool https_ = false;
  std::string no_proxy_ = NoProxyList();
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Everything from here to drive_mu_ belongs to the driving thread.
  int status_ = 0;
  Headers headers_;
  bool head_done_ = false;
  // The sockets libcurl opened for this transfer (descriptor and inode), when
  // the first of them connected, and whether TLS is up.
  std::vector<std::pair<int, ino_t>> sockets_;
  std::optional<base::SteadyTime> tcp_connected_at_;
  bool tls_done_ = false;
  bool added_ = false;
  bool finished_ = false;
  bool paused_ = false;
  bool shut_down_ = false;
  std::optional<base::Error> failure_;
  // The reader's buffer while a Read drives, and how much of it is filled.
  char* read_buf_ = nullptr;
  size_t read_cap_ = 0;
  size_t read_len_ = 0;
  // Bytes received beyond the reader's buffer, from pending_at_ on.
  std::string pending_;
  size_t pending_at_ = 0;
  std::mutex drive_mu_;

  std::atomic<bool> abort_{false};
  std::atomic<bool> closed_{false};
  std::mutex wake_mu_;
  CURLM* multi_to_wake_;                    // guarded by wake_mu_; null once handed back
  std::optional<base::Error> abort_error_;  // guarded by wake_mu_: the context's error
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

base::Result<> Transfer::Configure(const HttpRequest& request) {
  if (!IsToken(request.method)) {
    return base::Fail(base::kInvalidArgument, "invalid HTTP method {}",
                      base::Quote(request.method));
  }
  for (char c : request.url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return base::Fail(base::kInvalidArgument,
                        "invalid URL: contains a space or control character");
    }
  }
  method_ = request.method;
  url_for_messages_ = UrlForMessages(request.url);
  https_ = base::ToLowerAscii(request.url.substr(0, 8)) == "https://";

  bool has_content_type = false;
  bool has_expect = false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (auto valid = ValidateHeader(name, value); !valid) {
      curl_slist_free_all(list);
      return std::unexpected(valid.error());
    }
    // The length and framing of the body are the transport's own.
    if (base::EqualFoldAscii(name, "Content-Length") ||
        base::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    has_content_type |= base::EqualFoldAscii(name, "Content-Type");
    has_expect |= base::EqualFoldAscii(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return base::Fail(base::kInternal, "out of memory building request headers");
    }
    list = grown;
  }
  // libcurl would add a form content type to a body and ask large bodies for
  // "100 Continue"; neither unless the caller says so.
  for (const char* suppress :
       {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (suppress == nullptr) continue;
    curl_slist* grown = curl_slist_append(list, suppress);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return base::Fail(base::kInternal, "out of memory building request headers");
    }
    list = grown;
  }
  header_list_.reset(list);
  body_ = request.body;

  CURL* easy = handles_->easy.get();
  curl_easy_reset(easy);
  auto secs = [](base::Duration d) {
    return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  auto msecs = [](base::Duration d) {
    return std::max<long>(1, static_cast<long>(std::chrono::ceil<milliseconds>(d).count()));
  };
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, msecs(options_.connect_timeout));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, secs(options_.keep_alive));
  set(CURLOPT_TCP_KEEPINTVL, secs(options_.keep_alive));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, msecs(options_.expect_continue_timeout));
  set(CURLOPT_MAXAGE_CONN, secs(options_.idle_connection_timeout));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Any encoding libcurl can decode is offered and decoded: some services
  // compress whatever the request says.
  set(CURLOPT_ACCEPT_ENCODING, "");
  // The environment's proxy never carries loopback traffic (a local model
  // server, prompts that must not leave the machine).
  set(CURLOPT_NOPROXY, no_proxy_.c_str());
  // A name lookup still running when the transfer ends is left to finish on its
  // own instead of being waited for.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HTTPHEADER, header_list_.get());
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  if (method_ == "GET" && body_.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD" && body_.empty()) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "POST" || !body_.empty()) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
    }
  }
  if (rc != CURLE_OK) {
    return base::Fail(base::kInternal, "{} {}: configure: {}", method_, url_for_messages_,
                      curl_easy_strerror(rc));
  }
  return base::Ok();
}

base::Result<> Transfer::Start() {
  std::lock_guard drive(drive_mu_);
  on_cancel_.emplace(ctx_.StopToken(), std::function<void()>([this] {
                       base::Result<> why = ctx_.Err();
                       {
                         std::lock_guard lock(wake_mu_);
                         if (!abort_error_) {
                           abort_error_ = why ? base::Error(base::kCancelled) : why.error();
                         }
                       }
                       abort_.store(true);
                       Wake();
                     }));
  if (CURLMcode mc = curl_multi_add_handle(handles_->multi.get(), handles_->easy.get());
      mc != CURLM_OK) {
    return base::Fail(base::kInternal, "{} {}: {}", method_, url_for_messages_,
                      curl_multi_strerror(mc));
  }
  added_ = true;
  base::Result<> driven = Drive(ctx_, [this] { return head_done_; });
  if (head_done_) return base::Ok();
  if (std::optional<base::Error> aborted = AbortError()) return std::unexpected(*aborted);
  if (!driven) return driven;
  if (failure_) return std::unexpected(*failure_);
  return base::Fail(base::kUnavailable, "{} {}: no response", method_, url_for_messages_);
}

template <class Ready>
base::Result<> Transfer::Drive(const base::Context& ctx, Ready ready) {
  std::optional<std::stop_callback<std::function<void()>>> wake_on_end;
  if (ctx.StopToken().stop_possible()) {
    wake_on_end.emplace(ctx.StopToken(), std::function<void()>([this] { Wake(); }));
  }
  CURLM* multi = handles_->multi.get();
  CURL* easy = handles_->easy.get();
  for (;;) {
    // A paused transfer waits for its reader to take the bytes already here.
    if (ready() || finished_ || paused_) return base::Ok();
    if (std::optional<base::Error> aborted = AbortError()) {
      Finish(std::move(aborted));
      return base::Ok();
    }
    QUOREL_RETURN_IF_ERROR(ctx.Err());

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Finish(base::MakeError(base::kInternal, "{} {}: {}", method_, url_for_messages_,
                             curl_multi_strerror(mc)));
      continue;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
      CURLcode code = msg->data.result;
      Finish(code == CURLE_OK ? std::nullopt : std::optional(FailureError(code)));
    }
    if (ready() || finished_ || paused_) continue;
    if (TlsHandshakeOverdue()) {
      Finish(base::MakeError(base::kUnavailable, "{} {}: TLS handshake timeout", method_,
                             url_for_messages_));
      continue;
    }
    // Returns when the socket is ready, at curl's own next timer, or when an
    // abort or the end of ctx wakes it; the short wait during a TLS handshake
    // lets its limit be checked.
    int wait_ms = 1000;
    if (https_ && !tls_done_ && !head_done_) {
      wait_ms = static_cast<int>(std::clamp<int64_t>(
          duration_cast<milliseconds>(options_.tls_handshake_timeout).count() / 10, 1, 1000));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      Finish(base::MakeError(base::kInternal, "{} {}: {}", method_, url_for_messages_,
                             curl_multi_strerror(mc)));
    }
  }
}

void Transfer::Finish(std::optional<base::Error> failure) {
  if (finished_) return;
  if (added_) {
    // Removing an unfinished transfer closes its connection; a finished one
    // leaves it in the multi handle's cache.
    curl_multi_remove_handle(handles_->multi.get(), handles_->easy.get());
    added_ = false;
  }
  finished_ = true;
  failure_ = std::move(failure);
}

std::optional<base::Error> Transfer::AbortError() {
  if (closed_.load()) return base::Error(base::kClosed, "response body closed");
  {
    std::lock_guard lock(wake_mu_);
    if (abort_error_) return abort_error_;
  }
  // The context may have ended with its callback still to run.
  if (base::Result<> live = ctx_.Err(); !live) return std::move(live).error();
  return std::nullopt;
}

void Transfer::Wake() {
  std::lock_guard lock(wake_mu_);
  if (multi_to_wake_ != nullptr) curl_multi_wakeup(multi_to_wake_);
}

// libcurl bounds connecting as a whole; the TLS handshake gets its own, shorter
// limit here. It runs from the moment one of the transfer's new sockets is
// connected (through a proxy that includes opening the tunnel) until libcurl
// reports the handshake done. Reused connections are past their handshake.
bool Transfer::TlsHandshakeOverdue() {
  if (!https_ || head_done_ || tls_done_ || sockets_.empty()) return false;
  curl_off_t tls_done_us = 0;
  if (curl_easy_getinfo(handles_->easy.get(), CURLINFO_APPCONNECT_TIME_T, &tls_done_us) ==
          CURLE_OK &&
      tls_done_us != 0) {
    tls_done_ = true;
    return false;
  }
  base::SteadyTime now = std::chrono::steady_clock::now();
  if (!tcp_connected_at_) {
    for (const auto& [fd, inode] : sockets_) {
      // The inode tells that the descriptor still is the socket libcurl made.
      struct stat st;
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::fstat(fd, &st) == 0 && st.st_ino == inode &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcp_connected_at_ = now;
        break;
      }
    }
    return false;
  }
  return now - *tcp_connected_at_ > options_.tls_handshake_timeout;
}

int Transfer::OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  struct stat st;
  if (purpose == CURLSOCKTYPE_IPCXN && ::fstat(fd, &st) == 0) {
    static_cast<Transfer*>(self)->sockets_.emplace_back(fd, st.st_ino);
  }
  return CURL_SOCKOPT_OK;
}

base::Error Transfer::FailureError(CURLcode code) const {
  std::string detail =
      error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
  base::Error err =
      base::MakeError(base::kUnavailable, "{} {}: {}", method_, url_for_messages_, detail);
  // Refused, or no route to the host: nothing listens where the request goes.
  if (code == CURLE_COULDNT_CONNECT) err.SetPayload(ConnectRefused{});
  return err;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t n = size * count;
  try {
    transfer->HeaderLine(std::string_view(data, n));
  } catch (...) {
    return 0;  // fails the transfer
  }
  return n;
}

void Transfer::HeaderLine(std::string_view line) {
  if (head_done_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after "100 Continue", say): its own head only.
    status_ = 0;
    headers_.clear();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      int value = 0;
      for (char c : code) value = c >= '0' && c <= '9' ? value * 10 + (c - '0') : -1000;
      status_ = code.size() == 3 && value > 0 ? value : 0;
    }
    return;
  }
  if (line.empty()) {
    // The end of a head. Interim (1xx) heads are skipped; the next one follows.
    if (status_ >= 100 && status_ < 200 && status_ != 101) return;
    head_done_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // An obsolete folded continuation of the previous header's value.
    std::string_view more = base::TrimSpace(line);
    std::string& value = headers_.back().second;
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers_.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                        std::string(base::TrimSpace(line.substr(colon + 1))));
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  try {
    return static_cast<Transfer*>(self)->WriteBody(data, size * count);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t Transfer::WriteBody(const char* data, size_t n) {
  const size_t room = read_buf_ != nullptr ? read_cap_ - read_len_ : 0;
  if (room == 0 && PendingSize() >= options_.body_buffer_bytes) {
    // libcurl keeps these bytes and hands them over again when resumed.
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t direct = std::min(room, n);
  if (direct > 0) {
    std::memcpy(read_buf_ + read_len_, data, direct);
    read_len_ += direct;
  }
  if (direct < n) {
    if (pending_at_ == pending_.size()) {
      pending_.clear();
      pending_at_ = 0;
    }
    pending_.append(data + direct, n - direct);
  }
  return n;
}

// An abort normally ends the transfer through the driver's loop; this also stops
// it from inside a long libcurl call.
int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->abort_.load() ? 1 : 0;
}

base::Result<size_t> Transfer::Read(const base::Context& ctx, char* buf, size_t max) {
  std::lock_guard drive(drive_mu_);
  for (;;) {
    if (closed_.load()) return base::Error(base::kClosed, "response body closed");
    if (!finished_ || failure_) {
      if (std::optional<base::Error> aborted = AbortError()) {
        Finish(*aborted);
        return std::unexpected(*aborted);
      }
    }
    if (PendingSize() > 0) {
      size_t n = std::min(max, PendingSize());
      std::memcpy(buf, pending_.data() + pending_at_, n);
      pending_at_ += n;
      return n;
    }
    if (max == 0) return size_t{0};
    if (finished_) {
      if (failure_) return std::unexpected(*failure_);
      return size_t{0};
    }
    QUOREL_RETURN_IF_ERROR(ctx.Err());

    read_buf_ = buf;
    read_cap_ = max;
    read_len_ = 0;
    base::Result<> driven = base::Ok();
    if (paused_) {
      paused_ = false;
      if (CURLcode rc = curl_easy_pause(handles_->easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
        Finish(FailureError(rc));
      }
    }
    if (read_len_ == 0) driven = Drive(ctx, [this] { return read_len_ > 0; });
    size_t got = read_len_;
    read_buf_ = nullptr;
    read_cap_ = 0;
    read_len_ = 0;
    if (got > 0) return got;
    if (!driven) return std::unexpected(std::move(driven).error());
  }
}

void Transfer::Close() {
  closed_.store(true);
  abort_.store(true);
  Wake();
  std::lock_guard drive(drive_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  on_cancel_.reset();
  {
    std::lock_guard lock(wake_mu_);
    multi_to_wake_ = nullptr;
  }
  Finish(base::Error(base::kClosed, "response body closed"));
  // Drops every pointer into this transfer before the handle is reused.
  curl_easy_reset(handles_->easy.get());
  pool_->Release(std::move(handles_));
}

class CurlResponseBody final : public ResponseBody {
 public:
  explicit CurlResponseBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~CurlResponseBody() override { transfer_->Close(); }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max) override {
    return transfer_->Read(ctx, buf, max);
  }
  void Close() override { transfer_->Close(); }

 private:
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

CurlTransport::CurlTransport() : CurlTransport(CurlTransportOptions{}) {}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(options),
      pool_(std::make_shared<HandlePool>(options.max_idle_connections,
                                         options.idle_connection_timeout)) {
  GlobalInit();
}

CurlTransport::~CurlTransport() = default;

size_t CurlTransport::IdleHandles() const { return pool_->Size(); }

base::Result<HttpResponse> CurlTransport::Send(const base::Context& ctx,
                                               const HttpRequest& request) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<Handles> handles = pool_->Acquire(OriginOf(request.url));
  if (!handles) return base::Fail(base::kInternal, "libcurl could not make a handle");
  handles->origin = OriginOf(request.url);
  auto transfer = std::make_unique<Transfer>(pool_, std::move(handles), options_, ctx);
  QUOREL_RETURN_IF_ERROR(transfer->Configure(request));
  if (base::Result<> started = transfer->Start(); !started) {
    transfer->Close();
    return std::unexpected(std::move(started).error());
  }
  HttpResponse response;
  response.status = transfer->status();
  response.headers = transfer->TakeHeaders();
  response.body = std::make_unique<CurlResponseBody>(std::move(transfer));
  return response;
}

}  // namespace quorel::provider
