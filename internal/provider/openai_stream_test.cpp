/*
 * Feeds scripted response bodies to the stream reader and compares the exact list of events that
 * comes out. Small helpers build both sides: Data, Fragment and FinishChunk write the wire text,
 * while Finish, Tool and NoCache write the expected events. Most tests go through ReadAll, which
 * starts a stream, drains it and reports whether the body was closed. The tests further down build
 * their own body, because they need a connection that stays open, a cancelled context, a shorter
 * trailing wait or a stream that is dropped unread. The body is held by a shared pointer
 * throughout, so a test can still ask it for closed() once the stream is done with it.
 */
#include "internal/provider/openai_stream.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/anthropic_stream.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/testing/scripted_body.h"

namespace quorel::provider {
namespace {

using testing::ScriptedBody;
using End = ScriptedBody::End;

// The empty line at the end closes the event, so results can be joined with + into one script. The
// JSON must fit on one line: a line feed inside it would start a line without the "data: " prefix.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string kDone = "data: [DONE]\n\n";

// Leaves trailing_usage_wait at its default of 2 seconds. Tests whose body stays open after a
// finish reason copy these options and shorten the wait.
const OpenAIStreamOptions kOptions{.provider_name = "openai"};

// What a consumer saw: the events in the order received, and whether the body was closed once the
// stream had been closed.
struct Outcome {
  std::vector<StreamEvent> events;
  bool body_closed = false;
};

// Drains one scripted stream. The loop has no limit of its own and ends only when Recv fails, so
// the script must bring the reader to a finish by "[DONE]", the end of the body, an error or the
// trailing wait.
Outcome ReadAll(std::string script, End end = End::kClean, size_t max_read = 0) {
  auto body =
      std::make_shared<ScriptedBody>(std::move(script), end, "connection reset by peer", max_read);
  EventStream stream =
      StartOpenAIStream(base::Context::Background(), testing::SharedBody(body), kOptions);
  Outcome out;
  for (;;) {
    base::Result<StreamEvent> e = stream.Recv(base::Context::Background());
    // Why Recv failed is not looked at. A stream that ends too early shows up as a missing
    // StreamFinish when the caller compares the events.
    if (!e) break;
    out.events.push_back(std::move(*e));
  }
  // The reader closes the channel before the body, so a failed Recv does not yet prove that the
  // body is closed. The flag is therefore read only after Close.
  stream.Close();
  out.body_closed = body->closed();
  return out;
}

// The provider has to match the name in kOptions. Without arguments this is the finish of a stream
// in which no chunk carried usage or a model.
StreamFinish Finish(Usage usage = {}, std::string model = "") {
  return StreamFinish{.usage = usage, .model = std::move(model), .provider = "openai"};
}

ToolCallBlock Tool(std::string id, std::string name, std::string arguments) {
  return ToolCallBlock{.id = std::move(id),
                       .type = "function",
                       .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}

// One chunk with one piece of a tool call. The arguments pass through a JSON dump, which adds the
// quotes and escapes, so {"q": goes out as "{\"q\":" and its placeholder has no quotes around it.
// The id, the name and the finish reason are inserted as they are and must need no escaping.
// Doubled braces are literal braces to fmt.
std::string Fragment(int index, std::string_view id, std::string_view name,
                     std::string_view arguments, std::string_view finish = "") {
  std::string json = fmt::format(
      R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"{}","type":"function",)"
      R"("function":{{"name":"{}","arguments":{}}}}}]}}{}}}]}})",
      index, id, name, nlohmann::json(std::string(arguments)).dump(),
      finish.empty() ? std::string() : fmt::format(R"(,"finish_reason":"{}")", finish));
  return Data(json);
}

// The delta is an empty object, so the chunk brings a finish reason and no content.
std::string FinishChunk(std::string_view reason) {
  return Data(
      fmt::format(R"({{"choices":[{{"index":0,"delta":{{}},"finish_reason":"{}"}}]}})", reason));
}

// The expected usage for counts that come without cache hits; ToUsage marks those as kNoCache.
Usage NoCache(int64_t in, int64_t out) {
  return Usage{.input_tokens = in, .output_tokens = out, .wire = CacheWire::kNoCache};
}

// One script per case and the full list of events it must give. `end` says how the body behaves
// once the script is used up, which separates a plain end of body from a transport failure.
TEST(OpenAIStreamTest, Table) {
  struct Case {
    std::string name;
    std::string script;
    End end = End::kClean;
    std::vector<StreamEvent> want;
  };
  // Some expected values are derived. In the first case 100 prompt tokens with 30 cached give 70
  // misses. Where index 1 arrives before 0, call_b is sent first, and index 0 keeps the id and
  // name of its first fragment while the arguments of both are joined: {"path": and "x"} become
  // {"path":"x"}. A transport failure gives a "stream_cut" error before a finish reason, but just
  // the finish after "stop".
  const std::vector<Case> cases = {
      {.name = "text, reasoning and a trailing usage chunk after the finish reason",
       .script = Data(R"({"model":"gpt-x","choices":[{"index":0,"delta":{"role":"assistant",)"
                      R"("content":"Hel","reasoning_content":"think"}}]})") +
                 Data(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})") +
                 FinishChunk("stop") +
                 Data(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,)"
                      R"("prompt_tokens_details":{"cached_tokens":30}}})") +
                 kDone,
       .want = {TextDelta{"Hel"}, ThinkingDelta{"think"}, TextDelta{"lo"},
                Finish(Usage{.input_tokens = 100,
                             .output_tokens = 7,
                             .prompt_cache_hit_tokens = 30,
                             .prompt_cache_miss_tokens = 70,
                             .wire = CacheWire::kMissNamed},
                       "gpt-x")}},
      {.name = "usage in the chunk of the finish reason",
       .script = Data(R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}],)"
                      R"("usage":{"prompt_tokens":5,"completion_tokens":1}})"),
       .want = {TextDelta{"a"}, Finish(NoCache(5, 1))}},
      {.name = "fragments of index 1 before 0; a later id of index 0 is ignored",
       .script = Fragment(1, "call_b", "grep", R"({"q":)") +
                 Fragment(0, "call_a", "read", R"({"path":)") +
                 Fragment(0, "call_other", "other", R"("x"})") + Fragment(1, "", "", R"("y"})") +
                 FinishChunk("tool_calls") + kDone,
       .want = {Tool("call_b", "grep", R"({"q":"y"})"), Tool("call_a", "read", R"({"path":"x"})"),
                Finish()}},
      {.name = "a negative index counts as 0; empty arguments become {}",
       .script = Fragment(-3, "c1", "now", "") + FinishChunk("tool_calls") + kDone,
       .want = {Tool("c1", "now", "{}"), Finish()}},
      {.name = "length then [DONE]: a call with complete arguments is not lost",
       .script = Fragment(0, "c1", "read", R"({"path":"a"})") + FinishChunk("length") + kDone,
       .want = {Tool("c1", "read", R"({"path":"a"})"), Finish()}},
      {.name = "length then [DONE]: a call cut short is dropped",
       .script = Fragment(0, "c1", "read", R"({"path":"a)") + FinishChunk("length") + kDone,
       .want = {Finish()}},
      {.name = "end of body without [DONE] sends complete calls and the finish",
       .script = Fragment(0, "c1", "read", R"({})"),
       .want = {Tool("c1", "read", "{}"), Finish()}},
      {.name = "a data line counts with or without the space; [DONE] ends the stream",
       .script = Data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data:[DONE]\n\n" +
                 Data(R"({"choices":[{"delta":{"content":"never"}}]})"),
       .want = {TextDelta{"a"}, Finish()}},
      {.name = "undecodable data, other lines and a choice without delta are skipped",
       .script = ": keep-alive\n" + Data("{not json") + Data(R"({"choices":"nope"})") +
                 Data(R"({"choices":[{"index":0,"finish_reason":"stop"}]})") +
                 Data(R"({"choices":[{"delta":{"content":"b"}}]})") + kDone,
       .want = {TextDelta{"b"}, Finish()}},
      {.name = "an error chunk",
       .script = Data(R"({"choices":[{"delta":{"content":"a"}}]})") +
                 Data(R"({"error":{"message":"overloaded","type":"server_error"}})") +
                 Data(R"({"choices":[{"delta":{"content":"never"}}]})"),
       .want = {TextDelta{"a"}, StreamError{"", "overloaded"}, Finish()}},
      {.name = "a transport failure cuts the stream and drops pending calls",
       .script =
           Data(R"({"choices":[{"delta":{"content":"a"}}]})") + Fragment(0, "c1", "read", R"({})"),
       .end = End::kError,
       .want = {TextDelta{"a"}, StreamError{"stream_cut", "connection reset by peer"}, Finish()}},
      {.name = "a transport failure while waiting for the usage chunk only ends the stream",
       .script = Data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
       .end = End::kError,
       .want = {TextDelta{"a"}, Finish()}},
      {.name = "content after the finish reason is not sent",
       .script = FinishChunk("stop") + Data(R"({"choices":[{"delta":{"content":"late"}}]})") +
                 Data(R"({"model":"m2","choices":[],"usage":{"prompt_tokens":1}})") + kDone,
       .want = {Finish(NoCache(1, 0), "m2")}},
      {.name = "an event of several data lines is joined with a line feed",
       .script = "data: {\"choices\":[{\"delta\":\n"
                 "data: {\"content\":\"two lines\"}}]}\n\n" +
                 kDone,
       .want = {TextDelta{"two lines"}, Finish()}},
      {.name = "events without blank lines between them",
       .script = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"
                 "data: [DONE]\n",
       .want = {TextDelta{"a"}, TextDelta{"b"}, Finish()}},
      {.name = "a body that is an error object, not an event stream",
       .script =
           R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       .want = {StreamError{"", "Incorrect API key provided"}, Finish()}},
      {.name = "CR LF line ends",
       .script = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n",
       .want = {TextDelta{"a"}, Finish()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case has a capture of its own while its stream runs.
    base::testing::LogCapture log;
    Outcome got = ReadAll(c.script, c.end, /*max_read=*/7);
    EXPECT_EQ(got.events, c.want);
    // Holds for each way a case can end, including "[DONE]" or an error chunk with unread events
    // still behind it.
    EXPECT_TRUE(got.body_closed);
  }
}

