/*
 * Runs a real node over loopback sockets and judges it by the bytes that come back. The fixture
 * builds a fresh folder tree and a node on its "mod" folder before every test; requests then go
 * through the curl program, or through RawClient where headers have to stay unfinished or be
 * repeated. The text helpers cut curl's output into status line, headers and body, and a request
 * that gets no answer shows up as an empty string. A test that needs other limits stops the
 * fixture's node and puts its own in the same member.
 */
#include "internal/modules/node.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/raw_client.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::modules {
namespace {

namespace fs = std::filesystem;
using base::testing::RawClient;
using base::testing::StatusOf;
using base::testing::TempDir;

// Runs the real curl and returns its output (headers with -i, then the body).
std::string Curl(const std::string& args) {
  // The command goes through a shell, so callers quote their own arguments. The time limit stands
  // before `args`, and curl keeps the last value given, so a caller can set another one.
  std::string cmd = "curl -s -i --max-time 10 " + args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Without a line end, find gives npos and the whole text comes back; for empty output that is "".
std::string StatusLine(const std::string& out) { return out.substr(0, out.find("\r\n")); }
// Matches one whole header line exactly, letter case and value included. The "+ 2" keeps the line
// end of the last header, so that one can match too, and the leading "\r\n" keeps the status line
// from matching. With no blank line in the output npos + 2 wraps to 1, which leaves a single
// character and so no match.
bool HasHeader(const std::string& out, const std::string& line) {
  std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}
std::string Body(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? "" : out.substr(end + 4);
}

class NodeTest : public ::testing::Test {
 protected:
  // "outside.txt" lies beside the served folder, and the two links differ only in where they lead:
  // "escape.txt" out of the folder, "alias.html" to a file within it. A failed start is fatal
  // here, so gtest skips the test body and no test uses a null node_.
  void SetUp() override {
    dir_.Write("mod/index.html", "<h1>hello</h1>");
    dir_.Write("mod/assets/font.woff2", "wOF2");
    dir_.Write("mod/assets/my notes.txt", "0123456789");
    dir_.Write("mod/data.bin", std::string("\x01\x02\x03", 3));
    dir_.Write("mod/.secret/key.txt", "secret");
    dir_.Write("outside.txt", "outside");
    fs::create_symlink("../outside.txt", dir_ / "mod/escape.txt");
    fs::create_symlink("index.html", dir_ / "mod/alias.html");
    auto node = Node::Start((dir_ / "mod").string());
    ASSERT_TRUE(node) << node.error().What();
    node_ = std::move(*node);
  }
  // Single quotes stop the shell from reading anything in the URL as its own syntax.
  std::string Url(const std::string& path) { return "'" + node_->URL() + path + "'"; }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first: the node goes before the folder it serves.
  std::unique_ptr<Node> node_;
};

TEST_F(NodeTest, ServesFilesAndRefusesTheRest) {
  struct Case {
    std::string args;
    std::string status;
  };
  // curl would resolve "/../" itself before sending, hence --path-as-is. "%252e" decodes once to
  // the text "%2e", so that path names a folder that does not exist; a second decoding would turn
  // it into "..".
  const std::vector<Case> cases = {
      {Url("/index.html"), "HTTP/1.1 200 OK"},
      {Url("/alias.html"), "HTTP/1.1 200 OK"},
      {Url("/assets/my%20notes.txt"), "HTTP/1.1 200 OK"},
      {Url(""), "HTTP/1.1 404 Not Found"},
      {Url("/"), "HTTP/1.1 404 Not Found"},
      {Url("/assets"), "HTTP/1.1 404 Not Found"},
      {Url("/.secret/key.txt"), "HTTP/1.1 404 Not Found"},
      {Url("/escape.txt"), "HTTP/1.1 404 Not Found"},
      {"--path-as-is " + Url("/../outside.txt"), "HTTP/1.1 404 Not Found"},
      {Url("/%252e%252e/outside.txt"), "HTTP/1.1 404 Not Found"},
      {"-X POST " + Url("/index.html"), "HTTP/1.1 405 Method Not Allowed"},
      {"-H 'Host: evil.example' " + Url("/index.html"), "HTTP/1.1 403 Forbidden"},
      {"-H 'Host: localhost' " + Url("/index.html"), "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(StatusLine(Curl(c.args)), c.status);
  }
  std::string post = Curl("-X POST " + Url("/index.html"));
  EXPECT_TRUE(HasHeader(post, "Allow: GET, HEAD")) << post;
  EXPECT_EQ(Body(post), "method not allowed\n");
  EXPECT_EQ(Body(Curl(Url("/escape.txt"))), "404 page not found\n");
}

TEST_F(NodeTest, HeadersTypesHeadRangeAndConditional) {
  std::string get = Curl(Url("/index.html"));
  EXPECT_TRUE(HasHeader(get, "Cache-Control: no-store")) << get;
  EXPECT_TRUE(HasHeader(get, "X-Content-Type-Options: nosniff"));
  EXPECT_TRUE(HasHeader(get, "Content-Type: text/html; charset=utf-8"));
  EXPECT_EQ(Body(get), "<h1>hello</h1>");

  // -I sends HEAD: the length still tells the 14 bytes of the page, while the body stays empty.
  std::string head = Curl("-I " + Url("/index.html"));
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_TRUE(HasHeader(head, "Cache-Control: no-store"));
  EXPECT_TRUE(HasHeader(head, "Content-Length: 14"));
  EXPECT_EQ(Body(head), "");

  EXPECT_TRUE(HasHeader(Curl(Url("/assets/font.woff2")), "Content-Type: font/woff2"));
  EXPECT_TRUE(HasHeader(Curl(Url("/data.bin")), "Content-Type: application/octet-stream"));

  // The file holds the ten digits in order, so each byte equals its offset: 2-5 gives "2345", the
  // suffix form -3 gives the last three, "789", and 20 lies past the end, which is answered with
  // the size alone.
  std::string range = Curl("-H 'Range: bytes=2-5' " + Url("/assets/my%20notes.txt"));
  EXPECT_EQ(StatusLine(range), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(HasHeader(range, "Content-Range: bytes 2-5/10")) << range;
  EXPECT_EQ(Body(range), "2345");
  EXPECT_EQ(Body(Curl("-H 'Range: bytes=-3' " + Url("/assets/my%20notes.txt"))), "789");
  std::string past = Curl("-H 'Range: bytes=20-' " + Url("/assets/my%20notes.txt"));
  EXPECT_EQ(StatusLine(past), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_TRUE(HasHeader(past, "Content-Range: bytes */10"));

  // Modification time one hour back, so "now" is after it.
  fs::path page = dir_ / "mod/index.html";
  struct timeval times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(page.c_str(), times), 0);
  // The double quotes let the shell run date; sed turns its "+0000" into the "GMT" that HTTP dates
  // end with. The page is an hour older than this moment, so it counts as unchanged, while the
  // 2001 date below is older than the page and gets it in full.
  EXPECT_EQ(StatusLine(Curl("-H \"If-Modified-Since: $(date -u -R | sed 's/+0000/GMT/')\" " +
                            Url("/index.html"))),
            "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(StatusLine(Curl("-H 'If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " +
                            Url("/index.html"))),
            "HTTP/1.1 200 OK");
}

TEST_F(NodeTest, StopClosesOpenConnectionsAndIsIdempotent) {
  // A client that opened a connection and sends nothing holds a serving thread.
  std::thread idle([&] {
    Curl("--max-time 5 -X GET -H 'Expect:' --data-binary @/dev/zero " + Url("/index.html"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  node_->Stop();
  node_->Stop();
  idle.join();
  // The URL can still be read after Stop; with nobody listening curl prints nothing, hence the
  // empty status.
  EXPECT_EQ(StatusLine(Curl(Url("/index.html"))), "");
}

// Clients that never finish their headers are cut off, and a crowd of idle
// connections gives way to real requests instead of holding the node.
TEST_F(NodeTest, SlowAndIdleClientsDoNotHoldTheNode) {
  node_->Stop();
  auto quick = Node::Start((dir_ / "mod").string(),
                           {.max_connections = 8, .header_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(quick);
  node_ = std::move(*quick);
  RawClient slow(static_cast<uint16_t>(node_->Port()));
  ASSERT_TRUE(slow.ok());
  std::atomic<bool> cut{false};
  std::thread dribble([&] {
    const std::string head = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
    // One byte every 20 ms, so only about 15 bytes pass within the 300 ms allowed. The text has no
    // blank line, even where it starts over, so the headers never end and a steady trickle must
    // not extend the deadline.
    for (size_t i = 0; !cut.load(); ++i) {
      if (!slow.Send(std::string_view(&head[i % head.size()], 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(slow.Closed());
  // Set before the join, so the thread ends even if its sends still succeed.
  cut.store(true);
  dribble.join();

  node_->Stop();
  auto capped = Node::Start((dir_ / "mod").string(), {.max_connections = 8});
  ASSERT_TRUE(capped);
  node_ = std::move(*capped);
  std::vector<std::unique_ptr<RawClient>> idle;
  // Sixty clients against a cap of 8, each stuck after its request line. The header timeout is the
  // default 10 seconds here, so room for curl has to come from closing idle connections; the
  // vector keeps the clients' ends open meanwhile.
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawClient>(static_cast<uint16_t>(node_->Port())));
    ASSERT_TRUE(idle.back()->ok());
    ASSERT_TRUE(idle.back()->Send("GET /index.html HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusLine(Curl(Url("/index.html"))), "HTTP/1.1 200 OK");
  EXPECT_LE(node_->Connections(), 8u);
  // Two Host lines are not taken for a loopback name.
  RawClient twice(static_cast<uint16_t>(node_->Port()));
  ASSERT_TRUE(twice.Send(
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_EQ(StatusOf(twice.ReadHead()), 403);
}

// Out of descriptors, the node pauses its accepting instead of giving up,
// and serves again once descriptors are free.
TEST_F(NodeTest, AcceptRecoversWhenDescriptorsRunOut) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = saved;
  // The limit is one above the highest descriptor number allowed. With 12 as the highest in use it
  // becomes 37, which leaves 13 to 36, 24 numbers, for both ends of the connections, since node
  // and clients share this process.
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 24);
  std::vector<std::unique_ptr<RawClient>> clients;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<RawClient>(static_cast<uint16_t>(node_->Port()));
    if (!c->ok()) break;
    clients.push_back(std::move(c));
  }
  // Some of these wait in the queue the node cannot take them from.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Only the soft limit was lowered, so it may be raised again. This comes before the last request
  // because curl's pipe needs descriptors as well.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  clients.clear();
  EXPECT_EQ(StatusLine(Curl(Url("/index.html"))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace quorel::modules
