/*
 * Checks how long a deleted session can still be brought back and what remains once that time has
 * passed. The tests save sessions with usage, delete them and move a test clock, then judge the
 * outcome twice: through the store's own calls and through raw SQL, which also sees rows that are
 * merely marked as deleted. Environment and config settings take effect when the store opens, so
 * the fixture closes and reopens it on the same database to change them. Expired deletions are
 * followed through a restore, a reopen and the janitor's tick. The later cases hold that a late
 * save, direct or queued, does not revive a deleted session.
 */
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/persist/queue.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using base::testing::LogCapture;
using testing::Exec;
using testing::Msg;
using testing::Query;
using testing::StoreTest;
using namespace std::chrono_literals;

class UndoWindowTest : public StoreTest {
 protected:
  // The environment belongs to the whole process, so a value left behind would set the window of
  // the next test that opens a store.
  void TearDown() override {
    StoreTest::TearDown();
    unsetenv(std::string(kUndoWindowEnv).c_str());
  }
  // Closes the store before changing the variable, because the value is picked up while opening.
  // The database file stays, so sessions saved earlier are still there after the reopen.
  void OpenWithEnv(const char* value) {
    ASSERT_TRUE(store_->Close().has_value());
    store_.reset();
    setenv(std::string(kUndoWindowEnv).c_str(), value, 1);
    Open();
  }
  // The source "fact" matters: such a row also feeds the daily and per-session totals, so tests
  // can compare what a purge removes with what it keeps. One call adds 1 call, 10 input and 5
  // output tokens.
  void SaveWithUsage(std::string_view id) {
    MustSave({.id = std::string(id), .messages = {Msg("user", "hi")}});
    ASSERT_TRUE(store_
                    ->AddUsage(ctx_, {.session_id = std::string(id),
                                      .ts = clock_.Now(),
                                      .model = "m",
                                      .input_tokens = 10,
                                      .output_tokens = 5,
                                      .source = "fact"})
                    .has_value());
  }
  // Applies no deleted_at filter, so a soft-deleted session still counts as "1" and "0" means the
  // row is really gone. The names go into the SQL as they are, so an id must not contain a quote.
  std::string Count(std::string_view table, std::string_view id) {
    const std::string_view column = table == "sessions" ? "id" : "session_id";
    return Query(DbPath(),
                 fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, id));
  }
};

TEST_F(UndoWindowTest, ZeroWindowDeletesAtOnce) {
  OpenWithEnv("0");
  EXPECT_EQ(store_->UndoWindow(), 0s);
  SaveWithUsage("s1");
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  // With no window the row is removed rather than marked, and its usage rows go with it. A restore
  // therefore finds nothing to work on.
  EXPECT_EQ(Count("sessions", "s1"), "0");
  EXPECT_EQ(Count("usage", "s1"), "0");
  auto restored = store_->RestoreSession(ctx_, "s1");
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().Is(kSessionNotFound));
  auto again = store_->DeleteSession(ctx_, "s1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().What(), "session s1 not found");
}

TEST_F(UndoWindowTest, RestoreWithinTheWindowBringsEverythingBack) {
  // Neither the environment nor the config sets a window here, so this is the built-in default.
  EXPECT_EQ(store_->UndoWindow(), 30s);
  SaveWithUsage("s1");
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  // A soft delete stamps the row with the clock's time in whole Unix seconds; a live row holds 0.
  EXPECT_EQ(Query(DbPath(), "SELECT deleted_at FROM sessions"),
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
                    .count()));
  // To a second delete, a soft-deleted session counts as missing, so deleting again cannot extend
  // the window.
  auto twice = store_->DeleteSession(ctx_, "s1");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().What(), "session s1 not found");

  // The window is 30 s and excludes its end: 29 s after the deletion a restore still works, while
  // the next test shows that 30 s is too late.
  clock_.Advance(29s);
  ASSERT_TRUE(store_->RestoreSession(ctx_, "s1").has_value());
  EXPECT_EQ(MustGet("s1").messages.size(), 1u);
  EXPECT_EQ(Count("usage", "s1"), "1");
  // Restoring a live session gets its own error, distinct from "not found", so a caller can tell
  // the two apart.
  auto live = store_->RestoreSession(ctx_, "s1");
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().What(), "session s1 is not deleted");
}

