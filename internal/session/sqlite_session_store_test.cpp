/*
 * Checks the session store against real SQLite files: opening and migrating them, saving and
 * loading, lists, forks, the archive flag, soft deletion, the actual route and protected settings,
 * with random session names at the end. Most tests act through the fixture's store_ and then read
 * the same file by path with Query, so stored rows are checked apart from what the store returns.
 * Exec changes rows behind the store's back to set up states its own calls would not produce. Time
 * comes from clock_, which the tests advance by hand, so stamps are compared for equality and list
 * order is exact. LogCapture sees only what is logged while it lives, so where it is declared
 * decides what a quiet-log check covers.
 */
#include "internal/session/sqlite_session_store.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/log_capture.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/random_name.h"
#include "internal/session/store_sql.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using base::testing::LogCapture;
using ::testing::ElementsAre;
using testing::Exec;
using ::testing::HasSubstr;
using testing::Msg;
using testing::Query;
using testing::StoreTest;
using namespace std::chrono_literals;

using SessionStoreTest = StoreTest;

// Columns in the order a new database declares them, joined with "|" the way Query joins rows. A
// column added to the schema must be added here in the same position.
constexpr std::string_view kAllColumns =
    "id|name|model|mode|messages|parent_id|created_at|updated_at|messages_count|archived|"
    "sent_len|model_actual|provider_actual|deleted_at|last_user_message";

// Opening runs the schema steps each time, so on an up-to-date file they must change nothing and
// log nothing.
TEST_F(SessionStoreTest, NewDatabaseHasEveryColumnAndReopeningIsQuiet) {
  EXPECT_EQ(Query(DbPath(), "SELECT name FROM pragma_table_info('sessions') ORDER BY cid"),
            kAllColumns);
  // WAL mode is recorded in the database file itself, so a query that goes by path sees what the
  // store set.
  EXPECT_EQ(Query(DbPath(), "PRAGMA journal_mode"), "wal");
  // Declared after the fixture's first open, so it covers the reopening alone.
  LogCapture logs;
  Reopen();
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(Query(DbPath(), "SELECT name FROM pragma_table_info('sessions') ORDER BY cid"),
            kAllColumns);
}

