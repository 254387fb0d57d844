/*
 * Tests the trace writer through its public calls and through the files it leaves on disk. Events
 * are built with a small helper, appended, then read back either from the ring with Recent or from
 * the session's file, line by line. Small caps, small rings and a fake clock bring on rewrites and
 * idle closing without large files or waiting. The files can be read while the writer still has
 * them open, because it writes lines straight to the descriptor with no buffer of its own.
 */
#include "internal/trace/writer.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::trace {
namespace {

namespace fs = std::filesystem;
using base::testing::FakeClock;
using base::testing::TempDir;

// Leaves ts at kZeroTime, so Append stamps the event with its clock unless the test sets a time.
Event Make(std::string session, std::string type, nlohmann::json data = nlohmann::json::object()) {
  Event e;
  e.session_id = std::move(session);
  e.type = std::move(type);
  e.data = std::move(data);
  return e;
}

// A file that can't be opened gives an empty vector, so callers check the line count before
// indexing.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so an unexpected special bit fails the comparison too.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TraceEventTest, JsonLine) {
  Event e = Make("s1", "tool_run", {{"tool", "bash"}, {"args", "<a&b>"}, {"n", 2}});
  e.ts = base::ParseRfc3339("2026-01-02T03:04:05.5Z").value();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(ToJsonLine(e), R"({"session_id":"s1","ts":"2026-01-02T03:04:05.5Z","type":"tool_run",)"
                           R"("data":{"args":"\u003ca\u0026b\u003e","n":2,"tool":"bash"}})");
  // An empty object drops the "data" field altogether instead of writing {}.
  e.data = nlohmann::json::object();
  EXPECT_EQ(ToJsonLine(e),
            R"({"session_id":"s1","ts":"2026-01-02T03:04:05.5Z","type":"tool_run"})");
}

TEST(TraceSessionIdTest, Table) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // The ids become file names, so separators, leading dots, spaces and control characters must all
  // fail. The NUL case gives its length explicitly, since a view made from the bare literal would
  // stop at "a" and pass. The Cyrillic id fails because its bytes lie outside the ASCII ranges.
  const Case kCases[] = {
      {"3f2a9c1e-0b7d-4c1a-9e2f-1234567890ab", true},
      {"cron-7-lq2x9k1", true},
      {"Session_1.fork", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../../etc/x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\nb", false},
      {std::string_view("a\0b", 3), false},
      {"сессия", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidSessionId(c.id), c.valid);
  }
  // The length limit is inclusive: 200 characters pass and 201 fail.
  EXPECT_TRUE(ValidSessionId(std::string(200, 'a')));
  EXPECT_FALSE(ValidSessionId(std::string(201, 'a')));
}

TEST(TraceWriterTest, RingKeepsTheNewestAndRecentFilters) {
  Writer writer;  // no folder: ring only
  // One event more than the default ring of 2000: events 0 to 2000 go in, event 0 is pushed out,
  // and the oldest left is "1".
  for (int i = 0; i < 2001; ++i) writer.Append(Make(i % 2 ? "odd" : "even", std::to_string(i)));
  std::vector<Event> all = writer.Recent("", 5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().type, "1");
  EXPECT_EQ(all.back().type, "2000");

  // A limit of 0 means 20, so the result runs from 1981 to 2000; a negative limit is treated
  // alike.
  std::vector<Event> twenty = writer.Recent("", 0);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front().type, "1981");
  EXPECT_EQ(writer.Recent("", -3).size(), 20u);

  // The limit counts matching events, not ring entries looked at: the walk back from 2000 skips
  // the even ones and takes 1999, 1997 and 1995, which are then reversed.
  std::vector<Event> odd = writer.Recent("odd", 3);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].type, "1995");
  EXPECT_EQ(odd[2].type, "1999");
  EXPECT_TRUE(writer.Recent("nobody", 10).empty());
  EXPECT_EQ(writer.Dir(), fs::path());
}

// The ring keeps events encoded; what Recent gives back is what was appended.
TEST(TraceWriterTest, RecentGivesBackTheAppendedData) {
  Writer writer;
  // Values that a round trip through text could spoil: characters that get escaped, non-ASCII
  // text, a negative number, a fraction, and 2^53 + 1, which a double can't hold exactly, so it
  // must stay an integer.
  const nlohmann::json data = {{"args", "<a&b> «ё» \u2028"},
                               {"n", -2},
                               {"big", 9007199254740993ULL},
                               {"ratio", 0.1},
                               {"nested", {{"list", {1, nullptr, true}}, {"empty", nlohmann::json::object()}}}};
  writer.Append(Make("s", "tool", data));
  writer.Append(Make("s", "bare"));
  std::vector<Event> got = writer.Recent("s", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[0].session_id, "s");
  EXPECT_EQ(got[0].type, "tool");
  // The stored line has no "data" field here, so Recent leaves the event's default empty object
  // rather than a null.
  EXPECT_EQ(got[1].data, nlohmann::json::object());
}

