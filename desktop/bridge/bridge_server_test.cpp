#include "desktop/bridge/bridge_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bindings/bindings.h"
#include "desktop/bridge/heap_return.h"
#include "desktop/testing/bridge_client.h"
#include "internal/app/http_error.h"
#include "internal/base/log.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/raw_client.h"

namespace quorel::desktop {
namespace {

using base::testing::RawClient;
using base::testing::StatusOf;
using nlohmann::json;
using testing::CallOp;
using testing::EventSocket;
using testing::Request;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// {"rest": a text of `rest` bytes or a little more, "n": 7} and, as `kind`
// says, "html": a valid text of 1 MiB, or "data": bytes of every value.
json SplitResult(const std::string& kind, size_t rest) {
  const std::string piece = "Ячейка \"1\" \u2028\\ 😀 <&>\n";
  std::string text;
  while (text.size() < rest) text += piece;
  json out{{"rest", text}, {"n", 7}};
  if (kind == "text") {
    std::string html;
    while (html.size() < (size_t{1} << 20)) html += piece;
    out["html"] = std::move(html);
  } else {
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    out["data"] = json::binary(std::move(bytes));
  }
  return out;
}

// The value of "X-Quorel-Head" in a reply, or nullopt.
std::optional<size_t> HeadLength(const testing::HttpReply& r) {
  const std::string key = "\r\nX-Quorel-Head: ";
  size_t at = r.headers.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return std::stoul(r.headers.substr(at, r.headers.find("\r\n", at) - at));
}

// The result a call answered, read as the page reads it: the JSON answer,
// or its JSON head followed by the one member that travels as it is.
json ResultOf(const testing::HttpReply& r) {
  const std::optional<size_t> head_length = HeadLength(r);
  const std::string_view body = r.body;
  const json answer =
      json::parse(body.substr(0, head_length.value_or(body.size())), nullptr, false);
  if (!answer.is_object() || answer.value("ok", false) != true) return json();
  json result = answer["result"];
  if (!head_length) return result;
  const std::string tail(body.substr(*head_length));
  if (answer.contains("text")) {
    result[answer["text"].get<std::string>()] = tail;
  } else {
    result[answer["bytes"].get<std::string>()] =
        json::binary(std::vector<uint8_t>(tail.begin(), tail.end()));
  }
  return result;
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.Add("Echo", [](const base::Context&, const CallArgs& args) -> base::Result<json> {
      return args.At(0);
    });
    bindings_.Add("Bytes", [](const base::Context&, const CallArgs& args) -> base::Result<json> {
      const std::optional<CallArgs::ByteView> bytes = args.Bytes(args.size() - 1);
      if (!bytes) return base::Error("no bytes");
      json values = json::array();
      for (uint8_t b : *bytes) values.push_back(b);
      json out{{"args", args.size()}, {"bytes", values}};
      if (args.size() > 1) out["first"] = args.At(0);
      return out;
    });
    bindings_.Add("Sum", [](const base::Context&, const CallArgs& args) -> base::Result<json> {
      const std::optional<CallArgs::ByteView> b = args.Bytes(args.size() - 1);
      if (!b) return base::Error("no bytes");
      uint64_t sum = 0;
      for (uint8_t c : *b) sum = sum * 31 + c;
      return json{{"size", b->size()}, {"sum", sum}};
    });
    bindings_.Add("Piece", [](const base::Context&, const CallArgs&) -> base::Result<json> {
      return json{{"data", json::binary({'P', 'K', 0, 0xff, '\n'})}, {"eof", true}, {"read", 5}};
    });
    bindings_.Add("Text", [](const base::Context&, const CallArgs& args) -> base::Result<json> {
      // {"html": <the first argument, repeated to the size asked, its last
      // byte made invalid when the third says so>, "pages": 2}
      const std::string piece = args.At(0).get<std::string>();
      std::string text;
      while (text.size() < args.At(1).get<size_t>()) text += piece;
      if (args.At(2).get<bool>()) text.back() = '\xff';
      return json{{"html", text}, {"pages", 2}};
    });
    bindings_.Add("Split", [](const base::Context&, const CallArgs& args) -> base::Result<json> {
      return SplitResult(args.At(0).get<std::string>(), args.At(1).get<size_t>());
    });
    bindings_.Add("Fail", [](const base::Context&, const CallArgs&) -> base::Result<json> {
      return base::Error("сломалось");
    });
    bindings_.Add("Refuse", [](const base::Context&, const CallArgs&) -> base::Result<json> {
      return base::Error::WithCause("нельзя", app::HTTPError(403, "нельзя"));
    });
    bindings_.Add("Block", [this](const base::Context& ctx, const CallArgs&) -> base::Result<json> {
      blocked_.store(true);
      while (!release_.load() && !ctx.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return json("released");
    });
    bindings_.Add("Wait", [this](const base::Context& ctx, const CallArgs&) -> base::Result<json> {
      // Runs until it is cancelled, as a PDF job does when the program quits.
      ++waiting_;
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return app::HTTPError(503, "прервано: программа закрывается");
    });
    bindings_.Add("Stubborn", [this](const base::Context&, const CallArgs&) -> base::Result<json> {
      // Never looks at its context: only the test ends it.
      ++stubborn_running_;
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --stubborn_running_;
      return json("late");
    });
    StartServer(128, std::chrono::seconds(10));
  }

  void StartServer(size_t max_connections, std::chrono::milliseconds header_timeout) {
    server_.reset();
    auto server = BridgeServer::Start(
        {.token = kToken,
         .call =
             [this](const base::Context& ctx, std::string_view op, const json& args,
                    const std::optional<BridgeServer::Bytes>& bytes) {
               return bindings_.Call(ctx, op, args, bytes);
             },
         .max_body = 1 << 20,
         .port = 0,
         .max_connections = max_connections,
         .header_timeout = header_timeout});
    ASSERT_TRUE(server) << server.error().What();
    server_ = std::move(*server);
    port_ = server_->Port();
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "Origin: " + server_->Origin(); }

  Bindings bindings_;
  std::atomic<bool> blocked_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> waiting_{0};
  std::atomic<int> stubborn_running_{0};
  std::unique_ptr<BridgeServer> server_;
  uint16_t port_ = 0;
};

TEST_F(BridgeServerTest, RefusesRequestsWithoutTheShellsTokenOriginOrHost) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
  };
  const std::string call = "/__quorel/call/Echo";
  const std::string token = std::string("X-Quorel-Token: ") + kToken;
  const Case cases[] = {
      {"no token", call, {}},
      {"wrong token", call, {"X-Quorel-Token: 0123456789abcdef0123456789abcdeX"}},
      {"short token", call, {"X-Quorel-Token: 0123"}},
      {"token in the query", call + "?token=" + kToken, {}},
      {"foreign origin", call, {token, "Origin: http://evil.example"}},
      {"other port origin", call, {token, "Origin: http://127.0.0.1:1"}},
      {"evil host", call, {token, "Host: evil.example"}},
      {"localhost host", call, {token, "Host: localhost:" + std::to_string(port_)}},
      {"evil host for a page file", "/index.html", {"Host: evil.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpReply r =
        Request(port_, c.path == "/index.html" ? "GET" : "POST", c.path, c.headers, "[1]");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  testing::HttpReply ok = Request(port_, "POST", call, {token, Origin(), Host()}, "[1]");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"result":1})");
}

TEST_F(BridgeServerTest, ServesThePageWithoutAToken) {
  testing::HttpReply index = Request(port_, "GET", "/", {});
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  // The policy comes as a header too, with every directive of the page's own
  // meta element and frame-ancestors, which a meta element cannot give.
  const std::string policy_header = "\r\nContent-Security-Policy: ";
  size_t at = index.headers.find(policy_header);
  ASSERT_NE(at, std::string::npos) << index.headers;
  at += policy_header.size();
  const std::string policy = index.headers.substr(at, index.headers.find("\r\n", at) - at);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  const std::string meta = "http-equiv=\"Content-Security-Policy\" content=\"";
  size_t m = index.body.find(meta);
  ASSERT_NE(m, std::string::npos);
  m += meta.size();
  EXPECT_EQ(policy, index.body.substr(m, index.body.find('"', m) - m) + "; frame-ancestors 'none'");
  EXPECT_EQ(Request(port_, "GET", "/no-such-file.js", {}).status, 404);
  EXPECT_EQ(Request(port_, "GET", "/../etc/passwd", {}).status, 404);
  EXPECT_EQ(Request(port_, "GET", "/%2e%2e/etc/passwd", {}).status, 404);
}

TEST_F(BridgeServerTest, AnswersCallsByName) {
  EXPECT_EQ(CallOp(port_, kToken, "Echo", R"([{"a":[1,2]}])").body,
            R"({"ok":true,"result":{"a":[1,2]}})");
  EXPECT_EQ(CallOp(port_, kToken, "Fail", "[]").body, R"({"ok":false,"error":"сломалось"})");
  // A failure that carries its status hands it on.
  EXPECT_EQ(CallOp(port_, kToken, "Refuse", "[]").body,
            R"({"ok":false,"error":"нельзя","status":403})");
  EXPECT_EQ(CallOp(port_, kToken, "Nope", "[]").body,
            R"({"ok":false,"error":"unknown operation Nope"})");
  testing::HttpReply bad = CallOp(port_, kToken, "Echo", "{not json");
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find(R"("ok":false)"), std::string::npos);
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[" + std::string(900 << 10, ' ') + "1]").body,
            R"({"ok":true,"result":1})");
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[" + std::string(2 << 20, ' ') + "]").status, 413);
}