// An old database as an earlier version left it, written by the sqlite3 program.
TEST_F(SessionStoreTest, OldDatabaseIsMigratedInPlace) {
  struct Case {
    std::string_view name;
    std::string_view create;
  };
  // The two shapes differ in parent_id, which the second table lacks. INSERT gives values by
  // position, so each row must follow its own table's column order. The history ends with an
  // internal user message and holds JSON escapes for angle brackets, which the preview check below
  // relies on.
  const Case cases[] = {
      {"eight columns",
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', model TEXT "
       "NOT NULL DEFAULT 'deepseek-v4-flash', mode TEXT NOT NULL DEFAULT 'auto', messages TEXT "
       "NOT NULL DEFAULT '[]', parent_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL);"
       "INSERT INTO sessions VALUES ('old-1', 'Old one', 'm1', 'plan', "
       "'[{\"role\":\"user\",\"content\":\"first\"},{\"role\":\"assistant\",\"content\":\"a\"},"
       "{\"role\":\"user\",\"content\":\"second \\u003cq\\u003e\"},"
       "{\"role\":\"user\",\"content\":\"note\",\"internal\":true}]', '', "
       "'2025-01-01T10:00:00+03:00', '2025-01-01T10:05:00+03:00');"},
      {"seven columns",
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', model TEXT "
       "NOT NULL DEFAULT 'deepseek-v4-flash', mode TEXT NOT NULL DEFAULT 'auto', messages TEXT "
       "NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
       "INSERT INTO sessions VALUES ('old-1', 'Old one', 'm1', 'plan', "
       "'[{\"role\":\"user\",\"content\":\"first\"},{\"role\":\"assistant\",\"content\":\"a\"},"
       "{\"role\":\"user\",\"content\":\"second \\u003cq\\u003e\"},"
       "{\"role\":\"user\",\"content\":\"note\",\"internal\":true}]', "
       "'2025-01-01T10:00:00+03:00', '2025-01-01T10:05:00+03:00');"},
  };
  // Two "fact" rows fall on one day and a "summary" row on the next, so a backfill that took in
  // the summary would show up as an extra day and as larger session totals.
  constexpr std::string_view kOldUsage =
      "CREATE TABLE usage (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, ts "
      "TEXT NOT NULL, model TEXT NOT NULL DEFAULT '', input_tokens INTEGER NOT NULL DEFAULT 0, "
      "output_tokens INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'fact');"
      "INSERT INTO usage (session_id, ts, model, input_tokens, output_tokens, source) VALUES "
      "('old-1', '2025-01-01T07:00:00Z', 'm1', 100, 10, 'fact'),"
      "('old-1', '2025-01-01T08:00:00Z', 'm1', 50, 5, 'fact'),"
      "('old-1', '2025-01-02T00:00:01Z', 'm1', 7, 7, 'summary');";
  // The fixture's store is stopped first, so its janitor cannot add to the logs captured below.
  ASSERT_TRUE(store_->Close().has_value());
  store_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp_ / (std::string(c.name) + ".db");
    // The SQL goes to sqlite3 on standard input, so this test needs that program on the machine.
    base::ProcessOptions sqlite3;
    sqlite3.argv = {"sqlite3", path.string()};
    sqlite3.stdin_data = std::string(c.create) + std::string(kOldUsage);
    auto run = base::RunProcess(ctx_, sqlite3);
    ASSERT_TRUE(run.has_value()) << run.error().What();
    ASSERT_EQ(run->exit_code, 0) << run->err;

    // Starts before the migration and lives to the end of the loop pass, so the later check also
    // covers the second opening.
    LogCapture logs;
    auto store = NewStore(ctx_, path, clock_);
    ASSERT_TRUE(store.has_value()) << store.error().What();
    EXPECT_EQ(logs.Text(), "");
    // Compared by name and not with kAllColumns, because columns added to an existing table need
    // not stand where a new table has them. Both sides are sorted by the database, so they share
    // one sort order.
    EXPECT_EQ(Query(path, "SELECT name FROM pragma_table_info('sessions') ORDER BY name"),
              Query(path,
                    "SELECT name FROM (SELECT 'id' AS name UNION SELECT 'name' UNION "
                    "SELECT 'model' UNION SELECT 'mode' UNION SELECT 'messages' UNION "
                    "SELECT 'parent_id' UNION SELECT 'created_at' UNION SELECT "
                    "'updated_at' UNION SELECT 'messages_count' UNION SELECT 'archived' "
                    "UNION SELECT 'sent_len' UNION SELECT 'model_actual' UNION SELECT "
                    "'provider_actual' UNION SELECT 'deleted_at' UNION SELECT "
                    "'last_user_message') ORDER BY name"));

    // The strict call matters here: GetSession would hide a lost row behind a fresh session.
    auto s = (*store)->GetSessionStrict(ctx_, "old-1");
    ASSERT_TRUE(s.has_value()) << s.error().What();
    EXPECT_EQ(s->name, "Old one");
    EXPECT_EQ(s->mode, "plan");
    EXPECT_FALSE(s->archived);
    EXPECT_EQ(s->messages.size(), 4u);
    // The stored 10:00 at +03:00 is the same instant as 07:00 UTC, so the offset must be honoured
    // on reading.
    EXPECT_EQ(s->created_at, base::ParseRfc3339("2025-01-01T07:00:00Z").value());
    // Zero marks a live row; any other stamp in a migrated row would hide the old session from the
    // lists.
    EXPECT_EQ(Query(path, "SELECT deleted_at FROM sessions"), "0");

    auto list = (*store)->ListSessions(ctx_);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // The count takes in the internal message, while the preview skips it and falls back to the
    // third message with its escapes decoded.
    EXPECT_EQ((*list)[0].message_count, 4);
    EXPECT_EQ((*list)[0].last_user_message, "second <q>");

    // Both totals are filled from the "fact" rows alone.
    auto daily = (*store)->DailyUsage(ctx_);
    ASSERT_TRUE(daily.has_value());
    // Input is 100 + 50 = 150 and output 10 + 5 = 15 over two calls. Live recording differs from
    // this backfill: AddUsage counts "summary" rows in the totals too.
    EXPECT_THAT(*daily, ElementsAre(DailyUsage{.day = "2025-01-01",
                                               .model = "m1",
                                               .calls = 2,
                                               .input_tokens = 150,
                                               .output_tokens = 15}));
    auto per_session = (*store)->AllSessionUsage(ctx_);
    ASSERT_TRUE(per_session.has_value());
    EXPECT_THAT(*per_session,
                ElementsAre(SessionUsage{
                    .session_id = "old-1", .calls = 2, .input_tokens = 150, .output_tokens = 15}));
    ASSERT_TRUE((*store)->Close().has_value());

    // Opening again adds nothing.
    auto again = NewStore(ctx_, path, clock_);
    ASSERT_TRUE(again.has_value());
    // A backfill that ran again and added to the totals would give 4 here.
    EXPECT_EQ(Query(path, "SELECT calls FROM usage_daily"), "2");
    EXPECT_EQ(logs.Text(), "");
    ASSERT_TRUE((*again)->Close().has_value());
  }
}

