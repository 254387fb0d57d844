#include "internal/modules/node.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/beneath.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"
#include "internal/modules/modules.h"

namespace quorel::modules {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Node::State {
  std::string url;
  int port = 0;
  base::UniqueFd folder;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;

  std::mutex mu;  // guards the fields below
  bool stopped = false;
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  std::list<Conn> conns;
};

namespace {

std::string_view Std(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view Sv(std::string_view s) { return {s.data(), s.size()}; }

std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
  struct tm tm {};
  std::string s(base::TrimSpace(text));
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// Whether the Host names this machine's loopback: "127.0.0.1", "localhost"
// or "[::1]", with or without a port.
bool LoopbackHost(std::string_view host) {
  host = base::TrimSpace(host);
  std::string_view name = host;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || base::EqualFoldAscii(name, "localhost") || name == "[::1]";
}

std::optional<std::string> DecodePath(std::string_view target) {
  size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Types for the common files the node's own table leaves open.
std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext = base::ToLowerAscii(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".xml") return "text/xml; charset=utf-8";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".woff") return "font/woff";
  return {};
}

std::string_view Sniff(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  if (n >= 4 && std::string_view(buf, 4) == "%PDF") return "application/pdf";
  if (n >= 8 && std::string_view(buf, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

struct Range {
  int64_t first = 0;
  int64_t last = -1;  // inclusive
};
enum class RangeKind { kNone, kOne, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes; several ranges (or a form we
// do not read) serve the whole file.
RangeKind ParseRange(std::string_view header, int64_t size, Range& out) {
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return RangeKind::kNone;
  std::string_view spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = base::TrimSpace(spec.substr(0, dash));
  std::string_view b = base::TrimSpace(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = base::ParseDecimalInt64(b);
    if (!n || *n < 0) return RangeKind::kNone;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    out.first = std::max<int64_t>(0, size - *n);
    out.last = size - 1;
    return RangeKind::kOne;
  }
  auto first = base::ParseDecimalInt64(a);
  if (!first || *first < 0) return RangeKind::kNone;
  if (*first >= size) return RangeKind::kUnsatisfiable;
  out.first = *first;
  out.last = size - 1;
  if (!b.empty()) {
    auto last = base::ParseDecimalInt64(b);
    if (!last || *last < *first) return RangeKind::kNone;
    out.last = std::min(*last, size - 1);
  }
  return RangeKind::kOne;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void WriteSimple(tcp::socket& sock, const Request& req, http::status status, std::string_view body,
                 beast::error_code& ec, std::string_view allow = {}) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (!allow.empty()) res.set(http::field::allow, Sv(allow));
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) res.body() = std::string(body) + "\n";
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(std::string(body).size() + 1);
  http::write(sock, res, ec);
}

void ServeFile(tcp::socket& sock, const Request& req, int fd, const struct stat& st,
               const std::string& rel, beast::error_code& ec) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  std::string_view type = ContentType(rel);
  if (type.empty()) type = TypeByExtension(rel);
  if (type.empty()) type = Sniff(fd);
  time_t mtime = st.st_mtim.tv_sec;
  res.set(http::field::last_modified, HttpDate(mtime));
  res.set(http::field::accept_ranges, "bytes");
  auto ims = req.find(http::field::if_modified_since);
  if (ims != req.end() && req.find(http::field::if_none_match) == req.end()) {
    if (auto since = ParseHttpDate(Std(ims->value())); since && mtime <= *since) {
      res.result(http::status::not_modified);
      res.erase(http::field::accept_ranges);
      http::serializer<false, http::empty_body> sr{res};
      http::write_header(sock, sr, ec);
      return;
    }
  }
  res.set(http::field::content_type, Sv(type));
  int64_t size = st.st_size;
  Range range{0, size - 1};
  auto rh = req.find(http::field::range);
  if (rh != req.end()) {
    switch (ParseRange(Std(rh->value()), size, range)) {
      case RangeKind::kNone:
        range = Range{0, size - 1};
        break;
      case RangeKind::kUnsatisfiable: {
        Response bad{http::status::range_not_satisfiable, req.version()};
        bad.keep_alive(req.keep_alive());
        bad.set(http::field::content_range, fmt::format("bytes */{}", size));
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.body() = "invalid range\n";
        bad.prepare_payload();
        http::write(sock, bad, ec);
        return;
      }
      case RangeKind::kOne:
        res.result(http::status::partial_content);
        res.set(http::field::content_range,
                fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        break;
    }
  }
  int64_t length = range.last - range.first + 1;
  res.content_length(static_cast<uint64_t>(length));
  http::serializer<false, http::empty_body> sr{res};
  http::write_header(sock, sr, ec);
  if (ec || req.method() == http::verb::head) return;
  char buf[64 * 1024];
  int64_t off = range.first;
  while (off <= range.last) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, range.last - off + 1));
    ssize_t n = ::pread(fd, buf, want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank under us: the length is promised, so end the connection.
      ec = asio::error::connection_aborted;
      return;
    }
    asio::write(sock, asio::buffer(buf, static_cast<size_t>(n)), ec);
    if (ec) return;
    off += n;
  }
}

void Handle(Node::State& st, tcp::socket& sock, const Request& req, beast::error_code& ec) {
  auto host = req.find(http::field::host);
  if (host == req.end() || !LoopbackHost(Std(host->value()))) {
    WriteSimple(sock, req, http::status::forbidden, "forbidden host", ec);
    return;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    WriteSimple(sock, req, http::status::method_not_allowed, "method not allowed", ec, "GET, HEAD");
    return;
  }
  auto path = DecodePath(Std(req.target()));
  std::string rest = path ? *path : std::string();
  if (rest.starts_with("/")) rest.erase(0, 1);
  std::optional<std::string> rel = rest.empty() ? std::nullopt : FilePath(rest);
  if (!path || !rel) {
    WriteSimple(sock, req, http::status::not_found, "404 page not found", ec);
    return;
  }
  auto file = base::OpenBeneath(st.folder.get(), *rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    WriteSimple(sock, req, http::status::not_found, "404 page not found", ec);
    return;
  }
  ServeFile(sock, req, file->get(), info, *rel, ec);
}

void ServeConnection(Node::State& st, tcp::socket& sock) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    const Request& req = parser.get();
    Handle(st, sock, req, ec);
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

void AcceptLoop(Node::State& st) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(st.io);
    st.acceptor->accept(sock, ec);
    std::lock_guard lock(st.mu);
    // Threads of ended connections are joined here, so they do not pile up.
    for (auto it = st.conns.begin(); it != st.conns.end();) {
      if (it->done) {
        it->thread.join();
        it = st.conns.erase(it);
      } else {
        ++it;
      }
    }
    if (st.stopped) return;
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::try_again) continue;
      std::fprintf(stderr, "modules: node stopped: %s\n", ec.message().c_str());
      return;
    }
    auto& conn = st.conns.emplace_back();
    conn.fd = sock.native_handle();
    Node::State::Conn* self = &conn;
    // The socket closes only after its descriptor is taken out of the list,
    // so Stop never shuts a descriptor that was reused.
    conn.thread = std::thread([&st, self, s = std::move(sock)]() mutable {
      ServeConnection(st, s);
      std::lock_guard done_lock(st.mu);
      self->done = true;
      self->fd = -1;
    });
  }
}

}  // namespace

