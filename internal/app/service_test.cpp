/*
 * Exercises the session service against a real SQLite store and a real checkpoint store, with only
 * the agent faked. Tests steer the fake through its fields, for example by putting an id in its
 * streaming set to make a turn look active, and then check what the service returns and what
 * changed in the database or on disk. The service is given raw pointers to the agent and both
 * stores, so the fixture builds them first and closes the service before them. Refusals are mostly
 * judged by HTTP code plus a fragment of the message.
 */
#include "internal/app/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/http_error.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/checkpoint/store.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/registry.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::TempDir;
using testing::FakeAgentPort;
using ::testing::HasSubstr;

// ws_ is the workspace that checkpoints snapshot, while user_ holds the database, the key file and
// the checkpoint data, so restoring the workspace does not rewind the session store itself.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    // The store is given the address of box_, which is declared before store_ and so outlives it.
    store_->SetSecretBox(&box_);
    checkpoints_ = checkpoint::Store::New(
        ws_.path().string(), {checkpoint::WithBaseDir((user_ / "checkpoints").string())});
    service_ = std::make_unique<Service>(ServiceConfig{.agent = &agent_,
                                                       .sessions = store_.get(),
                                                       .checkpoints = checkpoints_.get(),
                                                       .state_dir = ws_ / ".quorel"});
  }
  void TearDown() override {
    // A failed ASSERT returns from TearDown at once, which would leave closing the two stores to
    // their destructors.
    ASSERT_TRUE(service_->Close().has_value());
    checkpoints_->Close();
    (void)store_->Close();
  }

  // A saved session with `n` messages alternating user / assistant.
  session::Session Seed(std::string id, int n) {
    // Even positions belong to the user, so n = 4 gives m0 user, m1 assistant, m2 user, m3
    // assistant. Saving an id again replaces its messages, which the restore tests use to lengthen
    // or shorten a session.
    session::Session s{.id = std::move(id), .name = "seeded", .model = "m", .mode = "auto"};
    for (int i = 0; i < n; ++i) {
      s.messages.push_back(
          {.role = i % 2 == 0 ? "user" : "assistant", .content = fmt::format("m{}", i)});
    }
    s.created_at = s.updated_at = base::SystemClock::Get().Now();
    EXPECT_TRUE(store_->SaveSession(ctx_, s).has_value());
    return s;
  }

  // The text is matched as a substring, so callers can give just the stable part of a message. The
  // whole error is printed when the code differs.
  static void ExpectHttp(const base::Error& e, int code, std::string_view text) {
    EXPECT_EQ(HttpCode(e), code) << e.What();
    EXPECT_THAT(e.What(), HasSubstr(text));
  }

  // Members are destroyed in reverse order: the service, then the stores, then what they point to.
  // user_ must stay above box_, whose key path is built from it.
  const Context ctx_ = Context::Background();
  TempDir ws_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  FakeAgentPort agent_;
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<checkpoint::Store> checkpoints_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, CreateAndPatchCheckTheMode) {
  auto s = service_->CreateSession(ctx_, "");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mode, "auto");
  EXPECT_EQ(s->model, "deepseek-v4-flash");
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(service_->CreateSession(ctx_, "bypass")->mode, "bypass");
  // Mode names are case-sensitive: "Auto" is refused although "auto" is the default.
  for (std::string_view bad : {"Auto", "root"}) {
    auto refused = service_->CreateSession(ctx_, bad);
    ASSERT_FALSE(refused.has_value());
    ExpectHttp(refused.error(), 403,
               fmt::format("mode \"{}\" not allowed over HTTP (bypass is operator-only)", bad));
  }
  // Two sessions were created and two refused, so a count of 2 shows that a refusal leaves no row
  // behind.
  EXPECT_EQ(service_->ListSessions(ctx_, false)->size(), 2u);

  // A field of the wrong type is skipped rather than failing the patch: the number 5 leaves the
  // name alone while the model still changes.
  auto patched = service_->PatchSession(ctx_, s->id, {{"name", 5}, {"model", "m2"}});
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->name, s->name);
  EXPECT_EQ(patched->model, "m2");
  // An empty mode means the default on creation, but in a patch it is an explicit value and is
  // refused.
  auto empty_mode = service_->PatchSession(ctx_, s->id, {{"mode", ""}});
  ASSERT_FALSE(empty_mode.has_value());
  EXPECT_EQ(HttpCode(empty_mode.error()), 403);
}