// Each file fails one stage later than the one before, and the error prefix tells which stage it
// was.
TEST_F(SessionStoreTest, OpenErrorsNameTheStep) {
  // SQLite creates a missing file but not a missing folder, so the opening itself fails.
  auto missing = NewStore(ctx_, tmp_ / "no-such-folder" / "quorel.db", clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().What(), ::testing::StartsWith("open db: "));

  tmp_.Write("junk.db", std::string(4096, 'j'));
  auto junk = NewStore(ctx_, tmp_ / "junk.db", clock_);
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().What(), ::testing::StartsWith("pragma PRAGMA journal_mode=WAL: "));

  Exec(tmp_ / "bad.db",
       "CREATE TABLE sessions (id TEXT PRIMARY KEY); CREATE VIEW usage AS SELECT 1");
  auto bad = NewStore(ctx_, tmp_ / "bad.db", clock_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().What(), ::testing::StartsWith("migrate: "));
}

TEST_F(SessionStoreTest, UnknownIdGivesFreshUnsavedSession) {
  auto s = store_->GetSession(ctx_, "nope");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, "nope");
  EXPECT_EQ(s->name, "New Session");
  EXPECT_EQ(s->mode, "auto");
  EXPECT_EQ(s->model, "");
  EXPECT_TRUE(s->messages.empty());
  // Exact equality works because clock_ stands still between the call and this check.
  EXPECT_EQ(s->created_at, clock_.Now());
  // Reading an unknown id must not create its row; only a save does.
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM sessions"), "0");

  auto strict = store_->GetSessionStrict(ctx_, "nope");
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().Is(kSessionNotFound));
  EXPECT_EQ(strict.error().What(), "session not found");
  EXPECT_TRUE(store_->SessionMode(ctx_, "nope").error().Is(kSessionNotFound));
}

// Compares whole sessions, so a field that is added to Session but not stored fails here once this
// test gives it a value.
TEST_F(SessionStoreTest, SaveAndLoadKeepEveryField) {
  provider::Message call = Msg("assistant", "let me look");
  call.reasoning_content = "thinking";
  call.tool_calls = {{.id = "c1",
                      .type = "function",
                      .function = {.name = "read", .arguments = R"({"path":"a.txt"})"}}};
  provider::Message result = Msg("tool", "file text");
  result.tool_call_id = "c1";
  result.name = "read";
  result.denied = provider::ToolDenied{.tool = "read", .reason = "outside_workspace"};
  // The quote in the id would end an SQL literal if ids were pasted into statements instead of
  // bound. The creation time lies an hour back so that it cannot be mistaken for the save time.
  Session s{.id = "x'); DROP TABLE sessions; --",
            .name = "Имя \"с\" кавычками",
            .messages = {Msg("user", "привет"), call, result},
            .model = "deepseek-v4-pro",
            .mode = "edit",
            .parent_id = "p1",
            .created_at = clock_.Now() - 1h,
            .sent_len = 2};
  clock_.Advance(10s);
  MustSave(s);
  Session loaded = MustGet(s.id);
  // Only updated_at may differ from what was passed in: the store stamps it from its clock at the
  // save, 10 seconds after the session was built.
  Session want = s;
  want.updated_at = clock_.Now();
  EXPECT_EQ(loaded, want);
  // The count includes the assistant and tool messages; the preview takes the user message alone.
  EXPECT_EQ(Query(DbPath(), "SELECT messages_count || ' ' || last_user_message FROM sessions"),
            "3 привет");
  auto mode = store_->SessionMode(ctx_, s.id);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "edit");
}

