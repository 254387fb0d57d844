/*
 * Drives the OpenAI-compatible client over real HTTP against servers running in the test process,
 * then checks both sides of each exchange: the result or error the caller gets, and the request
 * that reached the server. Plain replies come from a service with one fixed status and body, while
 * the streaming tests script their own server-sent events. Requests are looked up by zero-based
 * arrival index, so adding or moving a call inside a test shifts the indexes of the checks after
 * it. Tests of settings, prices and address rules start no server and look only at returned
 * values.
 */
#include "internal/provider/openai_compat.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/http_error.h"
#include "internal/provider/testing/jump_clock.h"

namespace quorel::provider {
namespace {

using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using HttpReq = base::testing::HttpRequest;

// The model named here differs from the ones the tests ask for, so a test can tell that the
// reported model came from the reply and not from the request. The usage has cache hits but no
// miss count, which leaves the misses for the client to work out.
const std::string kReply =
    R"({"model":"gpt-answered","choices":[{"index":0,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":"hello"}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_cache_hit_tokens":4}})";

// A chat-completions service on loopback answering every request with `status` and `body`.
class JsonService {
 public:
  // The handler keeps its own copies of the status and body, so strings built on the spot by a
  // test need not outlive the constructor call.
  explicit JsonService(int status = 200, std::string body = kReply)
      : server_([this, status, body](const HttpReq&, ResponseWriter& w) {
          w.Respond(status, body, {{"Content-Type", "application/json"}});
        }) {}

  // Has no trailing slash; tests that want to see slashes trimmed append them themselves.
  std::string BaseURL() const { return server_.Url("/v1"); }
  TestHttpServer& server() { return server_; }
  // Counts from zero in order of arrival at this service, so a test with two services keeps a
  // separate count for each.
  HttpReq Request(size_t i) { return server_.WaitForRequest(i); }
  // Only for requests known to carry JSON: the parse result is dereferenced without a check.
  nlohmann::json Body(size_t i) { return *base::ParseJson(Request(i).body); }