// The arguments end at {"path":, which is not complete JSON, so after "length" the call must not
// reach the consumer. The warning has to name both the tool and the call id, since no event tells
// of the loss.
TEST(OpenAIStreamTest, DroppedCallsAreLogged) {
  base::testing::LogCapture log;
  Outcome got = ReadAll(Fragment(0, "c1", "read", R"({"path":)") + FinishChunk("length") + kDone);
  EXPECT_EQ(got.events, std::vector<StreamEvent>{Finish()});
  EXPECT_TRUE(log.Contains("[openai] WARN: tool call \"read\" (c1) dropped")) << log.Text();
}

TEST(OpenAIStreamTest, OverlongLineCutsTheStream) {
  // The filler alone is kMaxStreamLine long, and the text around it adds 14 characters, so the
  // line is over the limit whatever value the constant has.
  std::string script = "data: {\"x\":\"" + std::string(kMaxStreamLine, 'a') + "\"}\n\n" + kDone;
  Outcome got = ReadAll(std::move(script));
  // Two events mean that the reader stopped at the long line. The body itself ends cleanly, so the
  // error can come only from the length.
  ASSERT_EQ(got.events.size(), 2u);
  const auto* err = std::get_if<StreamError>(&got.events[0]);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "stream_cut");
  EXPECT_EQ(got.events[1], StreamEvent(Finish()));
}