Node::Node(std::unique_ptr<State> state) : state_(std::move(state)) {}
Node::~Node() { Stop(); }

const std::string& Node::URL() const { return state_->url; }
int Node::Port() const { return state_->port; }

base::Result<std::unique_ptr<Node>> Node::Start(const std::string& dir) {
  auto folder = base::OpenFolder(dir);
  if (!folder) return std::unexpected(folder.error().Wrap("modules: open folder"));
  auto st = std::make_unique<State>();
  st->folder = std::move(*folder);
  beast::error_code ec;
  tcp::acceptor acc(st->io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::MakeError("modules: listen: {}", ec.message()));
  st->port = acc.local_endpoint().port();
  st->url = fmt::format("http://127.0.0.1:{}", st->port);
  st->acceptor.emplace(std::move(acc));
  State* raw = st.get();
  st->accept_thread = std::thread([raw] { AcceptLoop(*raw); });
  return std::unique_ptr<Node>(new Node(std::move(st)));
}

void Node::Stop() {
  if (!state_) return;
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
    // Wakes the blocked accept and every connection's blocked read or write.
    ::shutdown(st.acceptor->native_handle(), SHUT_RDWR);
    for (auto& c : st.conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  if (st.accept_thread.joinable()) st.accept_thread.join();
  std::list<State::Conn> conns;
  {
    std::lock_guard lock(st.mu);
    conns.swap(st.conns);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  beast::error_code ignored;
  st.acceptor->close(ignored);
}

}  // namespace quorel::modules
