/*
 * Serves the files of one module folder over HTTP on a loopback port. Node::Start opens the
 * folder, listens on a port the system picks and runs one I/O context on up to two threads. Accept
 * passes each new socket to Admit, which asks the connection cap for a slot and starts a Conn.
 * That Conn loops on its own strand through Read, Answer and Write until an error, a timeout or
 * the client ends it. Node::Stop first halts the context and joins the threads, because it then
 * touches the sockets without their strands.
 */
#include "internal/modules/node.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <array>
#include <memory>
#include <system_error>
#include <vector>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/beneath.h"
#include "internal/base/connection_cap.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"
#include "internal/modules/modules.h"

namespace quorel::modules {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
class Conn;
}  // namespace

// Everything the handlers share. They hold plain references or pointers to it, so it has to stay
// at one address and outlive the I/O context's last handler.
struct Node::State {
  Node::Limits limits;
  std::string url;
  int port = 0;
  // Opened once in Node::Start; Answer passes this descriptor to each file lookup instead of the
  // folder's path.
  base::UniqueFd folder;
  // Declared before the I/O context: handlers still queued when it is
  // destroyed give their connections back to it.
  std::unique_ptr<base::ConnectionCap> cap;

  // The hint matches the two threads that Node::Start launches.
  asio::io_context io{2};
  // Accept handlers and the pause timer run here, so the accept loop never overlaps itself and
  // `pause` needs no lock.
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_pause{accept_strand};
  std::chrono::milliseconds pause{0};  // on accept_strand
  std::vector<std::thread> threads;

  std::mutex mu;  // guards the fields below
  bool stopped = false;
  // Weak, because a strong pointer would keep finished connections alive, and their slots in the
  // cap are released by the destructor.
  std::vector<std::weak_ptr<Conn>> conns;  // for Stop to cut them off
};

