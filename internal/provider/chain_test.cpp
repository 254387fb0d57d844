/*
 * Scripts fake members, puts them in a Chain or a ModelMapper, and compares the result with the
 * script. Each fake is handed its replies before the call and records the requests it receives, so
 * a test can check both what the caller got and which member was asked. Log lines are read through
 * a LogCapture that has to exist before the call under test. The streaming tests also check how
 * the relay ends, with a member that blocks until its context is over. The last test swaps the
 * fakes for two real HTTP clients talking to scripted services.
 */
#include "internal/provider/chain.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/http_error.h"
#include "internal/provider/model_mapper.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/provider/testing/fake_provider.h"
#include "internal/provider/testing/jump_clock.h"
#include "internal/provider/vision.h"

namespace quorel::provider {
namespace {

using base::testing::LogCapture;
using testing::FakeProvider;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The context is a function-local static, so the returned reference stays valid for the stream
// threads and loops that hold on to it.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Builds the two-layer error of a failed member: the outer text names the member and the status,
// and the HttpError inside is kept as cause. StatusFailure("a", 503) reads "a HTTP 503: body:
// request failed after retries". The cause must stay attached, because the outer layer carries the
// status only as text.
base::Error StatusFailure(std::string_view who, int status) {
  base::Error cause = HttpError(status);
  return base::Error::WithCause(fmt::format("{} HTTP {}: body: {}", who, status, cause.What()),
                                cause);
}

ChatResponse Reply(std::string text) {
  return ChatResponse{.message = Message{.role = "assistant", .content = std::move(text)}};
}

// A fake with the optional capabilities.
class CapableFake final : public FakeProvider, public APIKeyConfigurer, public ModelServer {
 public:
  CapableFake(std::string name, bool keyed, bool serves)
      : FakeProvider(std::move(name)), keyed_(keyed), serves_(serves) {}
  // The two answers are fixed at construction, so a test can give a member any mix of them. A
  // plain FakeProvider implements neither interface and stands for a member that does not say.
  bool APIKeyConfigured() const override { return keyed_; }
  bool CanServeModel(std::string_view) const override { return serves_; }

