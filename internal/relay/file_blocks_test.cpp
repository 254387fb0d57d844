/*
 * Runs uploads, downloads and deletes of blocks against a test relay on the loopback address and
 * checks what comes back: bytes, HTTP status or error text. The fixture starts the relay and
 * registers one room for alice_ before a test body runs, since the block requests are signed with
 * her key for that room. Tests usually store a block first, then tell the relay to misbehave and
 * repeat the request. An HTTP refusal of an upload comes back as a status value, while downloads
 * and deletes turn it into an error, so the two are asserted differently.
 */
#include "internal/relay/file_blocks.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/relay/client.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/testing/identity.h"

namespace quorel::relay {
namespace {

using base::testing::ScopedEnvVar;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using teamchat::testing::Identity;
using testing::TestRelay;

constexpr char kRoom[] = "b1b2c3d4e5f60718";

// Fills n bytes with a pattern that shows lost or swapped pieces. i * 131 alone would repeat every
// 256 bytes; i / 977 shifts it by one after each 977 bytes. The first bytes are 0, 131 and 6 (262
// & 0xff).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The lambda owns its copy of the data and starts at 0 on each call, so a redirected upload can
// run it again. 200'000 bytes go out as 70'000, 70'000 and 60'000, substr clamping the last piece;
// empty data makes no Write call at all.
BlockWriter WriterOf(std::string data) {
  return [data = std::move(data)](BlockSink& sink) -> base::Result<> {
    for (size_t at = 0; at < data.size(); at += 70'000) {
      QUOREL_RETURN_IF_ERROR(sink.Write(std::string_view(data).substr(at, 70'000)));
    }
    return base::Ok();
  };
}

class FileBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRelay({}); }

  // Replaces the running relay, so a test can call it again with other arguments. The room has to
  // be registered anew each time, as blocks are then signed for it by alice_. Returns void because
  // ASSERT macros need that.
  void StartRelay(std::vector<std::string> args) {
    relay_.reset();
    auto relay = TestRelay::Start(std::move(args));
    ASSERT_TRUE(relay) << relay.error().What();
    relay_ = std::move(*relay);
    auto id = RegisterRoomOnRelay(ctx_, relay_->ws_url(), kRoom, "Files", *alice_.crypto, {},
                                  "secret", "Alice");
    ASSERT_TRUE(id) << id.error().What();
  }

  base::Result<int> Put(const std::string& file, const std::string& data,
                        const BlockOptions& options = {}) {
    return UploadRelayBlob(ctx_, relay_->http_base(), kRoom, file, WriterOf(data), *alice_.crypto,
                           options);
  }

  // An error from the request and one from reading the body come back the same way, so callers
  // need not know at which point a transfer failed.
  base::Result<std::string> Get(const std::string& file, const BlockOptions& options = {}) {
    QUOREL_ASSIGN_OR_RETURN(auto body, DownloadRelayBlob(ctx_, relay_->http_base(), kRoom, file,
                                                         *alice_.crypto, options));
    return body->ReadAll(ctx_);
  }

  // The rule names the HTTP method it acts on under "on", so a block can be stored by PUT while a
  // GET fault is what gets tested.
  void Faults(const nlohmann::json& rules) { ASSERT_TRUE(relay_->SetFaults(rules)); }

  // Must stay declared before ctx_ and release_, which are initialized from it. The 120 seconds
  // cover the whole test, registration included, and not each request.
  std::pair<base::Context, base::CancelFunc> timed_ =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::Context ctx_ = timed_.first;
  base::ScopedCancel release_{timed_.second};
  std::unique_ptr<TestRelay> relay_;
  Identity alice_;
};

TEST_F(FileBlocksTest, PutGetDelete) {
  const std::string data = Pattern(3'000'000);
  auto status = Put("f001", data);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 201);
  auto got = Get("f001");
  ASSERT_TRUE(got) << got.error().What();
  // Compared as a bool so that a failure prints the two sizes and not megabytes of binary.
  EXPECT_TRUE(*got == data) << "sizes " << got->size() << " " << data.size();

  ASSERT_TRUE(DeleteRelayBlob(ctx_, relay_->http_base(), kRoom, "f001", *alice_.crypto));
  auto gone = Get("f001");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "relay: download blob: HTTP 404");
  // Deleting twice is not silently accepted: the second call reports the relay's 404.
  auto again = DeleteRelayBlob(ctx_, relay_->http_base(), kRoom, "f001", *alice_.crypto);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "relay: delete blob: HTTP 404");
}