TEST_F(ServiceTest, UnknownIdsGiveNotFound) {
  ExpectHttp(service_->GetSession(ctx_, "nope").error(), 404, "session not found");
  ExpectHttp(service_->PatchSession(ctx_, "nope", {}).error(), 404, "session not found");
  ExpectHttp(service_->ForkSession(ctx_, "nope", 0, "").error(), 404, "session not found");
  ExpectHttp(service_->ArchiveSession(ctx_, "nope").error(), 404, "not found");
  ExpectHttp(service_->UndeleteSession(ctx_, "nope").error(), 404, "session not found");
  // KillSession answers with a bool instead of an error, so an unknown id looks the same as a
  // session with nothing to stop.
  EXPECT_FALSE(service_->KillSession("nope"));
}

TEST_F(ServiceTest, DeleteUndeleteArchiveAndFork) {
  Seed("s1", 4);
  // Deleting a session also stops its running turn.
  agent_.streaming.insert("s1");
  ASSERT_TRUE(service_->DeleteSession(ctx_, "s1").has_value());
  EXPECT_FALSE(agent_.streaming.contains("s1"));
  EXPECT_EQ(agent_.sweeps, 1) << "the files of purged sessions go after a deletion";
  ASSERT_TRUE(service_->UndeleteSession(ctx_, "s1").has_value());
  // The row exists but is live, hence 409; an unknown id gives 404 instead.
  ExpectHttp(service_->UndeleteSession(ctx_, "s1").error(), 409, "is not deleted");
  ASSERT_TRUE(service_->DeleteSession(ctx_, "s1").has_value());
  EXPECT_TRUE(service_->ListSessions(ctx_, false)->empty());
  ASSERT_TRUE(service_->UndeleteSession(ctx_, "s1").has_value());
  ASSERT_TRUE(service_->ArchiveSession(ctx_, "s1").has_value());
  // The flag selects archived sessions, so s1 shows up here after being archived.
  EXPECT_EQ(service_->ListSessions(ctx_, true)->size(), 1u);
  ASSERT_TRUE(service_->UnarchiveSession(ctx_, "s1").has_value());

  // An empty name makes the fork take the parent's name plus a suffix. parent_messages is the
  // parent's full length, 4, not the fork position 1.
  auto fork = service_->ForkSession(ctx_, "s1", 1, "");
  ASSERT_TRUE(fork.has_value());
  EXPECT_EQ(fork->parent_messages, 4);
  EXPECT_EQ(fork->session.name, "seeded (fork)");
  EXPECT_EQ(fork->session.parent_id, "s1");
  // Earlier deletions already swept, so the count is compared with a saved value. Deleting all
  // sessions adds one sweep for the whole batch, not one per session.
  const int sweeps = agent_.sweeps;
  ASSERT_TRUE(service_->DeleteAllSessions(ctx_).has_value());
  EXPECT_EQ(agent_.sweeps, sweeps + 1);
  // The two sessions brought back are s1 and its fork.
  EXPECT_EQ(*service_->UndeleteAllSessions(ctx_), 2);
  const nlohmann::json undo = service_->UndoFields();
  EXPECT_EQ(undo["undo_window_seconds"], 30);
  // Whole seconds, with the zone: no fraction however the clock stood.
  EXPECT_THAT(undo["undo_until"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                      "(Z|[+-][0-9]{2}:[0-9]{2})"));
}

