#include "internal/relay/file_blocks.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/curl_handles.h"
#include "internal/base/text.h"
#include "internal/relay/address_guard.h"
#include "internal/relay/relay_error.h"
#include "internal/teamchat/crypto.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::relay {
namespace {

using base::Quote;
using Steady = std::chrono::steady_clock;

// Redirects: at most 2 followed, so a third is refused at the 3rd request.
constexpr int kMaxRequests = 3;
// Bytes of an answer's body fetched ahead of its reader: a download runs on
// a thread of its own this far ahead, so the network keeps moving while the
// reader works on what it has. Other answers are short and get little room.
constexpr size_t kAheadCap = 4 << 20;
constexpr size_t kShortBodyCap = 64 << 10;
// What libcurl reads from the socket at a time for a download.
constexpr long kDownloadRecvBuffer = 512 << 10;
// A reader with nothing buffered is woken once this much has come (or the
// end), not for every piece libcurl hands over.
constexpr size_t kReaderWake = 256 << 10;


std::optional<std::string> UrlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// Where one request may connect.
struct Hop {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
  std::vector<tools::IpAddress> addresses;
  std::string resolve_entry;  // "host:port:addr,[v6]" for a name, else empty
};

// The relay address rules for an http(s) URL: a host, a listed host resolved
// once, any other through the host rule; clear text only to a listed host.
base::Result<Hop> CheckHop(const base::Context& ctx, std::string url,
                           tools::HostResolver& resolver) {
  base::curl::Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return base::Fail("teamchat: неверный адрес relay: {}", Quote(url));
  }
  Hop hop;
  hop.url = UrlPart(u.get(), CURLUPART_URL).value_or(url);
  hop.scheme = base::ToLowerAscii(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  if (hop.scheme != "http" && hop.scheme != "https") {
    return base::Fail("teamchat: схема {} не поддерживается — нужен ws:// или wss://",
                      Quote(hop.scheme));
  }
  hop.host = UrlPart(u.get(), CURLUPART_HOST).value_or("");
  if (hop.host.size() >= 2 && hop.host.front() == '[' && hop.host.back() == ']') {
    hop.host = hop.host.substr(1, hop.host.size() - 2);
  }
  if (hop.host.empty()) return base::Fail("teamchat: в адресе relay нет хоста: {}", Quote(url));
  hop.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  QUOREL_ASSIGN_OR_RETURN(hop.addresses, ResolveRelayHost(ctx, hop.host, resolver));
  if (hop.scheme == "http" && !HostAllowlisted(hop.host)) {
    return base::Fail(
        "teamchat: открытый канал http:// к {} запрещён — нужен https:// (TLS). Свой relay в "
        "локальной сети добавьте в {}",
        Quote(hop.host), kRelayHostsVar);
  }
  if (!tools::IpAddress::Parse(hop.host)) {
    hop.resolve_entry = hop.host + ":" + hop.port + ":";
    for (size_t i = 0; i < hop.addresses.size(); ++i) {
      if (i > 0) hop.resolve_entry += ",";
      const tools::IpAddress& ip = hop.addresses[i];
      hop.resolve_entry += ip.is_v4() ? ip.ToString() : "[" + ip.ToString() + "]";
    }
  }
  return hop;
}

// The body of an upload between the writer's thread and the transfer, as a
// queue of pieces that libcurl copies from where they are: a written piece
// is the writer's own memory, and Write returns once all of it is taken; a
// handed-over buffer belongs to the queue until sent, so the writer goes on
// filling the next one meanwhile.
class Pipe final : public BlockSink {
 public:
  explicit Pipe(CURLM* wake) : wake_(wake) {}

  base::Result<> Write(std::string_view bytes) override {
    if (bytes.empty()) return IsEnded() ? Refused() : base::Ok();
    std::unique_lock lock(mu_);
    if (ended_) return Refused();
    const uint64_t mine = Push(lock, Piece{{}, bytes});
    // The transfer never touches the bytes again once the write returns.
    cv_.wait(lock, [&] { return ended_ || sent_ >= mine; });
    if (sent_ < mine) {
      queue_.clear();  // nothing is read from the queue once ended
      return Refused();
    }
    return base::Ok();
  }