// The writer ends without a single Write, which still has to store a block: the download gives an
// empty success, not a 404.
TEST_F(FileBlocksTest, EmptyBlock) {
  auto status = Put("f00e", "");
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 201);
  auto got = Get("f00e");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, "");
}

// Written pieces and handed-over buffers keep their order; a buffer given
// back is the writer's to fill, whatever it held.
TEST_F(FileBlocksTest, WrittenAndHandedOverPiecesArriveInOrder) {
  const std::string data = Pattern(6'000'000);
  BlockWriter mixed = [&data](BlockSink& sink) -> base::Result<> {
    std::string buf;
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      // Pieces go 300'000 written, then 1'100'000 handed over twice, so Give is also called back
      // to back. Two rounds make 5'000'000 bytes; the third writes 300'000 and hands over the
      // remaining 700'000.
      const size_t n = std::min<size_t>(data.size() - at, i % 3 == 0 ? 300'000 : 1'100'000);
      if (i % 3 == 0) {
        QUOREL_RETURN_IF_ERROR(sink.Write(std::string_view(data).substr(at, n)));
      } else {
        buf.assign(data, at, n);
        QUOREL_RETURN_IF_ERROR(sink.Give(buf));
        buf.assign(buf.size(), 'x');  // the spare's old bytes are never sent
      }
      at += n;
    }
    return base::Ok();
  };
  auto status = UploadRelayBlob(ctx_, relay_->http_base(), kRoom, "f0a1", mixed, *alice_.crypto);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 201);
  auto got = Get("f0a1");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got == data) << "sizes " << got->size() << " " << data.size();
}

// The download runs ahead only as far as its buffer: a reader that stops for
// a while, then reads in small pieces, still gets every byte once.
TEST_F(FileBlocksTest, SlowReaderGetsEveryByte) {
  // Well above the few MiB the transfer may run ahead, so it has to wait for the reader and
  // resume.
  const std::string data = Pattern(12'000'000);
  ASSERT_EQ(Put("f0a2", data).value(), 201);
  auto body = DownloadRelayBlob(ctx_, relay_->http_base(), kRoom, "f0a2", *alice_.crypto);
  ASSERT_TRUE(body) << body.error().What();
  std::string got;
  char buf[4000];
  for (int reads = 0;; ++reads) {
    // The pause comes after the first read, when the transfer is known to be running, and gives it
    // time to fill its buffer.
    if (reads == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto n = (*body)->Read(ctx_, buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().What();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == data) << "sizes " << got.size() << " " << data.size();
}

TEST_F(FileBlocksTest, ExistingBlockIs409AndTooLargeIs413) {
  ASSERT_EQ(Put("f002", "first").value(), 201);
  auto again = Put("f002", "second");
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(*again, 409);
  // The refused upload left the stored content as it was.
  EXPECT_EQ(Get("f002").value(), "first");

  StartRelay({"--blob-cap", "100000"});
  // Twenty times the cap. Should the relay answer before taking the whole body, the writer's
  // failed Write must not hide the 413.
  auto big = Put("f003", Pattern(2'000'000));
  ASSERT_TRUE(big) << big.error().What();
  EXPECT_EQ(*big, 413);
  auto state = relay_->State();
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["blocks"].empty());
}

TEST_F(FileBlocksTest, FaultStatusesAreReturnedForUploads) {
  Faults({{{"on", "PUT"}, {"action", "status"}, {"status", 500}}});
  auto status = Put("f004", "x");
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 500);
}

