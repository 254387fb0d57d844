/*
 * Feeds scripted response bodies to the stream reader and compares the events that reach the
 * receiving end. Most tests go through ReadAll, which starts the producer thread, receives until
 * the stream ends, and only then asks whether the body was closed. The cancel and drop tests build
 * the body, context or channel themselves, because they must act while the reader is blocked.
 * Their outcome depends on where the reader is waiting: in a send to a full channel or in a read
 * that hangs.
 */
#include "internal/provider/anthropic_stream.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/testing/scripted_body.h"

namespace quorel::provider {
namespace {

using testing::ScriptedBody;
using End = ScriptedBody::End;

// The blank line at the end closes a server-sent event, so results can be joined with + into a
// script. An "event:" line may stand before one; many scripts leave it out, since the payload's
// own "type" is enough for the reader.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The dialect keeps its default here. provider_name comes back in StreamFinish and log_tag at the
// start of captured log lines, so expected values must match both.
const StreamReaderOptions kAnthropic{.provider_name = "anthropic", .log_tag = "anthropic"};
const StreamReaderOptions kDeepSeek{
    .provider_name = "deepseek", .log_tag = "deepseek", .dialect = WireDialect::kDeepSeek};

// What one run leaves behind for the checks: the events in the order received, and the state of
// the body after Close().
struct Outcome {
  std::vector<StreamEvent> events;
  bool body_closed = false;
};

// Runs one script to its end and returns everything received. With End::kError the body fails
// after the script with "connection reset by peer", the text that the cut-stream row expects in
// its StreamError. max_read goes to the body and limits its reads, which moves the places where
// lines are split.
Outcome ReadAll(std::string script, End end = End::kClean,
                const StreamReaderOptions& options = kAnthropic, size_t max_read = 0) {
  // Shared, because the stream takes a handle of its own while this function still needs the body
  // afterwards to ask closed().
  auto body =
      std::make_shared<ScriptedBody>(std::move(script), end, "connection reset by peer", max_read);
  EventStream stream =
      StartAnthropicStream(base::Context::Background(), testing::SharedBody(body), options);
  Outcome out;
  for (;;) {
    // Receiving under the background context means that no cancellation can end this loop; a
    // failed Recv is the end of the stream.
    base::Result<StreamEvent> e = stream.Recv(base::Context::Background());
    if (!e) break;
    out.events.push_back(std::move(*e));
  }
  // The reader closes the channel before the body, so the last Recv can fail while the body is
  // still open. Asking closed() before Close() would be a race.
  stream.Close();
  out.body_closed = body->closed();
  return out;
}

// The defaults describe the finish of a stream that reported neither usage nor a model, which is
// what most rows expect. DeepSeek runs must pass their provider name.
StreamFinish Finish(Usage usage = {}, std::string model = "", std::string provider = "anthropic") {
  return StreamFinish{.usage = usage, .model = std::move(model), .provider = std::move(provider)};
}

// The arguments are JSON text and are compared as a string, so spacing and key order count.
ToolCallBlock Tool(std::string id, std::string name, std::string arguments) {
  return ToolCallBlock{.id = std::move(id),
                       .type = "function",
                       .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}

// A full text reply. The counts of message_start (99 in, 1 out) differ on purpose from those of
// message_delta (10 in, 2 out), so a finish with 10 and 2 proves that the later ones won. The ping
// and the empty text of content_block_start must give no events.
const std::string kTextStream =
    "event: message_start\n" +
    Data(R"({"type":"message_start","message":{"model":"claude-x","content":[],)"
         R"("usage":{"input_tokens":99,"output_tokens":1}}})") +
    "event: content_block_start\n" +
    Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    Data(R"({"type":"ping"})") +
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})") +
    Data(R"({"type":"content_block_stop","index":0})") +
    Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
         R"("usage":{"input_tokens":10,"output_tokens":2}})") +
    Data(R"({"type":"message_stop"})");