  base::Result<> Give(std::string& bytes) override {
    if (bytes.empty()) return IsEnded() ? Refused() : base::Ok();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || queue_.size() < kGivenQueued; });
    if (ended_) return Refused();
    std::string owned = std::move(bytes);
    bytes = std::move(spare_);
    spare_.clear();
    Piece piece{std::move(owned), {}};
    piece.view = piece.owned;
    Push(lock, std::move(piece));
    return base::Ok();
  }

  // The writer returned.
  void Finish(base::Result<> result) {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (!result && !ended_) error_ = result.error();
    curl_multi_wakeup(wake_);
  }

  std::stop_token Ended() override { return ended_source_.get_token(); }

  // The transfer no longer reads; a blocked Write fails.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    ended_source_.request_stop();
  }

  // For the read callback: bytes copied, 0 at the end, nullopt when empty for
  // now; sets `failed` when the writer failed.
  std::optional<size_t> Take(char* out, size_t cap, bool& failed) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      if (!finished_) return std::nullopt;
      failed = error_.has_value();
      return 0;
    }
    Piece& front = queue_.front();
    const size_t n = std::min(cap, front.view.size());
    std::memcpy(out, front.view.data(), n);
    front.view.remove_prefix(n);
    if (front.view.empty()) {
      // A sent buffer is kept (one at most) for the writer to fill next.
      if (!front.owned.empty() && spare_.empty()) spare_ = std::move(front.owned);
      queue_.pop_front();
      ++sent_;
      cv_.notify_all();
    }
    return n;
  }

  bool Ready() {
    std::lock_guard lock(mu_);
    return !queue_.empty() || finished_;
  }
  uint64_t moved() {
    std::lock_guard lock(mu_);
    return moved_;
  }
  std::optional<base::Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  // Buffers handed over and not yet sent, the one being sent included.
  static constexpr size_t kGivenQueued = 2;

  struct Piece {
    std::string owned;      // a handed-over buffer, or empty
    std::string_view view;  // what is left to send, in `owned` or the writer's memory
  };

  static base::Result<> Refused() { return base::Fail("teamchat: запрос блока уже завершён"); }
  bool IsEnded() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Queues a piece and wakes the transfer; the piece's number.
  uint64_t Push(std::unique_lock<std::mutex>& lock, Piece piece) {
    moved_ += piece.view.size();
    queue_.push_back(std::move(piece));
    const uint64_t number = ++pushed_;
    lock.unlock();
    curl_multi_wakeup(wake_);
    lock.lock();
    return number;
  }

  CURLM* wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::string spare_;
  uint64_t pushed_ = 0;  // pieces queued so far
  uint64_t sent_ = 0;    // pieces taken whole so far
  bool finished_ = false;
  bool ended_ = false;
  uint64_t moved_ = 0;
  std::optional<base::Error> error_;
  std::stop_source ended_source_;
};

// An answer's body between the thread that drives the transfer (which puts)
// and its reader (which takes), a ring with a fixed room allocated at the
// first byte. The ring's bytes are copied outside the lock: one side only
// ever touches the part of the ring the other has handed over. A reader
// waiting with nothing buffered gets the next bytes straight into its own
// buffer instead (copied under the lock, so it can stop waiting at any time).
class BodyBuffer {
 public:
  explicit BodyBuffer(size_t cap) : cap_(cap) {}

  // All of `bytes` or nothing (false: no room for them now).
  bool Put(std::string_view bytes) {
    size_t at = 0;
    {
      std::lock_guard lock(mu_);
      if (direct_ != nullptr && tail_ == head_ && direct_cap_ - direct_len_ >= bytes.size()) {
        std::memcpy(direct_ + direct_len_, bytes.data(), bytes.size());
        direct_len_ += bytes.size();
        if (direct_len_ >= want_) cv_.notify_all();
        return true;
      }
      if (cap_ - (tail_ - head_) < bytes.size()) return false;
      at = tail_;
    }
    if (!ring_) ring_ = std::make_unique_for_overwrite<char[]>(cap_);
    Copy(at, bytes);
    std::lock_guard lock(mu_);
    tail_ += bytes.size();
    if (want_ > 0) cv_.notify_all();
    return true;
  }

