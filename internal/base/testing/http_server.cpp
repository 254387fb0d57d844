/*
 * Runs a scripted HTTP/1.1 server on loopback sockets. AcceptLoop gives each connection its own
 * thread, where Serve parses one request through Reader, ReadHead and ReadBody, records it, picks
 * a handler and lets it answer through a ResponseWriter, whose Finish completes the framing and
 * closes the socket. Sockets are non-blocking; blocked reads and writes wait in WaitFor, which
 * also polls a descriptor tied to the server's context, and this is how Stop gets threads out of
 * socket waits. mu_ guards handlers, routes, recorded requests and the connection list, and is not
 * held while a handler runs.
 */
#include "internal/base/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorel::base::testing {
namespace {

using namespace std::chrono_literals;

// The request line and headers together; more is answered with 431.
constexpr size_t kMaxHeadBytes = 1 << 20;
// A chunk-size line ("1a2b;ext=1") longer than this is malformed.
constexpr size_t kMaxChunkLine = 4096;
// How long a finished response waits for the client to close before closing itself.
constexpr Duration kLingerAfterResponse = 2s;
// How long Reset waits for written bytes to be acknowledged before resetting.
constexpr Duration kResetFlushLimit = 1s;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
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
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

enum class Readiness { kReady, kStopped, kTimedOut };

// Waits until `fd` has one of `events` (or an error), the server stops (`stop_fd` readable) or
// `timeout` passes (none when nullopt). Stopping wins over readiness.
Readiness WaitFor(int fd, short events, int stop_fd, std::optional<Duration> timeout) {
  // The deadline is fixed once, so a poll that is interrupted or returns early resumes with the
  // time left instead of starting the full timeout again.
  std::optional<SteadyTime> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, because with 0.4ms left a truncated wait of 0 would make poll return at once
      // and spin until the deadline; ceil gives 1ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Readiness::kStopped;
    }
    if (fds[1].revents != 0) return Readiness::kStopped;
    if (fds[0].revents != 0) return Readiness::kReady;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Readiness::kTimedOut;
  }
}

// Buffered reads from a non-blocking socket that give up when the server stops.
class Reader {
 public:
  enum class Status { kOk, kGone, kTooLong };

  Reader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // The next line without its "\n" or "\r\n"; kTooLong once more than `max` bytes arrived
  // without a line end.
  Status ReadLine(std::string& line, size_t max) {
    // Counts the bytes of the unfinished line already searched, relative to start_, so it stays
    // right when Fill drops consumed bytes from the front, and no byte is searched twice.
    size_t scanned = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start_ + scanned);
      if (nl != std::string::npos) {
        if (nl - start_ > max) return Status::kTooLong;
        line.assign(buf_, start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = nl + 1;
        return Status::kOk;
      }
      scanned = buf_.size() - start_;
      if (scanned > max) return Status::kTooLong;
      if (!Fill()) return Status::kGone;
    }
  }

  // Appends exactly `n` bytes to `out`; false when the connection ends first.
  bool ReadExact(size_t n, std::string& out) {
    // Takes what is buffered first and refills only when that runs out, so bytes beyond `n` stay
    // in buf_ for the next ReadLine. On false, `out` keeps the bytes that did arrive.
    while (n > 0) {
      if (start_ == buf_.size() && !Fill()) return false;
      size_t take = std::min(n, buf_.size() - start_);
      out.append(buf_, start_, take);
      start_ += take;
      n -= take;
    }
    return true;
  }

 private:
  // Adds at least one byte to buf_, or returns false on end of stream, a socket error or a stop
  // while waiting. Unread bytes are moved to the front only once more than 65536 consumed ones
  // precede them, which keeps small reads cheap.
  bool Fill() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ > (1 << 16)) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char tmp[1 << 14];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (WaitFor(fd_, POLLIN, stop_fd_, std::nullopt) != Readiness::kReady) return false;
    }
  }

  int fd_;
  int stop_fd_;
  std::string buf_;
  size_t start_ = 0;
};

// Serve answers kBad with 400 and kTooLarge with 431, putting `reason` in the body, and closes
// without a reply on kGone. A default-built outcome means success, which is what `return {}`
// gives.
struct ReadOutcome {
  enum class Kind { kOk, kGone, kBad, kTooLarge } kind = Kind::kOk;
  std::string reason;
};

