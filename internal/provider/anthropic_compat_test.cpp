#include "internal/provider/anthropic_compat.h"

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/http_error.h"
#include "internal/provider/session_fallback.h"
#include "internal/provider/testing/jump_clock.h"
#include "internal/provider/testing/messages_server.h"
#include "internal/provider/vision.h"

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using ::testing::HasSubstr;
using testing::JumpClock;
using testing::MessagesServer;
using ::testing::Not;
using testing::ScriptedReply;

constexpr std::string_view kKey = "sk-ant-api03-Zq8Lw2Xv9Rt4Yp6Nm3Kj7Hg5Fd1Sa0Qw";

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

struct Fixture {
  MessagesServer server;
  JumpClock clock;
  CurlTransport transport;

  std::unique_ptr<AnthropicCompat> Client(std::string key = std::string(kKey),
                                          std::vector<AnthropicOption> options = {}) {
    options.push_back(WithAnthropicTransport(transport, clock));
    return NewAnthropicCompat(std::move(key), server.BaseUrl() + "/", "", std::move(options));
  }
};

std::string Header(const base::testing::HttpRequest& r, std::string_view name) {
  return r.Header(name).value_or("<absent>");
}

const std::string kReplyJson =
    R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hi"},)"
    R"({"type":"text","text":" there"},)"
    R"({"type":"tool_use","id":"c1","name":"read","input":{"b":1,"a":[2]}}],)"
    R"("usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":4},)"
    R"("stop_reason":"tool_use","model":"claude-x-answered"})";

