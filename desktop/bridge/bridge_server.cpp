#include "desktop/bridge/bridge_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "desktop/bridge/assets.h"
#include "desktop/bridge/call_body.h"
#include "desktop/bridge/call_json.h"
#include "desktop/bridge/heap_return.h"
#include "desktop/bridge/split_body.h"
#include "desktop/bridge/worker_pool.h"
#include "internal/app/http_error.h"
#include "internal/base/connection_cap.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace quorel::desktop {
namespace {

// The page's Content-Security-Policy (index.html carries the same directives
// in its meta element) and frame-ancestors, which only a header can give.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; "
    "frame-src blob: http://127.0.0.1:*; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kCallPrefix = "/__quorel/call/";
constexpr std::string_view kEventsPath = "/__quorel/events";
constexpr std::string_view kBridgePrefix = "/__quorel/";

bool SameSecret(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` in a query string ("a=1&window=main"), not decoded.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Percent-decodes a path; nullopt for a broken escape or a NUL byte.
std::optional<std::string> DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The positional arguments of a call. A JSON body is the argument array
// itself. A body of bytes ("application/octet-stream") travels as it is,
// without base64, and reaches the operation where it lies: the JSON
// arguments then come percent-encoded in the X-Quorel-Args header (none when
// it is absent) and `bytes` is set. Anything unreadable is discarded.
nlohmann::json CallArguments(const http::request<http::empty_body>& req, const CallBody& body,
                             bool* bytes) {
  *bytes = false;
  auto type = req.find(http::field::content_type);
  const std::string_view content_type =
      type == req.end() ? std::string_view()
                        : std::string_view(type->value().data(), type->value().size());
  const std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  if (!beast::iequals(beast::string_view(media.data(), media.size()), "application/octet-stream")) {
    return ParseCallJson(body);
  }
  nlohmann::json args = nlohmann::json::array();
  if (auto header = req.find("X-Quorel-Args"); header != req.end()) {
    auto text = DecodePath(std::string_view(header->value().data(), header->value().size()));
    if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
    args = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!args.is_array()) return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  *bytes = true;
  return args;
}

// The member of a result object that holds bytes, if any: they travel as
// they are after the answer's JSON.
const nlohmann::json* BytesMember(const nlohmann::json& result, std::string* name) {
  if (!result.is_object()) return nullptr;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.value().is_binary()) {
      *name = it.key();
      return &it.value();
    }
  }
  return nullptr;
}

// A top-level text of a result that travels as it is after the answer's
// JSON (the page asked for that with "X-Quorel-Accept: text"): long enough that
// escaping it into JSON and reading that back is worth saving, and valid
// UTF-8, so that the page reads exactly the text the JSON would carry.
constexpr size_t kTextBodyBytes = size_t{1} << 20;
std::string* LargeTextMember(nlohmann::json& result, std::string* name) {
  if (!result.is_object()) return nullptr;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!it.value().is_string()) continue;
    auto& text = it.value().get_ref<std::string&>();
    if (text.size() < kTextBodyBytes || !simdjson::validate_utf8(text.data(), text.size())) {
      continue;
    }
    *name = it.key();
    return &text;
  }
  return nullptr;
}

// A call read and ready to run: what its worker needs, and how its answer
// goes out.
struct PendingCall {
  std::string name{};
  nlohmann::json args{};             // discarded when they could not be read
  std::shared_ptr<CallBody> body{};  // the bytes of a call that sent bytes
  unsigned version = 11;
  bool keep_alive = true;
  bool text_body = false;  // a long text of the result may travel as it is
};

// The answer whose `member` of `result` travels as it is (`kind`: "bytes" or
// "text"): the answer's JSON with that member left out and named, then the
// member, sent from where it lies; only the JSON's length goes in a header,
// whatever the result's size.
http::response<SplitBody> SplitAnswer(nlohmann::json result, const std::string& member,
                                      std::string_view kind, unsigned version, bool keep_alive) {
  SplitBody::value_type body;
  body.member = std::move(result[member]);
  result.erase(member);
  base::JsonWriter w;
  w.BeginObject().Field("ok", true).Key("result").Value(result);
  w.Field(kind, member).EndObject();
  body.head = w.Take();
  http::response<SplitBody> res{http::status::ok, version};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Quorel-Head", std::to_string(body.head.size()));
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The answer as one JSON object: {"ok":true,"result":…}, or {"ok":false,
// "error":…} with the refusal's status when it names one (the caller's
// fault, say).
http::response<http::string_body> JsonAnswer(const base::Result<nlohmann::json>& result,
                                             unsigned version, bool keep_alive) {
  base::JsonWriter w;
  w.BeginObject();
  if (result) {
    w.Field("ok", true).Key("result").Value(*result);
  } else {
    w.Field("ok", false).Field("error", result.error().What());
    if (const app::HttpStatus* st = result.error().Payload<app::HttpStatus>();
        st != nullptr && st->code >= 400 && st->code <= 599) {
      w.Field("status", st->code);
    }
  }
  w.EndObject();
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.body() = w.Take();
  res.prepare_payload();
  return res;
}

class WsSession;

}  // namespace

struct BridgeServer::Impl {
  Options options;
  // Declared before the I/O context: connections still queued when it is
  // destroyed give their places back to it.
  std::unique_ptr<base::ConnectionCap> cap;
  net::io_context ioc{2};
  net::strand<net::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_pause{accept_strand};
  std::chrono::milliseconds pause{0};  // on accept_strand
  std::vector<std::thread> threads;
  WorkerPool pool;
  HeapReturn heap;
  // Memory is given back once calls have paused (on accept_strand): calls
  // in a row reuse it instead of faulting it in again.
  net::steady_timer heap_timer{accept_strand};
  // Calls whose body has been read and whose answer has not gone out (nor
  // their connection ended): Close waits for them, within its bound. A
  // connection still sending a body is no such call.
  std::mutex calls_mu;
  std::condition_variable calls_done;
  size_t answers_due = 0;
  void AnswerDue();
  void AnswerDone();
  // Memory is not given back between these two (from the body's first byte
  // to the answer's last).
  void CallStarted();
  void AfterCall();
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"

  mutable std::mutex hub_mu;
  std::map<std::string, std::vector<std::weak_ptr<WsSession>>, std::less<>> hub;
  bool closed = false;

  void Accept();
  void Admit(tcp::socket socket);
  void Register(const std::string& window, const std::shared_ptr<WsSession>& s);
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::string window)
      : ws_(std::move(socket)), window_(std::move(window)) {}

  void Accept(BridgeServer::Impl* server, http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "quorel");
    }));
    ws_.read_message_max(1 << 20);
    // Registered before the handshake answer goes out: an event raised as
    // soon as the page sees its socket open waits in the queue instead of
    // being lost.
    server->Register(window_, shared_from_this());
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->open_ = true;
      if (!self->queue_.empty()) self->Write();
      self->Read();
    });
  }

  // Queues one text frame; frames go out in the order of these calls, once
  // the handshake is done.
  void Send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)] {
      self->queue_.push_back(std::move(text));
      if (self->open_ && self->queue_.size() == 1) self->Write();
    });
  }

  void Close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // the page went away; the hub forgets this session
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->Write();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;  // the handshake is done; touched on the socket's executor only
};

bool ResourceShortage(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE;
}

// One page connection, served by handlers on its own strand. A request's
// header is read and judged first (Host, Origin, token); a body is read only
// for an authenticated call. Every answer given without reading the body the
// client announced ends the connection.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, BridgeServer::Impl* server)
      : stream_(std::move(socket)), server_(server), linger_timer_(stream_.get_executor()) {}
  ~HttpSession() {
    if (id_) server_->cap->Release(*id_);
  }

  void Start(base::ConnectionCap::Id id) {
    id_ = id;
    Read();
  }

  // Closes the connection when it is not serving a call, to make room.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->Close();
    });
  }

 private:
  void SetWaiting(bool waiting) {
    waiting_ = waiting;
    server_->cap->SetWaiting(*id_, waiting);
  }

  void Read() {
    SetWaiting(true);
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // Nothing of a body is read while the header is judged; its announced
    // length is weighed afterwards.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (served_ > 0 && buffer_.size() == 0) {
      // A kept-alive connection may idle longer before its next request
      // begins; once it begins, the header has the usual time.
      stream_.expires_after(kIdleTimeout);
      stream_.async_read_some(buffer_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    stream_.expires_after(server_->options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Close();  // too slow, too long or not HTTP: nothing to answer
    stream_.expires_never();
    SetWaiting(false);
    ++served_;
    unread_body_ = !parser_->is_done();
    const auto& req = parser_->get();
    version_ = req.version();
    if (req.count(http::field::host) > 1) return Refuse(http::status::bad_request);
    if (req[http::field::host] != server_->host) return Refuse(http::status::forbidden);
    std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    if (path.starts_with(kBridgePrefix)) {
      auto origin = req.find(http::field::origin);
      if (origin != req.end() &&
          std::string_view(origin->value().data(), origin->value().size()) != server_->origin) {
        return Refuse(http::status::forbidden);
      }
      if (path == kEventsPath && websocket::is_upgrade(req)) {
        if (unread_body_) return Refuse(http::status::bad_request);
        return Upgrade(parser_->release(), std::string(query));
      }
      auto token = req.find("X-Quorel-Token");
      if (token == req.end() ||
          !SameSecret(std::string_view(token->value().data(), token->value().size()),
                      server_->options.token)) {
        return Refuse(http::status::forbidden);
      }
      if (path.starts_with(kCallPrefix) && req.method() == http::verb::post) {
        return ReadBody();
      }
      return Status(req, http::status::not_found);
    }
    return Static(req, path);
  }

  // The body of an authenticated call, within the size limit.
  void ReadBody() {
    const auto& req = parser_->get();
    const uint64_t limit = server_->options.max_body;
    if (auto length = parser_->content_length(); length && *length > limit) {
      return Refuse(http::status::payload_too_large);
    }
    parser_->body_limit(limit);
    // From here the call runs until its answer goes out or the connection
    // ends: memory is not given back under it.
    if (!call_running_) {
      call_running_ = true;
      server_->CallStarted();
    }
    auto expect = req.find(http::field::expect);
    if (unread_body_ && expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                   req.version());
      stream_.expires_after(kBodyTimeout);
      return http::async_write(stream_, *go,
                               [self = shared_from_this(), go](beast::error_code ec, size_t) {
                                 if (ec) return self->Close();
                                 self->ReadRest();
                               });
    }
    ReadRest();
  }

  void ReadRest() {
    stream_.expires_after(kBodyTimeout);
    if (auto length = parser_->content_length(); length && !parser_->chunked()) {
      return ReadKnownLength(static_cast<size_t>(*length));
    }
    // A body without a stated length (chunked) goes through the parser.
    http::async_read(
        stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec == http::error::body_limit) {
            return self->Refuse(http::status::payload_too_large);
          }
          if (ec) return self->Close();
          self->stream_.expires_never();
          self->unread_body_ = false;
          http::request<http::string_body> req = self->parser_->release();
          auto body = std::make_shared<CallBody>(CallBody::Of(req.body()));
          req.body().clear();
          self->Call(http::request<http::empty_body>(std::move(req.base())), std::move(body));
        });
  }

  // A body of known length (within the limit, judged before) is read once,
  // straight from the socket into memory of its size: what came in with the
  // header first, then the rest.
  void ReadKnownLength(size_t length) {
    auto body = std::make_shared<CallBody>(length);
    const size_t have = std::min(length, buffer_.size());
    net::buffer_copy(net::buffer(body->data(), have), buffer_.data());
    buffer_.consume(have);
    net::async_read(stream_, net::buffer(body->data() + have, length - have),
                    [self = shared_from_this(), body](beast::error_code ec, size_t) mutable {
                      if (ec) return self->Close();
                      self->stream_.expires_never();
                      self->unread_body_ = false;
                      // The parser saw the header alone; the next request
                      // gets a parser of its own.
                      http::request<http::empty_body> head(std::move(self->parser_->get().base()));
                      self->Call(std::move(head), std::move(body));
                    });
  }

  // A refusal: the status line and an empty body, then the connection ends.
  void Refuse(http::status status) {
    http::response<http::empty_body> res{status, version_};
    res.keep_alive(false);
    res.prepare_payload();
    Send(std::move(res));
  }

  void Upgrade(http::request<http::string_body> req, std::string query) {
    bool quorel = false;
    bool token = false;
    auto field = req.find(http::field::sec_websocket_protocol);
    std::string_view offered = field == req.end()
                                   ? std::string_view()
                                   : std::string_view(field->value().data(), field->value().size());
    while (!offered.empty()) {
      const size_t comma = offered.find(',');
      std::string_view p = Trim(offered.substr(0, comma));
      if (p == "quorel") quorel = true;
      if (p.starts_with("token.") && SameSecret(p.substr(6), server_->options.token)) token = true;
      if (comma == std::string_view::npos) break;
      offered.remove_prefix(comma + 1);
    }
    if (!quorel || !token) return Refuse(http::status::forbidden);
    std::string window = QueryValue(query, "window");
    if (window.empty()) window = "main";
    auto ws = std::make_shared<WsSession>(stream_.release_socket(), std::move(window));
    ws->Accept(server_, std::move(req));
  }

  // Runs a call whose body has been read: its arguments are parsed here, the
  // operation runs on a worker, and the answer comes back to this
  // connection.
  void Call(http::request<http::empty_body> req, std::shared_ptr<CallBody> body) {
    std::string_view target(req.target().data(), req.target().size());
    std::string_view op_encoded = target.substr(0, target.find('?')).substr(kCallPrefix.size());
    auto op = DecodePath(op_encoded);
    const auto accept = req.find("X-Quorel-Accept");
    PendingCall call{.name = op ? *op : std::string(op_encoded),
                     .version = req.version(),
                     .keep_alive = req.keep_alive(),
                     .text_body = accept != req.end() && accept->value() == "text"};
    bool has_bytes = false;
    call.args = CallArguments(req, *body, &has_bytes);
    // A JSON body is parsed and no longer needed; bytes go with the call.
    if (has_bytes) call.body = std::move(body);
    body.reset();
    const unsigned version = call.version;
    const bool keep_alive = call.keep_alive;
    answer_due_ = true;
    server_->AnswerDue();
    auto run = [self = shared_from_this(), call = std::move(call)](
                   const base::Context& ctx) mutable { self->Run(ctx, std::move(call)); };
    if (server_->pool.Submit(std::move(run))) return;
    http::response<http::empty_body> res{http::status::service_unavailable, version};
    res.keep_alive(keep_alive);
    res.prepare_payload();
    Send(std::move(res));
  }

  // On a worker: the operation, then its answer, sent on this connection's
  // strand.
  void Run(const base::Context& ctx, PendingCall call) {
    base::Result<nlohmann::json> result = Operate(ctx, call);
    // What the call was given is freed before its answer goes out, so that
    // memory can be given back after it.
    call.body.reset();
    call.args = nlohmann::json();
    std::string member;
    std::string_view kind;
    if (result && BytesMember(*result, &member) != nullptr) {
      kind = "bytes";
    } else if (result && call.text_body && LargeTextMember(*result, &member) != nullptr) {
      kind = "text";
    }
    if (!kind.empty()) {
      return Answer(SplitAnswer(std::move(*result), member, kind, call.version, call.keep_alive));
    }
    Answer(JsonAnswer(result, call.version, call.keep_alive));
  }

  // Sends a call's answer, from the connection's strand.
  template <class Body>
  void Answer(http::response<Body>&& res) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    net::post(stream_.get_executor(),
              [self = shared_from_this(), sp] { self->Send(std::move(*sp), true); });
  }

  base::Result<nlohmann::json> Operate(const base::Context& ctx, const PendingCall& call) const {
    if (call.args.is_discarded()) {
      return base::MakeError(base::kInvalidArgument, "{}: the arguments are not valid JSON",
                             call.name);
    }
    std::optional<BridgeServer::Bytes> bytes;
    if (call.body) {
      bytes.emplace(reinterpret_cast<const std::uint8_t*>(call.body->data()), call.body->size());
    }
    return server_->options.call(ctx, call.name, call.args, bytes);
  }

  void Static(const http::request<http::string_body>& req, std::string_view path) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return Status(req, http::status::method_not_allowed);
    }
    auto decoded = DecodePath(path);
    const Asset* asset = nullptr;
    if (decoded && decoded->find("/..") == std::string::npos) asset = FindAsset(*decoded);
    if (asset == nullptr) return Status(req, http::status::not_found);
    http::response<http::span_body<const char>> res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(ContentTypeFor(asset->path)));
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // The page's own policy, also as a header: only a header can forbid
    // other pages to frame it.
    res.set("Content-Security-Policy", kPagePolicy);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(asset->data.size());
      http::response<http::empty_body> head{http::status::ok, req.version()};
      head.base() = res.base();
      head.content_length(asset->data.size());
      return Send(std::move(head));
    }
    res.body() = http::span_body<const char>::value_type(asset->data.data(), asset->data.size());
    res.prepare_payload();
    Send(std::move(res));
  }

  void Status(const http::request<http::string_body>& req, http::status status) {
    http::response<http::empty_body> res{status, req.version()};
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    Send(std::move(res));
  }

  // Writes an answer. A client that stops taking it may be made to give way
  // (a healthy one takes an answer at once), and a body left unread ends the
  // connection after the answer.
  // `call`: the answer of a call, whose memory is freed as soon as it is written.
  template <class Body>
  void Send(http::response<Body>&& res, bool call = false) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    if (unread_body_) sp->keep_alive(false);
    const bool close = !sp->keep_alive();
    SetWaiting(true);
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, *sp,
        [self = shared_from_this(), sp, close, call](beast::error_code ec, size_t) mutable {
          if (call) sp.reset();  // the answer's memory too
          self->EndCall();
          if (ec) return self->Close();
          if (close) return self->Linger();
          self->Read();
        });
  }

  // Ends the connection after an answer. Closing a socket with unread data
  // resets it, and the client could lose the answer; so our side is shut
  // first, and what the client still sends is dropped until it closes, a
  // little of it at most: past that the socket just stays open until the
  // lingering time is over, and the rest is never read.
  void Linger() {
    SetWaiting(true);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLingerTime);
    linger_timer_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(
        net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->Close();
          self->drained_ += n;
          if (self->drained_ < kMaxLingerBytes) return self->Drain();
          self->stream_.expires_never();
          self->linger_timer_.async_wait([self](beast::error_code) { self->Close(); });
        });
  }

  // The running call, if any, is over: freed memory may go back once calls
  // pause.
  void EndCall() {
    if (answer_due_) {
      answer_due_ = false;
      server_->AnswerDone();
    }
    if (!call_running_) return;
    call_running_ = false;
    server_->AfterCall();
  }

  void Close() {
    EndCall();
    linger_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  static constexpr auto kIdleTimeout = std::chrono::seconds(60);
  static constexpr auto kBodyTimeout = std::chrono::seconds(60);
  static constexpr auto kWriteTimeout = std::chrono::seconds(60);
  static constexpr auto kLingerTime = std::chrono::seconds(3);
  static constexpr size_t kMaxLingerBytes = size_t{256} << 10;

  beast::tcp_stream stream_;
  BridgeServer::Impl* server_;
  std::optional<base::ConnectionCap::Id> id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool call_running_ = false;  // between a call's request and its answer
  bool answer_due_ = false;    // between a call's whole body and its answer
  net::steady_timer linger_timer_;
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
  uint64_t served_ = 0;       // requests whose header was read
  unsigned version_ = 11;     // of the current request
  bool unread_body_ = false;  // the current request announced a body not yet read
  bool waiting_ = true;       // may give way to a newcomer; on the strand
};

}  // namespace

void BridgeServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (!ResourceShortage(ec)) return Accept();
      // Out of descriptors: make room and wait before the next try, the
      // pause growing while the shortage lasts, instead of spinning.
      if (pause == std::chrono::milliseconds::zero()) {
        base::Log("bridge", "accept: {}; pausing", ec.message());
      }
      pause = std::clamp(pause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      cap->EvictOne();
      accept_pause.expires_after(pause);
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    pause = std::chrono::milliseconds::zero();
    Admit(std::move(socket));
    Accept();
  });
}

void BridgeServer::Impl::Admit(tcp::socket socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), this);
  std::weak_ptr<HttpSession> weak = session;
  std::optional<base::ConnectionCap::Id> id = cap->Admit([weak] {
    if (auto s = weak.lock()) s->Evict();
  });
  if (!id) return;  // every connection serves a call: this one is closed at once
  session->Start(*id);
}

void BridgeServer::Impl::AnswerDue() {
  std::lock_guard lock(calls_mu);
  ++answers_due;
}

void BridgeServer::Impl::AnswerDone() {
  {
    std::lock_guard lock(calls_mu);
    if (answers_due > 0) --answers_due;
  }
  calls_done.notify_all();
}

void BridgeServer::Impl::CallStarted() { heap.CallStarted(); }

void BridgeServer::Impl::AfterCall() {
  net::post(accept_strand, [this] {
    heap.CallEnded(HeapReturn::Clock::now());
    heap_timer.expires_at(heap.Due());
    heap_timer.async_wait([this](beast::error_code ec) {
      if (!ec) heap.Check(HeapReturn::Clock::now());
    });
  });
}

void BridgeServer::Impl::Register(const std::string& window, const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(hub_mu);
  if (closed) {
    s->Close();
    return;
  }
  auto& list = hub[window];
  std::erase_if(list, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
  list.push_back(s);
}

BridgeServer::BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(Options options) {
  if (options.token.empty()) return base::Fail(base::kInvalidArgument, "bridge: empty token");
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->cap = std::make_unique<base::ConnectionCap>(impl->options.max_connections);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::kUnavailable, "bridge: listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  impl->Accept();
  Impl* raw = impl.get();
  for (int i = 0; i < 2; ++i) {
    impl->threads.emplace_back([raw] {
      while (true) {
        try {
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          base::Log("bridge", "server loop: {}", e.what());
        }
      }
    });
  }
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::~BridgeServer() { Close(); }

uint16_t BridgeServer::Port() const { return impl_->port; }
std::string BridgeServer::Origin() const { return impl_->origin; }

void BridgeServer::Emit(std::string_view window, std::string_view event,
                        const nlohmann::json& data) {
  base::JsonWriter w;
  w.BeginObject().Field("event", event).Key("data").Value(data).EndObject();
  std::string text = w.Take();
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(impl_->hub_mu);
  auto it = impl_->hub.find(window);
  if (it == impl_->hub.end()) return;
  for (auto& weak : it->second) {
    if (auto s = weak.lock()) s->Send(shared);
  }
}

void BridgeServer::EmitRaw(std::string_view window, std::string_view event,
                           std::string_view data_json) {
  base::JsonWriter w;
  w.BeginObject().Field("event", event).FieldRaw("data", data_json).EndObject();
  auto shared = std::make_shared<const std::string>(w.Take());
  std::lock_guard lock(impl_->hub_mu);
  auto it = impl_->hub.find(window);
  if (it == impl_->hub.end()) return;
  for (auto& weak : it->second) {
    if (auto s = weak.lock()) s->Send(shared);
  }
}

size_t BridgeServer::Listeners(std::string_view window) const {
  std::lock_guard lock(impl_->hub_mu);
  auto it = impl_->hub.find(window);
  if (it == impl_->hub.end()) return 0;
  size_t n = 0;
  for (auto& weak : it->second) n += weak.expired() ? 0 : 1;
  return n;
}

size_t BridgeServer::Connections() const { return impl_->cap->Open(); }

size_t BridgeServer::Close() {
  if (!impl_) return 0;
  const auto deadline = std::chrono::steady_clock::now() + kAnswersOnClose;
  {
    std::lock_guard lock(impl_->hub_mu);
    if (impl_->closed) return 0;
    impl_->closed = true;
    for (auto& [window, list] : impl_->hub) {
      for (auto& weak : list) {
        if (auto s = weak.lock()) s->Close();
      }
    }
    impl_->hub.clear();
  }
  // The running calls end (their context is cancelled) and their answers,
  // posted to their connections, go out before the connections close. A
  // call still running at the bound is abandoned: its worker keeps the
  // server's state (never its loop) until it ends.
  const size_t abandoned = impl_->pool.Close(deadline, impl_);
  {
    std::unique_lock lock(impl_->calls_mu);
    impl_->calls_done.wait_until(lock, deadline,
                                 [raw = impl_.get()] { return raw->answers_due == 0; });
  }
  net::post(impl_->accept_strand, [raw = impl_.get()] {
    beast::error_code ec;
    raw->acceptor.close(ec);
    raw->accept_pause.cancel();
    raw->heap_timer.cancel();
  });
  impl_->ioc.stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  return abandoned;
}

}  // namespace quorel::desktop