 private:
  TestHttpServer server_;
};

// An empty model leaves the request without one, and the client then sends its default model.
ChatRequest UserSays(std::string text, std::string model = "") {
  return ChatRequest{.model = std::move(model),
                     .messages = {Message{.role = "user", .content = std::move(text)}}};
}

// The static object lives until the process ends, so the returned reference can be kept by streams
// and calls without a lifetime concern.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The plain round trip: every field that the reply sets is checked after conversion, then the
// request as the server saw it.
TEST(OpenAICompatTest, ChatSendsTheRequestAndConvertsTheReply) {
  JsonService service;
  // The extra slash must not show up in the path: the request is expected at /v1/chat/completions,
  // without a doubled slash.
  OpenAICompat client("sk-test", service.BaseURL() + "/", "gpt-4o");
  ChatRequest request = UserSays("hi");
  request.system = "sys";
  base::Result<ChatResponse> reply = client.Chat(Bg(), request);
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  EXPECT_EQ(reply->message.content, "hello");
  EXPECT_EQ(reply->model, "gpt-answered");
  EXPECT_EQ(reply->provider, "openai");
  // The 8 misses are derived: 12 prompt tokens less the 4 reported as cache hits.
  EXPECT_EQ(reply->usage, (Usage{.input_tokens = 12,
                                 .output_tokens = 3,
                                 .prompt_cache_hit_tokens = 4,
                                 .prompt_cache_miss_tokens = 8,
                                 .wire = CacheWire::kMissNamed}));

  HttpReq sent = service.Request(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  nlohmann::json body = *base::ParseJson(sent.body);
  EXPECT_EQ(body["model"], "gpt-4o");
  // The separate system field travels as the first message, ahead of the user's text.
  EXPECT_EQ(body["messages"][0], nlohmann::json({{"role", "system"}, {"content", "sys"}}));
  // The flag is sent as an explicit false, not left out.
  EXPECT_EQ(body["stream"], false);
}

TEST(OpenAICompatTest, DefaultsAreTheLocalOllamaServer) {
  // Empty strings for key, address and model each select the built-in default.
  OpenAICompat client("", "", "");
  EXPECT_EQ(client.BaseURL(), "http://localhost:11434/v1");
  EXPECT_EQ(client.DefaultModel(), "llama3.2");
  EXPECT_EQ(client.Name(), "openai");
  // No key was given, yet the client counts as configured because its address is local.
  EXPECT_TRUE(client.APIKeyConfigured());
  base::Result<std::vector<ModelInfo>> models = client.Models(Bg());
  ASSERT_TRUE(models.has_value());
  // The one entry is built from the default model. Its provider label is "openai-compat", which is
  // not the "openai" that Name() returns, so the two cannot be compared with each other.
  EXPECT_EQ(*models, (std::vector<ModelInfo>{ModelInfo{.id = "llama3.2",
                                                       .name = "llama3.2",
                                                       .provider = "openai-compat",
                                                       .tier = "local",
                                                       .vision = false}}));
}

TEST(OpenAICompatTest, ThePlaceholderKeyIsNeverSent) {
  // An empty key and the literal "ollama" are treated alike: both mean that there is no real key.
  for (std::string key : {"", "ollama"}) {
    SCOPED_TRACE(key);
    JsonService service;
    OpenAICompat client(key, service.BaseURL(), "m");
    ASSERT_TRUE(client.Chat(Bg(), UserSays("hi")).has_value());
    // The header has to be missing altogether; a "Bearer" with nothing or the placeholder after it
    // would fail here.
    EXPECT_FALSE(service.Request(0).Header("Authorization").has_value());
  }
}

TEST(OpenAICompatTest, HeadersFromSettings) {
  JsonService service;
  // The extra headers collide with the client's own on purpose, in different case and with padding
  // around a name. The client's key and session id must win over them, while the unrelated X-Team
  // passes through.
  OpenAICompat client("k", service.BaseURL(), "m",
                      {WithOpenAISessionHeader("X-Session"),
                       WithOpenAIExtraHeaders({{"authorization", "Bearer stolen"},
                                               {" Host ", "evil"},
                                               {"x-session", "from-extra"},
                                               {"X-Team", "blue"}})});
  ChatRequest request = UserSays("hi");
  request.session_id = "sess-1";
  ASSERT_TRUE(client.Chat(Bg(), request).has_value());
  HttpReq sent = service.Request(0);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer k");
  EXPECT_EQ(sent.Header("X-Team"), "blue");
  EXPECT_EQ(sent.Header("X-Session"), "sess-1");
  // Counted by hand because a lookup by name yields a single value and would hide a second copy
  // sent under another spelling.
  int session_headers = 0;
  for (const auto& [name, value] : sent.headers) {
    if (base::EqualFoldAscii(name, "x-session")) ++session_headers;
  }
  EXPECT_EQ(session_headers, 1);

  // Without a session id the per-process fallback goes out; an empty name stops the header.
  ASSERT_TRUE(client.Chat(Bg(), UserSays("hi")).has_value());
  std::optional<std::string> fallback = service.Request(1).Header("X-Session");
  ASSERT_TRUE(fallback.has_value());
  // The value is not known in advance, so only its length is checked.
  EXPECT_EQ(fallback->size(), 32u);
  client.UpdateSessionHeader("");
  ASSERT_TRUE(client.Chat(Bg(), UserSays("hi")).has_value());
  // With the session header switched off, the extra x-session entry no longer collides with
  // anything, so its own value goes out.
  EXPECT_EQ(service.Request(2).Header("X-Session"), "from-extra");
}

TEST(OpenAICompatTest, HeaderWithALineBreakIsRefusedBeforeSending) {
  JsonService service;
  // A line break inside a value would end the header and start a second one on the wire, so the
  // whole request has to be refused.
  OpenAICompat client("k", service.BaseURL(), "m",
                      {WithOpenAIExtraHeaders({{"X-Note", "a\r\nX-Injected: 1"}})});
  base::Result<ChatResponse> reply = client.Chat(Bg(), UserSays("hi"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().What(), StartsWith("openai request: "));
  // Both entry points must make the check; the error prefix tells which of them refused.
  base::Result<EventStream> stream = client.ChatStream(Bg(), UserSays("hi"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_THAT(stream.error().What(), StartsWith("openai stream: "));
  // Zero requests after two calls shows that the refusal came before anything was sent, not from
  // the server's answer.
  EXPECT_EQ(service.server().RequestCount(), 0u);
}

TEST(OpenAICompatTest, RouterTakesDeepSeekModelsByTheModelSent) {
  JsonService base;
  JsonService router;
  // The default model is itself one the router takes, so the case with an empty model shows that
  // the default plays no part in the choice.
  OpenAICompat client("base-key", base.BaseURL(), "deepseek-v4-flash",
                      {WithOpenAIDeepSeekRouter(router.BaseURL() + "/", "router-key")});
  struct Case {
    std::string model;
    bool to_router;
  };
  // The "deepseek" case shows that the bare name is not enough to reach the router.
  const std::vector<Case> cases = {
      {"deepseek-v4-pro", true},
      {"deepseek", false},
      {"", false},  // the request names no model: the base endpoint, whatever the default
      {"gpt-4o", false},
  };
  // Each service numbers its own requests, so each needs its own counter for the next index to
  // read.
  size_t base_seen = 0;
  size_t router_seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_TRUE(client.Chat(Bg(), UserSays("hi", c.model)).has_value());
    JsonService& want = c.to_router ? router : base;
    // The post-increment yields the index of the request just made and leaves the counter equal to
    // the number seen. The first case reads index 0 of the router and leaves router_seen at 1.
    size_t index = c.to_router ? router_seen++ : base_seen++;
    HttpReq sent = want.Request(index);
    EXPECT_EQ(sent.Header("Authorization"), c.to_router ? "Bearer router-key" : "Bearer base-key");
    // The sum over both services catches a request that was also sent to the wrong one, which
    // reading the expected one alone would miss.
    EXPECT_EQ(base.server().RequestCount() + router.server().RequestCount(),
              base_seen + router_seen);
  }
  EXPECT_TRUE(client.CanServeModel("deepseek-v4-pro"));
  base::Result<std::vector<ModelInfo>> models = client.Models(Bg());
  ASSERT_TRUE(models.has_value());
  // A router adds two entries to the single one that a plain client lists; they stand at indexes 1
  // and 2.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[1], (ModelInfo{.id = "deepseek-v4-flash",
                                     .name = "DeepSeek V4 Flash",
                                     .provider = "deepseek",
                                     .tier = "flash",
                                     .vision = true}));
  EXPECT_EQ((*models)[2].id, "deepseek-v4-pro");
  EXPECT_FALSE((*models)[2].vision);

  // Without a router the same model cannot be served, although the plain "deepseek" name, which
  // goes to the base endpoint, still can.
  OpenAICompat plain("k", base.BaseURL(), "m");
  EXPECT_FALSE(plain.CanServeModel("deepseek-v4-pro"));
  EXPECT_TRUE(plain.CanServeModel("deepseek"));
  EXPECT_EQ(plain.Models(Bg())->size(), 1u);
}

TEST(OpenAICompatTest, StatusErrorsAreRedactedAndCarryTheStatus) {
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz123456";
  // The service echoes a key in its error body, and that text must be masked before it becomes
  // part of the client's error.
  JsonService service(401, R"({"error":"bad key )" + secret + R"("})");
  OpenAICompat client("k", service.BaseURL(), "m");

  base::Result<ChatResponse> reply = client.Chat(Bg(), UserSays("hi"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().What(), StartsWith("openai HTTP 401: "));
  // This phrase appears for a 401 as well, so it does not prove that a retry took place;
  // IsRetryable is what tells the cases apart.
  EXPECT_THAT(reply.error().What(), HasSubstr(": request failed after retries"));
  EXPECT_THAT(reply.error().What(), Not(HasSubstr(secret)));
  EXPECT_EQ(HttpErrorStatus(reply.error()), 401);
  EXPECT_FALSE(IsRetryable(reply.error()));

  // A bad status is known before any event is read, so it comes back as the result of ChatStream
  // and not as an event in the stream.
  base::Result<EventStream> stream = client.ChatStream(Bg(), UserSays("hi"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_THAT(stream.error().What(), StartsWith("openai stream HTTP 401: "));
  EXPECT_EQ(HttpErrorStatus(stream.error()), 401);
}

TEST(OpenAICompatTest, RetriedStatusesEndRetryable) {
  JsonService service(503, "busy");
  // The clock and transport are declared before the client, so they are destroyed after it.
  testing::JumpClock clock;
  CurlTransport transport;
  OpenAICompat client("k", service.BaseURL(), "m", {WithOpenAITransport(transport, clock)});
  base::testing::LogCapture log;
  base::Result<ChatResponse> reply = client.Chat(Bg(), UserSays("hi"));
  ASSERT_FALSE(reply.has_value());
  // The match is exact: after the last retry neither the status nor the body "busy" appears in the
  // text, unlike the 401 error above.
  EXPECT_EQ(reply.error().What(), "openai request: request failed after retries");
  EXPECT_TRUE(IsRetryable(reply.error()));
  // One first attempt and three retries.
  EXPECT_EQ(service.server().RequestCount(), 4u);
}

TEST(OpenAICompatTest, UndecodableReplies) {
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  // The second body is valid JSON with the wrong type for "choices" and still counts as a decode
  // failure. The third decodes well but holds no answer, so it has a message of its own.
  const std::vector<Case> cases = {
      {"{not json", "openai decode: "},
      {R"({"choices":"x"})", "openai decode: "},
      {R"({"choices":[]})", "openai: no choices in response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JsonService service(200, c.body);
    OpenAICompat client("k", service.BaseURL(), "m");
    base::Result<ChatResponse> reply = client.Chat(Bg(), UserSays("hi"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error().What(), StartsWith(c.want_prefix));
  }
}

TEST(OpenAICompatStreamTest, StreamAsksForUsageAndReadsTheTrailingChunk) {
  // The script splits one tool call over two chunks and puts the usage after the finish reason, so
  // a reader that stopped at "tool_calls" would lose the token counts.
  TestHttpServer server([](const HttpReq&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.WriteEvent("", R"({"model":"qwen3","choices":[{"index":0,"delta":{"content":"Hi"}}]})");
    w.WriteEvent("", R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
                     R"("type":"function","function":{"name":"read","arguments":"{\"p\":"}}]}}]})");
    // This fragment has no id or name; index 0 alone ties it to the call begun before. The
    // arguments join as {"p": plus 1} to give {"p":1}.
    w.WriteEvent("", R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
                     R"("function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})");
    // The choices are empty here, so the usage has to be taken before the reader looks for a
    // choice.
    w.WriteEvent("", R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":5}})");
    w.WriteEvent("", "[DONE]");
  });
  OpenAICompat client("k", server.Url("/v1"), "m", {WithOpenAIName("qwen")});
  base::Result<EventStream> stream = client.ChatStream(Bg(), UserSays("hi", "qwen3"));
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  std::vector<StreamEvent> events;
  while (auto e = stream->Recv(Bg())) events.push_back(std::move(*e));
  // The two fragments come out as one block, sent once the finish reason is read. The finish takes
  // its model from the first chunk, since later chunks without one leave it unchanged, and its
  // provider from the configured name.
  EXPECT_EQ(events, (std::vector<StreamEvent>{
                        TextDelta{"Hi"},
                        ToolCallBlock{.id = "c1",
                                      .type = "function",
                                      .function = {.name = "read", .arguments = R"({"p":1})"}},
                        StreamFinish{.usage = Usage{.input_tokens = 20, .output_tokens = 5},
                                     .model = "qwen3",
                                     .provider = "qwen"}}));
  HttpReq sent = server.WaitForRequest(0);
  EXPECT_EQ(sent.Header("Accept"), "text/event-stream");
  nlohmann::json body = *base::ParseJson(sent.body);
  EXPECT_EQ(body["stream"], true);
  // The trailing usage chunk is asked for explicitly in the request.
  EXPECT_EQ(body["stream_options"], nlohmann::json({{"include_usage", true}}));
}