TEST_F(UndoWindowTest, PassedWindowIsPurgedBeforeARestore) {
  SaveWithUsage("s1");
  EXPECT_FALSE(store_->WasPurged(ctx_, "s1").value());
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  EXPECT_FALSE(store_->WasPurged(ctx_, "s1").value()) << "still within its undo window";
  // Exactly the length of the window, which already counts as passed.
  clock_.Advance(30s);
  auto restored = store_->RestoreSession(ctx_, "s1");
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().Is(kSessionNotFound));
  // The answer differs from that for an id that was never saved, so a trace of the purged id has
  // to outlive its row.
  EXPECT_TRUE(store_->WasPurged(ctx_, "s1").value());
  EXPECT_FALSE(store_->WasPurged(ctx_, "never-saved").value());
  EXPECT_EQ(Count("usage", "s1"), "0");
  // The totals keep the purged session's share.
  EXPECT_EQ(Query(DbPath(), "SELECT calls FROM usage_session WHERE session_id = 's1'"), "1");
  EXPECT_EQ(Query(DbPath(), "SELECT input_tokens FROM usage_daily"), "10");
}

// One session is already deleted, one is live and one is archived when everything is deleted, so
// the three ways into the deleted state are restored together.
TEST_F(UndoWindowTest, DeleteAllIncludesArchivedAndRestoreAllCounts) {
  SaveWithUsage("s1");
  SaveWithUsage("s2");
  MustSave({.id = "s3", .archived = true});
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  ASSERT_TRUE(store_->DeleteAllSessions(ctx_).has_value());
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM sessions WHERE deleted_at = 0"), "0");
  auto restored = store_->RestoreAllSessions(ctx_);
  ASSERT_TRUE(restored.has_value());
  // The count includes s1, which was deleted on its own before the bulk delete: s1, s2 and s3 make
  // 3.
  EXPECT_EQ(*restored, 3);
  // The archived flag survives deletion and restore: s1 and s2 return to the normal list, s3 to
  // the archived one.
  EXPECT_EQ(store_->ListSessions(ctx_)->size(), 2u);
  EXPECT_EQ(store_->ListArchivedSessions(ctx_)->size(), 1u);
}

TEST_F(UndoWindowTest, DeleteAllWithZeroWindowRemovesEverything) {
  OpenWithEnv("0");
  SaveWithUsage("s1");
  SaveWithUsage("s2");
  ASSERT_TRUE(store_->DeleteAllSessions(ctx_).has_value());
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM usage"), "0");
  // The raw usage rows are gone, but the per-session totals still hold one call for s1 and one for
  // s2.
  EXPECT_EQ(Query(DbPath(), "SELECT SUM(calls) FROM usage_session"), "2");
}

// The removal of sessions and usage rows is one transaction: when removing the
// sessions fails, the usage rows are still there.
TEST_F(UndoWindowTest, DeleteAllWithZeroWindowIsAllOrNothing) {
  OpenWithEnv("0");
  SaveWithUsage("s1");
  // Makes SQLite refuse to delete from sessions, with 'kept' as the error text. Both delete paths
  // below must then report it behind their own prefix and leave the usage row in place.
  Exec(DbPath(),
       "CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto all = store_->DeleteAllSessions(ctx_);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().What(), "delete all sessions: kept");
  auto one = store_->DeleteSession(ctx_, "s1");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().What(), "delete session: kept");
  EXPECT_EQ(Count("sessions", "s1"), "1");
  EXPECT_EQ(Count("usage", "s1"), "1");
}

// Usage can be recorded for an id that has no session row. Deleting such an id fails as not found,
// and that failure must not take the usage along.
TEST_F(UndoWindowTest, PurgeOfAnUnknownSessionKeepsItsUsage) {
  OpenWithEnv("0");
  ASSERT_TRUE(store_->AddUsage(ctx_, {.session_id = "ghost", .input_tokens = 1, .source = "fact"})
                  .has_value());
  EXPECT_EQ(store_->DeleteSession(ctx_, "ghost").error().What(), "session ghost not found");
  EXPECT_EQ(Count("usage", "ghost"), "1");
}