TEST_F(ServiceTest, RestoreRewindsFilesAndMessagesTogether) {
  ws_.Write("notes.txt", "before\n");
  Seed("s1", 2);
  // The snapshot records position 2 while notes.txt holds "before". Everything written after it is
  // what the restore must take back.
  checkpoint::Checkpoint at2 = checkpoints_->Snapshot(ctx_, "s1", 2, "user turn");
  ASSERT_FALSE(at2.turn_id.empty());
  ws_.Write("notes.txt", "after\n");
  ws_.Write("new.txt", "made by the turn\n");
  // Re-seeding stands in for the turn that added m2 and m3.
  Seed("s1", 4);
  checkpoint::Checkpoint at4 = checkpoints_->Snapshot(ctx_, "s1", 4, "user turn");
  EXPECT_EQ(service_->SessionCheckpoints(ctx_, "s1")->size(), 2u);

  // While the session streams nothing is touched.
  agent_.streaming.insert("s1");
  ExpectHttp(service_->RestoreSession(ctx_, "s1", at2.turn_id).error(), 409,
             "session has an active stream — stop it before restoring");
  EXPECT_EQ(ws_.Read("notes.txt"), "after\n");
  // Stopping the turn clears the streaming mark, without which the restores below would get 409
  // too.
  EXPECT_TRUE(service_->KillSession("s1"));

  ExpectHttp(service_->RestoreSession(ctx_, "s1", "ck-9-9").error(), 404, "not found");
  // Position 2 keeps m0 and m1. The first message dropped, m2, is handed back as restored_message.
  auto restored = service_->RestoreSession(ctx_, "s1", at2.turn_id);
  ASSERT_TRUE(restored.has_value()) << restored.error().What();
  EXPECT_EQ(restored->turn_id, at2.turn_id);
  EXPECT_EQ(restored->restored_message, "m2");
  EXPECT_EQ(restored->session.messages.size(), 2u);
  EXPECT_EQ(ws_.Read("notes.txt"), "before\n");
  // A file created after the snapshot is removed, not just left unchanged.
  EXPECT_FALSE(std::filesystem::exists(ws_ / "new.txt"));
  // Reading the session again shows that the shortened history was saved and not only returned.
  EXPECT_EQ(service_->GetSession(ctx_, "s1")->messages.size(), 2u);
  // The checkpoints from the rewound position on are pruned.
  EXPECT_TRUE(service_->SessionCheckpoints(ctx_, "s1")->empty());

  // A checkpoint at the end of the messages restores the files and keeps
  // every message.
  checkpoint::Checkpoint at_end = checkpoints_->Snapshot(ctx_, "s1", 2, "user turn");
  ws_.Write("notes.txt", "edited again\n");
  auto again = service_->RestoreSession(ctx_, "s1", at_end.turn_id);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  // With 2 messages and position 2 there is no message at that index, so nothing is handed back.
  EXPECT_EQ(again->restored_message, "");
  EXPECT_EQ(again->session.messages.size(), 2u);
  EXPECT_EQ(ws_.Read("notes.txt"), "before\n");
  (void)at4;
}

TEST_F(ServiceTest, RestoreWithoutSnapshotsOrOutOfRange) {
  // This service has no checkpoint store. s1 is not seeded yet, so getting 400 rather than 404
  // shows that this check comes before the session lookup.
  Service bare(
      ServiceConfig{.agent = &agent_, .sessions = store_.get(), .state_dir = ws_ / ".quorel"});
  ExpectHttp(bare.RestoreSession(ctx_, "s1", "x").error(), 400, "checkpointing disabled");
  EXPECT_TRUE(bare.SessionCheckpoints(ctx_, "s1")->empty());
  Seed("s1", 4);
  checkpoint::Checkpoint at4 = checkpoints_->Snapshot(ctx_, "s1", 4, "user turn");
  // Shortening the session to 2 messages leaves the checkpoint at position 4 past the end. A
  // position equal to the length is still valid.
  Seed("s1", 2);
  ExpectHttp(service_->RestoreSession(ctx_, "s1", at4.turn_id).error(), 400,
             "checkpoint message index out of range");
}

TEST_F(ServiceTest, RestoreFailingToSaveSaysTheFilesWereRestored) {
  ws_.Write("a.txt", "one\n");
  Seed("s1", 2);
  checkpoint::Checkpoint at = checkpoints_->Snapshot(ctx_, "s1", 2, "user turn");
  ws_.Write("a.txt", "two\n");
  // This must run before the trigger is installed, because re-seeding s1 also updates its row.
  Seed("s1", 4);
  // The database refuses every later change of a session row.
  const std::string sql =
      "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(FAIL, 'disk says no'); "
      "END;";
  // Needs the sqlite3 command-line tool on the PATH; a non-zero exit fails the test here. The
  // trigger is added by a separate process while the store has the same database open.
  ASSERT_EQ(
      std::system(fmt::format("sqlite3 '{}' \"{}\"", (user_ / "quorel.db").string(), sql).c_str()),
      0);
  auto r = service_->RestoreSession(ctx_, "s1", at.turn_id);
  ASSERT_FALSE(r.has_value());
  // Files are restored before the session is saved, so the error must tell the caller that the
  // workspace has already changed and to which checkpoint.
  ExpectHttp(r.error(), 500, "workspace files were restored to " + at.turn_id);
  EXPECT_THAT(r.error().What(), HasSubstr("disk says no"));
  EXPECT_EQ(ws_.Read("a.txt"), "one\n");
}

