/*
 * Runs the provider against a scripted local HTTP server and checks both directions: the headers
 * and body that arrive there, and the reply, error or stream that comes back. Fixture ties the
 * server, a test clock and a real CurlTransport to a client; a test pushes its replies first,
 * makes the calls and then looks at the recorded requests. Tests of prices, models and endpoint
 * rules build DeepSeek directly, since they send nothing. LogCapture has to be created before the
 * action whose log lines are checked.
 */
#include "internal/provider/deepseek.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/http_error.h"
#include "internal/provider/testing/jump_clock.h"
#include "internal/provider/testing/messages_server.h"
#include "internal/provider/vision.h"

namespace quorel::provider {
namespace {

using base::testing::LogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::JumpClock;
using testing::MessagesServer;
using ::testing::Not;
using testing::ScriptedReply;
using ::testing::StartsWith;

// Serves as the expected x-api-key value and as the text that must not turn up in errors or logs.
constexpr std::string_view kKey = "sk-9f3Kq7Lm2Np8Rs4Tv6Wx1Yz5Ab0Cd";

// One static context is shared by the tests, so the returned reference stays valid for the whole
// run.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The client borrows transport and clock from here, so the fixture must outlive it. The tests
// declare the fixture first, and locals are destroyed in reverse order.
struct Fixture {
  MessagesServer server;
  JumpClock clock;
  CurlTransport transport;