// A body of bytes reaches the operation as it was sent, after the arguments
// of the header; an unreadable header is refused like unreadable JSON.
TEST_F(BridgeServerTest, CallsCarryBytesUnencoded) {
  const std::string token = std::string("X-Quorel-Token: ") + kToken;
  const std::string bytes("PK\0\xff\n", 5);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"arguments and bytes",
       {"Content-Type: application/octet-stream",
        "X-Quorel-Args: %5B%7B%22name%22%3A%22%D0%B0.docx%22%7D%5D"},
       R"({"ok":true,"result":{"args":2,"bytes":[80,75,0,255,10],"first":{"name":"а.docx"}}})"},
      {"bytes alone",
       {"Content-Type: Application/Octet-Stream; x=1"},
       R"({"ok":true,"result":{"args":1,"bytes":[80,75,0,255,10]}})"},
      {"a broken escape", {"Content-Type: application/octet-stream", "X-Quorel-Args: %5B%ZZ"}, ""},
      {"arguments that are no array",
       {"Content-Type: application/octet-stream", "X-Quorel-Args: %7B%7D"},
       ""},
      {"bytes read as JSON", {"Content-Type: text/plain"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = c.headers;
    headers.push_back(token);
    testing::HttpReply r = Request(port_, "POST", "/__quorel/call/Bytes", headers, bytes);
    EXPECT_EQ(r.status, 200) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    } else {
      EXPECT_NE(r.body.find(R"("ok":false)"), std::string::npos) << c.name << ": " << r.body;
    }
  }
  // The size limit holds for bytes as for JSON.
  EXPECT_EQ(Request(port_, "POST", "/__quorel/call/Bytes",
                    {"Content-Type: application/octet-stream", token}, std::string(2 << 20, 'x'))
                .status,
            413);
}