// The environment value comes first, then the config row, then the default of 30 s. A value that
// cannot be used logs a line and passes the choice on to the next source.
TEST_F(UndoWindowTest, WindowSettingSources) {
  struct Case {
    const char* env;     // nullptr: unset
    const char* config;  // nullptr: no row
    base::Duration want;
    std::string_view log;
  };
  // Surrounding spaces and a leading plus are accepted, so " 45 " gives 45 s and "+7" gives 7 s. A
  // negative number is refused like a word: "-5" is logged and the config's 12 is used. A number
  // that is too large is not refused but cut to kMaxUndoWindow, without a log line.
  const Case cases[] = {
      {" 45 ", nullptr, 45s, ""},
      {"+7", nullptr, 7s, ""},
      {"-5", "12", 12s,
       "[session] QUOREL_SESSION_UNDO_SECONDS=\"-5\" не число — беру окно из config"},
      {"abc", nullptr, 30s,
       "[session] QUOREL_SESSION_UNDO_SECONDS=\"abc\" не число — беру окно из config"},
      {"", "12", 12s, ""},
      {nullptr, " 0 ", 0s, ""},
      {nullptr, "x1", 30s,
       "[session] config session_undo_window_seconds=\"x1\" не число — беру дефолт 30s"},
      {nullptr, nullptr, 30s, ""},
      {"99999999999999", nullptr, kMaxUndoWindow, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + " / " + (c.config ? c.config : "-"));
    // The store has to be closed first, as the new settings are seen only by the next Open.
    ASSERT_TRUE(store_->Close().has_value());
    store_.reset();
    // The database is shared by the cases, so the row of the previous case has to go before this
    // one is set up.
    Exec(DbPath(), "DELETE FROM config");
    if (c.config != nullptr) {
      Exec(DbPath(), fmt::format("INSERT INTO config VALUES ('session_undo_window_seconds', '{}')",
                                 c.config));
    }
    if (c.env != nullptr) {
      setenv(std::string(kUndoWindowEnv).c_str(), c.env, 1);
    } else {
      // Needed even for "unset" cases, since an earlier case may have left its value in the
      // environment.
      unsetenv(std::string(kUndoWindowEnv).c_str());
    }
    // Has to exist before Open, which is when the warnings are written. The exact comparison below
    // also proves that a good setting logs nothing.
    LogCapture logs;
    Open();
    EXPECT_EQ(store_->UndoWindow(), c.want);
    EXPECT_EQ(logs.Text(), c.log);
  }
}