TEST(OpenAICompatStreamTest, ACutConnectionEndsWithStreamCut) {
  TestHttpServer server([](const HttpReq&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.WriteEvent("", R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})");
    // Breaks the connection with no finish reason and no "[DONE]", so the reader cannot take the
    // answer as complete.
    w.Reset();
  });
  OpenAICompat client("k", server.Url("/v1"), "m");
  base::Result<EventStream> stream = client.ChatStream(Bg(), UserSays("hi"));
  // Opening the stream succeeds because the 200 head had arrived; the break shows up only while
  // events are read.
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  std::vector<StreamEvent> events;
  while (auto e = stream->Recv(Bg())) events.push_back(std::move(*e));
  // Text received before the break is kept, then comes the error, then a finish. A consumer can
  // therefore wait for the finish even when the stream fails.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], StreamEvent(TextDelta{"Hi"}));
  ASSERT_TRUE(std::holds_alternative<StreamError>(events[1]));
  EXPECT_EQ(std::get<StreamError>(events[1]).code, "stream_cut");
  EXPECT_TRUE(std::holds_alternative<StreamFinish>(events[2]));
}

TEST(OpenAICompatTest, VisionRequestsAndAnswers) {
  JsonService service(200, R"({"choices":[{"message":{"content":"  a cat \n"}}]})");
  OpenAICompat client("k", service.BaseURL(), "llava", {WithOpenAISessionHeader("X-S")});

  // The three empty strings are the prompt, the media type and the model. They fall back to
  // "Describe this image.", image/png and the client's default model, as the body below shows.
  base::Result<std::string> answer = client.Vision(Bg(), "QUJD", "", "", "");
  ASSERT_TRUE(answer.has_value()) << answer.error().What();
  // The spaces and line break around the model's text are trimmed.
  EXPECT_EQ(*answer, "a cat");
  nlohmann::json body = service.Body(0);
  // The whole body is compared, so a field added to the default request fails the test, not only a
  // missing or changed one.
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"model":"llava","messages":[{"role":"user","content":[)"
                      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},)"
                      R"({"type":"text","text":"Describe this image."}]}],)"
                      R"("stream":false,"max_tokens":800})"));
  EXPECT_EQ(service.Request(0).Header("X-S")->size(), 32u);
  EXPECT_NE(service.Request(0).Header("Accept"), "text/event-stream");

  // These options change the shape of the request: the text goes before the image, a zero
  // temperature is sent, and the limit of 800 tokens is dropped.
  answer = client.VisionWithOptions(Bg(), "QUJD", "read it", "image/jpeg", "ocr-model",
                                    ImmersVisionOptions());
  ASSERT_TRUE(answer.has_value());
  body = service.Body(1);
  EXPECT_EQ(body["model"], "ocr-model");
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "read it");
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["skip_special_tokens"], false);
  EXPECT_FALSE(body.contains("max_tokens"));
}