// Each row gives a whole body and the exact list of events it must produce, with nothing extra
// before, between or after them.
TEST(AnthropicStreamTest, Table) {
  base::testing::LogCapture log;
  struct Case {
    const char* name;
    std::string script;
    End end;
    std::vector<StreamEvent> want;
  };
  // Carries an empty "input" object, as a streamed tool call does before its pieces arrive. The
  // joined arguments must hold the pieces alone: {"path": and "a.txt"} give {"path":"a.txt"}, with
  // no {} in front.
  const std::string tool_start =
      Data(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t1",)"
           R"("name":"read","input":{}}})");
  // Encodes the fragment as a JSON string, so it may be broken JSON by itself while the event
  // around it stays valid. The fragment {"path": travels as "{\"path\":".
  auto piece = [](std::string_view json_text) {
    return Data(R"({"type":"content_block_delta","delta":{"type":"input_json_delta",)"
                R"("partial_json":)" +
                base::ToJson(nlohmann::json(std::string(json_text))) + "}}");
  };
  // Has no index, so the reader has to close whichever tool block is open.
  const std::string stop = Data(R"({"type":"content_block_stop"})");
  // Some rows pin down rules that are easy to break. Usage merges by field: message_start gives 30
  // input tokens, message_delta names only 7 output tokens, and the finish has both. In the row
  // with two tool blocks, t1 and its piece {"x": vanish when t2 starts, and the second stop finds
  // nothing open and gives no event. A text_delta without text still gives an empty TextDelta,
  // while an empty thinking piece gives nothing. Text marked "late" follows an error or [DONE] and
  // must not appear.
  const Case cases[] = {
      {"text pieces, usage of the last message_delta and the model",
       kTextStream,
       End::kClean,
       {TextDelta{"Hel"}, TextDelta{"lo"},
        Finish({.input_tokens = 10, .output_tokens = 2}, "claude-x")}},
      {"data lines with and without the space count; comments are skipped",
       "event: content_block_delta\n"
       "data:{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}"
       "\n"
       ": comment\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\r\n"
       "\r\n",
       End::kClean,
       {TextDelta{"a"}, TextDelta{"b"}, Finish()}},
      {"an event of several data lines is joined with a line feed",
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\n"
       "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"joined\"}}\n\n",
       End::kClean,
       {TextDelta{"joined"}, Finish()}},
      {"events without blank lines between them",
       "event: content_block_delta\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n"
       "event: content_block_delta\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"y\"}}\n"
       "data: {\"type\":\"message_stop\"}\n",
       End::kClean,
       {TextDelta{"x"}, TextDelta{"y"}, Finish()}},
      {"input and cache counts of message_start, output of message_delta",
       Data(R"({"type":"message_start","message":{"model":"claude-y","content":[],)"
            R"("usage":{"input_tokens":30,"cache_read_input_tokens":5,)"
            R"("cache_creation_input_tokens":2,"output_tokens":1}}})") +
           Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                R"("usage":{"output_tokens":7}})") +
           Data(R"({"type":"message_stop"})"),
       End::kClean,
       {Finish({.input_tokens = 30,
                .output_tokens = 7,
                .cache_read_input_tokens = 5,
                .cache_creation_input_tokens = 2,
                .wire = CacheWire::kInputMiss},
               "claude-y")}},
      {"a tool input that came whole with content_block_start is used",
       Data(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t3",)"
            R"("name":"read","input":{"path":"b.txt"}}})") +
           stop,
       End::kClean,
       {Tool("t3", "read", R"({"path":"b.txt"})"), Finish()}},
      {"pieces win over the input of content_block_start",
       Data(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t4",)"
            R"("name":"read","input":{"path":"old"}}})") +
           piece(R"({"path":"new"})") + stop,
       End::kClean,
       {Tool("t4", "read", R"({"path":"new"})"), Finish()}},
      {"a body that is an error object, not an event stream",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       End::kClean,
       {StreamError{"", "Overloaded"}, Finish()}},
      {"a body that is a bare error object",
       "{\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}\n",
       End::kClean,
       {StreamError{"", "invalid x-api-key"}, Finish()}},
      {"tool arguments in two pieces are joined",
       tool_start + piece(R"({"path":)") + piece(R"("a.txt"})") + stop +
           Data(R"({"type":"message_stop"})"),
       End::kClean,
       {Tool("t1", "read", R"({"path":"a.txt"})"), Finish()}},
      {"a tool call without pieces gets {}",
       tool_start + stop,
       End::kClean,
       {Tool("t1", "read", "{}"), Finish()}},
      {"a tool call cut off gets {}",
       tool_start + piece(R"({"path":"a.t)") + stop,
       End::kClean,
       {Tool("t1", "read", "{}"), Finish()}},
      {"a new tool block forgets the open one",
       tool_start + piece(R"({"x":)") +
           Data(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t2",)"
                R"("name":"list"}})") +
           piece("{}") + stop + stop,
       End::kClean,
       {Tool("t2", "list", "{}"), Finish()}},
      {"thinking pieces, empty ones and signatures skipped",
       Data(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})") +
           Data(
               R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}})") +
           Data(
               R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})") +
           Data(R"({"type":"content_block_delta","delta":{"type":"text_delta"}})"),
       End::kClean,
       {ThinkingDelta{"hm"}, TextDelta{""}, Finish()}},
      {"an end without message_stop still finishes, without error",
       Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"),
       End::kClean,
       {TextDelta{"a"}, Finish()}},
      {"a reset is a cut stream, then the finish",
       Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"),
       End::kError,
       {TextDelta{"a"}, StreamError{"stream_cut", "connection reset by peer"}, Finish()}},
      {"an error event carries its message and finishes",
       Data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}})"),
       End::kClean,
       {StreamError{"", "Overloaded"}, Finish()}},
      {"an error event without a message carries the payload",
       Data(R"({"type":"error","error":{"type":"x"}})"),
       End::kClean,
       {StreamError{"", R"({"type":"error","error":{"type":"x"}})"}, Finish()}},
      {"[DONE] finishes without message_stop",
       Data(R"({"type":"message_delta","usage":{"output_tokens":4}})") + "data: [DONE]\n\n" +
           Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}})"),
       End::kClean,
       {Finish({.output_tokens = 4})}},
      {"lines that do not decode are skipped",
       "data: {not json\n" + Data(R"({"type":"message_delta","usage":{"input_tokens":"many"}})") +
           Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":7}})") +
           Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})") +
           "data: 42\n",
       End::kClean,
       {TextDelta{"ok"}, Finish()}},
      {"cache style of the usage is kept",
       Data(R"({"type":"message_delta","usage":{"input_tokens":5,"cache_read_input_tokens":7}})"),
       End::kClean,
       {Finish({.input_tokens = 5, .cache_read_input_tokens = 7, .wire = CacheWire::kInputMiss})}},
      {"a last line without a line feed counts",
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"end"}})",
       End::kClean,
       {TextDelta{"end"}, Finish()}},
      {"empty body", "", End::kClean, {Finish()}},
  };
  // The events may not depend on how the bytes are cut up. With tiny reads, a field name, a CRLF
  // pair or a JSON payload is spread over several reads, and the reader has to put the lines
  // together again.
  for (const Case& c : cases) {
    for (size_t max_read : {size_t{0}, size_t{1}, size_t{7}}) {
      // Names the row and the read size in a failure, as the same expectations run three times.
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(max_read));
      Outcome out = ReadAll(c.script, c.end, kAnthropic, max_read);
      EXPECT_EQ(out.events, c.want);
      // Holds for rows that end in an error or stop early as well as for those read to the end.
      EXPECT_TRUE(out.body_closed);
    }
  }
}