// Twelve pieces of 1 MiB go past the limit that the log line gives as 10MB. The call is still
// sent, cut to exactly kMaxToolArguments, although a run of x is not valid JSON: after
// "tool_calls" the arguments are not held to the completeness that "length" asks for.
TEST(OpenAIStreamTest, ToolArgumentsStopGrowingAtTheLimit) {
  base::testing::LogCapture log;
  const std::string piece(1024 * 1024, 'x');
  // Only this first fragment carries the id and the name. The later ones leave both empty and add
  // to the same call through index 0.
  std::string script = Fragment(0, "c1", "write", "");
  for (int i = 0; i < 12; ++i) script += Fragment(0, "", "", piece);
  script += FinishChunk("tool_calls") + kDone;
  Outcome got = ReadAll(std::move(script));
  ASSERT_EQ(got.events.size(), 2u);
  const auto* tool = std::get_if<ToolCallBlock>(&got.events[0]);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->function.arguments.size(), kMaxToolArguments);
  EXPECT_TRUE(log.Contains("tool write arguments exceeded 10MB")) << log.Text();
}

TEST(OpenAIStreamTest, CancelWhileTheChannelIsFullEndsWithoutFinish) {
  std::string script;
  // The script has to fill the channel. If kStreamCapacity were raised well above 200, the wait
  // for a full channel below would spin forever.
  for (int i = 0; i < 200; ++i) script += Data(R"({"choices":[{"delta":{"content":"x"}}]})");
  script += kDone;
  auto body = std::make_shared<ScriptedBody>(script, End::kHang);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamChan out(kStreamCapacity);
  // Calls ReadOpenAIStream directly, so that the test owns the channel and can leave it unread.
  // The context is copied into the lambda; the body and the channel are captured by reference and
  // must outlive the thread, which the join below ensures.
  std::thread reader(
      [&, ctx = ctx] { ReadOpenAIStream(ctx, testing::SharedBody(body), out, kOptions); });
  while (out.Size() < kStreamCapacity) std::this_thread::yield();
  // Cancelled only once the channel is full. Nothing receives, so the reader cannot send its next
  // event and the context is what releases it. An earlier cancel could leave fewer events queued.
  cancel();
  // The join shows that the reader returned, and it must come before the checks, which read what
  // that thread left behind.
  reader.join();
  EXPECT_TRUE(out.Closed());
  EXPECT_TRUE(body->closed());
  size_t n = 0;
  // Draining starts after the reader is gone, so no slot was free for a late event. Exactly
  // kStreamCapacity text events, none of them a finish, is the one case where a stream ends
  // without StreamFinish.
  while (auto e = out.TryRecv()) {
    EXPECT_TRUE(std::holds_alternative<TextDelta>(*e));
    ++n;
  }
  EXPECT_EQ(n, kStreamCapacity);
}