// Everything the server answers to `requests`, sent in one piece on one
// connection, until it ends the connection.
std::string Exchange(uint16_t port, const std::string& requests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < requests.size();) {
        const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    writer.join();
  }
  ::close(fd);
  return out;
}

// Calls sent back to back on one connection each get their own body, read
// whole, however the bytes were split between reads: bytes, a large JSON
// body, a small one.
TEST_F(BridgeServerTest, CallsBackToBackEachGetTheirOwnBody) {
  std::string bytes(300 << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  uint64_t sum = 0;
  for (unsigned char c : bytes) sum = sum * 31 + c;
  const std::string big = "[\"" + std::string(200 << 10, 'y') + "\"]";
  auto request = [&](const std::string& op, const std::string& type, const std::string& body,
                     bool last) {
    return "POST /__quorel/call/" + op + " HTTP/1.1\r\n" + Host() +
           "\r\nX-Quorel-Token: " + kToken + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           (last ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
  };
  const std::string answers =
      Exchange(port_, request("Sum", "application/octet-stream", bytes, false) +
                          request("Echo", "application/json", big, false) +
                          request("Echo", "application/json", "[7]", true));
  const std::string want_sum = json{{"size", bytes.size()}, {"sum", sum}}.dump();
  const size_t first = answers.find(R"({"ok":true,"result":)" + want_sum + "}");
  const size_t second =
      answers.find(R"({"ok":true,"result":")" + std::string(200 << 10, 'y') + "\"}");
  const size_t third = answers.find(R"({"ok":true,"result":7})");
  EXPECT_NE(first, std::string::npos) << answers.substr(0, 300);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_TRUE(first < second && second < third);
}

// A call that went through 64 MB in pieces the allocator keeps in its heap
// (freed below one piece still held) leaves the process within a few MB of
// where it was, soon after its answer. Sanitizers bring their own allocator.
TEST_F(BridgeServerTest, MemoryACallFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  static std::vector<char*> kept;
  bindings_.Add("Churn", [](const base::Context&, const CallArgs&) -> base::Result<json> {
    std::vector<char*> pieces;
    for (int i = 0; i < 1024; ++i) {
      char* p = new char[64 << 10];
      std::memset(p, i, 64 << 10);
      pieces.push_back(p);
    }
    kept.push_back(new char[64]);  // holds the heap's top
    for (char* p : pieces) delete[] p;
    return json("done");
  });
  ASSERT_EQ(CallOp(port_, kToken, "Echo", "[0]").status, 200);
  const size_t before = ResidentBytes();
  EXPECT_EQ(CallOp(port_, kToken, "Churn", "[]").body, R"({"ok":true,"result":"done"})");
  size_t after = ResidentBytes();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       after > before + (size_t{5} << 20) && std::chrono::steady_clock::now() < until;
       after = ResidentBytes()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(after, before + (size_t{5} << 20))
      << "before " << (before >> 20) << " MB, after " << (after >> 20) << " MB";
  for (char* p : kept) delete[] p;
}

// A result holding bytes answers with its JSON (the bytes' member left out
// and named) and then the bytes, unencoded; a header tells where they start.
TEST_F(BridgeServerTest, ResultsCarryBytesUnencoded) {
  testing::HttpReply r = CallOp(port_, kToken, "Piece", "[]");
  EXPECT_EQ(r.status, 200);
  const std::string head = R"({"ok":true,"result":{"eof":true,"read":5},"bytes":"data"})";
  EXPECT_EQ(r.body, head + std::string("PK\0\xff\n", 5));
  EXPECT_NE(r.headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos)
      << r.headers;
  EXPECT_EQ(HeadLength(r), head.size()) << r.headers;
}

// Whatever the size of the rest of a result whose one member travels as it
// is (a long text, bytes), the rest goes in the body and the headers stay a
// few hundred bytes: engines refuse an answer whose headers pass 64 KB.
TEST_F(BridgeServerTest, ResultsOfAnySizeKeepTheirHeadersSmall) {
  struct Case {
    const char* kind;
    size_t rest;
  };
  const Case kCases[] = {
      {"text", 100},  {"text", 30 << 10},  {"text", 5 << 20},
      {"bytes", 100}, {"bytes", 30 << 10}, {"bytes", 5 << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + ", rest of " + std::to_string(c.rest));
    testing::HttpReply r = Request(port_, "POST", "/__quorel/call/Split",
                                   {std::string("X-Quorel-Token: ") + kToken,
                                    "Content-Type: application/json", "X-Quorel-Accept: text"},
                                   json::array({c.kind, c.rest}).dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_LT(r.headers.size(), 1024u) << r.headers.substr(0, 1024);
    EXPECT_TRUE(HeadLength(r).has_value()) << "not the split form";
    EXPECT_TRUE(ResultOf(r) == SplitResult(c.kind, c.rest)) << r.body.substr(0, 200);
  }
}

// A long valid text in a result travels as it is when the page asks for
// that; a short or invalid text, or a caller that did not ask, gets the
// JSON answer.
TEST_F(BridgeServerTest, LongTextsGoAsTheBodyWhenAsked) {
  const std::string piece = "<p class=\"x\">Текст \u2028 и \\ ещё</p>\n";
  struct Case {
    const char* name;
    size_t size;
    bool asks;
    bool bad;
    bool as_text;
  };
  const Case kCases[] = {
      {"long valid text, asked", size_t{1} << 20, true, false, true},
      {"long valid text, not asked", size_t{1} << 20, false, false, false},
      {"short text, asked", 1000, true, false, false},
      {"long text with a bad byte, asked", size_t{1} << 20, true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {std::string("X-Quorel-Token: ") + kToken,
                                        "Content-Type: application/json"};
    if (c.asks) headers.push_back("X-Quorel-Accept: text");
    std::string want;
    while (want.size() < c.size) want += piece;
    if (c.bad) want.replace(want.size() - 1, 1, "\uFFFD");  // as the JSON answer carries it
    testing::HttpReply r = Request(port_, "POST", "/__quorel/call/Text", headers,
                                   json::array({piece, c.size, c.bad}).dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(HeadLength(r).has_value(), c.as_text) << r.headers;
    const json result = ResultOf(r);
    ASSERT_TRUE(result.is_object()) << r.body.substr(0, 200);
    EXPECT_EQ(result["html"], want);
    EXPECT_EQ(result["pages"], 2);
    if (c.as_text) {
      const std::string head = R"({"ok":true,"result":{"pages":2},"text":"html"})";
      EXPECT_EQ(r.body.substr(0, head.size() + 20), head + want.substr(0, 20));
    }
  }
}

// The attack: a body of 256 MiB announced with a foreign Host (or without the
// token) must be refused on the header alone, while the client is still
// sending, and the body never taken in.
TEST_F(BridgeServerTest, JudgesTheHeaderBeforeReadingAnyBody) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int want;
  };
  const std::string token = std::string("X-Quorel-Token: ") + kToken;
  const Case cases[] = {
      {"foreign host", {"Host: evil.example", token}, 403},
      {"no host", {token}, 403},
      {"foreign origin", {Host(), token, "Origin: http://evil.example"}, 403},
      {"no token", {Host(), Origin()}, 403},
      {"wrong token", {Host(), "X-Quorel-Token: 0123456789abcdef0123456789abcdeX"}, 403},
      {"two hosts", {Host(), Host(), token}, 400},
      {"authenticated, too large", {Host(), Origin(), token}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.ok());
    std::string head = "POST /__quorel/call/Echo HTTP/1.1\r\n";
    for (const std::string& h : c.headers) head += h + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: 268435456\r\n\r\n[";
    ASSERT_TRUE(client.Send(head));
    ASSERT_TRUE(client.SendFiller(64 << 10));
    const std::string reply = client.ReadHead();
    EXPECT_EQ(StatusOf(reply), c.want) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(client.Closed());
  }
  // What the refused client goes on sending is not taken: the server never
  // reads the announced body.
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("POST /__quorel/call/Echo HTTP/1.1\r\nHost: evil.example\r\n" + token +
                          "\r\nContent-Length: 268435456\r\n\r\n"));
  EXPECT_EQ(StatusOf(client.ReadHead()), 403);
  EXPECT_FALSE(client.SendFiller(size_t{256} << 20));
  // The server itself is as before.
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[2]").body, R"({"ok":true,"result":2})");
}

// A page file asked for with a body is served, and the unread body ends the
// connection instead of being taken for the next request.
TEST_F(BridgeServerTest, AnAnswerWithItsBodyUnreadEndsTheConnection) {
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /index.html HTTP/1.1\r\n" + Host() +
                          "\r\nContent-Length: 1048576\r\n\r\nGET /index.html HTTP/1.1\r\n"));
  const std::string reply = client.ReadHead();
  EXPECT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(client.Closed());
}