 private:
  bool keyed_;
  bool serves_;
};

// Reads until Recv fails, whatever the error. Recv gets the background context, so only the stream
// itself can end the loop; a stream that never closes would hang the test here.
std::vector<StreamEvent> Drain(EventStream& stream) {
  std::vector<StreamEvent> events;
  while (auto e = stream.Recv(Bg())) events.push_back(std::move(*e));
  return events;
}

TEST(ChainTest, ChatFallsOverOnRetryableErrorsOnly) {
  struct Case {
    std::string name;
    // Exactly two entries per row: index 0 is queued on a, index 1 on b.
    std::vector<base::Result<ChatResponse>> a_then_b;
    bool cancelled = false;
    std::optional<std::string> want_reply = std::nullopt;
    std::string want_error = "";  // prefix
    // Means that the chain went on to b, not that b saw a request: in the cancelled row it is true
    // although b records nothing.
    bool b_called = false;
    std::vector<std::string> want_logs = {};
  };
  // The rows cover the ways a first failure can go: 503, 429 and a plain network error move on to
  // b, while 401 ends the call with a's own error and without the "all providers failed" prefix.
  const std::vector<Case> cases = {
      {.name = "503 then an answer",
       .a_then_b = {StatusFailure("a", 503), Reply("from b")},
       .want_reply = "from b",
       .b_called = true,
       .want_logs =
           {"[provider] fallback a → next (a HTTP 503: body: request failed after retries)"}},
      {.name = "401 stops the chain",
       .a_then_b = {StatusFailure("a", 401), Reply("from b")},
       .want_error = "a HTTP 401: body",
       .b_called = false},
      {.name = "429 then 500",
       .a_then_b = {StatusFailure("a", 429), StatusFailure("b", 500)},
       .want_error = "all providers failed: b HTTP 500: body: request failed after retries",
       .b_called = true,
       .want_logs = {"[provider] fallback a → next", "[provider] fallback b → next"}},
      {.name = "a network failure goes on",
       .a_then_b = {base::Error("connection refused"), Reply("from b")},
       .want_reply = "from b",
       .b_called = true},
      {.name = "a cancelled context fails every member",
       .a_then_b = {Reply("never"), Reply("never")},
       .cancelled = true,
       .want_error = "all providers failed: context canceled",
       .b_called = true,
       .want_logs = {"[provider] fallback a → next (context canceled)",
                     "[provider] fallback b → next (context canceled)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<FakeProvider>("a");
    auto b = std::make_shared<FakeProvider>("b");
    // Both replies are queued even where b must not be reached. In the 401 row a chain that
    // wrongly went on would return "from b" and fail the check for an error.
    a->PushChat(c.a_then_b[0]);
    b->PushChat(c.a_then_b[1]);
    Chain chain({a, b});
    auto [ctx, cancel] = base::WithCancel(Bg());
    // Cancelled before the call, so neither queued "never" reply may come back.
    if (c.cancelled) cancel();
    // A new capture per row keeps one row's fallback lines from satisfying or breaking the checks
    // of the next.
    LogCapture log;
    base::Result<ChatResponse> got = chain.Chat(ctx, ChatRequest{.model = "m"});
    if (c.want_reply) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(got->message.content, *c.want_reply);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().What(), StartsWith(c.want_error));
    }
    // For the 503 row the right side is !true || false, so b must hold a request. For the
    // cancelled row it is !true || true, so b must hold none: the fake fails on the context before
    // it records anything.
    EXPECT_EQ(b->Requests().empty(), !c.b_called || c.cancelled);
    for (const std::string& line : c.want_logs) EXPECT_TRUE(log.Contains(line)) << log.Text();
    // A chain that stops must not log a fallback at all, not even for the member that failed.
    if (!c.b_called) {
      EXPECT_FALSE(log.Contains("fallback")) << log.Text();
    }
  }
}

TEST(ChainTest, TheRequestGoesToEveryMemberUnchanged) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  a->PushChat(StatusFailure("a", 502));
  b->PushChat(Reply("ok"));
  Chain chain({a, b});
  // Fields of several kinds are set, session_id among them. It never appears in the JSON form, so
  // the checks below compare the structs themselves.
  ChatRequest request{.model = "gpt-4o", .system = "s", .max_tokens = 9, .session_id = "x"};
  LogCapture log;
  ASSERT_TRUE(chain.Chat(Bg(), request).has_value());
  // at(0) throws when the member was never asked, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(a->Requests().at(0), request);
  EXPECT_EQ(b->Requests().at(0), request);
}

TEST(ChainTest, AllFailedKeepsTheLastErrorAsCause) {
  auto a = std::make_shared<FakeProvider>("a");
  a->PushChat(StatusFailure("a", 503));
  Chain chain({a});
  LogCapture log;
  base::Result<ChatResponse> got = chain.Chat(Bg(), {});
  ASSERT_FALSE(got.has_value());
  // The status sits two layers down, under "all providers failed" and under the member's own text,
  // and both lookups must still find it. Callers then judge the chain's failure like that of a
  // single provider.
  EXPECT_EQ(HttpErrorStatus(got.error()), 503);
  EXPECT_TRUE(IsRetryable(got.error()));

  // Without members there is no last error to report, yet each call must still return an error
  // rather than an empty success.
  Chain empty({});
  got = empty.Chat(Bg(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().What(), StartsWith("all providers failed"));
  EXPECT_FALSE(empty.ChatStream(Bg(), {}).has_value());
  EXPECT_FALSE(empty.Models(Bg()).has_value());
}

TEST(ChainStreamTest, FallsBackOnlyBeforeTheStreamStarts) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  a->PushStream(StatusFailure("a", 503));
  // The scripted finish names no provider, so the "b" expected below can only have been filled in
  // by the relay.
  b->PushStream(std::vector<StreamEvent>{TextDelta{"hi"}, StreamFinish{.model = "m"}});
  Chain chain({a, b});
  LogCapture log;
  base::Result<EventStream> stream = chain.ChatStream(Bg(), {});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Drain(*stream), (std::vector<StreamEvent>{
                                TextDelta{"hi"}, StreamFinish{.model = "m", .provider = "b"}}));
  EXPECT_TRUE(log.Contains("[provider] fallback a → next")) << log.Text();
}

