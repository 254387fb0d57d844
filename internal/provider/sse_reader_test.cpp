/*
 * Feeds scripted bodies through the reader and compares the events, the final error and the number
 * of bytes checked as JSON. `ReadEvents` drains the reader until it reports an error or the end,
 * so events delivered before an error are kept in the result.
 */
#include "internal/provider/sse_reader.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/provider/testing/scripted_body.h"

namespace quorel::provider {
namespace {

using testing::ScriptedBody;

struct Read {
  std::vector<std::string> data;  // each event's data; an event's name as "name|data"
  std::string error;
  size_t checked_bytes = 0;
};

Read ReadEvents(std::string script, size_t max_event = kMaxStreamEvent, size_t max_read = 0) {
  ScriptedBody body(std::move(script), ScriptedBody::End::kClean, "", max_read);
  SseReader reader(body, max_event);
  Read out;
  for (;;) {
    base::Result<std::optional<SseEvent>> event = reader.Next(base::Context::Background());
    if (!event) {
      out.error = event.error().What();
      break;
    }
    if (!*event) break;
    out.data.push_back((*event)->name.empty() ? (*event)->data
                                              : (*event)->name + "|" + (*event)->data);
  }
  out.checked_bytes = reader.checked_bytes();
  return out;
}

TEST(SseReaderTest, CutsEvents) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> want;
  };
  // In the brackets case, the "]" inside the string leaves the depth at 1, and the one on the
  // second line closes the array. Where no blank line separates two values, the first must be
  // recognised as whole for the split to happen.
  const Case cases[] = {
      {"blank lines end events", "data: 1\n\ndata: 2\n\n", {"1", "2"}},
      {"lines of one event are joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"a whole value starts the next event", "data: {\"a\":1}\ndata: [DONE]\n", {"{\"a\":1}", "[DONE]"}},
      {"data without the space", "data:x\n\n", {"x"}},
      {"names, comments and unknown fields", ": hi\nid: 3\nevent: ping\ndata: {}\n\n", {"ping|{}"}},
      {"a bare object line", "{\"error\":\"no\"}\n", {"{\"error\":\"no\"}"}},
      {"brackets inside strings do not count", "data: [\"]\"\ndata: ]\n", {"[\"]\"\n]"}},
      {"escaped quotes", "data: [\"\\\"]\"]\ndata: 2\n", {"[\"\\\"]\"]", "2"}},
      {"data still pending at the end", "data: [1,", {"[1,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The events must not depend on how the body is read, so each script runs with both settings.
    for (size_t max_read : {size_t{0}, size_t{3}}) {
      Read got = ReadEvents(c.script, kMaxStreamEvent, max_read);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.data, c.want);
    }
  }
}

TEST(SseReaderTest, HostileDataLinesAreCheckedInLinearWork) {
  // Each of these once made every data line re-check the whole pending
  // event, which is quadratic in its size.
  struct Case {
    const char* name;
    std::string line;
  };
  // Open brackets and strings never close, so no check runs. Each number is whole by itself and
  // becomes its own event after a one-byte check. A lone "]" is checked once and then goes dead,
  // and the junk after "[1]" does so at once.
  const Case cases[] = {
      {"open brackets", "data: [\n"},
      {"open strings", "data: [\"x\n"},
      {"numbers", "data: 1\n"},
      {"closing brackets", "data: ]\n"},
      {"a closed value and junk", "data: [1] x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script;
    for (int i = 0; i < 100'000; ++i) script += c.line;
    Read got = ReadEvents(script);
    EXPECT_EQ(got.error, "");
    // For the numbers the script is 800,000 bytes; re-checking a growing event on each line would
    // go far beyond that.
    EXPECT_LE(got.checked_bytes, script.size());
  }
}

TEST(SseReaderTest, AnEventWithoutEndIsBounded) {
  std::string script = "data: {\"a\":1}\n\n";
  for (int i = 0; i < 3000; ++i) script += "data: [\n";
  Read got = ReadEvents(script, /*max_event=*/4096);
  EXPECT_EQ(got.data, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(got.error, "stream event larger than 4096 bytes without an end");

  // A bare object line counts as well.
  got = ReadEvents("{\"a\":\"" + std::string(5000, 'x') + "\"}\n", /*max_event=*/4096);
  // The 5008-byte line is dropped whole; no shortened event is given out.
  EXPECT_TRUE(got.data.empty());
  EXPECT_EQ(got.error, "stream event larger than 4096 bytes without an end");
}

}  // namespace
}  // namespace quorel::provider