  // Up to `n` buffered bytes into `out`; 0 when none.
  size_t Take(char* out, size_t n) {
    size_t at = 0;
    {
      std::lock_guard lock(mu_);
      n = std::min(n, tail_ - head_);
      at = head_;
    }
    if (n == 0) return 0;
    const size_t from = at % cap_;
    const size_t first = std::min(n, cap_ - from);
    std::memcpy(out, ring_.get() + from, first);
    std::memcpy(out + first, ring_.get(), n - first);
    std::lock_guard lock(mu_);
    head_ += n;
    return n;
  }

  void Discard() {
    std::lock_guard lock(mu_);
    head_ = tail_;
  }

  size_t Buffered() {
    std::lock_guard lock(mu_);
    return tail_ - head_;
  }
  size_t Room() { return cap_ - Buffered(); }
  size_t cap() const { return cap_; }

  // The transfer is over: its outcome, given once.
  void Close(base::Result<> outcome) {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!outcome) error_ = outcome.error();
    cv_.notify_all();
  }

  // With nothing buffered: waits until `want` bytes (at most `n`) came
  // straight into `out`, bytes went to the ring, the close, or the end of
  // `ctx`; the count that came into `out`.
  size_t WaitInto(const base::Context& ctx, char* out, size_t n, size_t want) {
    std::unique_lock lock(mu_);
    if (tail_ > head_ || closed_ || n == 0) return 0;
    direct_ = out;
    direct_cap_ = n;
    direct_len_ = 0;
    want_ = std::clamp<size_t>(want, 1, n);
    ctx.Wait(cv_, lock, [&] { return direct_len_ >= want_ || tail_ > head_ || closed_; });
    const size_t got = direct_len_;
    direct_ = nullptr;
    direct_cap_ = direct_len_ = want_ = 0;
    return got;
  }
  // Once closed and drained: the outcome (ok is the end of the body).
  std::optional<base::Result<>> End() {
    std::lock_guard lock(mu_);
    if (!closed_ || tail_ > head_) return std::nullopt;
    if (error_) return std::unexpected(*error_);
    return base::Ok();
  }

 private:
  void Copy(size_t at, std::string_view bytes) {
    const size_t from = at % cap_;
    const size_t first = std::min(bytes.size(), cap_ - from);
    std::memcpy(ring_.get() + from, bytes.data(), first);
    std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  }

  const size_t cap_;
  std::unique_ptr<char[]> ring_;  // touched outside the lock, see above
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t head_ = 0;  // bytes taken so far
  size_t tail_ = 0;  // bytes put so far
  // A waiting reader: its buffer, room, bytes put there, and the count that
  // wakes it (0: none waits).
  char* direct_ = nullptr;
  size_t direct_cap_ = 0;
  size_t direct_len_ = 0;
  size_t want_ = 0;
  bool closed_ = false;
  std::optional<base::Error> error_;
};

// One request of a chain, driven on one thread at a time (the caller's, or
// a download's own once its headers are read).
class Transfer {
 public:
  Transfer(const BlockOptions& options, Hop hop) : options_(options), hop_(std::move(hop)) {}