namespace {

std::string_view Std(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view Sv(std::string_view s) { return {s.data(), s.size()}; }

// The format ends in a literal GMT, so the time has to be broken down in UTC. Time 0 gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads the one form that HttpDate writes and insists that nothing follows it. Other date forms
// yield nothing, and FileReply then ignores the condition and sends the file.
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

// Cuts the query before decoding, so an encoded "%3F" stays part of the path. A "%" without two
// hex digits after it makes the whole target invalid. This is the first of two decodings, since
// FilePath decodes again: "%2520" becomes "%20" here and a space there.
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
  // A slash after the last dot means the dot belongs to a folder, as in "v1.0/README", and not to
  // an extension.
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

// Last resort when neither table knows the extension; looks at no more than the first 512 bytes.
// An empty or unreadable file counts as text. pread leaves the file offset alone.
std::string_view Sniff(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  if (n >= 4 && std::string_view(buf, 4) == "%PDF") return "application/pdf";
  if (n >= 8 && std::string_view(buf, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    // Control bytes mark binary content, except line breaks, tab, form feed and escape. Bytes from
    // 0x80 up pass, so UTF-8 text stays text.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The defaults describe an empty span: last - first + 1 is 0, which is also what a file of size 0
// gives.
struct Range {
  int64_t first = 0;
  int64_t last = -1;  // inclusive
};
// kNone means the header is ignored and the whole file goes out with 200; kUnsatisfiable becomes a
// 416 answer.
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
  // A suffix form counts from the end: for a file of 1000 bytes "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" is cut to 0 to 999.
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
  // An open end runs to the last byte and a stated end is clamped to it: with 1000 bytes
  // "bytes=900-5000" gives 900 to 999. `out` is already filled in when a bad or reversed end
  // returns kNone, so callers must not use it then.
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

// An answer: a short text, or a file's bytes [first, last] after a header.
struct Reply {
  std::optional<Response> simple;
  std::optional<http::response<http::empty_body>> head;
  base::UniqueFd file;
  int64_t first = 0;
  int64_t last = -1;  // inclusive
  bool with_body = false;
  bool keep_alive = false;
};

Reply Simple(const Request& req, http::status status, std::string_view body,
             std::string_view allow = {}) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (!allow.empty()) res.set(http::field::allow, Sv(allow));
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) res.body() = std::string(body) + "\n";
  res.prepare_payload();
  // A HEAD answer carries no body but states the length a GET would have: "forbidden host" is 14
  // characters, plus the newline makes 15.
  if (req.method() == http::verb::head) res.content_length(body.size() + 1);
  Reply r;
  r.keep_alive = res.keep_alive();
  r.simple.emplace(std::move(res));
  return r;
}

Reply FileReply(const Request& req, base::UniqueFd fd, const struct stat& st,
                const std::string& rel) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  std::string_view type = ContentType(rel);
  if (type.empty()) type = TypeByExtension(rel);
  // The types go from specific to vague: the modules' table, the node's own, then the content
  // itself. nosniff above tells the browser to keep to this choice.
  if (type.empty()) type = Sniff(fd.get());
  time_t mtime = st.st_mtim.tv_sec;
  res.set(http::field::last_modified, HttpDate(mtime));
  res.set(http::field::accept_ranges, "bytes");
  Reply r;
  r.keep_alive = req.keep_alive();
  auto ims = req.find(http::field::if_modified_since);
  // If-None-Match takes precedence over the date in HTTP, so its mere presence switches the date
  // check off. File times are cut to whole seconds, the resolution of the header.
  if (ims != req.end() && req.find(http::field::if_none_match) == req.end()) {
    if (auto since = ParseHttpDate(Std(ims->value())); since && mtime <= *since) {
      res.result(http::status::not_modified);
      res.erase(http::field::accept_ranges);
      // with_body stays false and no file is attached, so just the header goes out.
      r.head.emplace(std::move(res));
      return r;
    }
  }
  res.set(http::field::content_type, Sv(type));
  int64_t size = st.st_size;
  Range range{0, size - 1};
  auto rh = req.find(http::field::range);
  if (rh != req.end()) {
    switch (ParseRange(Std(rh->value()), size, range)) {
      case RangeKind::kNone:
        // ParseRange may have written part of a rejected range, so the whole file is set again.
        range = Range{0, size - 1};
        break;
      case RangeKind::kUnsatisfiable: {
        Response bad{http::status::range_not_satisfiable, req.version()};
        bad.keep_alive(req.keep_alive());
        bad.set(http::field::content_range, fmt::format("bytes */{}", size));
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.body() = "invalid range\n";
        bad.prepare_payload();
        r.simple.emplace(std::move(bad));
        return r;
      }
      case RangeKind::kOne:
        res.result(http::status::partial_content);
        res.set(http::field::content_range,
                fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        break;
    }
  }
  res.content_length(static_cast<uint64_t>(range.last - range.first + 1));
  r.head.emplace(std::move(res));
  r.file = std::move(fd);
  r.first = range.first;
  r.last = range.last;
  r.with_body = req.method() != http::verb::head;
  return r;
}

// The checks run from cheap to costly, and the file system is reached last. Requiring exactly one
// loopback Host keeps out web pages that point their own domain name at this machine. An empty
// path gets 404, as no index page is chosen here.
Reply Answer(Node::State& st, const Request& req) {
  auto host = req.find(http::field::host);
  if (host == req.end() || req.count(http::field::host) != 1 ||
      !LoopbackHost(Std(host->value()))) {
    return Simple(req, http::status::forbidden, "forbidden host");
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return Simple(req, http::status::method_not_allowed, "method not allowed", "GET, HEAD");
  }
  auto path = DecodePath(Std(req.target()));
  std::string rest = path ? *path : std::string();
  if (rest.starts_with("/")) rest.erase(0, 1);
  std::optional<std::string> rel = rest.empty() ? std::nullopt : FilePath(rest);
  if (!path || !rel) return Simple(req, http::status::not_found, "404 page not found");
  // O_NONBLOCK keeps the open of a named pipe from hanging a serving thread; the fstat check then
  // turns away pipes, directories and whatever else is not a regular file. Type and size are read
  // from the open descriptor, so they belong to the very file that is served.
  auto file = base::OpenBeneath(st.folder.get(), *rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Simple(req, http::status::not_found, "404 page not found");
  }
  return FileReply(req, std::move(*file), info, *rel);
}

// no_descriptors is the limit of this process; ENFILE, the limit of the whole system, is compared
// by its number.
bool ResourceShortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// One client connection, served by handlers on its own strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket&& socket, Node::State& st) : stream_(std::move(socket)), st_(st) {}
  ~Conn() {
    // No id means the cap refused the connection in Admit, so there is no slot to give back.
    if (id_) st_.cap->Release(*id_);
  }

  void Start(base::ConnectionCap::Id id) {
    // Has to be set before Read, which reports to the cap under this id.
    id_ = id;
    Read();
  }

  // Closes the connection while it waits for a request, to make room.
  void Evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // Checked again on the strand: a request may have arrived since the cap chose this
      // connection, and that one is to be answered. Closing makes the pending read fail, which
      // ends the loop.
      if (self->waiting_) self->stream_.close();
    });
  }

  // Only once no thread serves any more.
  void CloseNow() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void Read() {
    waiting_ = true;
    st_.cap->SetWaiting(*id_, true);
    // A Beast parser takes a single message, so each request needs a new one. buffer_ is kept,
    // because it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // One deadline covers both the idle wait and the arrival of the full request. Passing it, like
    // exceeding the limits above, ends the connection without an answer.
    stream_.expires_after(st_.limits.header_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Shutdown();
                       self->waiting_ = false;
                       // Marked busy before the answer is prepared, so that the cap stops counting
                       // this connection among those that can give way.
                       self->st_.cap->SetWaiting(*self->id_, false);
                       self->reply_ = Answer(self->st_, self->parser_->get());
                       self->Write();
                     });
  }

  void Write() {
    stream_.expires_after(st_.limits.write_timeout);
    if (reply_.simple) {
      http::async_write(stream_, *reply_.simple,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->Next(ec);
                        });
      return;
    }
    // A member and not a local, since the asynchronous write uses it after this function has
    // returned. It covers the header alone; WriteChunk sends the file's bytes.
    serializer_.emplace(*reply_.head);
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec || !self->reply_.with_body) return self->Next(ec);
                               self->WriteChunk();
                             });
  }

  // Sends up to 64 KiB and calls itself again from the completion handler, so a file is never held
  // in memory whole. 150000 bytes go out as 65536, 65536 and 18928.
  void WriteChunk() {
    if (reply_.first > reply_.last) return Next({});
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(chunk_.size(), reply_.last - reply_.first + 1));
    ssize_t n;
    do {
      n = ::pread(reply_.file.get(), chunk_.data(), want, reply_.first);
    } while (n < 0 && errno == EINTR);
    // The file shrank under us: the length is promised, so end the connection.
    if (n <= 0) return Shutdown();
    reply_.first += n;
    // Renewed for each chunk: a large file may take long in total as long as every piece gets
    // through in time.
    stream_.expires_after(st_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<size_t>(n)),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Shutdown();
                        self->WriteChunk();
                      });
  }

  void Next(beast::error_code ec) {
    const bool again = !ec && reply_.keep_alive;
    // Dropped before reply_, because the serializer refers to the header inside it. Resetting
    // reply_ also closes the file.
    serializer_.reset();
    reply_ = Reply{};
    if (!again) return Shutdown();
    Read();
  }

  // Starts no new operation, so once the last handler lets go of its pointer the Conn is destroyed
  // and its slot released.
  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Node::State& st_;
  std::optional<base::ConnectionCap::Id> id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Reply reply_;
  std::optional<http::serializer<false, http::empty_body>> serializer_;
  std::array<char, 64 * 1024> chunk_{};
  bool waiting_ = true;  // may give way to a newcomer; on the strand
};

