/*
 * Tests the line reader against scripted bodies. The Lines helper drains a reader into a vector
 * and turns a failure into a last text entry, so the table can compare lines and errors in one
 * step. Two further tests look at buffer growth and at a line of exactly the default limit.
 */
#include "internal/provider/line_reader.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/provider/testing/scripted_body.h"

namespace quorel::provider {
namespace {

using testing::ScriptedBody;

// Reads every line; the last entry is "ERROR: <text>" when reading failed.
std::vector<std::string> Lines(std::string data, size_t max_line, size_t initial, size_t max_read,
                               ScriptedBody::End end = ScriptedBody::End::kClean) {
  ScriptedBody body(std::move(data), end, "reset", max_read);
  LineReader reader(body, max_line, initial);
  std::vector<std::string> out;
  for (;;) {
    // The result has two layers: an error when reading failed, and inside a success an empty
    // optional at the end of the body.
    auto line = reader.Next(base::Context::Background());
    if (!line) {
      out.push_back("ERROR: " + line.error().What());
      return out;
    }
    if (!*line) return out;
    // Copies the line, since the view ends with the next call.
    out.emplace_back(**line);
  }
}

TEST(LineReaderTest, Table) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
    ScriptedBody::End end = ScriptedBody::End::kClean;
  };
  const Case cases[] = {
      {"plain lines", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}},
      {"carriage returns before line feeds go", "a\r\nb\r\r\n", {"a", "b\r"}},
      {"last line without a line feed", "a\nlast\r", {"a", "last"}},
      {"empty body", "", {}},
      {"line at the limit", std::string(10, 'x') + "\r\n" + "y", {std::string(10, 'x'), "y"}},
      {"line past the limit",
       std::string(11, 'x') + "\n",
       {"ERROR: stream line longer than 10 bytes"}},
      {"last line past the limit",
       "ok\n" + std::string(11, 'x'),
       {"ok", "ERROR: stream line longer than 10 bytes"}},
      {"eleven bytes ending in a carriage return are a full line",
       std::string(10, 'x') + "\r",
       {std::string(10, 'x')}},
      {"read error after lines", "a\nb", {"a", "ERROR: reset"}, ScriptedBody::End::kError},
  };
  for (const Case& c : cases) {
    // Small reads put the boundary inside lines and between a carriage return and its line feed;
    // the lines must not depend on it.
    for (size_t max_read : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(max_read));
      // The limit is 10; the initial size of 4 is raised to 16 by the constructor, so these cases
      // never grow the buffer.
      EXPECT_EQ(Lines(c.data, 10, 4, max_read, c.end), c.want);
    }
  }
}

TEST(LineReaderTest, BufferGrowsOnlyForLongLines) {
  std::string small;
  // About 109 KB in total, more than the 64 KiB buffer, so the test passes only if space is
  // reused.
  for (int i = 0; i < 10000; ++i) small += "data: " + std::to_string(i) + "\n";
  ScriptedBody body(small);
  LineReader reader(body);
  int n = 0;
  // An error ends this loop too; the count below then exposes it.
  while (auto line = reader.Next(base::Context::Background())) {
    if (!*line) break;
    ++n;
  }
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(reader.buffer_size(), kStreamLineBuffer);

  ScriptedBody big(std::string(1 << 20, 'x') + "\nz\n");
  LineReader grown(big);
  auto first = grown.Next(base::Context::Background());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->size(), size_t{1} << 20);
  // The line fills the buffer at 1 MiB with no line feed seen, so one more doubling makes it 2
  // MiB.
  EXPECT_GT(grown.buffer_size(), size_t{1} << 20);
  EXPECT_LE(grown.buffer_size(), size_t{2} << 20);
}

TEST(LineReaderTest, ExactlyTenMebibytesIsAllowed) {
  // Doubling from 8 MiB would give 16 MiB; the cap stops it at the limit plus two bytes.
  auto lines =
      Lines(std::string(kMaxStreamLine, 'x') + "\nnext\n", kMaxStreamLine, kStreamLineBuffer, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxStreamLine);
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace quorel::provider