ReadOutcome Outcome(Reader::Status status, std::string_view too_long_reason) {
  if (status == Reader::Status::kGone) return {ReadOutcome::Kind::kGone, {}};
  return {ReadOutcome::Kind::kTooLarge, std::string(too_long_reason)};
}

ReadOutcome Bad(std::string reason) { return {ReadOutcome::Kind::kBad, std::move(reason)}; }

// Needs a non-empty target, since front() is read unchecked, and a request whose path is still
// empty; ReadHead ensures the first and Serve's fresh request the second.
void SplitTarget(HttpRequest& request) {
  std::string_view target = request.target;
  std::string_view path = target;
  if (size_t scheme = target.find("://");
      target.front() != '/' && scheme != std::string_view::npos) {
    // Absolute form, as sent to a proxy: the path starts after the authority.
    size_t slash = target.find_first_of("/?", scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    if (path.empty() || path.front() == '?') request.path.assign(1, '/');
  }
  size_t question = path.find('?');
  if (request.path.empty()) request.path = std::string(path.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(path.substr(question + 1));
}

// One budget, lowered after every line, covers the request line and all headers, so many short
// lines run into the limit just as one long line does.
ReadOutcome ReadHead(Reader& reader, HttpRequest& request) {
  size_t budget = kMaxHeadBytes;
  std::string line;
  // Blank lines before the request line are tolerated.
  for (int blanks = 0;; ++blanks) {
    if (auto st = reader.ReadLine(line, budget); st != Reader::Status::kOk) {
      return Outcome(st, "request head too large");
    }
    budget -= std::min(budget, line.size() + 2);
    if (!line.empty()) break;
    // Eight blank lines pass; the ninth, read with `blanks` at 8, is refused.
    if (blanks == 8) return Bad("no request line");
  }
  // Exactly two spaces are accepted, with something before and between them. In "GET /a?b=1
  // HTTP/1.1" they sit at 3 and 10, so the target is the 6 characters from index 4. Without a
  // first space, `second` is npos too.
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos ||
      first == 0 || second == first + 1) {
    return Bad(fmt::format("malformed request line {:?}", line));
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  if (!request.version.starts_with("HTTP/")) {
    return Bad(fmt::format("malformed request line {:?}", line));
  }
  SplitTarget(request);

  for (;;) {
    if (auto st = reader.ReadLine(line, budget); st != Reader::Status::kOk) {
      return Outcome(st, "request head too large");
    }
    budget -= std::min(budget, line.size() + 2);
    if (line.empty()) return {};
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous header's value.
      if (request.headers.empty()) return Bad("header continuation without a header");
      std::string& value = request.headers.back().second;
      value.push_back(' ');
      value.append(Trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Bad(fmt::format("malformed header line {:?}", line));
    }
    std::string_view name(line.data(), colon);
    if (name.find_first_of(" \t") != std::string_view::npos) {
      return Bad(fmt::format("malformed header name {:?}", name));
    }
    request.headers.emplace_back(std::string(name),
                                 std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

// Appends the data of each chunk to request.body and drops sizes, extensions and line ends. A
// connection that ends midway gives kGone, so a partial body is never recorded or handed to a
// handler.
ReadOutcome ReadChunkedBody(Reader& reader, HttpRequest& request) {
  std::string line;
  for (;;) {
    if (auto st = reader.ReadLine(line, kMaxChunkLine); st != Reader::Status::kOk) {
      if (st == Reader::Status::kTooLong) return Bad("chunk size line too long");
      return Outcome(st, "");
    }
    // With no ';' the whole line is kept. "1a2b;ext=1" gives the digits "1a2b", hexadecimal for
    // 6699. Requiring `end` at the last digit refuses trailing junk such as "12xy", and `ec`
    // catches values beyond 64 bits.
    std::string_view digits = Trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Bad(fmt::format("malformed chunk size {:?}", line));
    }
    if (size == 0) break;
    if (!reader.ReadExact(size, request.body)) return {ReadOutcome::Kind::kGone, {}};
    if (auto st = reader.ReadLine(line, 2); st != Reader::Status::kOk || !line.empty()) {
      if (st == Reader::Status::kGone) return {ReadOutcome::Kind::kGone, {}};
      return Bad("chunk data not followed by a line end");
    }
  }
  // Trailer fields, up to the empty line; kept with the headers.
  size_t budget = kMaxHeadBytes;
  for (;;) {
    if (auto st = reader.ReadLine(line, budget); st != Reader::Status::kOk) {
      return Outcome(st, "request trailers too large");
    }
    budget -= std::min(budget, line.size() + 2);
    if (line.empty()) return {};
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Bad(fmt::format("malformed trailer line {:?}", line));
    }
    // Appended behind the real headers, so Header, which returns the first match, prefers a header
    // over a trailer of the same name.
    request.headers.emplace_back(line.substr(0, colon),
                                 std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

// Chooses the framing: chunked when Transfer-Encoding is present, otherwise Content-Length,
// otherwise no body at all. A malformed Content-Length is refused even when chunked would override
// it, because the headers are checked before the choice.
ReadOutcome ReadBody(Reader& reader, HttpRequest& request) {
  std::optional<std::string> coding;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Repeated fields are joined in order, so "gzip" then "chunked" becomes "gzip,chunked" and
      // passes the check below; the body then still holds gzip data.
      coding = coding ? *coding + "," + value : value;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      std::string_view digits = value;
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (length && *length != n)) {
        return Bad(fmt::format("bad Content-Length {:?}", value));
      }
      length = n;
    }
  }
  if (coding) {
    // Chunked must be the last (here: the only meaningful) coding; it overrides any length.
    std::string codings = Lower(*coding);
    std::string_view last = codings;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos)
      last = last.substr(comma + 1);
    if (Trim(last) != "chunked")
      return Bad(fmt::format("unsupported Transfer-Encoding {:?}", *coding));
    return ReadChunkedBody(reader, request);
  }
  if (length && !reader.ReadExact(*length, request.body)) return {ReadOutcome::Kind::kGone, {}};
  return {};
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ResponseWriter

ResponseWriter::ResponseWriter(int fd, Context ctx, int stop_fd, bool head_request)
    : fd_(fd), ctx_(std::move(ctx)), stop_fd_(stop_fd), head_request_(head_request) {}

ResponseWriter::~ResponseWriter() { CloseFd(); }

// Fixes the body framing for all later Write calls. HEAD requests, statuses below 200, 204 and 304
// get no body, so Write then sends nothing. head_written_ is set before sending, so a failed send
// is not followed by a second head.
void ResponseWriter::WriteHead(int status, HttpHeaders headers) {
  if (head_written_) return;
  head_written_ = true;
  bool status_without_body = status < 200 || status == 204 || status == 304;
  body_allowed_ = !head_request_ && !status_without_body;
  chunked_ = body_allowed_ && !HasHeader(headers, "Content-Length") &&
             !HasHeader(headers, "Transfer-Encoding");
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (!HasHeader(headers, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  Send(head);
}

bool ResponseWriter::Write(std::string_view data) {
  if (!head_written_) WriteHead(200);
  // An empty chunk would read as the end of a chunked body, so empty data sends nothing and only
  // reports whether the connection can still be used.
  if (!body_allowed_ || data.empty()) return fd_ >= 0 && !failed_ && !ctx_.Done();
  if (!chunked_) return Send(data);
  std::string chunk = fmt::format("{:x}\r\n", data.size());
  chunk.reserve(chunk.size() + data.size() + 2);
  chunk.append(data);
  chunk.append("\r\n");
  return Send(chunk);
}

bool ResponseWriter::WriteEvent(std::string_view event, std::string_view data) {
  std::string text;
  if (!event.empty()) text = fmt::format("event: {}\n", event);
  for (;;) {
    // A line break inside a data field would end it, so "a\nb" becomes two data lines. A trailing
    // "\n" yields one more, empty data line; the blank line added last completes the event.
    size_t nl = data.find('\n');
    text += fmt::format("data: {}\n", data.substr(0, nl));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  text += "\n";
  return Write(text);
}

// When the head is already out, `status` and `headers` are ignored and `body` is written as more
// of the current response. For a HEAD request the Content-Length of `body` is still announced,
// though Write drops the body.
void ResponseWriter::Respond(int status, std::string_view body, HttpHeaders headers) {
  if (!head_written_) {
    bool status_without_body = status < 200 || status == 204 || status == 304;
    if (!status_without_body && !HasHeader(headers, "Content-Length") &&
        !HasHeader(headers, "Transfer-Encoding")) {
      headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    WriteHead(status, std::move(headers));
  }
  Write(body);
}

// Clearing chunked_ matters beyond this call: later Write calls send raw bytes, and Finish adds no
// closing chunk, so the connection carries just what the handler wrote.
bool ResponseWriter::WriteRaw(std::string_view bytes) {
  head_written_ = true;
  body_allowed_ = true;
  chunked_ = false;
  return Send(bytes);
}

bool ResponseWriter::Sleep(Duration d) { return ctx_.Sleep(d).has_value(); }

bool ResponseWriter::WaitForClientClose(Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fd_ < 0) return true;
    Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    if (WaitFor(fd_, POLLIN | POLLRDHUP, stop_fd_, left) != Readiness::kReady) return false;
    // Whatever the client still sends is read and dropped; its end shows as end of stream.
    char tmp[1 << 12];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

void ResponseWriter::Reset() {
  if (fd_ < 0) return;
  // Give the bytes already written time to be acknowledged, so that the client reads them
  // before it meets the reset.
  SteadyTime deadline = std::chrono::steady_clock::now() + kResetFlushLimit;
  for (;;) {
    int queued = 0;
    // TIOCOUTQ gives the bytes still in the send queue, on a TCP socket those not yet
    // acknowledged; 0 means that the client's system has them all.
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0) break;
    if (std::chrono::steady_clock::now() >= deadline || !Sleep(1ms)) break;
  }
  // Lingering switched on with a zero timeout makes close send a reset instead of the normal end
  // of stream.
  linger lin{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  CloseFd();
}

void ResponseWriter::Close() { CloseFd(); }

// All output goes through here. Once failed_ is set, every later call returns false without
// touching the socket, because after a partly sent chunk the client could not make sense of what
// follows.
bool ResponseWriter::Send(std::string_view bytes) {
  if (fd_ < 0 || failed_) return false;
  if (ctx_.Done()) {
    failed_ = true;
    return false;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would by
    // default end the test process. A partial send is normal, and the loop goes on with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(fd_, POLLOUT, stop_fd_, std::nullopt) == Readiness::kReady) {
      continue;
    }
    failed_ = true;
    return false;
  }
  return true;
}

// Serve calls this after the handler returns. A handler that wrote nothing gets an empty 200, and
// a chunked body its zero-size end chunk. After Reset or Close nothing is left to do.
void ResponseWriter::Finish() {
  if (fd_ < 0) return;
  if (!head_written_) {
    Respond(200, "");
  } else if (chunked_) {
    Send("0\r\n\r\n");
  }
  // Half-close, then wait for the client to close: closing with its bytes unread would reset
  // the connection and could destroy the response before the client read it.
  ::shutdown(fd_, SHUT_WR);
  WaitForClientClose(kLingerAfterResponse);
  CloseFd();
}

// May run more than once, since the destructor calls it again after Finish. Without fd_ set to -1,
// a second close could hit the same number already reused for another connection.
void ResponseWriter::CloseFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  failed_ = true;
}

// ---------------------------------------------------------------------------------------------
// TestHttpServer

struct TestHttpServer::Connection {
  std::thread thread;
  // Set as the thread's last step, so JoinFinished can join it without waiting on a handler.
  std::atomic<bool> done{false};
};

TestHttpServer::TestHttpServer(HttpHandler handler)
    : ctx_(Context::Background()), handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  // Turns cancellation of ctx_ into a descriptor that WaitFor can poll beside a socket.
  stop_fd_ = std::make_unique<ContextFd>(ctx_);
  auto fail = [this](std::string_view step) {
    // The message is built before close, which may overwrite errno. The socket is closed here
    // because the destructor does not run for a constructor that throws.
    std::string text = fmt::format("test http server: {}: {}", step,
                                   std::error_code(errno, std::generic_category()).message());
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(text);
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listen_fd_, SOMAXCONN) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::SetHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void TestHttpServer::Route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(RouteEntry{std::move(method), std::move(path), std::move(handler)});
}

std::string TestHttpServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}{}", port_, path.starts_with('/') ? "" : "/", path);
}

void TestHttpServer::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

std::vector<HttpRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

HttpRequest TestHttpServer::WaitForRequest(size_t index, Duration timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when the server stops, with the predicate true but perhaps no request, so
  // the size is checked again. Index 0 needs one recorded request; while KeepRequests(false)
  // holds, none are added.
  if (!request_cv_.wait_for(lock, timeout,
                            [&] { return requests_.size() > index || ctx_.Done(); }) ||
      requests_.size() <= index) {
    size_t have = requests_.size();
    lock.unlock();
    ADD_FAILURE() << "test http server: request #" << index << " did not arrive (" << have
                  << " received)";
    return {};
  }
  return requests_[index];
}

// The order matters: cancelling wakes the threads, and joining the accept thread guarantees that
// no connection is added before the list is taken. stop_mu_ is held to the end, so a second caller
// returns only after everything is joined.
void TestHttpServer::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  {
    std::lock_guard lock(mu_);  // so that no WaitForRequest misses the wake-up
  }
  request_cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // Moved out and joined without mu_, because connection threads lock mu_ in Serve and
  // FindHandler, and joining them under it could deadlock.
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->thread.join();
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    if (WaitFor(listen_fd_, POLLIN, stop_fd_->fd(), std::nullopt) != Readiness::kReady) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: let connections finish, then try again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!ctx_.Sleep(10ms)) return;
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must come before the lock below, as JoinFinished takes the same non-recursive mutex.
    JoinFinished();
    std::lock_guard lock(mu_);
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    try {
      raw->thread = std::thread([this, raw, fd] {
        try {
          Serve(fd);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "test http server: connection failed: " << e.what();
        }
        raw->done.store(true);
      });
    } catch (const std::system_error& e) {
      ::close(fd);
      ADD_FAILURE() << "test http server: no thread for a connection: " << e.what();
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

void TestHttpServer::JoinFinished() {
  std::lock_guard lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

HttpHandler TestHttpServer::FindHandler(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  // Searched from the newest, so after Route("GET", "/a", f) and Route("", "/a", g) a GET for "/a"
  // goes to g. Returning a copy keeps the handler usable after the lock is released.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->path == request.path && (it->method.empty() || it->method == request.method)) {
      return it->handler;
    }
  }
  return handler_;
}

void TestHttpServer::Serve(int fd) {
  // Owns `fd` from here on: its destructor closes it on every way out, including the early return
  // for kGone.
  ResponseWriter writer(fd, ctx_, stop_fd_->fd(), /*head_request=*/false);
  Reader reader(fd, stop_fd_->fd());
  HttpRequest request;
  ReadOutcome outcome = ReadHead(reader, request);
  if (outcome.kind == ReadOutcome::Kind::kOk) {
    std::optional<std::string> expect = request.Header("Expect");
    // Such a client may hold the body back until it sees this interim reply. Calling Send directly
    // leaves head_written_ false for the real response.
    if (expect && EqualsIgnoreCase(*expect, "100-continue")) {
      writer.Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    outcome = ReadBody(reader, request);
  }
  switch (outcome.kind) {
    case ReadOutcome::Kind::kGone:
      return;
    case ReadOutcome::Kind::kBad:
      writer.Respond(400, fmt::format("bad request: {}\n", outcome.reason));
      writer.Finish();
      return;
    case ReadOutcome::Kind::kTooLarge:
      writer.Respond(431, fmt::format("{}\n", outcome.reason));
      writer.Finish();
      return;
    case ReadOutcome::Kind::kOk:
      break;
  }
  // Known only now that the request line is parsed, and needed before the handler writes, since
  // WriteHead uses it.
  writer.head_request_ = request.method == "HEAD";
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so WaitForRequest can return while the response is still
    // pending.
    if (keep_requests_) requests_.push_back(request);
  }
  request_cv_.notify_all();

  HttpHandler handler = FindHandler(request);
  try {
    if (handler) {
      handler(request, writer);
    } else {
      writer.Respond(404, "not found\n");
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test http server: handler for " << request.method << " " << request.target
                  << " threw: " << e.what();
    if (!writer.head_written()) writer.Respond(500, "handler failed\n");
  }
  writer.Finish();
}

}  // namespace quorel::base::testing