TEST_F(FileBlocksTest, Redirects) {
  const std::string data = Pattern(200'000);
  ASSERT_EQ(Put("f005", data).value(), 201);
  struct Case {
    int count;
    int status;
    bool ok;
  };
  // Two redirects are the limit: counts 1 and 2 arrive with the data intact, and the third hop
  // fails with an error naming the count.
  for (const Case& c : {Case{1, 307, true}, Case{2, 302, true}, Case{3, 307, false}}) {
    SCOPED_TRACE(c.count);
    Faults({{{"on", "GET"}, {"action", "redirect"}, {"count", c.count}, {"status", c.status}}});
    auto got = Get("f005");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_TRUE(*got == data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), "teamchat: слишком много редиректов (3)");
    }
  }
  // An upload follows a redirect by sending its body again.
  Faults({{{"on", "PUT"}, {"action", "redirect"}, {"count", 2}}});
  // Two redirects mean three requests, so the writer runs three times. Reading the block back
  // shows that the last run sent the whole body, once.
  auto status = Put("f006", data);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 201);
  EXPECT_TRUE(Get("f006").value() == data);
}

TEST_F(FileBlocksTest, RedirectToAnUnlistedHostIsRefused) {
  ASSERT_EQ(Put("f007", "data").value(), 201);
  for (const char* to : {"http://10.1.2.3:8080", "http://localhost:9", "http://[::1]:9"}) {
    SCOPED_TRACE(to);
    Faults({{{"on", "GET"}, {"action", "redirect"}, {"to", to}}});
    auto got = Get("f007");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), StartsWith("teamchat: хост relay "));
    EXPECT_THAT(got.error().What(), HasSubstr("запрещён"));
  }
}

TEST_F(FileBlocksTest, FlippedAndTruncatedBlocks) {
  const std::string data = Pattern(100'000);
  ASSERT_EQ(Put("f008", data).value(), 201);

  // What the relay sends is handed over as it is: the sealed blocks' own
  // authentication tells a flipped bit.
  Faults({{{"on", "GET"}, {"action", "flip"}, {"offset", 10}}});
  auto flipped = Get("f008");
  ASSERT_TRUE(flipped) << flipped.error().What();
  ASSERT_EQ(flipped->size(), data.size());
  // data[10] is 1310 & 0xff = 30, so the flipped byte reads 31.
  EXPECT_EQ((*flipped)[10], static_cast<char>(data[10] ^ 1));

  // Without "abort" the shortened body ends normally, so the transfer has nothing to object to and
  // 1000 bytes count as success.
  Faults({{{"on", "GET"}, {"action", "truncate"}, {"bytes", 1000}}});
  auto shorter = Get("f008");
  ASSERT_TRUE(shorter) << shorter.error().What();
  EXPECT_EQ(shorter->size(), 1000u);

  // A body cut before its announced length is an error, never a short success.
  Faults({{{"on", "GET"}, {"action", "truncate"}, {"bytes", 1000}, {"abort", true}}});
  auto cut = Get("f008");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().What(), HasSubstr("teamchat: запрос блока"));
}

TEST_F(FileBlocksTest, StalledTransfersFailAfterTheStallTimeout) {
  const std::string data = Pattern(100'000);
  ASSERT_EQ(Put("f009", data).value(), 201);
  BlockOptions quick;
  // Far below the 120 seconds of ctx_, so the stall check is what ends these requests, not the
  // context.
  quick.stall_timeout = std::chrono::milliseconds(500);

  Faults({{{"on", "GET"}, {"action", "stall"}, {"bytes", 10}}});
  auto got = Get("f009", quick);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().What(), StartsWith("teamchat: relay не отвечает"));

  Faults({{{"on", "PUT"}, {"action", "stall"}}});
  auto put = Put("f00a", data, quick);
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().What(), StartsWith("teamchat: relay не отвечает"));

  Faults({{{"on", "DELETE"}, {"action", "stall"}}});
  auto del = DeleteRelayBlob(ctx_, relay_->http_base(), kRoom, "f009", *alice_.crypto, quick);
  ASSERT_FALSE(del);
  EXPECT_THAT(del.error().What(), StartsWith("teamchat: relay не отвечает"));
}

