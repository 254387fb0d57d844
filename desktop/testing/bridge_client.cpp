#include "desktop/testing/bridge_client.h"

#include <curl/curl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorel::desktop::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// libcurl may deliver data in several pieces, so each is appended. Returning anything but size * n
// would make it abort the transfer. The same function collects the body and the headers.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpReply Request(uint16_t port, const std::string& method, const std::string& path,
                  const std::vector<std::string>& headers, const std::string& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // "*" turns off any proxy set in the environment, so loopback requests go straight to the
  // server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (method == "POST") {
    // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  // An empty Expect header stops libcurl from adding its own to larger posts and waiting for a 100
  // reply.
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // When the transfer fails, status is left as it was, though body and headers may already hold
  // part of a reply.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  // The handle refers to this list during the transfer, so it can be freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// op goes into the path and args_json into the body exactly as given, so the caller must pass text
// that is valid in both places.
HttpReply CallOp(uint16_t port, const std::string& token, const std::string& op,
                 const std::string& args_json) {
  return Request(port, "POST", "/__quorel/call/" + op,
                 {"X-Quorel-Token: " + token, "Content-Type: application/json"}, args_json);
}

// ioc is declared first because ws is built on it; members are destroyed in reverse, so the stream
// goes before its context.
struct EventSocket::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::string protocol;
};

EventSocket::EventSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the TCP socket directly without a websocket close handshake. The error is dropped, as a
// destructor has no one to report it to.
EventSocket::~EventSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

base::Result<std::unique_ptr<EventSocket>> EventSocket::Connect(uint16_t port,
                                                                const std::string& window,
                                                                const std::string& protocols,
                                                                const std::string& origin) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  beast::get_lowest_layer(impl->ws).connect(ep, ec);
  if (ec) return base::Fail("connect: {}", ec.message());
  // Must be set before the handshake, which is when it runs; the arguments captured by reference
  // are still alive then.
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, protocols);
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/__quorel/events?window=" + window,
                     ec);
  // If the server refuses the upgrade, its HTTP status is in the message.
  if (ec) return base::Fail("handshake: {} (status {})", ec.message(), res.result_int());
  // Empty when the server picked no subprotocol.
  impl->protocol = std::string(res[http::field::sec_websocket_protocol]);
  return std::unique_ptr<EventSocket>(new EventSocket(std::move(impl)));
}

base::Result<std::string> EventSocket::Read(int timeout_ms) {
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::milliseconds(timeout_ms));
  beast::error_code ec;
  // async_read appends to the buffer, so the previous message has to be dropped first.
  impl_->buffer.consume(impl_->buffer.size());
  // Synchronous reads ignore the stream's timer; run the async read instead.
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, size_t) { ec = e; });
  // A finished run leaves the context stopped, and without restart a second Read would return at
  // once. run blocks until the handler has been called, so capturing the local ec by reference is
  // valid.
  impl_->ioc.restart();
  impl_->ioc.run();
  if (ec) return base::Fail("read: {}", ec.message());
  return beast::buffers_to_string(impl_->buffer.data());
}

const std::string& EventSocket::Protocol() const { return impl_->protocol; }

}  // namespace quorel::desktop::testing
