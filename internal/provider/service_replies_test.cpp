// What real services send back, served byte for byte from loopback: an error
// object in a 200 reply, compressed bodies, a proxy in the environment.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/testing/scripted_body.h"
#include "internal/provider/wire_exchange.h"

namespace quorel::provider {
namespace {

using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::HasSubstr;
using HttpReq = base::testing::HttpRequest;

// The context is a function-local static, so the returned reference stays valid after the call and
// the tests can pass `Bg()` wherever a context reference is wanted.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

ChatRequest UserSays(std::string text) {
  return ChatRequest{.messages = {Message{.role = "user", .content = std::move(text)}}};
}

// Picks the client by wire name; a name other than "anthropic" or "deepseek" gives the
// OpenAI-compatible one. The key and model are dummies, as the test server answers without looking
// at the request.
std::unique_ptr<Provider> ClientFor(std::string_view wire, const std::string& url) {
  if (wire == "anthropic") return std::make_unique<AnthropicCompat>("k", url, "m");
  if (wire == "deepseek") {
    return std::make_unique<DeepSeek>("k", std::vector<DeepSeekOption>{WithBaseURL(url)});
  }
  return std::make_unique<OpenAICompat>("k", url, "m");
}

// Three wires, three bodies and two call styles make 18 exchanges, each with its own server. The
// status is 200 throughout, so a client that judged by status alone would take the reply for a
// success.
TEST(ServiceRepliesTest, AnErrorObjectInAnOkReplyIsAnErrorWithTheServiceMessage) {
  base::testing::LogCapture log;
  struct Case {
    std::string body;
    std::string message;
  };
  // The error appears as a typed object, as an object spread over several lines, and as a bare
  // string. The second is the hard one for streaming: taken line by line, its first line is only
  // "{", so the message can't be found in that line alone.
  const Case bodies[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
      {"{\n  \"error\": {\n    \"message\": \"Insufficient Balance\",\n    \"type\": \"x\"\n  }\n}",
       "Insufficient Balance"},
      {R"({"error":"model not found"})", "model not found"},
  };
  for (std::string_view wire : {"anthropic", "deepseek", "openai"}) {
    for (const Case& c : bodies) {
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", wire, streamed ? "streamed" : "whole", c.body));
        TestHttpServer server([&](const HttpReq&, ResponseWriter& w) {
          w.Respond(200, c.body, {{"Content-Type", "application/json"}});
        });
        std::unique_ptr<Provider> client = ClientFor(wire, server.Url("/v1"));
        // Stays unset while no failure is seen, so a client that accepts the error object as a
        // normal reply fails the assertion below.
        std::optional<std::string> error;
        if (streamed) {
          // A streamed failure may surface in two places, when the stream is opened or as a
          // `StreamError` event on it; either one satisfies the test.
          base::Result<EventStream> stream = client->ChatStream(Bg(), UserSays("hi"));
          if (!stream) {
            error = stream.error().What();
          } else {
            // A reader that got the object anyway must report it as an error.
            while (auto e = stream->Recv(Bg())) {
              if (auto* failed = std::get_if<StreamError>(&*e)) error = failed->error;
            }
          }
        } else {
          base::Result<ChatResponse> reply = client->Chat(Bg(), UserSays("hi"));
          if (!reply) error = reply.error().What();
        }
        // Must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_THAT(*error, HasSubstr(c.message));
      }
    }
  }
}

TEST(ServiceRepliesTest, CompressedBodiesAreDecoded) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d"
      "\x51\xb2\x52\xaa\x4c\x2d\x56\xaa\x05\x00\x51\x0a\x0f\xee\x14\x00\x00\x00";
  static constexpr char kDeflate[] =
      "\x78\x9c\xab\x56\x4a\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xb2\x52\xaa\x4c\x2d\x56\xaa"
      "\x05\x00\x4e\x90\x07\x41";
  // The bytes contain zeros, so the length is given explicitly: a string built from the pointer
  // alone would stop at the first zero. Subtracting one drops the terminator that the compiler
  // adds to the literal.
  const std::string gzip(kGzip, sizeof(kGzip) - 1);
  const std::string deflate(kDeflate, sizeof(kDeflate) - 1);
  struct Case {
    std::string encoding;
    std::string bytes;
  };
  for (const Case& c : {Case{"gzip", gzip}, Case{"deflate", deflate}}) {
    SCOPED_TRACE(c.encoding);
    // Like some services, this one compresses whatever the request asked for.
    TestHttpServer server([&](const HttpReq&, ResponseWriter& w) {
      w.Respond(200, c.bytes,
                {{"Content-Type", "application/json"}, {"Content-Encoding", c.encoding}});
    });
    // The transport is used without a provider client, so the body it hands out must already be
    // decoded when `ReadAll` sees it.
    CurlTransport transport;
    base::Result<HttpResponse> response = transport.Send(
        Bg(), HttpRequest{.method = "GET", .url = server.Url("/"), .headers = {}, .body = ""});
    ASSERT_TRUE(response) << response.error().What();
    base::Result<std::string> body = ReadAll(Bg(), *response->body);
    // Closed before the read result is asserted, so a failed read doesn't leave the test with the
    // body still open.
    response->body->Close();
    ASSERT_TRUE(body) << body.error().What();
    EXPECT_EQ(*body, R"({"compressed":"yes"})");
    // The request above was sent with no headers of its own, so the Accept-Encoding seen by the
    // server must have been added by the transport.
    std::optional<std::string> asked = server.WaitForRequest(0).Header("Accept-Encoding");
    ASSERT_TRUE(asked.has_value());
    EXPECT_THAT(*asked, HasSubstr("gzip"));
  }
}

TEST(ServiceRepliesTest, AReplyPastTheCapIsAClearError) {
  // The body ends cleanly, which leaves its size as the reason for the error: 5000 bytes against a
  // cap of 4096.
  auto body = std::make_shared<testing::ScriptedBody>(std::string(5000, 'x'),
                                                      testing::ScriptedBody::End::kClean);
  base::Result<std::string> read = ReadAll(Bg(), *testing::SharedBody(body), 4096);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().What(), HasSubstr("larger than 4096 bytes"));

  // The cap is inclusive: a body of exactly 4096 bytes is still returned whole.
  auto exact = std::make_shared<testing::ScriptedBody>(std::string(4096, 'x'),
                                                       testing::ScriptedBody::End::kClean);
  base::Result<std::string> whole = ReadAll(Bg(), *testing::SharedBody(exact), 4096);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 4096u);
}

}  // namespace
}  // namespace quorel::provider