  std::unique_ptr<DeepSeek> Client(std::vector<DeepSeekOption> options = {},
                                   std::string key = std::string(kKey)) {
    // Placed first so that a base address among the test's own options would win, while the
    // transport goes last and cannot be overridden by them. The extra "//" makes each client built
    // here exercise the slash trimming: the request path must still come out as "/v1/messages".
    options.insert(options.begin(), WithBaseURL(server.BaseUrl() + "//"));
    options.push_back(WithDeepSeekTransport(transport, clock));
    return NewDeepSeek(std::move(key), std::move(options));
  }
};

// The marker keeps a missing header apart from one sent with an empty value.
std::string Header(const base::testing::HttpRequest& r, std::string_view name) {
  return r.Header(name).value_or("<absent>");
}

ChatRequest Hi() {
  return ChatRequest{.model = "deepseek-v4-flash",
                     .messages = {Message{.role = "user", .content = "hi"}}};
}

// Follows one unstreamed call from end to end. The history has an assistant turn with reasoning
// and a tool call and another with reasoning alone, and both must reach the wire. In the reply,
// the thinking block and the text block must land in separate fields.
TEST(DeepSeekTest, ChatSendsReasoningBackAndConvertsTheReply) {
  Fixture f;
  // The usage figures agree with each other: 40 cached and 100 uncached tokens make the 140 input
  // tokens expected below.
  f.server.Push(ScriptedReply::Json(
      200, R"({"content":[{"type":"thinking","thinking":"because"},{"type":"text","text":"42"}],)"
           R"("usage":{"input_tokens":140,"output_tokens":5,"prompt_cache_hit_tokens":40,)"
           R"("prompt_cache_miss_tokens":100},"model":"deepseek-v4-pro"})"));
  auto client = f.Client();
  ChatRequest request;
  request.model = "deepseek-v4-pro";
  request.messages = {
      Message{.role = "user", .content = "q"},
      Message{.role = "assistant",
              .reasoning_content = "r1",
              .tool_calls = {ToolCall{.id = "c1",
                                      .type = "function",
                                      .function = {.name = "read", .arguments = R"({"p":1})"}}}},
      Message{.role = "tool", .content = "done", .tool_call_id = "c1"},
      Message{.role = "assistant", .reasoning_content = "only"},
      Message{.role = "user", .content = "next"},
  };
  base::Result<ChatResponse> reply = client->Chat(Bg(), request);
  ASSERT_TRUE(reply) << reply.error().What();

  base::testing::HttpRequest sent = f.server.WaitForRequest(0);
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(
      sent.body,
      R"({"model":"deepseek-v4-pro","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"q"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"r1"},)"
      R"({"type":"tool_use","id":"c1","name":"read","input":{"p":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"done"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"only"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"next"}]}],)"
      R"("max_tokens":65536,"temperature":0.3})");
  EXPECT_EQ(Header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(Header(sent, "x-api-key"), kKey);
  EXPECT_EQ(Header(sent, "anthropic-version"), "2023-06-01");
  // No session id was set on the request, so the header must be missing altogether.
  EXPECT_EQ(Header(sent, "x-quorel-session"), "<absent>");

  EXPECT_EQ(reply->message.content, "42");
  EXPECT_EQ(reply->message.reasoning_content, "because");
  EXPECT_EQ(reply->usage.TotalInput(), 140);
  EXPECT_EQ(reply->usage.MissTokens(), 100);
  EXPECT_EQ(reply->model, "deepseek-v4-pro");
  EXPECT_EQ(reply->provider, "deepseek");
}

// Covers how options and request fields combine in a streamed request. Budgets of 0 and -3 must
// leave the mode at auto, and with two thinking options the later one must win.
TEST(DeepSeekTest, ThinkingTemperatureLimitAndSessionOnTheWire) {
  struct Case {
    std::string_view name;
    std::vector<DeepSeekOption> options;
    double temperature;
    int64_t max_tokens;
    std::string session_id;
    std::string want_tail;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"defaults", {}, 0, 0, "", R"("max_tokens":65536,"temperature":0.3,"stream":true})"});
  cases.push_back({"zero budget stays auto",
                   {WithThinkingBudget(0)},
                   0.7,
                   1000,
                   "s1",
                   R"("max_tokens":1000,"temperature":0.7,"stream":true})"});
  cases.push_back({"negative budget stays auto",
                   {WithThinkingBudget(-3)},
                   0,
                   0,
                   "",
                   R"("temperature":0.3,"stream":true})"});
  cases.push_back({"budget",
                   {WithThinkingBudget(4096)},
                   0,
                   0,
                   "",
                   R"("stream":true,"thinking":{"type":"enabled","budget_tokens":4096}})"});
  cases.push_back(
      {"off", {WithThinkingOff()}, 0, 0, "", R"("stream":true,"thinking":{"type":"disabled"}})"});
  cases.push_back({"off after a budget",
                   {WithThinkingBudget(4096), WithThinkingOff()},
                   0,
                   0,
                   "",
                   R"("stream":true,"thinking":{"type":"disabled"}})"});
  // Taken by non-const reference because the options are moved out of the case. A new fixture for
  // each case keeps the awaited request at index 0.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A lone message_stop is enough to end the stream, so the first Recv below already yields the
    // StreamFinish event.
    f.server.Push(ScriptedReply::Stream(testing::Data(R"({"type":"message_stop"})")));
    auto client = f.Client(std::move(c.options));
    ChatRequest request = Hi();
    request.temperature = c.temperature;
    request.max_tokens = c.max_tokens;
    request.session_id = c.session_id;
    base::Result<EventStream> stream = client->ChatStream(Bg(), request);
    ASSERT_TRUE(stream) << stream.error().What();
    base::testing::HttpRequest sent = f.server.WaitForRequest(0);
    EXPECT_THAT(sent.body, EndsWith(c.want_tail));
    // The suffix check alone would miss a thinking key further forward in the body. The word must
    // therefore occur in the body exactly when the expected tail has it.
    EXPECT_EQ(sent.body.find("thinking") != std::string::npos,
              c.want_tail.find("thinking") != std::string::npos);
    EXPECT_EQ(Header(sent, "Accept"), "text/event-stream");
    EXPECT_EQ(Header(sent, "x-quorel-session"), c.session_id.empty() ? "<absent>" : c.session_id);
    base::Result<StreamEvent> last = stream->Recv(Bg());
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<StreamFinish>(*last).provider, "deepseek");
  }
}