// The only piece decodes to {"a": which is 5 bytes and no complete JSON value, hence the byte
// count in the messages.
TEST(AnthropicStreamTest, InvalidToolArgumentsAreLogged) {
  base::testing::LogCapture log;
  const std::string script =
      Data(
          R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"edit"}})") +
      Data(
          R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
      Data(R"({"type":"content_block_stop"})");
  // The events are dropped here; the fallback to {} is checked in the table, and this test looks
  // at the log alone.
  ReadAll(script, End::kClean, kAnthropic);
  ReadAll(script, End::kClean, kDeepSeek);
  // Exactly one line per run, in the order of the runs. The tag comes from the options, and the
  // DeepSeek run adds a clause about empty arguments, so the two texts can't be merged.
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre(
                  "[anthropic] WARN tool \"edit\" arguments INVALID (5 bytes) — stream cut short "
                  "(max_tokens?). Falling back to {}",
                  "[deepseek] WARN tool \"edit\" arguments INVALID (5 bytes) — stream cut short "
                  "(max_tokens?). Falling back to {}; tool may see empty args."));
}

// The payload has an error.message, which the Anthropic dialect would report as just "Overloaded".
// Under the DeepSeek one the StreamError must hold the payload byte for byte.
TEST(AnthropicStreamTest, DeepSeekDialectReportsTheWholeErrorPayload) {
  const std::string payload = R"({"type":"error","error":{"message":"Overloaded"},"index":0})";
  // The script opens with an event whose data is empty, which must not produce anything. The
  // payload's line has no blank line after it, so the error must come through without one.
  Outcome out =
      ReadAll(Data(kTextStream.substr(0, 0)) + "data: " + payload + "\n", End::kClean, kDeepSeek);
  EXPECT_EQ(out.events,
            (std::vector<StreamEvent>{StreamError{"", payload}, Finish({}, "", "deepseek")}));
  // A fractional index spoils the DeepSeek event only.
  const std::string odd = Data(
      R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"x"}})");
  // The finish still arrives: an event that is skipped doesn't end the stream.
  EXPECT_EQ(ReadAll(odd, End::kClean, kDeepSeek).events,
            (std::vector<StreamEvent>{Finish({}, "", "deepseek")}));
  EXPECT_EQ(ReadAll(odd, End::kClean, kAnthropic).events,
            (std::vector<StreamEvent>{TextDelta{"x"}, Finish()}));
}