  ~Transfer() {
    if (pipe_) pipe_->End();
    if (writer_.joinable()) writer_.join();
    if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  base::Result<> Start(const std::string& method,
                       const std::vector<teamchat::Crypto::Header>& headers,
                       const BlockWriter* write) {
    base::curl::GlobalInit();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return base::Fail(base::kInternal, "curl: cannot create a handle");
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, hop_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1'000L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (method == "GET") {
      // Fewer, larger reads from the socket; the body still reaches OnBody in
      // libcurl's usual pieces.
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadRecvBuffer);
      body_ = std::make_unique<BodyBuffer>(kAheadCap);
    } else {
      body_ = std::make_unique<BodyBuffer>(kShortBodyCap);
    }
    if (!hop_.resolve_entry.empty()) {
      resolve_.reset(curl_slist_append(nullptr, hop_.resolve_entry.c_str()));
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.get());
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
    if (method == "PUT") list = curl_slist_append(list, "Content-Type: application/octet-stream");
    header_list_.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());
    if (method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
    } else if (method == "DELETE") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      return base::Fail(base::kInternal, "curl: cannot start the request");
    }
    if (write != nullptr) {
      pipe_ = std::make_unique<Pipe>(multi_.get());
      writer_ = std::thread([pipe = pipe_.get(), write] {
        base::Result<> r = base::Ok();
        try {
          r = (*write)(*pipe);
        } catch (const std::exception& ex) {
          r = base::Fail("teamchat: запись блока: {}", ex.what());
        }
        pipe->Finish(std::move(r));
      });
    }
    last_progress_ = Steady::now();
    return base::Ok();
  }

  // Drives the transfer until `until()` holds or it ends.
  base::Result<> Pump(const base::Context& ctx, const std::function<bool()>& until) {
    CURLM* m = multi_.get();
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (done_ || until()) return base::Ok();
      if (auto err = ctx.Err(); !err) return err;
      if (read_paused_ && pipe_ && pipe_->Ready()) {
        read_paused_ = false;
        curl_easy_pause(easy_.get(), write_paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
      }
      // Resumed once a good part of the room is free again, not at every
      // piece the reader takes.
      if (write_paused_ && body_->Room() >= body_->cap() / 4) {
        write_paused_ = false;
        last_progress_ = Steady::now();
        curl_easy_pause(easy_.get(), read_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || until()) continue;
      // The reader may have made room between a refused piece and the pause,
      // before it could see the pause and wake this loop.
      if (write_paused_ && body_->Room() >= body_->cap() / 4) continue;
      uint64_t moved = moved_ + (pipe_ ? pipe_->moved() : 0);
      Steady::time_point now = Steady::now();
      // An upload whose writer has nothing yet waits for its own body, not
      // for the relay.
      const bool awaiting_body = read_paused_ && pipe_ && !pipe_->Ready();
      if (moved != last_moved_ || awaiting_body) {
        last_moved_ = moved;
        last_progress_ = now;
      } else if (!write_paused_ && now - last_progress_ >= options_.stall_timeout) {
        return base::Fail(base::kDeadlineExceeded, "teamchat: relay не отвечает {} (блок {})",
                          base::FormatDuration(options_.stall_timeout), hop_.host);
      }
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          options_.stall_timeout - (now - last_progress_));
      int wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms.count() + 1, 1, 200));
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
  }

  // The transfer's outcome once done.
  base::Result<> Outcome() const {
    if (dial_error_) return std::unexpected(*dial_error_);
    if (pipe_) {
      if (auto err = pipe_->error()) return std::unexpected(*err);
    }
    if (result_ != CURLE_OK) {
      return base::Fail("teamchat: запрос блока к {}: {}", hop_.host, curl_easy_strerror(result_));
    }
    return base::Ok();
  }

  bool done() const { return done_; }
  bool headers_done() const { return headers_done_; }
  long status() const { return status_; }
  const std::string& location() const { return location_; }
  const Hop& hop() const { return hop_; }

  BodyBuffer& body() { return *body_; }
  CURLM* multi() const { return multi_.get(); }
  // Set by the transfer when the body has no room; the reader then wakes it
  // once it has taken bytes.
  bool body_paused() const { return write_paused_; }

 private:
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    std::optional<tools::IpAddress> ip = tools::IpAddress::FromSockaddr(&address->addr,
                                                                        address->addrlen);
    bool allowed = ip && std::find(t->hop_.addresses.begin(), t->hop_.addresses.end(), *ip) !=
                             t->hop_.addresses.end();
    if (!allowed) {
      t->dial_error_ = base::MakeError(
          base::kPermissionDenied, "teamchat: соединение с {} не прошло проверку адреса relay",
          ip ? ip->ToString() : std::string("?"));
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    t->moved_ += line.size();
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      t->status_ = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      t->location_.clear();
    } else if (line.size() > 9 && base::ToLowerAscii(line.substr(0, 9)) == "location:") {
      t->location_ = std::string(base::TrimSpace(line.substr(9)));
    } else if (base::TrimSpace(line).empty() && t->status_ >= 200) {
      t->headers_done_ = true;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view bytes(data, size * n);
    // libcurl keeps what a paused write refused and hands it over again.
    if (!t->body_->Put(bytes)) {
      t->write_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->moved_ += bytes.size();
    return size * n;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    bool failed = false;
    std::optional<size_t> got = t->pipe_->Take(out, size * n, failed);
    if (!got) {
      t->read_paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    if (failed) return CURL_READFUNC_ABORT;
    t->moved_ += *got;
    return *got;
  }

  const BlockOptions options_;
  Hop hop_;
  base::curl::Easy easy_;
  base::curl::Multi multi_;
  base::curl::List resolve_;
  base::curl::List header_list_;
  std::unique_ptr<Pipe> pipe_;
  std::thread writer_;
  std::optional<base::Error> dial_error_;
  long status_ = 0;
  std::string location_;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::unique_ptr<BodyBuffer> body_;
  bool read_paused_ = false;
  std::atomic<bool> write_paused_ = false;
  uint64_t moved_ = 0;
  uint64_t last_moved_ = 0;
  Steady::time_point last_progress_;
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL of a Location relative to `from`.
base::Result<std::string> ResolveLocation(const std::string& from, const std::string& location) {
  base::curl::Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return base::Fail("teamchat: неверный адрес редиректа {}", Quote(location));
  }
  return UrlPart(u.get(), CURLUPART_URL).value_or(location);
}

bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

struct BlockRequest {
  std::string method;
  std::string action;
  const BlockWriter* write = nullptr;
};

// Sends the request and follows redirects; returns the transfer of the final
// answer with its headers read.
base::Result<std::unique_ptr<Transfer>> Exchange(const base::Context& ctx, std::string_view base,
                                                 std::string_view room_id,
                                                 std::string_view file_id,
                                                 const BlockRequest& req,
                                                 const teamchat::Crypto& identity,
                                                 const BlockOptions& options) {
  if (!ValidId(room_id) || !ValidId(file_id)) {
    return base::Fail(base::kInvalidArgument, "teamchat: неверный id комнаты или блока: {}/{}",
                      Quote(room_id), Quote(file_id));
  }
  tools::HostResolver& resolver =
      options.resolver != nullptr ? *options.resolver : tools::SystemResolver::Get();
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock::Get();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    clock.Now().time_since_epoch())
                    .count();
  QUOREL_ASSIGN_OR_RETURN(auto headers,
                          identity.FileAuthHeaders(req.action, room_id, file_id, now));
  std::string url = std::string(base::TrimSpace(base)) + "/files/" + std::string(room_id) + "/" +
                    std::string(file_id);
  for (int requests = 1;; ++requests) {
    QUOREL_ASSIGN_OR_RETURN(Hop hop, CheckHop(ctx, url, resolver));
    auto t = std::make_unique<Transfer>(options, std::move(hop));
    QUOREL_RETURN_IF_ERROR(t->Start(req.method, headers, req.write));
    QUOREL_RETURN_IF_ERROR(t->Pump(ctx, [&] { return t->headers_done(); }));
    if (!t->headers_done()) {
      QUOREL_RETURN_IF_ERROR(t->Outcome());
      return base::Fail("teamchat: relay оборвал ответ на запрос блока");
    }
    if (!IsRedirect(t->status()) || t->location().empty()) return t;
    if (requests >= kMaxRequests) {
      return base::Fail("teamchat: слишком много редиректов ({})", requests);
    }
    QUOREL_ASSIGN_OR_RETURN(std::string next, ResolveLocation(t->hop().url, t->location()));
    if (t->hop().scheme == "https" && base::ToLowerAscii(next).starts_with("http://")) {
      return base::Fail("teamchat: редирект с https на http запрещён: {}", Quote(next));
    }
    url = std::move(next);
  }
}