void Accept(Node::State& st);

void Admit(Node::State& st, tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket), st);
  std::weak_ptr<Conn> weak = conn;
  // The callback holds a weak pointer, so being registered with the cap does not keep a connection
  // alive.
  std::optional<base::ConnectionCap::Id> id = st.cap->Admit([weak] {
    if (auto c = weak.lock()) c->Evict();
  });
  if (!id) return;  // every connection is busy: this one is closed at once
  {
    std::lock_guard lock(st.mu);
    // Swept at each admission, so the list does not grow with every connection ever served.
    std::erase_if(st.conns, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    st.conns.push_back(conn);
  }
  conn->Start(*id);
}

void Accept(Node::State& st) {
  st.acceptor->async_accept(
      asio::make_strand(st.io), [&st](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        {
          std::lock_guard lock(st.mu);
          if (st.stopped) return;
        }
        if (ec) {
          // Other errors concern the one connection that failed, so the next accept starts at
          // once.
          if (!ResourceShortage(ec)) return Accept(st);
          // Out of descriptors: make room and wait before the next try,
          // growing the pause while the shortage lasts.
          if (st.pause == std::chrono::milliseconds::zero()) {
            std::fprintf(stderr, "modules: node accept: %s; pausing\n", ec.message().c_str());
          }
          // Doubling from zero is lifted to 50 by the clamp, then comes 100, 200, 400, 800 and
          // 1000 ms from there on. The next successful accept sets it back to zero, which also
          // allows the message above to be printed again.
          st.pause = std::clamp(st.pause * 2, std::chrono::milliseconds(50),
                                std::chrono::milliseconds(1000));
          st.cap->EvictOne();
          st.accept_pause.expires_after(st.pause);
          st.accept_pause.async_wait([&st](beast::error_code wait_ec) {
            if (!wait_ec) Accept(st);
          });
          return;
        }
        st.pause = std::chrono::milliseconds::zero();
        Admit(st, std::move(socket));
        Accept(st);
      });
}

}  // namespace