TEST_F(SessionStoreTest, ResavingKeepsCreationParentAndArchive) {
  const base::WallTime created = clock_.Now();
  MustSave({.id = "s1", .name = "one", .parent_id = "p", .created_at = created});
  ASSERT_TRUE(store_->ArchiveSession(ctx_, "s1").has_value());
  clock_.Advance(1min);
  // Parent, archived flag and creation time are given new values on purpose: they count on insert
  // only, so the update must ignore all three. Name, mode and messages are taken over.
  MustSave({.id = "s1",
            .name = "renamed",
            .messages = {Msg("user", "hi")},
            .mode = "plan",
            .parent_id = "other",
            .archived = false,
            .created_at = created + 1h});
  Session s = MustGet("s1");
  EXPECT_EQ(s.name, "renamed");
  EXPECT_EQ(s.mode, "plan");
  EXPECT_EQ(s.parent_id, "p");
  EXPECT_EQ(s.created_at, created);
  EXPECT_EQ(s.updated_at, clock_.Now());
  EXPECT_TRUE(s.archived);
}

TEST_F(SessionStoreTest, UnreadableHistoryLoadsEmpty) {
  MustSave({.id = "s1", .name = "n", .messages = {Msg("user", "hi")}});
  // Breaks the stored JSON directly, since a save through the store would write it well formed.
  // Loading must still succeed with the other fields, an empty history and a log line naming the
  // session.
  Exec(DbPath(), "UPDATE sessions SET messages = '[{not json' WHERE id = 's1'");
  LogCapture logs;
  Session s = MustGet("s1");
  EXPECT_EQ(s.name, "n");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_TRUE(logs.Contains("[session] session \"s1\": stored messages unreadable"));
}

TEST_F(SessionStoreTest, ListIsNewestFirstAtMostAHundred) {
  for (int i = 0; i < 102; ++i) {
    // Gives each session its own update time; with equal stamps the expected order would not be
    // defined.
    clock_.Advance(1s);
    MustSave({.id = "s" + std::to_string(i), .messages = {Msg("user", "q" + std::to_string(i))}});
  }
  // Carries the same stamp as s101, so it would compete for the top of the list if archived rows
  // were not filtered out.
  MustSave({.id = "arch", .archived = true});  // archived on insert
  auto list = store_->ListSessions(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().What();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().id, "s101");
  EXPECT_EQ(list->front().last_user_message, "q101");
  EXPECT_EQ(list->front().message_count, 1);
  // Saved were s0 to s101, 102 in all; the newest 100 run from s101 down to s2, so s0 and s1 fall
  // off.
  EXPECT_EQ(list->back().id, "s2");
  auto archived = store_->ListArchivedSessions(ctx_);
  ASSERT_TRUE(archived.has_value());
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ((*archived)[0].id, "arch");
  EXPECT_TRUE((*archived)[0].archived);
}