// A fetched body: the transfer runs on a thread of its own, at most the
// body buffer's room ahead of the reader, and ends with the request's
// context or when the body is dropped.
class CurlBlobBody final : public BlobBody {
 public:
  CurlBlobBody(const base::Context& ctx, std::unique_ptr<Transfer> t) : t_(std::move(t)) {
    auto [fetch_ctx, cancel] = base::WithCancel(ctx);
    cancel_ = std::move(cancel);
    fetch_ = std::thread([this, fetch_ctx = std::move(fetch_ctx)] {
      base::Result<> outcome = base::Ok();
      try {
        outcome = t_->Pump(fetch_ctx, [] { return false; });
        if (outcome) outcome = t_->Outcome();
      } catch (const std::exception& ex) {
        outcome = base::Fail("teamchat: запрос блока: {}", ex.what());
      }
      t_->body().Close(std::move(outcome));
    });
  }
  ~CurlBlobBody() override {
    cancel_();
    fetch_.join();
  }
  CurlBlobBody(const CurlBlobBody&) = delete;
  CurlBlobBody& operator=(const CurlBlobBody&) = delete;

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) override {
    if (cap == 0) return 0;
    BodyBuffer& body = t_->body();
    for (;;) {
      if (size_t n = body.Take(buf, cap); n > 0) {
        // The transfer resumes at a quarter of the room; waking it sooner
        // only spins it.
        if (t_->body_paused() && body.Room() >= body.cap() / 4) curl_multi_wakeup(t_->multi());
        return n;
      }
      if (auto end = body.End()) {
        QUOREL_RETURN_IF_ERROR(*end);
        return 0;
      }
      // Nothing buffered: the next bytes come straight into `buf`.
      if (size_t n = body.WaitInto(ctx, buf, cap, std::min(cap, kReaderWake)); n > 0) return n;
      QUOREL_RETURN_IF_ERROR(ctx.Err());
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
  base::CancelFunc cancel_;
  std::thread fetch_;
};

}  // namespace