TEST(ChainStreamTest, AStreamErrorIsRelayedNotRetried) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  // The finish already carries a provider, and "named" must come through instead of being replaced
  // by "a". The error in the middle must not end the relay early either: the finish after it is
  // still expected.
  a->PushStream(std::vector<StreamEvent>{TextDelta{"par"}, StreamError{"stream_cut", "reset"},
                                         StreamFinish{.provider = "named"}});
  b->PushStream(std::vector<StreamEvent>{TextDelta{"never"}});
  Chain chain({a, b});
  base::Result<EventStream> stream = chain.ChatStream(Bg(), {});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Drain(*stream),
            (std::vector<StreamEvent>{TextDelta{"par"}, StreamError{"stream_cut", "reset"},
                                      StreamFinish{.provider = "named"}}));
  // Part of the answer has already reached the caller, so asking b now would mix two replies.
  EXPECT_TRUE(b->Requests().empty());
}

TEST(ChainStreamTest, A4xxAtTheStartStops) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  a->PushStream(StatusFailure("a", 403));
  // Nothing is queued on b, since only its record of requests matters here.
  Chain chain({a, b});
  base::Result<EventStream> stream = chain.ChatStream(Bg(), {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(HttpErrorStatus(stream.error()), 403);
  EXPECT_TRUE(b->Requests().empty());
}

// A member whose stream sends `count` text events and then waits until its
// context ends, noting that it did.
class HangingStreamer final : public FakeProvider {
 public:
  explicit HangingStreamer(int count) : FakeProvider("hang"), count_(count) {}
  // The callback captures this, so the member must outlive its stream. The tests declare the
  // member before the stream, which makes it the last to be destroyed.
  base::Result<EventStream> ChatStream(const base::Context& ctx, const ChatRequest&) override {
    return EventStream::Start(ctx, [this](const base::Context& stream_ctx, StreamChan& out) {
      for (int i = 0; i < count_; ++i) {
        // A failed Send leaves the loop but not the callback, so released_ is set on this path as
        // well.
        if (!out.Send(stream_ctx, TextDelta{std::to_string(i)})) break;
      }
      // Nobody notifies this condition variable and the predicate is constantly false, so the wait
      // can return only when the stream's context ends.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      stream_ctx.Wait(cv, lock, [] { return false; });
      // Set as the last step, so a true value shows that the callback got past its wait.
      released_ = true;
    });
  }
  bool released() const { return released_; }

 private:
  const int count_;
  // Atomic because the stream's callback writes it while the test thread may read it.
  std::atomic<bool> released_{false};
};

TEST(ChainStreamTest, RelayKeepsOrderUnderBackpressure) {
  auto member = std::make_shared<FakeProvider>("m");
  std::vector<StreamEvent> script;
  // The deltas carry their own number, so a lost, repeated or swapped event shows up as a mismatch
  // at its position.
  for (int i = 0; i < 500; ++i) script.push_back(TextDelta{std::to_string(i)});
  script.push_back(StreamFinish{});
  member->PushStream(script);
  Chain chain({member});
  base::Result<EventStream> stream = chain.ChatStream(Bg(), {});
  ASSERT_TRUE(stream.has_value());
  std::vector<StreamEvent> got = Drain(*stream);
  // The only permitted difference from the script is the finish, which gains the member's name.
  script.back() = StreamFinish{.provider = "m"};
  EXPECT_EQ(got, script);
}

TEST(ChainStreamTest, DroppingTheRelayReleasesTheMember) {
  // Far more events than the test reads, so the relay and the member can both be stuck sending
  // when the stream is dropped.
  auto member = std::make_shared<HangingStreamer>(200);
  Chain chain({member});
  {
    // The inner block destroys the stream after a single event, without Close or cancel.
    base::Result<EventStream> stream = chain.ChatStream(Bg(), {});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(*stream->Recv(Bg()), StreamEvent(TextDelta{"0"}));
  }
  // Checked at once, with no waiting: the stream's destructor may return only after the member's
  // callback has finished.
  EXPECT_TRUE(member->released());
}

TEST(ChainStreamTest, CancellingTheCallClosesTheRelay) {
  // All three events are read before the cancel, so nothing buffered can hide the closing of the
  // channel.
  auto member = std::make_shared<HangingStreamer>(3);
  Chain chain({member});
  auto [ctx, cancel] = base::WithCancel(Bg());
  base::Result<EventStream> stream = chain.ChatStream(ctx, {});
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Recv(Bg()).has_value());
  cancel();
  // The channel closes without a finish: the caller gave up.
  base::Result<StreamEvent> next = stream->Recv(Bg());
  // The Recv above uses the background context, not the cancelled one. The failure therefore comes
  // from the channel, and it has to be kClosed.
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(base::kClosed));
  // The channel can be seen closed before the member has noted its release; Close waits for the
  // producing side, so the next check does not race.
  stream->Close();
  EXPECT_TRUE(member->released());
}