// Headers must come in time, however steadily they trickle; idle clients
// over the cap give way to real calls; a shortage of descriptors is waited
// out.
TEST_F(BridgeServerTest, SlowHeadersAreCutOff) {
  StartServer(128, std::chrono::milliseconds(300));
  RawClient silent(port_);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.Closed());

  RawClient slow(port_);
  ASSERT_TRUE(slow.ok());
  std::atomic<bool> cut{false};
  std::thread dribble([&] {
    const std::string head =
        std::string("POST /__quorel/call/Echo HTTP/1.1\r\n") + Host() + "\r\nX-Padding: ";
    for (size_t i = 0; !cut.load(); ++i) {
      if (i < head.size() ? !slow.Send(std::string_view(&head[i], 1)) : !slow.Send("x")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(slow.Closed());
  cut.store(true);
  dribble.join();
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[3]").body, R"({"ok":true,"result":3})");
}

TEST_F(BridgeServerTest, IdleClientsOverTheCapGiveWayToCalls) {
  StartServer(8, std::chrono::seconds(10));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->ok());
    ASSERT_TRUE(idle.back()->Send("POST /__quorel/call/Echo HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CallOp(port_, kToken, "Echo", "[4]").body, R"({"ok":true,"result":4})");
  }
  EXPECT_LE(server_->Connections(), 8u);
  // The first to idle were the first to go.
  EXPECT_TRUE(idle.front()->Closed());
}

// Out of descriptors, the accept loop pauses instead of spinning, lets an
// idle connection go to make room, and then takes the waiting client.
TEST_F(BridgeServerTest, AcceptPausesWhenDescriptorsRunOut) {
  base::testing::LogCapture log;
  // The sanitizer's vptr check probes memory through a pipe the first time it
  // meets a type, and misreports when no pipe can be opened: logging, a call
  // and a connection's end meet their types here first.
  base::Log("bridge", "before the shortage: {}", 0);
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[0]").status, 200);
  while (server_->Connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->ok());
  }
  while (server_->Connections() < idle.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken, then one given back for a client, whose
  // connection the server then has no descriptor to take.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto newcomer = std::make_unique<RawClient>(port_);
  const bool connected = newcomer->ok();
  for (int i = 0; i < 2000 && !log.Contains("pausing"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(log.Contains("pausing")) << log.Text();
  // The connection idle longest made room for it.
  EXPECT_TRUE(idle.front()->Closed());
  ASSERT_TRUE(newcomer->Send(std::string("GET /index.html HTTP/1.1\r\n") + Host() + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(newcomer->ReadHead()), 200);
  EXPECT_EQ(CallOp(port_, kToken, "Echo", "[6]").body, R"({"ok":true,"result":6})");
}

TEST_F(BridgeServerTest, ABlockedCallStarvesNoOther) {
  auto blocked =
      std::async(std::launch::async, [&] { return CallOp(port_, kToken, "Block", "[]").body; });
  while (!blocked_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CallOp(port_, kToken, "Echo", "[7]").body, R"({"ok":true,"result":7})");
  }
  release_.store(true);
  EXPECT_EQ(blocked.get(), R"({"ok":true,"result":"released"})");
}

// Closing cancels the calls that run, and each still gets its answer before
// the connections close, however many end at once. Several rounds: an answer
// on its way used to be dropped now and then.
TEST_F(BridgeServerTest, CallsRunningWhenItClosesAreAnswered) {
  constexpr int kCalls = 12;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    StartServer(128, std::chrono::seconds(10));
    waiting_.store(0);
    std::vector<std::future<testing::HttpReply>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::async(std::launch::async,
                                 [port = port_] { return CallOp(port, kToken, "Wait", "[]"); }));
    }
    while (waiting_.load() < kCalls) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server_->Close();
    for (auto& call : calls) {
      const testing::HttpReply reply = call.get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body,
                R"({"ok":false,"error":"прервано: программа закрывается","status":503})");
    }
    if (HasFailure()) return;
  }
}

// Fails the test when `Close` has not returned by `limit`; then lets the
// stubborn calls go so that the test itself ends.
class CloseWatchdog {
 public:
  CloseWatchdog(std::chrono::milliseconds limit, std::atomic<bool>& release, std::string what)
      : thread_([this, limit, &release, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return returned_; })) {
            ADD_FAILURE() << what << ": Close did not return within " << limit.count() << " ms";
            release.store(true);
          }
        }) {}
  ~CloseWatchdog() {
    {
      std::lock_guard lock(mu_);
      returned_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;
  std::thread thread_;
};

// Quitting never waits without bound: with no call running Close returns at
// once, a connection still sending its body included; with a call that
// never looks at its context it returns at the bound, the call abandoned,
// and the call's worker ends when the call does, leaving nothing running.
TEST_F(BridgeServerTest, CloseReturnsWithinItsBoundWhateverRuns) {
  const std::string call_head = std::string("POST /__quorel/call/Echo HTTP/1.1\r\n") + Host() +
                                "\r\nX-Quorel-Token: " + kToken +
                                "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    int slow_bodies;
    int cooperative;
    int stubborn;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0},
      {"a body on its way", 1, 0, 0},
      {"bodies on their way", 5, 0, 0},
      {"a stubborn call", 0, 0, 1},
      {"stubborn calls, cooperative calls and a body on its way", 1, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(128, std::chrono::seconds(10));
    release_.store(false);
    waiting_.store(0);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < c.slow_bodies; ++i) {
      slow.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(slow.back()->Send(call_head + "[1"));
    }
    std::vector<std::future<testing::HttpReply>> calls;
    for (int i = 0; i < c.cooperative; ++i) {
      calls.push_back(std::async(std::launch::async,
                                 [port = port_] { return CallOp(port, kToken, "Wait", "[]"); }));
    }
    std::vector<std::future<testing::HttpReply>> stubborn;
    for (int i = 0; i < c.stubborn; ++i) {
      stubborn.push_back(std::async(
          std::launch::async, [port = port_] { return CallOp(port, kToken, "Stubborn", "[]"); }));
    }
    while (waiting_.load() < c.cooperative || stubborn_running_.load() < c.stubborn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The body's first bytes have reached the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t abandoned = 0;
    {
      // Nothing that heeds its context: well within a second. Otherwise
      // the bound, with a margin for a loaded machine.
      CloseWatchdog watchdog(std::chrono::milliseconds(c.stubborn > 0 ? 7000 : 1000), release_,
                             c.name);
      abandoned = server_->Close();
    }
    EXPECT_EQ(abandoned, static_cast<size_t>(c.stubborn));
    for (auto& call : calls) {
      EXPECT_EQ(call.get().body,
                R"({"ok":false,"error":"прервано: программа закрывается","status":503})");
    }
    // The abandoned calls end once they are let go, and their connections
    // with them; the server can go at once.
    server_.reset();
    release_.store(true);
    for (auto& call : stubborn) call.get();
    while (stubborn_running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto& client : slow) EXPECT_TRUE(client->Closed());
    if (HasFailure()) return;
  }
}