TEST(TraceWriterTest, WritesOneFilePerSessionPrivately) {
  TempDir dir;
  FakeClock clock;
  // Neither folder exists yet, so the first Append has to create the parent as well as the trace
  // folder itself.
  fs::path folder = dir / "machine/traces";
  Writer writer({.dir = folder, .clock = &clock});
  writer.Append(Make("s1", "step", {{"n", 1}}));
  Event stamped = Make("s2", "step");
  stamped.ts = base::ParseRfc3339("2025-05-05T05:05:05Z").value();
  writer.Append(stamped);
  writer.Append(Make("s1", "done"));

  std::vector<std::string> s1 = Lines(folder / "s1.jsonl");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_NE(s1[0].find(R"("type":"step","data":{"n":1})"), std::string::npos) << s1[0];
  // An event without a time gets the time of Append.
  EXPECT_NE(s1[0].find(base::FormatRfc3339(clock.Now(), base::TimeZone::kLocal)), std::string::npos)
      << s1[0];
  // Exact equality works because the test doesn't advance the fake clock; the stamped event below
  // keeps its own time.
  EXPECT_EQ(writer.Recent("s1", 1)[0].ts, clock.Now());
  EXPECT_EQ(writer.Recent("s2", 1)[0].ts, stamped.ts);
  EXPECT_EQ(Lines(folder / "s2.jsonl").size(), 1u);
  EXPECT_EQ(ModeOf(folder / "s1.jsonl"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST(TraceWriterTest, SessionIdsThatAreNoFileNamesStayInTheRing) {
  TempDir dir;
  Writer writer({.dir = dir.path()});
  // These ids are turned away before a path is built or a file opened, which is why the folder
  // stays empty while the ring holds all four.
  for (std::string id : {"", "../escape", "a/b", ".hidden"}) writer.Append(Make(id, "x"));
  EXPECT_EQ(writer.Recent("", 10).size(), 4u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.jsonl"));
}

TEST(TraceWriterTest, AfterCloseEventsReachOnlyTheRing) {
  TempDir dir;
  Writer writer({.dir = dir.path()});
  writer.Append(Make("s1", "before"));
  writer.Close();
  // A second Close returns early, as the destructor's own call will too.
  writer.Close();
  writer.Append(Make("s1", "after"));
  writer.Append(Make("s9", "after"));
  EXPECT_EQ(writer.Recent("s1", 10).size(), 2u);
  EXPECT_EQ(Lines(dir / "s1.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "s9.jsonl"));
  EXPECT_EQ(writer.OpenFiles(), 0u);
}

TEST(TraceWriterTest, FilePastTheCapIsRewrittenFromTheRing) {
  TempDir dir;
  const std::string pad(100, 'p');
  // Small numbers keep the files small: a 4 KiB cap and a ring of 20.
  Writer writer({.dir = dir.path(), .max_events = 20, .max_bytes = 4096});
  // The padding alone comes to 60 * 100 = 6000 bytes, past the 4096 cap, so at least one rewrite
  // must happen. A rewrite keeps at most 2048 bytes of events here, plus the marker, and later
  // events are appended after them.
  for (int i = 0; i < 60; ++i) writer.Append(Make("s1", "e" + std::to_string(i), {{"pad", pad}}));

  std::vector<std::string> lines = Lines(dir / "s1.jsonl");
  ASSERT_GE(lines.size(), 2u);
  nlohmann::json marker = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(marker["type"], "trace_pruned");
  EXPECT_EQ(marker["session_id"], "s1");
  EXPECT_EQ(marker["data"]["reason"], "file_limit");
  EXPECT_EQ(marker["data"]["max_bytes"], 4096);
  EXPECT_GT(marker["data"]["hidden_events"].get<int>(), 0);
  // The newest events follow, oldest first, ending with the last one appended.
  EXPECT_EQ(nlohmann::json::parse(lines.back())["type"], "e59");
  for (size_t i = 2; i < lines.size(); ++i) {
    int prev = std::stoi(nlohmann::json::parse(lines[i - 1])["type"].get<std::string>().substr(1));
    int cur = std::stoi(nlohmann::json::parse(lines[i])["type"].get<std::string>().substr(1));
    EXPECT_EQ(cur, prev + 1);
  }
  // The file stays near the cap.
  EXPECT_LE(fs::file_size(dir / "s1.jsonl"), 4096u + 200u);
}

TEST(TraceWriterTest, NoMarkerWhenTheFileKeepsEveryEventItHeld) {
  TempDir dir;
  // One big event passes the cap alone; the rewrite keeps it and drops nothing.
  Writer writer({.dir = dir.path(), .max_events = 20, .max_bytes = 1000});
  // The first line picked for a rewrite skips the size check, so this one stays although it
  // exceeds half the cap. The file's count of 1 equals the 1 kept, hence no marker.
  writer.Append(Make("s1", "big", {{"pad", std::string(1200, 'x')}}));
  std::vector<std::string> lines = Lines(dir / "s1.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "big");
}

TEST(TraceWriterTest, LinesFromEarlierRunsDoNotCountAndAreDroppedByARewrite) {
  TempDir dir;
  // 3001 bytes are already there, three times the cap, but the writer counts just the bytes it
  // wrote itself, so the first event doesn't set off a rewrite.
  dir.Write("s1.jsonl", std::string(3000, 'o') + "\n");
  Writer writer({.dir = dir.path(), .max_events = 20, .max_bytes = 1000});
  writer.Append(Make("s1", "first"));
  EXPECT_EQ(Lines(dir / "s1.jsonl").size(), 2u);  // appended, no rewrite yet
  // 15 * 60 = 900 bytes of padding plus the JSON around it pass the cap of 1000. The rewrite takes
  // its lines from the ring, which doesn't hold the old line, so that line goes.
  for (int i = 0; i < 15; ++i) writer.Append(Make("s1", "n", {{"pad", std::string(60, 'y')}}));
  for (const std::string& line : Lines(dir / "s1.jsonl")) {
    EXPECT_EQ(line.find("ooo"), std::string::npos);
  }
}

TEST(TraceWriterTest, IdleFilesAreClosedAndReopened) {
  TempDir dir;
  FakeClock clock;
  Writer writer({.dir = dir.path(),
                 .idle_close = std::chrono::minutes(2),
                 .max_open_files = 3,
                 .clock = &clock});
  for (int i = 0; i < 3; ++i) writer.Append(Make("cron-" + std::to_string(i), "run"));
  EXPECT_EQ(writer.OpenFiles(), 3u);

  // A fourth session closes the longest unused file.
  writer.Append(Make("cron-3", "run"));
  // Room is made before the new file is opened, so the count doesn't go above the limit of 3.
  EXPECT_EQ(writer.OpenFiles(), 3u);

  // Two idle minutes later the next event closes the idle ones.
  clock.Advance(std::chrono::minutes(3));
  // The sweep runs inside Append, before this session's file is opened, and at most once per
  // quarter of idle_close, here 30 seconds. Three minutes is past both that and the 2 minute idle
  // limit, so three files close and one opens.
  writer.Append(Make("live", "step"));
  EXPECT_EQ(writer.OpenFiles(), 1u);

  // A closed session's file is opened again and appended to.
  writer.Append(Make("cron-0", "again"));
  // Reopening appends: the "run" line from before the close is still there, followed by "again".
  EXPECT_EQ(Lines(dir / "cron-0.jsonl").size(), 2u);
  EXPECT_EQ(writer.OpenFiles(), 2u);
}

TEST(TraceWriterTest, AReleasedSessionHoldsNoFileUntilItsNextEvent) {
  TempDir dir;
  Writer writer({.dir = dir.path()});
  // 40 sessions exceed the default limit of 32 open files, but with a release after each turn the
  // limit doesn't come into play.
  for (int turn = 0; turn < 40; ++turn) {
    const std::string sid = "turn-" + std::to_string(turn);
    writer.Append(Make(sid, "step"));
    writer.Append(Make(sid, "done"));
    writer.Release(sid);
    EXPECT_EQ(writer.OpenFiles(), 0u) << sid;
  }
  // Releasing an unknown session does nothing and creates no entry for it.
  writer.Release("never-seen");
  writer.Append(Make("turn-0", "again"));
  EXPECT_EQ(writer.OpenFiles(), 1u);
  EXPECT_EQ(Lines(dir / "turn-0.jsonl").size(), 3u);
}

TEST(TraceWriterTest, DefaultDirIsInThePerMachineFolder) {
  EXPECT_EQ(DefaultDir().filename(), "traces");
}

TEST(TraceWriterConcurrentTest, ParallelAppendsKeepEachSessionInOrder) {
  TempDir dir;
  // 6 * 300 = 1800 events fit in the default ring of 2000, and a session's 300 short lines stay
  // well below the 65536 byte cap.
  Writer writer({.dir = dir.path(), .max_bytes = 1 << 16});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        writer.Append(Make("s" + std::to_string(t), "e", {{"i", i}}));
        // Reads the ring while other threads append, so both sides contend for the same mutex.
        if (i % 50 == 0) (void)writer.Recent("", 10);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 6; ++t) {
    std::vector<std::string> lines = Lines(dir / ("s" + std::to_string(t) + ".jsonl"));
    ASSERT_FALSE(lines.empty());
    int prev = -1;
    for (const std::string& line : lines) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j["type"] == "trace_pruned") continue;
      // Order is promised within a session, not between sessions. One thread feeds each session,
      // so its numbers must rise through the file, and the last must be 299.
      EXPECT_GT(j["data"]["i"].get<int>(), prev);
      prev = j["data"]["i"].get<int>();
    }
    EXPECT_EQ(prev, 299);
  }
}

}  // namespace
}  // namespace quorel::trace