// The preview is worked out in three places: LastUserMessage, the value the list returns and an
// SQL expression. A change to the rule must be made in all of them, and each case here holds them
// to the same answer.
TEST_F(SessionStoreTest, LastUserMessageSkipsInternalMessages) {
  struct Case {
    std::string_view name;
    std::vector<provider::Message> messages;
    std::string_view want;
  };
  const Case cases[] = {
      {"newest user", {Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")}, "c"},
      {"internal skipped",
       {Msg("user", "a"), Msg("user", "note", true), Msg("assistant", "b")},
       "a"},
      {"only internal", {Msg("user", "x", true), Msg("assistant", "b")}, ""},
      {"no messages", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes this case's session the newest, so it is the front entry of the list below.
    clock_.Advance(1s);
    // The case name doubles as the id and is pasted into the SQL below, so case names must not
    // contain quotes.
    MustSave({.id = std::string(c.name), .messages = c.messages});
    EXPECT_EQ(LastUserMessage(c.messages), c.want);
    auto list = store_->ListSessions(ctx_);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->front().last_user_message, c.want);
    // The database's own computation (used for rows saved before the preview
    // was kept) agrees.
    EXPECT_EQ(Query(DbPath(), fmt::format("SELECT {} FROM sessions WHERE id = '{}'",
                                          internal::kLastUserMessageSql, c.name)),
              c.want);
  }
}

// A covering index answers the list without touching the table rows, which hold the full message
// histories. Adding a column to the list query without adding it to the index fails here.
TEST_F(SessionStoreTest, ListReadsOnlyTheCoveringIndex) {
  const std::string plan =
      Query(DbPath(), fmt::format("EXPLAIN QUERY PLAN {}", internal::kListSql), /*column=*/3);
  EXPECT_THAT(plan, HasSubstr("COVERING INDEX idx_sessions_list")) << plan;
}

TEST_F(SessionStoreTest, ListComputesMissingPreviews) {
  MustSave({.id = "s1", .messages = {Msg("user", "kept"), Msg("user", "latest")}});
  // NULL means the preview was never computed, unlike an empty string, which means there is no
  // user message to show.
  Exec(DbPath(), "UPDATE sessions SET last_user_message = NULL");
  auto list = store_->ListSessions(ctx_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().last_user_message, "latest");
  // The session was saved without a parent, so an empty parent id finds it. This query needs the
  // same fallback as the list.
  auto children = store_->GetSessionByParent(ctx_, "");
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(children->front().last_user_message, "latest");
}

// Relies on an undo window above zero. With a zero window the deletion would purge the row, and
// the mode and archive calls would find nothing.
TEST_F(SessionStoreTest, DeletedSessionIsHiddenButModeAndArchiveStillReachIt) {
  MustSave({.id = "parent", .messages = {Msg("user", "hi")}});
  MustSave({.id = "child", .mode = "plan", .parent_id = "parent"});
  ASSERT_TRUE(store_->DeleteSession(ctx_, "child").has_value());

  // The lenient call treats a deleted id like an unknown one and returns the default name, not an
  // error.
  EXPECT_EQ(store_->GetSession(ctx_, "child")->name, "New Session");
  EXPECT_TRUE(store_->GetSessionStrict(ctx_, "child").error().Is(kSessionNotFound));
  EXPECT_EQ(store_->ListSessions(ctx_)->size(), 1u);
  EXPECT_TRUE(store_->GetSessionByParent(ctx_, "parent")->empty());
  EXPECT_EQ(store_->SessionMode(ctx_, "child").value(), "plan");
  EXPECT_TRUE(store_->ArchiveSession(ctx_, "child").has_value());
  EXPECT_EQ(Query(DbPath(), "SELECT archived FROM sessions WHERE id = 'child'"), "1");
}

TEST_F(SessionStoreTest, ChildrenAndArchive) {
  MustSave({.id = "p", .name = "parent"});
  MustSave({.id = "c1", .name = "one", .messages = {Msg("user", "q")}, .parent_id = "p"});
  MustSave({.id = "c2", .name = "two", .parent_id = "p"});
  ASSERT_TRUE(store_->ArchiveSession(ctx_, "c2").has_value());
  auto children = store_->GetSessionByParent(ctx_, "p");
  ASSERT_TRUE(children.has_value());
  // A set, because children come back in no fixed order.
  std::set<std::string> ids;
  for (const auto& c : *children) {
    ids.insert(c.id);
    // Holds for c2 as well, which is archived, just as the count is 0 for c1, which has a message:
    // this query fills in neither field, so callers must not rely on them.
    EXPECT_FALSE(c.archived);
    EXPECT_EQ(c.message_count, 0);
    EXPECT_EQ(c.parent_id, "p");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"c1", "c2"}));

  ASSERT_TRUE(store_->UnarchiveSession(ctx_, "c2").has_value());
  EXPECT_FALSE(MustGet("c2").archived);
  auto missing = store_->ArchiveSession(ctx_, "ghost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "session ghost not found");
  EXPECT_EQ(store_->UnarchiveSession(ctx_, "ghost").error().What(), "session ghost not found");
}

TEST_F(SessionStoreTest, ForkCutsAtTheNextUserTurn) {
  MustSave({.id = "p",
            .name = "Parent",
            .messages = {Msg("user", "u1"), Msg("assistant", "a1"), Msg("tool", "t1"),
                         Msg("assistant", "a2"), Msg("user", "u2"), Msg("assistant", "a3")},
            .model = "m",
            .mode = "plan"});
  struct Case {
    int64_t index;
    size_t want;
  };
  // User messages stand at 0 and 4. Index 0 is a user message, so the fork ends right after it
  // with 1 message. Indexes 1 and 2 run on to just before message 4, which keeps the tool turn
  // whole and gives 4. Index 4 gives 5, and index 5 reaches the end with 6. The indexes -1 and 99
  // are out of range and count as 5, the last message.
  const Case cases[] = {{0, 1}, {1, 4}, {2, 4}, {4, 5}, {5, 6}, {-1, 6}, {99, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto fork = store_->ForkSession(ctx_, "p", c.index, "");
    ASSERT_TRUE(fork.has_value()) << fork.error().What();
    EXPECT_EQ(fork->messages.size(), c.want);
    // Loads the fork again to show that the cut history was saved, not just returned.
    EXPECT_EQ(MustGet(fork->id).messages.size(), c.want);
  }
}

TEST_F(SessionStoreTest, ForkRecordIsNamedAfterItsParent) {
  MustSave({.id = "p",
            .name = "Parent",
            .messages = {Msg("user", "u1")},
            .model = "m",
            .mode = "plan",
            .sent_len = 1});
  // The route has to be set this way, since SaveSession never writes it. With it and sent_len set
  // on the parent, the checks below prove that a fork starts without either.
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "p", "m2", "prov").has_value());
  auto fork = store_->ForkSession(ctx_, "p", 0, "");
  ASSERT_TRUE(fork.has_value());
  EXPECT_EQ(fork->name, "Parent (fork)");
  EXPECT_EQ(fork->parent_id, "p");
  EXPECT_EQ(fork->model, "m");
  EXPECT_EQ(fork->mode, "plan");
  EXPECT_EQ(fork->sent_len, 0);
  EXPECT_EQ(fork->model_actual, "");
  // The form of a random (version 4) UUID: the third group starts with the version digit 4, the
  // fourth with 8, 9, a or b for the variant.
  EXPECT_THAT(fork->id, ::testing::MatchesRegex(
                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The returned fork must equal the stored row in every field, its times included, so callers can
  // use it without loading it again.
  EXPECT_EQ(MustGet(fork->id), *fork);
  EXPECT_EQ(store_->ForkSession(ctx_, "p", 0, "Named")->name, "Named");
}

TEST_F(SessionStoreTest, ForkOfAParentWithoutMessagesFails) {
  MustSave({.id = "empty", .name = "Empty"});
  // An unknown parent gives the same error as an empty one, so callers cannot tell the two apart
  // by it.
  for (std::string_view parent : {"empty", "unknown"}) {
    SCOPED_TRACE(parent);
    auto fork = store_->ForkSession(ctx_, parent, 0, "");
    ASSERT_FALSE(fork.has_value());
    EXPECT_TRUE(fork.error().Is(base::kInvalidArgument));
    EXPECT_EQ(fork.error().What(), fmt::format("fork: parent session {} has no messages", parent));
  }
  // Only the parent is there: a refused fork leaves no row behind.
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(SessionStoreTest, SetRouteActualWritesOnlyWhatIsGiven) {
  MustSave({.id = "s1"});
  // Reads the route without a WHERE clause, so it expects the table to hold exactly one row.
  auto route = [&] {
    return Query(DbPath(), "SELECT model_actual || '/' || provider_actual FROM sessions");
  };
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "", "m", "p").has_value());
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "s1", "", "").has_value());
  EXPECT_EQ(route(), "/");
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "s1", "m1", "p1").has_value());
  EXPECT_EQ(route(), "m1/p1");
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "s1", "m2", "").has_value());
  EXPECT_EQ(route(), "m2/p1");
  ASSERT_TRUE(store_->SetRouteActual(ctx_, "s1", "", "p2").has_value());
  EXPECT_EQ(route(), "m2/p2");
  // Succeeds without a row to update. Had it inserted one, the last route() check would show a
  // second entry.
  EXPECT_TRUE(store_->SetRouteActual(ctx_, "ghost", "m", "p").has_value());
  Session s = MustGet("s1");
  EXPECT_EQ(s.model_actual, "m2");
  EXPECT_EQ(s.provider_actual, "p2");
  // A save never touches the route.
  MustSave({.id = "s1", .model_actual = "x", .provider_actual = "y"});
  EXPECT_EQ(route(), "m2/p2");
}

