// Crash loop: a child process saves a growing session and its usage through the
// write-behind queue until it is killed with SIGKILL; the database must then
// open cleanly, pass the integrity check and hold every write the child had
// reported as done.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/persist/queue.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using testing::Msg;
using testing::Query;
using namespace std::chrono_literals;

// Holds the database path in the child's environment; its presence turns this test binary into the
// writer.
constexpr std::string_view kChildEnv = "QUOREL_SESSION_CRASH_CHILD";
constexpr std::string_view kSessionId = "crash";

// Calls write directly, so no reported line is left in a stdio buffer when SIGKILL arrives.
void Report(const std::string& line) {
  const std::string out = line + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

// The child's whole life: save, record usage, report, until killed.
[[noreturn]] void RunCrashChild(const char* path) {
  const auto ctx = base::Context::Background();
  auto store = NewStore(ctx, path);
  if (!store) {
    Report("error " + store.error().What());
    // _exit skips atexit handlers and static destructors, which fits a process that is still in
    // static initialisation.
    _exit(2);
  }
  auto queue =
      persist::Queue::New(base::SystemClock::Get(), {.flush_interval = 2ms, .max_batch = 8});
  if (!queue) _exit(3);
  SqliteSessionStore* db = store->get();
  Session session = db->GetSession(ctx, kSessionId).value();
  // Later rounds carry on from the stored history: with 57 messages found, n starts at 58. So n is
  // the message count after each push, and "saved 58" says that 58 messages are stored.
  for (int64_t n = static_cast<int64_t>(session.messages.size()) + 1;; ++n) {
    session.messages.push_back(
        Msg(n % 2 == 1 ? "user" : "assistant", std::string(3000, 'x') + std::to_string(n)));
    (*queue)->Enqueue({.key = std::string(kSessionId), .apply = [db, ctx, copy = session, n] {
                         // The work holds its own copy of the session, because the loop keeps
                         // appending to the original while entries wait.
                         auto r = db->SaveSession(ctx, copy);
                         // Reported only after the save has succeeded, so the parent can hold the
                         // database to every number it reads.
                         if (r) Report("saved " + std::to_string(n));
                         return r;
                       }});
    (*queue)->Enqueue({.apply = [db, ctx] {
      auto r = db->AddUsage(ctx, {.session_id = std::string(kSessionId),
                                  .ts = base::SystemClock::Get().Now(),
                                  .model = "m",
                                  .input_tokens = 3,
                                  .output_tokens = 1,
                                  .source = "fact"});
      if (r) Report("usage");
      return r;
    }});
    // Waits for the queue after every 16 messages, so the loop cannot run far ahead of the
    // database.
    if (n % 16 == 0) (void)(*queue)->Barrier(ctx);
  }
}

// In the child this runs before main and never returns.
const bool kIsCrashChild = [] {
  // Static initialisation order is fixed only within a file, so this relies on constants such as
  // kChildEnv. The parent has no such variable and goes on to main.
  if (const char* path = std::getenv(std::string(kChildEnv).c_str())) RunCrashChild(path);
  return false;
}();

// from_chars leaves v alone when it can read no number, so such text gives -1, which no count can
// be.
int64_t ParseCount(std::string_view text) {
  int64_t v = -1;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Three rounds on one database: start a child, read its reports until 40 saves are acknowledged,
// kill it, check the file. The acknowledged counts run on across rounds, so earlier writes must
// survive the later crashes too.
TEST(SessionCrashTest, KilledWriterLosesAtMostTheBatchInFlight) {
  base::testing::TempDir tmp;
  const auto db = tmp / "quorel.db";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  int64_t acknowledged_saves = 0;
  int64_t acknowledged_usage = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    base::ProcessOptions options;
    options.argv = {self};
    options.env = base::EnvSet(base::Environ(), kChildEnv, db.string());
    options.kill_grace = 100ms;
    auto child = base::ChildProcess::Start(options);
    ASSERT_TRUE(child.has_value()) << child.error().What();
    // One deadline covers the round's reads and the wait, so a hanging child fails the test
    // instead of blocking it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    int64_t saves_this_round = 0;
    while (saves_this_round < 40) {
      auto line = (*child)->ReadLine(ctx, 4096);
      ASSERT_TRUE(line.has_value()) << line.error().What() << (*child)->StderrTail();
      if (line->starts_with("saved ")) {
        // Save lines carry a running total, so the highest one counts; usage lines carry no number
        // and are added up.
        acknowledged_saves = std::max(acknowledged_saves, ParseCount(line->substr(6)));
        ++saves_this_round;
      } else if (*line == "usage") {
        ++acknowledged_usage;
      } else {
        FAIL() << *line;
      }
    }
    ASSERT_EQ(kill((*child)->pid(), SIGKILL), 0);
    auto status = (*child)->Wait(ctx);
    ASSERT_TRUE(status.has_value());
    // Death by signal is given as 128 plus the signal, here 128 + 9 = 137; another status would
    // mean the child ended by itself.
    EXPECT_EQ(*status, 128 + SIGKILL);
    cancel();

    // Runs before NewStore, so the check comes before the migration has touched the file.
    EXPECT_EQ(Query(db, "PRAGMA integrity_check"), "ok");
    auto store = NewStore(base::Context::Background(), db);
    ASSERT_TRUE(store.has_value()) << store.error().What();
    auto session = (*store)->GetSessionStrict(base::Context::Background(), kSessionId);
    ASSERT_TRUE(session.has_value());
    // At least, not equal: the child may have stored a save and been killed before its report was
    // written or read.
    EXPECT_GE(static_cast<int64_t>(session->messages.size()), acknowledged_saves);
    EXPECT_EQ(Query(db, "SELECT messages_count = json_array_length(messages) FROM sessions"), "1");
    // Usage rows and both totals moved together.
    const int64_t rows = ParseCount(Query(db, "SELECT COUNT(*) FROM usage"));
    EXPECT_GE(rows, acknowledged_usage);
    EXPECT_EQ(Query(db, "SELECT calls FROM usage_session"), std::to_string(rows));
    EXPECT_EQ(Query(db, "SELECT SUM(calls) FROM usage_daily"), std::to_string(rows));
    // Each call records 3 input tokens, so 50 rows must total 150.
    EXPECT_EQ(Query(db, "SELECT SUM(input_tokens) FROM usage_session"), std::to_string(3 * rows));
    // Raises the base to what is stored, including rows whose report was never read. If 45 rows
    // are here and the next round reports 40 more, at least 85 must follow.
    acknowledged_usage = rows;
    ASSERT_TRUE((*store)->Close().has_value());
  }
}

}  // namespace
}  // namespace quorel::session