TEST(AnthropicCompatTest, ChatSendsTheGoldenBodyAndConvertsTheReply) {
  Fixture f;
  f.server.Push(ScriptedReply::Json(200, kReplyJson));
  LogCapture logs;
  auto client = f.Client();

  ChatRequest request;
  request.model = "claude-sonnet-5";
  request.system = "S";
  request.session_id = "s-1";
  request.temperature = 0.7;
  request.tools = {
      ToolDef{.name = "read", .description = "Read", .input_schema = R"({"type":"object"})"}};
  request.messages = {
      Message{.role = "system", .content = "R"},
      Message{.role = "user", .content = "a"},
      Message{.role = "assistant",
              .tool_calls = {ToolCall{.id = "t1",
                                      .type = "function",
                                      .function = {.name = "read", .arguments = R"({"path":"x"})"}},
                             ToolCall{.id = "t2",
                                      .type = "function",
                                      .function = {.name = "bad", .arguments = "{oops"}}}},
      Message{.role = "tool", .content = "ok", .tool_call_id = "t1", .name = "read"},
      Message{.role = "user",
              .content = "b",
              .images = {MessageImage{.mime = "image/jpeg", .data = ""},
                         MessageImage{.mime = "", .data = "AAAA"}}},
  };
  base::Result<ChatResponse> reply = client->Chat(Bg(), request);
  ASSERT_TRUE(reply) << reply.error().What();

  base::testing::HttpRequest sent = f.server.WaitForRequest(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.version, "HTTP/1.1");
  EXPECT_EQ(
      sent.body,
      R"({"model":"claude-sonnet-5","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"x"}},)"
      R"({"type":"tool_use","id":"t2","name":"bad","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":)"
      R"("[tool result missing: the turn was aborted before the tool executed]"},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
      R"({"type":"text","text":"b"}]}],)"
      R"("system":"S\n\nR",)"
      R"("tools":[{"name":"read","description":"Read","input_schema":{"type":"object"}}],)"
      R"("max_tokens":65536,"thinking":{"type":"disabled"}})");
  EXPECT_EQ(Header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(Header(sent, "x-api-key"), kKey);
  EXPECT_EQ(Header(sent, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(Header(sent, "x-quorel-session"), "s-1");
  EXPECT_NE(Header(sent, "Accept"), "text/event-stream");
  EXPECT_TRUE(logs.Contains(
      "[anthropic] hoisted 1 system message(s) from history into top-level system field"));
  EXPECT_TRUE(logs.Contains(
      "[anthropic] WARN assistant tool_use \"bad\" had invalid Arguments (5 bytes) — falling "
      "back to {}"));

  EXPECT_EQ(reply->message.role, "assistant");
  EXPECT_EQ(reply->message.content, "Hi there");
  EXPECT_EQ(reply->message.reasoning_content, "hmm");
  ASSERT_EQ(reply->message.tool_calls.size(), 1u);
  EXPECT_EQ(reply->message.tool_calls[0],
            (ToolCall{.id = "c1",
                      .type = "function",
                      .function = {.name = "read", .arguments = R"({"b":1,"a":[2]})"}}));
  EXPECT_EQ(reply->usage.CacheHitTokens(), 4);
  EXPECT_EQ(reply->usage.TotalInput(), 14);
  EXPECT_EQ(reply->model, "claude-x-answered");
  EXPECT_EQ(reply->provider, "anthropic");
}

TEST(AnthropicCompatTest, Headers) {
  struct Case {
    std::string_view name;
    std::vector<AnthropicOption> options;
    std::string session_id;
    bool stream;
    std::map<std::string, std::string> want;  // "<absent>" for a header not sent
  };
  const std::string fallback = NewSessionFallback();
  std::vector<Case> cases;
  cases.push_back({"no session", {}, "", false, {{"x-quorel-session", "<absent>"}}});
  cases.push_back({"custom header without a session gets the fallback id",
                   {WithAnthropicSessionHeader("X-Trace-Session")},
                   "",
                   false,
                   {{"X-Trace-Session", fallback}, {"x-quorel-session", "<absent>"}}});
  cases.push_back({"custom header with a session",
                   {WithAnthropicSessionHeader("x-trace-session")},
                   "s9",
                   false,
                   {{"X-Trace-Session", "s9"}, {"x-quorel-session", "<absent>"}}});
  cases.push_back({"reserved extra headers are skipped",
                   {WithAnthropicExtraHeaders({{"authorization", "Bearer nope"},
                                               {" X-Api-Key ", "other"},
                                               {"Anthropic-Version", "1999"},
                                               {"x-custom-thing", "v"}})},
                   "",
                   false,
                   {{"Authorization", "<absent>"},
                    {"x-api-key", std::string(kKey)},
                    {"anthropic-version", "2023-06-01"},
                    {"X-Custom-Thing", "v"}}});
  cases.push_back({"stream asks for events",
                   {},
                   "s2",
                   true,
                   {{"Accept", "text/event-stream"}, {"x-quorel-session", "s2"}}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.Client(std::string(kKey), std::move(c.options));
    ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
    request.session_id = c.session_id;
    if (c.stream) {
      f.server.Push(ScriptedReply::Stream(testing::Data(R"({"type":"message_stop"})")));
      base::Result<EventStream> stream = client->ChatStream(Bg(), request);
      ASSERT_TRUE(stream) << stream.error().What();
      while (stream->Recv(Bg())) {
      }
    } else {
      f.server.Push(ScriptedReply::Json(200, R"({"content":[],"usage":{}})"));
      ASSERT_TRUE(client->Chat(Bg(), request));
    }
    base::testing::HttpRequest sent = f.server.WaitForRequest(0);
    for (const auto& [name, value] : c.want) EXPECT_EQ(Header(sent, name), value) << name;
    // Names go out in canonical form.
    for (const auto& [name, value] : sent.headers) {
      if (name == "Host" || name == "Content-Length") continue;
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
    }
  }
}

TEST(AnthropicCompatTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string_view name;
    std::string key;
    std::vector<AnthropicOption> options;
    std::string session_id;
    const base::ErrorId* want_id;
    std::string_view want_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"no key", "", {}, "", &kErrNoAPIKey, "no_api_key: no API key configured"});
  cases.push_back({"line break in the session id",
                   std::string(kKey),
                   {},
                   "s1\r\nX-Injected: 1",
                   &base::kInvalidArgument,
                   "anthropic new"});
  cases.push_back({"line break in an extra header",
                   std::string(kKey),
                   {WithAnthropicExtraHeaders({{"X-Team", "a\nX-Injected: 1"}})},
                   "",
                   &base::kInvalidArgument,
                   "anthropic new"});
  cases.push_back(
      {"line break in the key", "abc\ndef", {}, "", &base::kInvalidArgument, "anthropic new"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.Client(c.key, std::move(c.options));
    ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
    request.session_id = c.session_id;
    base::Result<ChatResponse> chat = client->Chat(Bg(), request);
    ASSERT_FALSE(chat);
    EXPECT_TRUE(chat.error().Is(*c.want_id)) << chat.error().What();
    EXPECT_THAT(chat.error().What(), ::testing::StartsWith(std::string(c.want_prefix)));
    base::Result<EventStream> stream = client->ChatStream(Bg(), request);
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().Is(*c.want_id)) << stream.error().What();
    EXPECT_EQ(f.server.Requests().size(), 0u);
    EXPECT_TRUE(f.clock.Sleeps().empty());
  }
}

TEST(AnthropicCompatTest, RejectionEchoingTheKeyNeverShowsIt) {
  const std::string echo =
      std::string(R"({"error":{"message":"invalid x-api-key: )") + std::string(kKey) + R"("}})";
  struct Case {
    int status;
    bool stream;
    bool logged;
  };
  for (Case c : {Case{401, false, false}, Case{401, true, false}, Case{400, true, true}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.stream ? " stream" : " chat"));
    Fixture f;
    f.server.Push(ScriptedReply::Json(c.status, echo));
    LogCapture logs;
    auto client = f.Client();
    ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
    base::Error err =
        c.stream ? client->ChatStream(Bg(), request).error() : client->Chat(Bg(), request).error();
    std::string want_start = fmt::format("anthropic API {}: ", c.status);
    EXPECT_THAT(err.What(), ::testing::StartsWith(want_start));
    EXPECT_THAT(err.What(), ::testing::EndsWith(": request failed after retries"));
    EXPECT_THAT(err.What(), HasSubstr("invalid x-api-key"));
    EXPECT_THAT(err.What(), Not(HasSubstr(kKey)));
    EXPECT_THAT(err.What(), Not(HasSubstr(kKey.substr(13, 20))));
    EXPECT_EQ(HttpErrorStatus(err), c.status);
    EXPECT_FALSE(IsRetryable(err));
    EXPECT_EQ(f.server.Requests().size(), 1u);
    EXPECT_TRUE(f.clock.Sleeps().empty());
    EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey.substr(13, 20))));
    EXPECT_EQ(logs.Contains("[anthropic] 400 response body: "), c.logged);
  }
}