TEST_F(SessionStoreTest, ConfigIsAFlatMap) {
  ASSERT_TRUE(store_->SetConfig(ctx_, "provider", "deepseek").has_value());
  ASSERT_TRUE(store_->SetConfig(ctx_, "key'); --", "v1").has_value());
  // Saving an existing key replaces its value, so the map below holds a single "provider" entry.
  ASSERT_TRUE(store_->SetConfig(ctx_, "provider", "openai").has_value());
  auto config = store_->GetConfig(ctx_);
  ASSERT_TRUE(config.has_value());
  // Comparing the whole map also shows that a new database brings no settings of its own.
  EXPECT_EQ(*config,
            (std::map<std::string, std::string>{{"key'); --", "v1"}, {"provider", "openai"}}));
}

TEST_F(SessionStoreTest, SecretSettingsAreProtectedAtRestAndOldClearValuesStillRead) {
  constexpr std::string_view kKey = "sk-SENTINEL-secret-0123456789";
  // A value stored in clear by an earlier version.
  ASSERT_TRUE(store_->SetConfig(ctx_, "deepseek_api_key", "old-clear").has_value());
  secrets::SecretBox box(secrets::NewKeyFile(tmp_ / "user/secret.key"));
  store_->SetSecretBox(&box);
  // Setting a box does not convert stored values; one saved in clear is still returned as it is.
  EXPECT_EQ(store_->GetConfig(ctx_)->at("deepseek_api_key"), "old-clear");

  // Saving the same value again is what moves it under protection, as the raw rows below confirm.
  ASSERT_TRUE(store_->SetConfig(ctx_, "deepseek_api_key", "old-clear").has_value());
  ASSERT_TRUE(store_->SetConfig(ctx_, "openai_api_key", kKey).has_value());
  // The name has none of the secret endings, so this value stays readable in the table even with a
  // box set.
  ASSERT_TRUE(store_->SetConfig(ctx_, "openai_model", "gpt-x").has_value());
  // Reads the table directly, because GetConfig would return the secrets already opened.
  const std::string raw = Query(DbPath(), "SELECT key || '=' || value FROM config ORDER BY key");
  EXPECT_THAT(raw, ::testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("old-clear")));
  EXPECT_THAT(raw, HasSubstr("openai_model=gpt-x"));
  auto config = store_->GetConfig(ctx_);
  EXPECT_EQ(config->at("openai_api_key"), kKey);
  EXPECT_EQ(config->at("deepseek_api_key"), "old-clear");

  // Under a lost key the setting reads as not set, and the log names it only.
  secrets::SecretBox other(secrets::NewKeyFile(tmp_ / "other/secret.key"));
  // A box with a different key file cannot open what the first one protected. GetConfig still
  // succeeds and returns the settings it can read.
  store_->SetSecretBox(&other);
  LogCapture logs;
  config = store_->GetConfig(ctx_);
  EXPECT_FALSE(config->contains("openai_api_key"));
  EXPECT_EQ(config->at("openai_model"), "gpt-x");
  EXPECT_TRUE(logs.Contains("openai_api_key"));
  EXPECT_FALSE(logs.Contains(kKey));
  // Both boxes are locals that end with this test, while the store belongs to the fixture and only
  // borrows the pointer, so it must let go first.
  store_->SetSecretBox(nullptr);
}

TEST(RandomSessionNameTest, ThreePartsFromTheTables) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = RandomSessionName();
    seen.insert(name);
    bool matched = false;
    // Trying every combination avoids splitting the name at spaces, so table entries may contain
    // spaces themselves.
    for (auto actor : kNameActors) {
      for (auto verb : kNameVerbs) {
        for (auto where : kNameWhere) {
          matched |= name == fmt::format("{} {} {}", actor, verb, where);
        }
      }
    }
    EXPECT_TRUE(matched) << name;
  }
  // A loose bound that allows repeats among the 200 draws but rules out a fixed or barely changing
  // name. It can hold only while the three tables give more than 100 combinations.
  EXPECT_GT(seen.size(), 100u) << "names vary";
}

}  // namespace
}  // namespace quorel::session