Node::Node(std::unique_ptr<State> state) : state_(std::move(state)) {}
Node::~Node() { Stop(); }

const std::string& Node::URL() const { return state_->url; }
int Node::Port() const { return state_->port; }

size_t Node::Connections() const { return state_->cap->Open(); }

base::Result<std::unique_ptr<Node>> Node::Start(const std::string& dir, Limits limits) {
  auto folder = base::OpenFolder(dir);
  if (!folder) return std::unexpected(folder.error().Wrap("modules: open folder"));
  auto st = std::make_unique<State>();
  st->limits = limits;
  st->folder = std::move(*folder);
  st->cap = std::make_unique<base::ConnectionCap>(limits.max_connections);
  beast::error_code ec;
  tcp::acceptor acc(st->accept_strand);
  // Port 0 lets the system choose a free port, which is read back below for the URL.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::MakeError("modules: listen: {}", ec.message()));
  st->port = acc.local_endpoint().port();
  st->url = fmt::format("http://127.0.0.1:{}", st->port);
  st->acceptor.emplace(std::move(acc));
  // Must come before the threads start: run() returns at once when the context has no work, and
  // the pending accept is that work.
  Accept(*st);
  // The threads keep the raw address. It stays valid when the unique_ptr moves into the Node,
  // because the State itself does not move.
  State* raw = st.get();
  for (int i = 0; i < 2; ++i) {
    try {
      st->threads.emplace_back([raw] {
        // An exception thrown by a handler leaves run(), and entering it again carries on with the
        // remaining handlers. A normal return means the context was stopped or has run out of
        // work.
        while (true) {
          try {
            raw->io.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "modules: node: %s\n", e.what());
          }
        }
      });
    } catch (const std::system_error& e) {
      // One thread serves as well as two; none is an error, never an abort.
      if (!st->threads.empty()) break;
      return std::unexpected(base::MakeError("modules: node thread: {}", e.what()));
    }
  }
  return std::unique_ptr<Node>(new Node(std::move(st)));
}

// Must not be called from a handler, as the serving thread would then join itself. Later calls,
// such as the destructor's, return at the `stopped` flag.
void Node::Stop() {
  if (!state_) return;
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
  }
  // Stopping the loop abandons every pending read and write; with no thread
  // left serving, the sockets are closed from here.
  st.io.stop();
  for (std::thread& t : st.threads) t.join();
  st.threads.clear();
  beast::error_code ignored;
  st.acceptor->close(ignored);
  st.accept_pause.cancel();
  std::vector<std::weak_ptr<Conn>> conns;
  {
    std::lock_guard lock(st.mu);
    conns.swap(st.conns);
  }
  // Connections still alive are held by handlers left in the stopped context and go away with it.
  // Closing them here ends them for the clients now and not when the State is destroyed.
  for (auto& weak : conns) {
    if (auto c = weak.lock()) c->CloseNow();
  }
}

}  // namespace quorel::modules