TEST(AnthropicCompatTest, Retries) {
  struct Case {
    std::string_view name;
    std::vector<ScriptedReply> replies;
    bool ok;
    std::vector<base::Duration> sleeps;
    int ratelimit_lines;
  };
  // A date 90 s after the jump clock's start (which falls on a whole second).
  const std::string in_90s = "Fri, 02 Jan 2026 03:05:35 GMT";
  const std::string ok_json = R"({"content":[{"type":"text","text":"fine"}],"usage":{}})";
  std::vector<Case> cases = {
      {"429 four times",
       {ScriptedReply::Json(429, "slow"), ScriptedReply::Json(429, "slow"),
        ScriptedReply::Json(429, "slow"), ScriptedReply::Json(429, "slow")},
       false,
       {1s, 2s, 4s},
       3},
      {"Retry-After in seconds",
       {ScriptedReply::Json(503, "busy", {{"Retry-After", "120"}}),
        ScriptedReply::Json(200, ok_json)},
       true,
       {120s},
       1},
      {"Retry-After as an HTTP date",
       {ScriptedReply::Json(429, "slow", {{"Retry-After", in_90s}}),
        ScriptedReply::Json(200, ok_json)},
       true,
       {90s},
       1},
      {"Retry-After shorter than the backoff",
       {ScriptedReply::Json(502, "x", {{"Retry-After", "0"}}), ScriptedReply::Json(200, ok_json)},
       true,
       {1s},
       1},
      {"400 at once", {ScriptedReply::Json(400, "bad")}, false, {}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (ScriptedReply& r : c.replies) f.server.Push(std::move(r));
    LogCapture logs;
    auto client = f.Client();
    ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
    base::Result<ChatResponse> reply = client->Chat(Bg(), request);
    EXPECT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error().What());
    if (reply) {
      EXPECT_EQ(reply->message.content, "fine");
    }
    if (!reply && c.ratelimit_lines == 3) {
      EXPECT_EQ(reply.error().What(), "anthropic request: request failed after retries");
      EXPECT_TRUE(IsRetryable(reply.error()));
    }
    EXPECT_EQ(f.clock.Sleeps(), c.sleeps);
    std::vector<base::testing::HttpRequest> sent = f.server.Requests();
    EXPECT_EQ(sent.size(), c.replies.size());
    for (const auto& r : sent) EXPECT_EQ(r.body, sent[0].body);
    int lines = 0;
    for (const std::string& line : logs.Lines())
      lines += line.starts_with("[ratelimit] POST /v1/messages -> ");
    EXPECT_EQ(lines, c.ratelimit_lines);
  }
}