TEST_F(FileBlocksTest, CancelledContextEndsAStalledDownload) {
  ASSERT_EQ(Put("f00b", Pattern(1000)).value(), 201);
  Faults({{{"on", "GET"}, {"action", "stall"}, {"bytes", 10}}});
  // 300 ms against the default stall timeout of 30 seconds: the deadline comes first, and the
  // error must say so.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  base::ScopedCancel release(cancel);
  auto body = DownloadRelayBlob(ctx, relay_->http_base(), kRoom, "f00b", *alice_.crypto);
  // The deadline may pass while the request is being made or while its body is read; both outcomes
  // land in one result.
  base::Result<std::string> got =
      body ? (*body)->ReadAll(ctx) : base::Result<std::string>(body.error());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().What();
}

TEST_F(FileBlocksTest, WriterErrorFailsTheUpload) {
  BlockWriter failing = [](BlockSink& sink) -> base::Result<> {
    QUOREL_RETURN_IF_ERROR(sink.Write("partial"));
    return base::Fail("sealing failed");
  };
  auto status =
      UploadRelayBlob(ctx_, relay_->http_base(), kRoom, "f00c", failing, *alice_.crypto);
  ASSERT_FALSE(status);
  // The writer's error comes through word for word, with no transport text around it, and the
  // partial body leaves no block behind.
  EXPECT_EQ(status.error().What(), "sealing failed");
  auto state = relay_->State();
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["blocks"].empty());
}

TEST_F(FileBlocksTest, TimestampComesFromTheClock) {
  // A clock far from the relay's: the relay refuses the signed time.
  base::testing::FakeClock clock(std::chrono::system_clock::now() - std::chrono::hours(2));
  // The options hold only a pointer, so the clock has to outlive the upload.
  BlockOptions opts;
  opts.clock = &clock;
  auto status = Put("f00d", "x", opts);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 401);
}

// Calls the signing directly with a fixed time. Equal inputs must give an equal signature, and the
// header positions checked here are part of what the test fixes.
TEST_F(FileBlocksTest, SameRequestInOneSecondIsSignedAlike) {
  auto a = alice_.crypto->FileAuthHeaders("upload", kRoom, "f00f", 1700000000);
  auto b = alice_.crypto->FileAuthHeaders("upload", kRoom, "f00f", 1700000000);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 6u);
  EXPECT_EQ((*a)[3].name, "X-TC-TS");
  EXPECT_EQ((*a)[3].value, "1700000000");
  EXPECT_EQ((*a)[5].name, "X-TC-Sig");
  EXPECT_EQ((*a)[5].value, (*b)[5].value);
}

TEST_F(FileBlocksTest, EnvironmentProxyIsNotUsed) {
  // A request that honoured either variable would go to port 1 instead of the relay, so a 201
  // shows a direct connection.
  ScopedEnvVar http_proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnvVar all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  auto status = Put("f010", "through no proxy");
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(*status, 201);
}

TEST_F(FileBlocksTest, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string base;
    std::string file;
    std::string error;
  };
  const std::string base = relay_->http_base();
  // The ids with a slash would alter the request path and the empty one would leave it without a
  // block; the last two rows fail on the base address instead.
  const Case cases[] = {
      {base, "../x", "teamchat: неверный id комнаты или блока"},
      {base, "", "teamchat: неверный id комнаты или блока"},
      {base, "ab/cd", "teamchat: неверный id комнаты или блока"},
      {"ftp://127.0.0.1:1", "f011", "teamchat: схема \"ftp\" не поддерживается"},
      {"http://10.0.0.9:1", "f011", "teamchat: хост relay \"10.0.0.9\" запрещён"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.file);
    auto r = UploadRelayBlob(ctx_, c.base, kRoom, c.file, WriterOf("x"), *alice_.crypto);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), StartsWith(c.error));
  }
  // With the variable unset, the same loopback base that works in the other tests is refused.
  ScopedEnvVar unlisted("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  auto r = UploadRelayBlob(ctx_, base, kRoom, "f011", WriterOf("x"), *alice_.crypto);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("teamchat: хост relay \"127.0.0.1\" запрещён"));
  auto log = relay_->Log();
  ASSERT_TRUE(log);
  // The log may hold entries from registering the room, so it is searched for HTTP requests and
  // not expected to be empty.
  for (const auto& e : *log) EXPECT_FALSE(e.contains("http")) << e.dump();
}

}  // namespace
}  // namespace quorel::relay