TEST(OpenAIStreamTest, ASilentServerAfterTheFinishReasonDoesNotHoldTheAnswer) {
  // The connection stays open without "[DONE]": the reader finishes after the
  // trailing wait with what it has.
  auto body = std::make_shared<ScriptedBody>(
      Data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") +
          Data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})"),
      End::kHang);
  OpenAIStreamOptions options = kOptions;
  // Shorter than the default 2 seconds to keep the test quick. The usage chunk is already in the
  // script, so it must be part of the finish even though "[DONE]" never comes.
  options.trailing_usage_wait = std::chrono::milliseconds(50);
  EventStream stream =
      StartOpenAIStream(base::Context::Background(), testing::SharedBody(body), options);
  std::vector<StreamEvent> events;
  for (;;) {
    base::Result<StreamEvent> e = stream.Recv(base::Context::Background());
    if (!e) break;
    events.push_back(std::move(*e));
  }
  EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"a"}, Finish(NoCache(3, 1))}));
  stream.Close();
  EXPECT_TRUE(body->closed());
}

TEST(OpenAIStreamTest, EveryFinishReasonBoundsTheWaitForTrailingUsage) {
  // The connection stays open after a finish reason that does not end the
  // reading: what still arrives is read, then the trailing wait ends the
  // stream as "[DONE]" would (complete calls sent, a call cut short dropped).
  for (std::string_view reason : {"length", "content_filter", "something_new"}) {
    SCOPED_TRACE(reason);
    base::testing::LogCapture log;
    // Call c1 has complete arguments, while c2 stops at {"q":. Both are still pending when the
    // finish reason arrives, followed by more text and a usage chunk.
    auto body = std::make_shared<ScriptedBody>(
        Fragment(0, "c1", "read", R"({"path":"a"})") + Fragment(1, "c2", "grep", R"({"q":)") +
            FinishChunk(reason) + Data(R"({"choices":[{"delta":{"content":"late"}}]})") +
            Data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})"),
        End::kHang);
    OpenAIStreamOptions options = kOptions;
    options.trailing_usage_wait = std::chrono::milliseconds(50);
    EventStream stream =
        StartOpenAIStream(base::Context::Background(), testing::SharedBody(body), options);
    std::vector<StreamEvent> events;
    for (;;) {
      base::Result<StreamEvent> e = stream.Recv(base::Context::Background());
      if (!e) break;
      events.push_back(std::move(*e));
    }
    // The late text comes first because calls are held back until the reading ends. It is sent at
    // all only because these reasons do not end the content; after "stop" the table expects late
    // text to be left out.
    EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"late"},
                                                Tool("c1", "read", R"({"path":"a"})"),
                                                Finish(NoCache(3, 1))}));
    stream.Close();
    EXPECT_TRUE(body->closed());
    EXPECT_TRUE(log.Contains("tool call \"grep\" (c2) dropped")) << log.Text();
  }
}

// No Close here: leaving the inner scope destroys the stream, and that alone has to stop the
// reader. The script has no finish reason, so the trailing wait cannot end the read instead.
TEST(OpenAIStreamTest, DroppingTheStreamStopsAReaderBlockedOnARead) {
  auto body = std::make_shared<ScriptedBody>(Data(R"({"choices":[{"delta":{"content":"a"}}]})"),
                                             End::kHang);
  {
    EventStream stream =
        StartOpenAIStream(base::Context::Background(), testing::SharedBody(body), kOptions);
    // Receiving the only scripted event first shows that the reader is past it, with nothing left
    // but a read that brings no data.
    EXPECT_EQ(*stream.Recv(base::Context::Background()), StreamEvent(TextDelta{"a"}));
  }
  // Checked right after the scope ends, so the body must be closed by the time the destructor
  // returns.
  EXPECT_TRUE(body->closed());
}

}  // namespace
}  // namespace quorel::provider