// Makes the server refuse a streamed request that holds a password, long text and a large image,
// then checks the returned error and the logged body separately.
TEST(DeepSeekTest, RejectedRequestIsLoggedWithoutImagesRedactedAndCut) {
  Fixture f;
  const std::string secret = "password=hunter2hunter2";
  // The refusal repeats the key, so the checks on the error text and the logs have something to
  // find if redaction fails.
  f.server.Push(ScriptedReply::Json(
      400,
      std::string(R"({"error":{"message":"bad request for key )") + std::string(kKey) + R"("}})"));
  LogCapture logs;
  auto client = f.Client();
  ChatRequest request = Hi();
  // The password stands at the front, inside the part of the body that is logged, so the cut alone
  // cannot hide it. The 3000 filler bytes push the body past the 2000 byte limit even without the
  // image.
  request.messages[0].content = secret + " " + std::string(3000, 'w');
  request.messages[0].images = {
      MessageImage{.mime = "image/png", .data = std::string(3'000'000, 'A')}};
  base::Result<EventStream> stream = client->ChatStream(Bg(), request);
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error().What(), StartsWith("deepseek API 400: "));
  EXPECT_THAT(stream.error().What(), Not(HasSubstr(kKey)));
  EXPECT_EQ(HttpErrorStatus(stream.error()), 400);
  // The image must still have been sent to the server; it is dropped only from the log.
  EXPECT_GT(f.server.WaitForRequest(0).body.size(), 3'000'000u);

  ChatRequest stripped = request;
  stripped.messages[0].images.clear();
  // ChatStream sets this flag on its own copy, so it is needed here for an equal size:
  // ,"stream":true adds 14 bytes.
  stripped.stream = true;
  const size_t stripped_size = BuildDeepSeekBody(stripped, ThinkingMode::kAuto, 0).size();
  std::vector<std::string> lines = logs.Lines();
  auto body_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[deepseek] 400 error — request body (truncated):\n");
  });
  ASSERT_NE(body_line, lines.end());
  EXPECT_THAT(*body_line, EndsWith(fmt::format("...[{} bytes total]", stripped_size)));
  EXPECT_THAT(*body_line, Not(HasSubstr("AAAAAAAA")));
  EXPECT_THAT(*body_line, Not(HasSubstr("hunter2hunter2")));
  // Leaves room for the 2000 body bytes plus the opening words and the note on the total size.
  EXPECT_LT(body_line->size(), 2200u);
  EXPECT_TRUE(logs.Contains("[deepseek] 400 response body: "));
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey)));
}

// Goes through the failures in the order a call can meet them at the server, then those that stop
// it before anything is sent. The request count tells the two groups apart.
TEST(DeepSeekTest, ErrorsOfTheCalls) {
  Fixture f;
  // Replies are used up in order. A retry after the 401 would consume the broken JSON meant for
  // the second call.
  f.server.Push(ScriptedReply::Json(401, "no"));
  f.server.Push(ScriptedReply::Json(200, "{broken"));
  auto client = f.Client();
  base::Result<ChatResponse> unauthorized = client->Chat(Bg(), Hi());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().What(), "deepseek API 401: no: request failed after retries");
  EXPECT_FALSE(IsRetryable(unauthorized.error()));
  base::Result<ChatResponse> broken = client->Chat(Bg(), Hi());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(), StartsWith("deepseek decode: "));

  ChatRequest injected = Hi();
  // The line break makes the session id unusable as a header value. The call fails while the
  // request is being built, so the count stays at 2.
  injected.session_id = "a\nb";
  base::Result<EventStream> refused = client->ChatStream(Bg(), injected);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), StartsWith("deepseek new stream request: "));
  EXPECT_EQ(f.server.Requests().size(), 2u);

  // Removing the key from a live client must stop both kinds of call before the network, which the
  // unchanged count of 2 confirms.
  client->UpdateAPIKey("");
  EXPECT_FALSE(client->APIKeyConfigured());
  EXPECT_TRUE(client->Chat(Bg(), Hi()).error().Is(kErrNoAPIKey));
  EXPECT_TRUE(client->ChatStream(Bg(), Hi()).error().Is(kErrNoAPIKey));
  EXPECT_EQ(f.server.Requests().size(), 2u);
}

