// The stream contract of the Anthropic-wire clients end to end: a scripted
// service on loopback, the real transport, the clients' readers.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/testing/jump_clock.h"
#include "internal/provider/testing/messages_server.h"

namespace quorel::provider {
namespace {

using base::testing::LogCapture;
using testing::Data;
using testing::JumpClock;
using testing::MessagesServer;
using testing::ScriptedReply;
using End = ScriptedReply::End;

// Shared by the threads of the last test as well; C++ initialises a local static only once even
// when several threads arrive together.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

enum class Kind { kAnthropic, kDeepSeek };

// One service with everything a client needs to reach it. Members are destroyed in reverse order,
// so the transport goes before the service it talks to. A client returned by Client is destroyed
// earlier still when it is declared after the fixture.
struct Fixture {
  MessagesServer server;
  JumpClock clock;
  CurlTransport transport;

  // Both kinds get the same server, clock and transport, so a test can run one script against each
  // and expect the same stream contract.
  std::unique_ptr<Provider> Client(Kind kind) {
    if (kind == Kind::kAnthropic) {
      return NewAnthropicCompat("key", server.BaseUrl(), "",
                                {WithAnthropicTransport(transport, clock)});
    }
    return NewDeepSeek("key",
                       {WithBaseURL(server.BaseUrl()), WithDeepSeekTransport(transport, clock)});
  }
};

ChatRequest Hi() {
  return ChatRequest{.model = "m", .messages = {Message{.role = "user", .content = "hi"}}};
}

// The argument is inserted as raw JSON and must be a complete object. The block index is fixed at
// 0, also for the pieces of a tool call.
std::string Delta(std::string_view delta_json) {
  return Data(R"({"type":"content_block_delta","index":0,"delta":)" + std::string(delta_json) +
              "}");
}

// The doubled braces are fmt's escape for single ones. Id and name are inserted without JSON
// escaping, so they must not contain quotes or backslashes.
std::string ToolStart(std::string_view id, std::string_view name) {
  return Data(fmt::format(
      R"({{"type":"content_block_start","index":1,"content_block":{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
      id, name));
}

// Goes through the JsonWriter because a piece is a fragment of JSON text full of quotes, which
// must be escaped to travel inside a string.
std::string JsonPiece(std::string_view piece) {
  base::JsonWriter w;
  w.BeginObject().Field("type", "input_json_delta").Field("partial_json", piece).EndObject();
  return Delta(w.Take());
}

// Index 0 here closes a tool block opened with index 1, so the tool calls expected below depend on
// the order of events, not on matching indexes.
const std::string kStop = Data(R"({"type":"content_block_stop","index":0})");
const std::string kMessageStop = Data(R"({"type":"message_stop"})");

// Reads the whole stream; the text of a cut is replaced by "<cut>" (it is
// the transport's wording).
std::vector<StreamEvent> Drain(EventStream& stream) {
  std::vector<StreamEvent> events;
  while (base::Result<StreamEvent> e = stream.Recv(Bg())) {
    // Only errors with the cut code are rewritten; the text of other errors is kept and compared
    // as it is.
    if (auto* err = std::get_if<StreamError>(&*e); err && err->code == kStreamCut) {
      EXPECT_FALSE(err->error.empty());
      err->error = "<cut>";
    }
    events.push_back(std::move(*e));
  }
  return events;
}

std::string ProviderName(Kind kind) { return kind == Kind::kAnthropic ? "anthropic" : "deepseek"; }

TEST(ClientStreamTest, Table) {
  // Kept in a variable because the two clients report it differently: one passes on only the
  // message "Overloaded", the other the whole payload.
  const std::string error_payload =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  // The counts of the closing message_delta. They must replace the 1 and 1 that message_start
  // announced.
  Usage usage{.input_tokens = 10, .output_tokens = 2};
  struct Case {
    std::string_view name;
    std::string script;
    End end;
    // Built per client kind: the provider's name goes into the finish.
    std::function<std::vector<StreamEvent>(Kind)> want;
    // Given without the "[provider] " prefix, which the loop adds; empty means that the log is not
    // checked.
    std::string_view log;
  };
  // Each expected list ends with this event, also after an error or a cut: a reader that is not
  // cancelled finishes exactly once.
  auto finish = [](Kind kind, Usage u = {}, std::string model = "") {
    return StreamFinish{.usage = u, .model = std::move(model), .provider = ProviderName(kind)};
  };
  std::vector<Case> cases = {
      {"text, thinking and a tool call in pieces",
       Data(
           R"({"type":"message_start","message":{"model":"m-1","content":[],"usage":{"input_tokens":1,"output_tokens":1}}})") +
           "event: content_block_start\n" +
           Data(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
           Delta(R"({"type":"thinking_delta","thinking":"Let me"})") +
           Delta(R"({"type":"thinking_delta","thinking":" think"})") +
           Delta(R"({"type":"signature_delta","signature":"abc"})") + kStop +
           Delta(R"({"type":"text_delta","text":"Hel"})") +
           Delta(R"({"type":"text_delta","text":"lo"})") + ToolStart("tu1", "read") +
           JsonPiece(R"({"pa)") + JsonPiece(R"(th":"a.txt"})") + kStop +
           Data(
               R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":10,"output_tokens":2}})") +
           kMessageStop,
       End::kClean,
       [&](Kind k) -> std::vector<StreamEvent> {
         // The signature delta and the "event:" line leave no event behind. The two tool pieces,
         // {"pa and th":"a.txt"}, are joined before the call is emitted as a single event.
         return {ThinkingDelta{"Let me"},
                 ThinkingDelta{" think"},
                 TextDelta{"Hel"},
                 TextDelta{"lo"},
                 ToolCallBlock{.id = "tu1",
                               .type = "function",
                               .function = {.name = "read", .arguments = R"({"path":"a.txt"})"}},
                 finish(k, usage, "m-1")};
       },
       ""},
      {"invalid tool JSON falls back to an empty object",
       ToolStart("tu2", "write") + JsonPiece(R"({"path":"a.t)") + kStop + kMessageStop, End::kClean,
       [&](Kind k) -> std::vector<StreamEvent> {
         // The piece {"path":"a.t is 12 bytes long and not valid JSON. The call is still
         // delivered, with {} as its arguments, and the log line gives that length.
         return {
             ToolCallBlock{
                 .id = "tu2", .type = "function", .function = {.name = "write", .arguments = "{}"}},
             finish(k)};
       },
       "WARN tool \"write\" arguments INVALID (12 bytes) — stream cut short (max_tokens?). "
       "Falling back to {}"},
      {"end of the body without message_stop", Delta(R"({"type":"text_delta","text":"partial"})"),
       End::kClean,
       [&](Kind k) -> std::vector<StreamEvent> {
         // A body that ends cleanly counts as a normal end even without message_stop, so no error
         // event is expected.
         return {TextDelta{"partial"}, finish(k)};
       },
       ""},
      {"an error event",
       Delta(R"({"type":"text_delta","text":"a"})") + Data(error_payload) +
           Delta(R"({"type":"text_delta","text":"never"})"),
       End::kClean,
       [&](Kind k) -> std::vector<StreamEvent> {
         // The text that follows the error in the script must not come through.
         return {TextDelta{"a"},
                 StreamError{"", k == Kind::kAnthropic ? "Overloaded" : error_payload}, finish(k)};
       },
       ""},
      {"a reset in the middle", Delta(R"({"type":"text_delta","text":"a"})"), End::kReset,
       [&](Kind k) -> std::vector<StreamEvent> {
         return {TextDelta{"a"}, StreamError{std::string(kStreamCut), "<cut>"}, finish(k)};
       },
       ""},
      {"a line past 10 MiB",
       Delta(R"({"type":"text_delta","text":"a"})") + "data: " + std::string(11 << 20, 'x'),
       End::kHold,
       [&](Kind k) -> std::vector<StreamEvent> {
         // The line holds 11 << 20 = 11534336 bytes of x, past the limit of 10485760. The server
         // keeps the connection open, so the reader has to give up by itself without waiting for a
         // line end.
         return {TextDelta{"a"}, StreamError{std::string(kStreamCut), "<cut>"}, finish(k)};
       },
       ""},
  };
  for (Kind kind : {Kind::kAnthropic, Kind::kDeepSeek}) {
    for (Case& c : cases) {
      SCOPED_TRACE(ProviderName(kind) + ": " + std::string(c.name));
      // A new server and transport for each run, so no script or open connection carries over.
      Fixture f;
      ScriptedReply reply = ScriptedReply::Stream(c.script, c.end);
      reply.piece_bytes = 7;  // events arrive split across reads
      // In pieces of 7 bytes the long line would take over 1.6 million writes; with 64 KiB it
      // takes about 177.
      if (c.script.size() > (1 << 20)) reply.piece_bytes = 64 * 1024;
      f.server.Push(std::move(reply));
      LogCapture logs;
      auto client = f.Client(kind);
      base::Result<EventStream> stream = client->ChatStream(Bg(), Hi());
      ASSERT_TRUE(stream) << stream.error().What();
      EXPECT_EQ(Drain(*stream), c.want(kind));
      // Ends the reader before the log and the server are examined.
      stream->Close();
      if (!c.log.empty()) {
        EXPECT_TRUE(logs.Contains("[" + ProviderName(kind) + "] " + std::string(c.log)))
            << logs.Text();
      }
      // The server does not close a held connection, so this passes only when the client has let
      // go of it.
      if (c.end == End::kHold) {
        EXPECT_TRUE(f.server.WaitHeldClosed(1));
      }
    }
  }
}

TEST(ClientStreamTest, CancelWhileTheChannelIsFullEndsWithoutFinish) {
  for (Kind kind : {Kind::kAnthropic, Kind::kDeepSeek}) {
    SCOPED_TRACE(ProviderName(kind));
    Fixture f;
    std::string script;
    // There must be at least kStreamCapacity events, or the wait for a full channel below would
    // never end.
    for (int i = 0; i < 200; ++i) script += Delta(R"({"type":"text_delta","text":"x"})");
    script += kMessageStop;
    // The held connection rules out the end of the body as the reason why the reader stops.
    f.server.Push(ScriptedReply::Stream(script, End::kHold));
    auto client = f.Client(kind);
    auto [ctx, cancel] = base::WithCancel(Bg());
    base::Result<EventStream> stream = client->ChatStream(ctx, Hi());
    ASSERT_TRUE(stream) << stream.error().What();
    // The reader fills the channel and then waits for room.
    while (stream->Buffered() < kStreamCapacity) std::this_thread::yield();
    cancel();
    stream->Close();  // waits for the reader thread to end
    std::vector<StreamEvent> events = Drain(*stream);
    // Events already buffered stay readable after Close, while the one that was waiting for room
    // is dropped; the count is therefore exact.
    EXPECT_EQ(events.size(), kStreamCapacity);
    // Neither a finish nor an error may follow a cancel, since the caller has given up on the
    // stream.
    for (const StreamEvent& e : events) EXPECT_TRUE(std::holds_alternative<TextDelta>(e));
    EXPECT_FALSE(stream->Recv(Bg()));  // closed
    EXPECT_TRUE(f.server.WaitHeldClosed(1));
  }
}

TEST(ClientStreamTest, DroppingAnUnreadStreamStopsItsReader) {
  for (Kind kind : {Kind::kAnthropic, Kind::kDeepSeek}) {
    SCOPED_TRACE(ProviderName(kind));
    Fixture f;
    f.server.Push(ScriptedReply::Stream(Delta(R"({"type":"text_delta","text":"x"})"), End::kHold));
    auto client = f.Client(kind);
    {
      base::Result<EventStream> stream = client->ChatStream(Bg(), Hi());
      ASSERT_TRUE(stream) << stream.error().What();
      // Reading one event first makes sure that the connection is up and the reader is at work; it
      // then has nothing more to read and is waiting on the network when the stream is dropped.
      ASSERT_TRUE(stream->Recv(Bg()));
    }
    EXPECT_TRUE(f.server.WaitHeldClosed(1));
  }
}

TEST(ClientStreamTest, StreamsOutliveTheirClient) {
  Fixture f;
  f.server.Push(
      ScriptedReply::Stream(Delta(R"({"type":"text_delta","text":"late"})") + kMessageStop));
  // The client is a temporary and is destroyed at the end of this statement, before any event is
  // read. The stream must not depend on it, though the transport in the fixture lives on.
  base::Result<EventStream> stream = f.Client(Kind::kAnthropic)->ChatStream(Bg(), Hi());
  ASSERT_TRUE(stream) << stream.error().What();
  std::vector<StreamEvent> events = Drain(*stream);
  // The text and the finish, so the stream ran to its normal end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], StreamEvent(TextDelta{"late"}));
}

TEST(ClientStreamTest, ManyStreamsAtOnce) {
  Fixture f;
  constexpr int kStreams = 8;
  // The replies are queued before any thread starts and are identical, so it does not matter which
  // thread gets which one.
  for (int i = 0; i < kStreams; ++i) {
    f.server.Push(ScriptedReply::Stream(Delta(R"({"type":"text_delta","text":"a"})") +
                                        Delta(R"({"type":"text_delta","text":"b"})") +
                                        kMessageStop));
  }
  // A single client serves all the threads, which is the point of the test: its calls must not
  // share state between streams.
  auto client = f.Client(Kind::kDeepSeek);
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&] {
      // A stream that fails to open is simply not counted, and the final comparison then reports
      // it.
      base::Result<EventStream> stream = client->ChatStream(Bg(), Hi());
      if (!stream) return;
      // Two text events and the finish make three; an error event or a lost piece changes the
      // size.
      if (Drain(*stream).size() == 3) complete.fetch_add(1);
    });
  }
  // Joining comes first, so the count is final when it is read, and the locals captured by
  // reference outlive the threads.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(complete.load(), kStreams);
}

}  // namespace
}  // namespace quorel::provider