TEST_F(BridgeServerTest, EventSocketNeedsTheTokenSubprotocol) {
  EXPECT_FALSE(EventSocket::Connect(port_, "main", "quorel"));
  EXPECT_FALSE(EventSocket::Connect(port_, "main", "quorel, token.wrong"));
  EXPECT_FALSE(EventSocket::Connect(port_, "main", std::string("quorel, token.") + kToken,
                                    "http://evil.example"));
  auto ws = EventSocket::Connect(port_, "main", std::string("quorel, token.") + kToken,
                                 server_->Origin());
  ASSERT_TRUE(ws) << ws.error().What();
  EXPECT_EQ((*ws)->Protocol(), "quorel");
}

TEST_F(BridgeServerTest, EventsReachTheirWindowInEmitOrder) {
  auto main_ws = EventSocket::Connect(port_, "main", std::string("quorel, token.") + kToken);
  auto welcome_ws = EventSocket::Connect(port_, "welcome", std::string("quorel, token.") + kToken);
  ASSERT_TRUE(main_ws && welcome_ws);
  while (server_->Listeners("main") == 0 || server_->Listeners("welcome") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Two threads emit; each thread's events keep their order.
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) server_->Emit("main", "chat", json{{"b", i}});
  });
  for (int i = 0; i < 200; ++i) server_->Emit("main", "chat", json{{"a", i}});
  other.join();
  server_->Emit("welcome", "update", json{{"status", "progress"}});
  int next_a = 0, next_b = 0;
  for (int i = 0; i < 400; ++i) {
    auto frame = (*main_ws)->Read();
    ASSERT_TRUE(frame) << frame.error().What();
    json f = json::parse(*frame);
    EXPECT_EQ(f["event"], "chat");
    if (f["data"].contains("a")) {
      EXPECT_EQ(f["data"]["a"], next_a++);
    } else {
      EXPECT_EQ(f["data"]["b"], next_b++);
    }
  }
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);
  auto update = (*welcome_ws)->Read();
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, R"({"event":"update","data":{"status":"progress"}})");
}

}  // namespace
}  // namespace quorel::desktop