// Compares a client without a key to one with a key. Vision support is denied for both models when
// no key is set, even for the flash model, which has it otherwise.
TEST(DeepSeekTest, ModelsPricesAndVisionFollowTheKey) {
  LogCapture logs;
  DeepSeek without("");
  EXPECT_TRUE(logs.Contains(
      "[deepseek] API-ключ не задан — введите его в Настройках или передайте флагом --api-key"));
  EXPECT_TRUE(without.Models(Bg())->empty());
  EXPECT_FALSE(SupportsVision(Bg(), &without, "deepseek-v4-flash"));
  EXPECT_FALSE(SupportsVision(Bg(), &without, "deepseek-v4-pro"));

  DeepSeek with{std::string(kKey)};
  EXPECT_EQ(*with.Models(Bg()), (std::vector<ModelInfo>{{.id = "deepseek-v4-flash",
                                                         .name = "DeepSeek V4 Flash",
                                                         .provider = "deepseek",
                                                         .tier = "flash",
                                                         .vision = true},
                                                        {.id = "deepseek-v4-pro",
                                                         .name = "DeepSeek V4 Pro",
                                                         .provider = "deepseek",
                                                         .tier = "pro",
                                                         .vision = false}}));
  EXPECT_TRUE(SupportsVision(Bg(), &with, "deepseek-v4-flash"));
  EXPECT_FALSE(SupportsVision(Bg(), &with, "deepseek-v4-pro"));
  EXPECT_EQ(with.PriceFor("deepseek-v4-pro"), (Price{0.66, 1.98}));
  EXPECT_EQ(with.PriceFor("deepseek-v4-flash"), (Price{0.22, 0.66}));
  EXPECT_EQ(with.PriceFor("something-else"), (Price{0.22, 0.66}));
  EXPECT_EQ(with.Name(), "deepseek");
  EXPECT_EQ(with.DefaultModel(), "deepseek-v4-flash");
  EXPECT_TRUE(with.SupportsNativeSearch());
  EXPECT_EQ(with.BaseURL(), kDeepSeekDefaultBaseURL);
  // An empty address must leave the default in place, and the next update must lose its trailing
  // slash.
  with.UpdateBaseURL("");
  EXPECT_EQ(with.BaseURL(), kDeepSeekDefaultBaseURL);
  with.UpdateBaseURL("https://gw.example.test/ds/");
  EXPECT_EQ(with.BaseURL(), "https://gw.example.test/ds");
}

// Checks that the model filter applies on the official host alone, whatever its letter case, port
// or user part.
TEST(DeepSeekTest, CanServeModelDependsOnTheEndpoint) {
  struct Case {
    std::string base_url;
    std::string_view model;
    bool want;
  };
  // An empty address is ignored by WithBaseURL, so those rows test the official default. The last
  // two rows do not parse as absolute URLs, count as unofficial and therefore accept a foreign
  // model.
  const std::vector<Case> cases = {
      {"", "deepseek-v4-pro", true},
      {"", "claude-sonnet-5", false},
      {"", "DEEPSEEK-V4-PRO", false},
      {"https://API.DeepSeek.com:443/anthropic", "claude-sonnet-5", false},
      {"https://user@api.deepseek.com/x", "deepseek-chat", true},
      {"https://gateway.example.test/v1", "deepseek-v4-pro", true},
      {"https://gateway.example.test/v1", "claude-sonnet-5", true},
      {"https://gateway.example.test/v1", "DEEPSEEK-V4-PRO", true},
      {"https://api.deepseek.com.evil.test/v1", "claude-sonnet-5", true},
      {"api.deepseek.com/anthropic", "claude-sonnet-5", true},
      {"::not a url::", "claude-sonnet-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url + " " + std::string(c.model));
    DeepSeek client(std::string(kKey), {WithBaseURL(c.base_url)});
    EXPECT_EQ(client.CanServeModel(c.model), c.want);
  }
  EXPECT_TRUE(IsOfficialDeepSeekEndpoint("https://api.deepseek.com"));
  // The bracketed address parses to the host "::1", which is valid but not the official one.
  EXPECT_TRUE(IsOfficialDeepSeekEndpoint("http://[::1]:80/x") == false);
  EXPECT_FALSE(IsOfficialDeepSeekEndpoint(""));
}

}  // namespace
}  // namespace quorel::provider