TEST(ChainTest, AnswersFromItsMembers) {
  // The two members differ in each capability, so the answers tell the rules apart. One keyed or
  // serving member is enough for the chain, the price skips a's (0, 0) and takes b's (3, 15), but
  // native search needs both and only a has it.
  auto a = std::make_shared<CapableFake>("deepseek", false, false);
  auto b = std::make_shared<CapableFake>("openai", true, true);
  a->SetPrice({0, 0});
  b->SetPrice({3, 15});
  a->SetNativeSearch(true);
  Chain chain({a, b});
  EXPECT_EQ(chain.Name(), "chain(deepseek → openai)");
  EXPECT_EQ(chain.DefaultModel(), "fake-model");
  EXPECT_EQ(chain.PriceFor("x"), (Price{3, 15}));
  EXPECT_FALSE(chain.SupportsNativeSearch());
  EXPECT_TRUE(chain.APIKeyConfigured());
  EXPECT_TRUE(chain.CanServeModel("x"));
  EXPECT_EQ(chain.Members().size(), 2u);

  Chain unkeyed({std::make_shared<CapableFake>("a", false, false)});
  EXPECT_FALSE(unkeyed.APIKeyConfigured());
  EXPECT_FALSE(unkeyed.CanServeModel("x"));
  // Vision is refused as well when no member can serve the model.
  EXPECT_FALSE(SupportsVision(Bg(), &unkeyed, "x"));
  // A member without the capabilities counts as keyed and serving.
  Chain plain({std::make_shared<FakeProvider>("p")});
  EXPECT_TRUE(plain.APIKeyConfigured());
  EXPECT_TRUE(plain.CanServeModel("x"));

  // Native search asks about all members, which would be true of an empty list; the chain must
  // still answer false here.
  Chain empty({});
  EXPECT_EQ(empty.Name(), "empty-chain");
  EXPECT_EQ(empty.DefaultModel(), "");
  EXPECT_EQ(empty.PriceFor("x"), (Price{0, 0}));
  EXPECT_FALSE(empty.SupportsNativeSearch());
  EXPECT_FALSE(empty.APIKeyConfigured());
  EXPECT_FALSE(empty.CanServeModel("x"));
  EXPECT_FALSE(SupportsVision(Bg(), &empty, "x"));
}

TEST(ChainTest, ModelsOfTheFirstMemberThatAnswers) {
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  a->SetModels(base::Error("down"));
  // An empty list is a successful answer, so the chain returns it instead of reporting a's error.
  b->SetModels(std::vector<ModelInfo>{});
  Chain chain({a, b});
  LogCapture log;
  base::Result<std::vector<ModelInfo>> models = chain.Models(Bg());
  ASSERT_TRUE(models.has_value());
  EXPECT_TRUE(models->empty());
  EXPECT_TRUE(log.Contains("[provider] a.Models failed, trying next: down")) << log.Text();

  // Member a still fails with "down", so the final text shows that the last error is kept, not the
  // first.
  b->SetModels(base::Error("also down"));
  models = chain.Models(Bg());
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().What(), "all providers failed: also down");
}