TEST(OpenAICompatTest, VisionFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want_prefix;
  };
  // Content made only of spaces is empty once trimmed, so it gives the same error as a reply
  // without choices. A 200 that is not JSON is reported as a decode failure instead.
  const std::vector<Case> cases = {
      {200, R"({"choices":[{"message":{"content":"  "}}]})", "empty vision response"},
      {200, R"({"choices":[]})", "empty vision response"},
      {200, "nope", "openai vision decode: "},
      {400, "bad image", "vision HTTP 400: bad image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JsonService service(c.status, c.body);
    OpenAICompat client("k", service.BaseURL(), "m");
    base::Result<std::string> answer = client.Vision(Bg(), "QUJD", "p", "", "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error().What(), StartsWith(c.want_prefix));
    // Vision errors carry no status, not even for the 400, unlike those of Chat. A caller finds
    // the number only in the text.
    EXPECT_FALSE(HttpErrorStatus(answer.error()).has_value());
  }
}

TEST(OpenAICompatTest, KeyConfigured) {
  struct Case {
    std::string name;
    std::string key;
    std::string url;
    std::vector<OpenAIOption> options;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"local address, no key", "", "http://127.0.0.1:8080/v1", {}, true});
  cases.push_back({"remote, no key", "", "https://api.example.com/v1", {}, false});
  cases.push_back({"remote, placeholder key", "ollama", "https://api.example.com/v1", {}, false});
  cases.push_back({"remote, real key", "sk-1", "https://api.example.com/v1", {}, true});
  // A router with both address and key is enough by itself, even though the base endpoint is
  // remote and has no key.
  cases.push_back({"remote, router pair",
                   "",
                   "https://api.example.com/v1",
                   {WithOpenAIDeepSeekRouter("https://r.example.com", "rk")},
                   true});
  cases.push_back({"remote, router without key",
                   "",
                   "https://api.example.com/v1",
                   {WithOpenAIDeepSeekRouter("https://r.example.com", "")},
                   false});
  // The host must match as a whole: this name only begins with "localhost".
  cases.push_back({"look-alike host", "", "https://localhost.example.com/v1", {}, false});
  // The loop variable is not const because the options are moved out of each case into its client.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICompat client(c.key, c.url, "m", std::move(c.options));
    EXPECT_EQ(client.APIKeyConfigured(), c.want);
  }
}