// The long line exceeds the limit by its "data: " prefix and 1024 bytes more. The reader must give
// up there rather than skip the line and go on, so the text "b" after it never shows up.
TEST(AnthropicStreamTest, OverlongLineCutsTheStream) {
  const std::string line = "data: " + std::string(kMaxStreamLine + 1024, 'x') + "\n";
  Outcome out = ReadAll(
      Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})") + line +
      Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})"));
  // Stops the test on a wrong count, since the checks below index into the events.
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(out.events[0], StreamEvent(TextDelta{"a"}));
  const auto* err = std::get_if<StreamError>(&out.events[1]);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "stream_cut");
  // 10485760 is 10 * 1024 * 1024, written out in the message; changing kMaxStreamLine means
  // changing this text.
  EXPECT_EQ(err->error, "stream line longer than 10485760 bytes");
  EXPECT_EQ(out.events[2], StreamEvent(Finish()));
  EXPECT_TRUE(out.body_closed);
}

// Each wire line is a little over 4 MiB and so stays under the line limit; what is tested is the
// growth of the joined arguments over several events.
TEST(AnthropicStreamTest, ToolArgumentsStopGrowingAtTheLimit) {
  base::testing::LogCapture log;
  const std::string chunk(4 * 1024 * 1024, 'a');
  std::string script = Data(
      R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"big"}})");
  // {"s":"aaaa…  in 4 MiB pieces: the third piece passes the limit, the rest are dropped.
  script += Data(
      R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"s\":\""}})");
  // The opening {"s":" is 6 bytes. The buffer then grows to 4194310 and 8388614, both below
  // 10485760, so a third chunk is still taken and brings it to 12582918. The fourth, the fifth and
  // the closing piece find it above the limit.
  for (int i = 0; i < 5; ++i) {
    script += Data(
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":")" +
        chunk + "\"}}");
  }
  script += Data(
      R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"\"}"}})");
  script += Data(R"({"type":"content_block_stop"})");
  Outcome out = ReadAll(script);
  ASSERT_EQ(out.events.size(), 2u);
  // The closing quote and brace were among the dropped pieces, so the arguments don't parse and
  // fall back to {}.
  EXPECT_EQ(out.events[0], StreamEvent(Tool("t", "big", "{}")));
  // Three pieces are dropped but the limit is logged once; the second line is the one about
  // invalid arguments.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0], "[anthropic] tool big arguments exceeded 10MB, truncating");
  // 6 + 3 * 4194304 = 12582918: the size of what was kept, not of all that was sent.
  EXPECT_TRUE(log.Lines()[1].starts_with("[anthropic] WARN tool \"big\" arguments INVALID (" +
                                         std::to_string(6 + 3 * chunk.size()) + " bytes)"));
}