TEST_F(UndoWindowTest, SetUndoWindowClamps) {
  store_->SetUndoWindow(-5s);
  EXPECT_EQ(store_->UndoWindow(), 0s);
  // Two hundred years, far past the limit. The purge that follows checks that even the longest
  // window leaves a fresh deletion alone and reports 0 removed.
  store_->SetUndoWindow(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(store_->UndoWindow(), kMaxUndoWindow);
  SaveWithUsage("s1");
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  auto purged = store_->PurgeExpiredDeletions(ctx_);
  ASSERT_TRUE(purged.has_value());
  EXPECT_EQ(*purged, 0);
}

TEST_F(UndoWindowTest, ExpiredDeletionsArePurgedOnOpen) {
  SaveWithUsage("s1");
  SaveWithUsage("s2");
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  ASSERT_TRUE(store_->Close().has_value());
  store_.reset();
  // Time passes while the store is closed, so the purge can only come from the next Open. At 31 s,
  // s1 is past its 30 s window; s2 was not deleted and must stay.
  clock_.Advance(31s);
  LogCapture logs;
  Open();
  EXPECT_EQ(logs.Text(), "[session] purge on open: 1 session(s)");
  EXPECT_EQ(Query(DbPath(), "SELECT group_concat(id) FROM sessions"), "s2");
}

// The tick is half the window, kept between 250 ms and 5 s. Thus 30 s gives 15 s and is cut to 5
// s, 2 s gives 1 s unchanged, and 300 ms gives 150 ms and is raised to 250 ms. The lower bound
// keeps a zero window from producing a zero tick.
TEST(JanitorTickTest, HalfTheWindowWithinBounds) {
  struct Case {
    base::Duration window;
    base::Duration want;
  };
  const Case cases[] = {{30s, 5s}, {2s, 1s}, {300ms, 250ms}, {0s, 250ms}, {1h, 5s}};
  for (const Case& c : cases) EXPECT_EQ(JanitorTick(c.window), c.want);
}

using JanitorTest = UndoWindowTest;

TEST_F(JanitorTest, PurgesOnItsTick) {
  OpenWithEnv("2");  // tick 1 s
  SaveWithUsage("s1");
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  LogCapture logs;
  // The janitor has to be asleep on the test clock before time moves, or the advance could come
  // too early to wake it. The same wait is repeated before the second step.
  clock_.AwaitSleepers(1);
  clock_.Advance(1s);  // window not yet passed
  clock_.AwaitSleepers(1);
  clock_.Advance(1s);
  // Advancing the clock wakes the janitor but does not wait for its work, so the log is polled in
  // real time, for up to 10000 sleeps of 1 ms.
  for (int i = 0; i < 10000 && !logs.Contains("[session] janitor purged 1 session(s)"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // An exact match, so the first tick, at 1 s of a 2 s window, logged no purge.
  EXPECT_EQ(logs.Text(), "[session] janitor purged 1 session(s)");
  EXPECT_EQ(Count("sessions", "s1"), "0");
}

// A deletion queued under the session's id wins over a save of that session
// queued after it in the same batch.
TEST_F(UndoWindowTest, QueuedSaveAfterQueuedDeleteDoesNotRevive) {
  SaveWithUsage("s1");
  auto queue = persist::Queue::New(clock_);
  ASSERT_TRUE(queue.has_value());
  // Taken while the session is live, as a writer would hold it, then given a second message so
  // that a save that slipped through would show.
  Session copy = MustGet("s1");
  copy.messages.push_back(Msg("assistant", "late answer"));
  LogCapture logs;
  (*queue)->Enqueue(
      {.key = "s1", .apply = [&] { return store_->DeleteSession(ctx_, "s1"); }, .tombstone = true});
  (*queue)->Enqueue({.key = "s1", .apply = [&, copy] { return store_->SaveSession(ctx_, copy); }});
  // Waits for both queued operations; the checks below would otherwise race with them.
  ASSERT_TRUE((*queue)->Barrier(ctx_).has_value());
  (*queue)->Close();
  EXPECT_TRUE(store_->GetSessionStrict(ctx_, "s1").error().Is(kSessionNotFound));
  // The soft-deleted row still holds its one original message, not the two of the late copy. The
  // log line then shows that the queue itself dropped the save.
  EXPECT_EQ(Query(DbPath(), "SELECT messages_count FROM sessions"), "1");
  EXPECT_TRUE(logs.Contains("[persist] dropping op (key=\"s1\")"));
}

// A deleted session stays deleted until the user restores it, whatever
// saves arrive later: a save never touches a soft-deleted row (undo brings
// back what was deleted, not an empty "New Session"), nor revives a purged id.
TEST_F(UndoWindowTest, SavesOfADeletedSessionChangeNothing) {
  // The window is passed through the environment, and wait is how far the clock moves after the
  // delete. Together they decide whether the row is still marked or already purged when the late
  // save arrives.
  struct Case {
    std::string_view name;
    const char* window;
    bool delete_all;
    base::Duration wait;
  };
  const Case kCases[] = {
      {"soft-deleted", "30", false, 0s},
      {"purged at once", "0", false, 0s},
      {"purged after its window", "30", false, 31s},
      {"all purged at once", "0", true, 0s},
      {"all soft-deleted", "30", true, 0s},
  };
  // The cases run on one database and one clock, so the id is built from the case name to keep
  // them apart.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenWithEnv(c.window);
    const std::string id = fmt::format("s-{}", c.name);
    MustSave({.id = id, .name = "kept", .messages = {Msg("user", "hi")}});
    Session late = MustGet(id);
    ASSERT_TRUE((c.delete_all ? store_->DeleteAllSessions(ctx_) : store_->DeleteSession(ctx_, id))
                    .has_value());
    // Purging explicitly settles the state before the save, whether or not the janitor has run. It
    // removes nothing while the window is still open.
    clock_.Advance(c.wait);
    (void)store_->PurgeExpiredDeletions(ctx_);

    LogCapture logs;
    // An emptied copy makes the damage visible: if the save got through, the restored session
    // would have lost its name and message.
    late.name = "";
    late.messages.clear();
    // The save reports success although nothing is written; the log line is the sign that it was
    // dropped.
    ASSERT_TRUE(store_->SaveSession(ctx_, late).has_value());
    EXPECT_TRUE(logs.Contains(fmt::format("[session] save of deleted session \"{}\" dropped", id)));
    EXPECT_TRUE(store_->GetSessionStrict(ctx_, id).error().Is(kSessionNotFound));
    // Only the two soft-deleted cases can be restored. In the other three the row is gone, and the
    // save must not have created it anew.
    if (std::string_view(c.window) == "30" && c.wait == 0s) {
      ASSERT_TRUE(store_->RestoreSession(ctx_, id).has_value());
      Session restored = MustGet(id);
      EXPECT_EQ(restored.name, "kept");
      EXPECT_EQ(restored.messages.size(), 1u);
      // Once restored, the session saves as before.
      restored.messages.push_back(Msg("assistant", "hello"));
      MustSave(restored);
      EXPECT_EQ(MustGet(id).messages.size(), 2u);
    } else {
      EXPECT_EQ(Count("sessions", id), "0");
    }
  }
}

}  // namespace
}  // namespace quorel::session