TEST(OpenAICompatTest, UpdatesAffectLaterCalls) {
  JsonService first;
  JsonService second;
  OpenAICompat client("", first.BaseURL(), "m1");
  // Empty strings passed to these three updates must leave the settings alone; the address and
  // model are checked right after.
  client.UpdateAPIKey("");
  client.UpdateBaseURL("");
  client.UpdateModel("");
  EXPECT_EQ(client.BaseURL(), first.BaseURL());
  EXPECT_EQ(client.DefaultModel(), "m1");

  client.UpdateAPIKey("k2");
  client.UpdateBaseURL(second.BaseURL() + "//");
  client.UpdateModel("claude-x");
  client.UpdateExtraHeaders({{"X-A", "1"}});
  ASSERT_TRUE(client.Chat(Bg(), UserSays("hi")).has_value());
  HttpReq sent = second.Request(0);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer k2");
  EXPECT_EQ(sent.Header("X-A"), "1");
  EXPECT_EQ(second.Body(0)["model"], "claude-x");
  // The flag follows the model now set: "claude-x" is listed with vision, while "llama3.2" in the
  // defaults test is not.
  EXPECT_TRUE(client.Models(Bg())->front().vision);

  // An empty set does clear the extra headers, in contrast to the empty strings above, which are
  // ignored.
  client.UpdateExtraHeaders({});
  ASSERT_TRUE(client.Chat(Bg(), UserSays("hi")).has_value());
  EXPECT_FALSE(second.Request(1).Header("X-A").has_value());
  // Both chats came after the address change, so the first service must have seen nothing.
  EXPECT_EQ(first.server().RequestCount(), 0u);
}