TEST_F(ServiceTest, NoTurnStartsWhileTheSessionIsHeldForARestore) {
  auto hold = service_->HoldTurnSlot(ctx_, "s1");
  ASSERT_TRUE(hold.has_value());
  // The hold belongs to this same thread, so an unbounded wait would never end. The 50 ms deadline
  // turns the wait into a checkable error.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(50));
  base::ScopedCancel release(cancel);
  auto waited = service_->ChatStream(short_ctx, "s1", "hi", "");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded));
  // Another session is not held up; once released the turn reaches the agent.
  EXPECT_EQ(service_->ChatStream(ctx_, "s2", "hi", "").error().What(), "no turns in this fake");
  { auto done = std::move(*hold); }
  // The block above moved the hold into a local, whose destruction released the slot. The fake's
  // own error proves that the call got through.
  EXPECT_EQ(service_->ChatStream(ctx_, "s1", "hi", "").error().What(), "no turns in this fake");
}

TEST_F(ServiceTest, SteeringNeedsARunningTurn) {
  EXPECT_FALSE(service_->Steer("s1", "go on"));
  agent_.streaming.insert("s1");
  // Text of spaces alone is refused even while a turn runs.
  EXPECT_FALSE(service_->Steer("s1", "   "));
  EXPECT_TRUE(service_->Steer("s1", "first"));
  EXPECT_TRUE(service_->Steer("s1", " second "));
  // Accepted steers come out in arrival order with their spaces kept, and draining empties the
  // queue.
  EXPECT_EQ(service_->DrainSteers("s1"), (std::vector<std::string>{"first", " second "}));
  EXPECT_TRUE(service_->DrainSteers("s1").empty());

  agent_.running_step = "call-run";
  // The step now running is cancelled on the spot, while another call id is only marked for later.
  // That is why the drain below returns just call-next, with a default reason in place of the
  // empty one.
  EXPECT_EQ(service_->SkipStep("s1", "call-run", ""), "cancelled");
  EXPECT_EQ(service_->SkipStep("s1", "call-next", ""), "marked");
  EXPECT_EQ(service_->DrainSkips("s1"),
            (std::map<std::string, std::string>{{"call-next", "остановлен человеком"}}));
  EXPECT_EQ(service_->SkipStep("s2", "call-next", "x"), "no_turn");
}

TEST_F(ServiceTest, BudgetAndLimitsReport) {
  EXPECT_EQ(service_->Budget()["enabled"], false);
  agent_.daily = BudgetCheck{.spent = 1.234, .limit = 10};
  nlohmann::json b = service_->Budget();
  EXPECT_EQ(b["enabled"], true);
  // Amounts are rounded to two decimals and percentages to one: 1.234 of 10 is 12.34 percent,
  // shown as 1.23 and 12.3.
  EXPECT_DOUBLE_EQ(b["spent"].get<double>(), 1.23);
  EXPECT_DOUBLE_EQ(b["pct"].get<double>(), 12.3);
  EXPECT_EQ(b["spend_cap"], (nlohmann::json{{"enabled", false}}));
  // A zero limit must give 0 percent instead of a division by zero.
  agent_.daily = BudgetCheck{.spent = 1, .limit = 0};
  EXPECT_EQ(service_->Budget()["pct"], 0.0);
  // Without a limits record the agent's values are reported without source.
  EXPECT_EQ(service_->LimitsReport()["max_tokens"]["source_label"], "источник не подключён");
}

TEST_F(ServiceTest, DiagnosticsAreRedactedStampedAndBounded) {
  service_->DiagPush(
      {.type = "t", .code = "c", .message = "token Bearer sk-abcdefghijklmnopqrstuvwxyz123456"});
  auto entries = service_->DiagSnapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].message, ::testing::Not(HasSubstr("sk-abcdefghijklmnopqrstuvwxyz123456")));
  EXPECT_NE(entries[0].timestamp, base::WallTime{});
  // With the entry above, 251 were pushed and 200 are kept. The oldest 51 go, namely the first
  // entry and c0 to c49, so c50 is now in front.
  for (int i = 0; i < 250; ++i) service_->DiagPush({.type = "t", .code = fmt::format("c{}", i)});
  entries = service_->DiagSnapshot();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().code, "c50");
}

}  // namespace
}  // namespace quorel::app