base::Result<std::string> BlobBody::ReadAll(const base::Context& ctx) {
  std::string out;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(size_t n, Read(ctx, chunk.data(), chunk.size()));
    if (n == 0) return out;
    out.append(chunk.data(), n);
  }
}

base::Result<int> UploadRelayBlob(const base::Context& ctx, std::string_view base,
                                  std::string_view room_id, std::string_view file_id,
                                  const BlockWriter& write, const teamchat::Crypto& identity,
                                  const BlockOptions& options) {
  BlockRequest req{"PUT", "upload", &write};
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Transfer> t,
                          Exchange(ctx, base, room_id, file_id, req, identity, options));
  // A refusal ends the upload: the rest of the body is not sent. (A body that
  // is still being fed may never come, and libcurl does not end a transfer
  // whose sending waits for it.)
  if (t->status() >= 400) return static_cast<int>(t->status());
  // The answer's body is read to its end and dropped.
  QUOREL_RETURN_IF_ERROR(t->Pump(ctx, [&] {
    t->body().Discard();
    return false;
  }));
  QUOREL_RETURN_IF_ERROR(t->Outcome());
  return static_cast<int>(t->status());
}

base::Result<std::unique_ptr<BlobBody>> DownloadRelayBlob(const base::Context& ctx,
                                                          std::string_view base,
                                                          std::string_view room_id,
                                                          std::string_view file_id,
                                                          const teamchat::Crypto& identity,
                                                          const BlockOptions& options) {
  BlockRequest req{"GET", "download", nullptr};
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Transfer> t,
                          Exchange(ctx, base, room_id, file_id, req, identity, options));
  if (t->status() >= 400) {
    return std::unexpected(RelayError(fmt::format("download blob: HTTP {}", t->status())));
  }
  return std::unique_ptr<BlobBody>(std::make_unique<CurlBlobBody>(ctx, std::move(t)));
}

base::Result<> DeleteRelayBlob(const base::Context& ctx, std::string_view base,
                               std::string_view room_id, std::string_view file_id,
                               const teamchat::Crypto& identity, const BlockOptions& options) {
  BlockRequest req{"DELETE", "delete", nullptr};
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Transfer> t,
                          Exchange(ctx, base, room_id, file_id, req, identity, options));
  if (t->status() >= 400) {
    return std::unexpected(RelayError(fmt::format("delete blob: HTTP {}", t->status())));
  }
  return base::Ok();
}

}  // namespace quorel::relay