TEST(OpenAICompatTest, OmitTemperature) {
  JsonService service;
  OpenAICompat client("k", service.BaseURL(), "m", {WithOpenAIOmitTemperature(true)});
  ChatRequest request = UserSays("hi");
  // A temperature is set on purpose: the option has to remove the field from the body even when
  // the request asks for one.
  request.temperature = 0.5;
  ASSERT_TRUE(client.Chat(Bg(), request).has_value());
  EXPECT_FALSE(service.Body(0).contains("temperature"));
}

TEST(OpenAICompatTest, OmitTemperatureFromEnv) {
  struct Case {
    const char* value;
    bool want;
  };
  // Case and surrounding spaces do not matter, so "Yes " and " 1" count as true. Other values,
  // such as "2", read as false, and a null pointer stands for a variable that is not set.
  const std::vector<Case> cases = {
      {nullptr, false}, {"Yes ", true}, {" 1", true}, {"on", true},
      {"TRUE", true},   {"2", false},   {"", false},  {"no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("OPENAI_OMIT_TEMPERATURE");
    } else {
      setenv("OPENAI_OMIT_TEMPERATURE", c.value, 1);
    }
    // The variable changes between rounds in one process, so this passes only if the value is read
    // afresh on each call and not cached.
    EXPECT_EQ(OmitTemperatureFromEnv(), c.want);
  }
  // Keeps the last value from leaking into later tests in the same process. The loop uses EXPECT
  // and not ASSERT, so a failed case still reaches this line.
  unsetenv("OPENAI_OMIT_TEMPERATURE");
}

TEST(OpenAICompatTest, Prices) {
  struct Case {
    std::string model;
    Price want;
  };
  // "gpt-4o-mini" begins with "gpt-4o" but has its own, lower price, so the more specific name has
  // to win. Case is ignored, as "Claude-Sonnet-5" shows, and "qwen3" gets the same price as
  // "gpt-4o-mini".
  const std::vector<Case> cases = {
      {"gpt-4o-mini", {0.15, 0.6}}, {"gpt-4o", {3, 15}},          {"gpt-4-turbo", {2.5, 10}},
      {"claude-3-opus", {15, 75}},  {"Claude-Sonnet-5", {3, 15}}, {"qwen3", {0.15, 0.6}},
  };
  OpenAICompat client("k", "http://127.0.0.1:1/v1", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(client.PriceFor(c.model), c.want);
  }
}

TEST(IsLocalBaseURLTest, JudgesTheHostOnly) {
  struct Case {
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.0.0.1", true},
      {"https://127.8.9.10/api/path?x=1", true},
      {"http://localhost:8080/v1", true},
      {"HTTP://LOCALHOST/v1", true},
      {"http://localhost./v1", true},
      {"http://ollama.localhost/v1", true},
      {"http://[::1]:11434/v1", true},
      {"http://[::]:8080", true},
      {"http://0.0.0.0:8000/v1", true},
      {"http://user:pw@localhost:1/v1", true},
      {"localhost:11434/v1", true},
      {"https://localhost.example.com/v1", false},
      {"https://api.example.com/localhost/v1", false},
      {"https://api.example.com/v1?host=127.0.0.1", false},
      {"https://localhost@evil.example.com/v1", false},
      {"https://127.0.0.1.nip.io/v1", false},
      {"https://api.openai.com/v1", false},
      {"http://10.0.0.5:11434/v1", false},
      {"http://[2001:db8::1]/v1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsLocalBaseURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace quorel::provider