// Calls ReadAnthropicStream directly on a channel from which nobody receives, so that the reader
// must get stuck in a send. The script's 200 text pieces have to be at least kStreamCapacity: with
// too few events the wait for a full channel would never end, and with just enough the finish
// would slip in.
TEST(AnthropicStreamTest, CancelWhileTheChannelIsFullEndsWithoutFinish) {
  std::string script;
  for (int i = 0; i < 200; ++i) {
    script += Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})");
  }
  script += Data(R"({"type":"message_stop"})");
  auto body = std::make_shared<ScriptedBody>(script, End::kHang);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamChan out(kStreamCapacity);
  // The context is copied into the thread's function. The body and the channel are used by
  // reference, which holds because the thread is joined before they go out of scope.
  std::thread reader(
      [&, ctx = ctx] { ReadAnthropicStream(ctx, testing::SharedBody(body), out, kAnthropic); });
  // Wait until the reader has filled the channel, then cancel.
  while (out.Size() < kStreamCapacity) std::this_thread::yield();
  // The channel is full and stays so, which means no further event can get in, not even the
  // StreamFinish that otherwise comes last.
  cancel();
  reader.join();
  EXPECT_TRUE(out.Closed());
  EXPECT_TRUE(body->closed());
  size_t n = 0;
  // A closed channel still hands out what it holds. Finding kStreamCapacity text pieces and
  // nothing else shows that no queued event was lost and no finish was added.
  while (auto e = out.TryRecv()) {
    EXPECT_TRUE(std::holds_alternative<TextDelta>(*e));
    ++n;
  }
  EXPECT_EQ(n, kStreamCapacity);
}

// Unlike the test above, the channel has room here and the reader is held up by the body, which
// hangs after its script.
TEST(AnthropicStreamTest, CancelDuringAHangingReadCutsTheStreamAndClosesIt) {
  auto body = std::make_shared<ScriptedBody>(
      Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"),
      End::kHang);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EventStream stream = StartAnthropicStream(ctx, testing::SharedBody(body), kAnthropic);
  // Receiving the first piece shows that the reader has used up the script, so the cancel meets it
  // at or near the hanging read.
  EXPECT_EQ(*stream.Recv(base::Context::Background()), StreamEvent(TextDelta{"a"}));
  cancel();
  // With room in the channel the cut and the finish may or may not get through.
  std::vector<StreamEvent> rest;
  while (auto e = stream.Recv(base::Context::Background())) rest.push_back(std::move(*e));
  // The number of events is left open, but another text piece would be wrong.
  for (const StreamEvent& e : rest) {
    EXPECT_TRUE(std::holds_alternative<StreamError>(e) || std::holds_alternative<StreamFinish>(e));
  }
  stream.Close();
  EXPECT_TRUE(body->closed());
}

// The body hangs from the start and the background context is never cancelled, so only the
// destruction of the EventStream can release the reader.
TEST(AnthropicStreamTest, DroppingTheStreamStopsAReaderBlockedOnARead) {
  auto body = std::make_shared<ScriptedBody>("", End::kHang);
  {
    EventStream stream =
        StartAnthropicStream(base::Context::Background(), testing::SharedBody(body), kAnthropic);
  }
  // Checked right after the scope, so the destructor must not return before the body is closed.
  EXPECT_TRUE(body->closed());
}

}  // namespace
}  // namespace quorel::provider