TEST(ModelMapperTest, ForcesItsModel) {
  auto inner = std::make_shared<FakeProvider>("ollama");
  inner->PushChat(Reply("ok"));
  inner->PushStream(std::vector<StreamEvent>{StreamFinish{}});
  inner->SetPrice({1, 2});
  ModelMapper mapper(inner, "qwen3");
  EXPECT_EQ(mapper.Name(), "ollama(qwen3)");
  EXPECT_EQ(mapper.DefaultModel(), "qwen3");
  EXPECT_EQ(mapper.PriceFor("gpt-4o"), (Price{1, 2}));
  // The inner fake does not say whether it has a key, and that counts as having one.
  EXPECT_TRUE(mapper.APIKeyConfigured());
  // The cast starts from the base pointer, which makes it a run-time question about the object.
  // The mapper must not offer ModelServer: a Chain then counts it as serving whatever model is
  // asked for, which fits a provider that replaces the model name.
  Provider* as_provider = &mapper;
  EXPECT_EQ(dynamic_cast<ModelServer*>(as_provider), nullptr);

  ChatRequest request{.model = "gpt-4o", .system = "s", .temperature = 0.3, .session_id = "x"};
  ASSERT_TRUE(mapper.Chat(Bg(), request).has_value());
  // The stream is dropped unread; only the request that reached the inner provider is compared.
  ASSERT_TRUE(mapper.ChatStream(Bg(), request).has_value());
  // The model is the one field that may change; system, temperature and session_id must arrive as
  // they were given, on both call paths.
  ChatRequest want = request;
  want.model = "qwen3";
  EXPECT_EQ(inner->Requests(), (std::vector<ChatRequest>{want, want}));

  ModelMapper unkeyed(std::make_shared<CapableFake>("k", false, true), "m");
  EXPECT_FALSE(unkeyed.APIKeyConfigured());
}

TEST(ChainEndToEndTest, TwoRealClientsTheFirstAnswering503) {
  testing::FakeChatService busy;
  busy.SetFallback({.status = 503, .body = "overloaded"});
  testing::FakeChatService good;
  good.PushJson(200, R"({"choices":[{"message":{"role":"assistant","content":"answered"}}]})");
  good.PushStream(
      {R"({"choices":[{"delta":{"content":"streamed"},"finish_reason":"stop"}]})", "[DONE]"});
  testing::JumpClock clock;
  // Clock and transport are declared before the clients that use them, and are therefore destroyed
  // after them.
  CurlTransport transport;
  auto first = std::make_shared<OpenAICompat>(
      "k1", busy.BaseURL(), "m",
      std::vector{WithOpenAIName("busy"), WithOpenAITransport(transport, clock)});
  auto second = std::make_shared<OpenAICompat>(
      "k2", good.BaseURL(), "m",
      std::vector{WithOpenAIName("good"), WithOpenAITransport(transport, clock)});
  Chain chain({first, second});
  LogCapture log;

  base::Result<ChatResponse> reply = chain.Chat(Bg(), ChatRequest{.model = "m"});
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  EXPECT_EQ(reply->message.content, "answered");
  EXPECT_EQ(reply->provider, "good");
  EXPECT_EQ(busy.ChatCount(), 4u);  // the first try and three retries
  // The real client's error text has no status in it, so this fallback can rest only on the
  // error's cause, not on its wording.
  EXPECT_TRUE(
      log.Contains("[provider] fallback busy → next (openai request: request failed "
                   "after retries)"))
      << log.Text();

  base::Result<EventStream> stream = chain.ChatStream(Bg(), ChatRequest{.model = "m"});
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  // One chunk carried both the text and the finish reason, and it must come out as two events. No
  // chunk named a model, so the finish has none.
  EXPECT_EQ(Drain(*stream),
            (std::vector<StreamEvent>{TextDelta{"streamed"}, StreamFinish{.provider = "good"}}));
  std::vector<nlohmann::json> bodies = good.ChatBodies();
  // One body from Chat and one from ChatStream, in that order, which is why index 1 below is the
  // streamed request.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "m");
  EXPECT_EQ(bodies[1]["stream_options"]["include_usage"], true);
  EXPECT_EQ(busy.ChatBodies().front()["model"], "m");
}

}  // namespace
}  // namespace quorel::provider