TEST(AnthropicCompatTest, VisionSendsOneImageAndAnswersItsText) {
  Fixture f;
  f.server.Push(ScriptedReply::Json(
      200, R"({"content":[{"type":"text","text":"  a cat \n"},{"type":"text","text":""}]})"));
  auto client = f.Client(std::string(kKey), {WithAnthropicSessionHeader("X-Sess")});
  base::Result<std::string> text = client->Vision(Bg(), "QUJD", "", "", "");
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "a cat");
  base::testing::HttpRequest sent = f.server.WaitForRequest(0);
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.body, R"({"max_tokens":800,"messages":[{"content":[{"source":{"data":"QUJD",)"
                       R"("media_type":"image/png","type":"base64"},"type":"image"},)"
                       R"({"text":"Describe this image.","type":"text"}],"role":"user"}],)"
                       R"("model":"claude-sonnet-5","thinking":{"type":"disabled"}})");
  EXPECT_EQ(Header(sent, "X-Sess"), NewSessionFallback());
  EXPECT_EQ(Header(sent, "x-api-key"), kKey);
}

TEST(AnthropicCompatTest, VisionFailures) {
  struct Case {
    ScriptedReply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {ScriptedReply::Json(200, R"({"content":[{"type":"thinking","thinking":"hm"}]})"),
       "empty vision response"},
      {ScriptedReply::Json(403, std::string("denied for ") + std::string(kKey)),
       "anthropic vision HTTP 403: denied for ***a0Qw"},
      {ScriptedReply::Json(200, "not json"), "anthropic vision decode: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    f.server.Push(std::move(c.reply));
    auto client = f.Client();
    base::Result<std::string> text =
        client->Vision(Bg(), "QUJD", "What is it?", "image/webp", "claude-haiku-9");
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().What(), ::testing::StartsWith(c.want));
    EXPECT_THAT(text.error().What(), Not(HasSubstr(kKey)));
    EXPECT_FALSE(HttpErrorStatus(text.error()).has_value());
    EXPECT_THAT(f.server.WaitForRequest(0).body, HasSubstr(R"("media_type":"image/webp")"));
  }
}

TEST(AnthropicCompatTest, SettingsDefaultsAndSetters) {
  Fixture f;
  LogCapture logs;
  AnthropicCompat plain("", "", "");
  EXPECT_TRUE(logs.Contains("[anthropic] no API key — set via Settings UI (провайдер Claude)"));
  EXPECT_EQ(plain.BaseURL(), kAnthropicDefaultBaseURL);
  EXPECT_EQ(plain.DefaultModel(), "claude-sonnet-5");
  EXPECT_EQ(plain.Name(), "anthropic");
  EXPECT_FALSE(plain.APIKeyConfigured());
  EXPECT_FALSE(plain.SupportsNativeSearch());
  EXPECT_EQ(*plain.Models(Bg()), (std::vector<ModelInfo>{{.id = "claude-sonnet-5",
                                                          .name = "claude-sonnet-5",
                                                          .provider = "anthropic",
                                                          .tier = "pro",
                                                          .vision = true}}));

  auto client =
      f.Client(std::string(kKey), {WithAnthropicName("claude-work"), WithAnthropicName("")});
  EXPECT_EQ(client->Name(), "claude-work");
  EXPECT_EQ(client->BaseURL(), f.server.BaseUrl());
  client->UpdateAPIKey("");
  EXPECT_TRUE(client->APIKeyConfigured());
  client->UpdateModel("my-local-model");
  client->UpdateModel("");
  EXPECT_EQ(client->DefaultModel(), "my-local-model");
  EXPECT_EQ(client->Models(Bg())->at(0).id, "my-local-model");
  EXPECT_FALSE(client->Models(Bg())->at(0).vision);
  EXPECT_FALSE(SupportsVision(Bg(), client.get(), "my-local-model"));
  client->UpdateBaseURL("");
  EXPECT_EQ(client->BaseURL(), f.server.BaseUrl());
  client->UpdateBaseURL("http://127.0.0.1:1/x//");
  EXPECT_EQ(client->BaseURL(), "http://127.0.0.1:1/x");
  client->UpdateBaseURL(f.server.BaseUrl());

  // The new key, session header and extra headers reach the next call.
  client->UpdateAPIKey("second-key");
  client->UpdateSessionHeader("X-S");
  client->UpdateExtraHeaders({{"X-Extra", "1"}});
  f.server.Push(ScriptedReply::Json(200, R"({"content":[],"usage":{}})"));
  ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
  base::Result<ChatResponse> reply = client->Chat(Bg(), request);
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_EQ(reply->provider, "claude-work");
  base::testing::HttpRequest first = f.server.WaitForRequest(0);
  EXPECT_EQ(Header(first, "x-api-key"), "second-key");
  EXPECT_EQ(Header(first, "X-S"), NewSessionFallback());
  EXPECT_EQ(Header(first, "X-Extra"), "1");
  client->UpdateSessionHeader("");
  client->UpdateExtraHeaders({});
  f.server.Push(ScriptedReply::Json(200, R"({"content":[],"usage":{}})"));
  ASSERT_TRUE(client->Chat(Bg(), request));
  base::testing::HttpRequest second = f.server.WaitForRequest(1);
  EXPECT_EQ(Header(second, "X-S"), "<absent>");
  EXPECT_EQ(Header(second, "X-Extra"), "<absent>");
}

TEST(AnthropicCompatTest, PriceFor) {
  AnthropicCompat client(std::string(kKey), "", "");
  struct Case {
    std::string_view model;
    Price want;
  };
  for (Case c :
       {Case{"claude-HaiKu-4", {1, 5}}, Case{"claude-opus-5", {5, 25}},
        Case{"Claude-Mythos", {10, 50}}, Case{"fable-1", {10, 50}}, Case{"opus-haiku", {1, 5}},
        Case{"claude-sonnet-5", {3, 15}}, Case{"unknown", {3, 15}}}) {
    EXPECT_EQ(client.PriceFor(c.model), c.want) << c.model;
  }
}

TEST(AnthropicCompatConcurrencyTest, SettersRaceWithCalls) {
  Fixture f;
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    f.server.Push(
        ScriptedReply::Json(200, R"({"content":[{"type":"text","text":"x"}],"usage":{}})"));
  }
  auto client = f.Client("key-a");
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      client->UpdateAPIKey(i % 2 == 0 ? "key-b" : "key-a");
      client->UpdateExtraHeaders({{"X-Round", std::to_string(i)}});
      client->UpdateModel(i % 2 == 0 ? "m-b" : "m-a");
      (void)client->DefaultModel();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls / 4; ++i) {
        ChatRequest request{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
        if (client->Chat(Bg(), request)) ok.fetch_add(1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  stop = true;
  setter.join();
  EXPECT_EQ(ok.load(), kCalls);
  for (const auto& r : f.server.Requests()) {
    std::string key = Header(r, "x-api-key");
    EXPECT_TRUE(key == "key-a" || key == "key-b") << key;
  }
}

}  // namespace
}  // namespace quorel::provider
