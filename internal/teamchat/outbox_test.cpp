/*
 * Runs the outbox methods against a test store and checks both their results and what later reads
 * show. One test takes three queued items through failed attempts, state changes and a reset; the
 * other covers the recipient marks and their JSON. Within each test the steps build on rows left
 * by earlier ones, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::TestStore;

RoomEvent Text(std::string id) {
  RoomEvent e;
  e.id = std::move(id);
  e.room_id = "r";
  e.kind = "text";
  e.body = "b";
  return e;
}

TEST(OutboxTest, OrderAttemptsAndReset) {
  TestStore s;
  std::vector<std::string> ids;
  // These are queue ids, not event ids: ids[0] is the item carrying event "a". The items may share
  // a creation time, so the order checked below can rest on rowid.
  for (const char* id : {"a", "b", "c"}) ids.push_back(s->AddOutbox("r", Text(id)).value());
  auto pending = s->PendingOutboxByRoom("r").value();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].event.id, "a");
  EXPECT_EQ(pending[2].event.id, "c");
  EXPECT_EQ(pending[0].event.body, "b");
  EXPECT_EQ(pending[0].state, "pending");

  EXPECT_EQ(s->FailOutboxAttempt(ids[0], "e1").value(), 1);
  EXPECT_EQ(s->FailOutboxAttempt(ids[0], "e2").value(), 2);
  EXPECT_EQ(s->FailOutboxAttempt(ids[0], "e3").value(), 3);
  EXPECT_TRUE(s->FailOutboxAttempt("nope", "e").error().Is(base::kNotFound));
  HeldKey h;
  h.user_id = "u";
  ASSERT_TRUE(s->MarkOutboxHeldKeys(ids[0], {h}).has_value());
  ASSERT_TRUE(s->MarkOutboxFailed(ids[0]).has_value());
  ASSERT_TRUE(s->MarkOutboxSent(ids[1]).has_value());
  // "a" has failed and "b" is sent, which leaves only "c". The count over all rooms is the same
  // because no other room is in use yet.
  EXPECT_EQ(s->PendingOutboxByRoom("r").value().size(), 1u);
  EXPECT_EQ(s->PendingOutbox().value().size(), 1u);
  auto open = s->OpenOutboxByRoom("r").value();  // failed and pending, not sent
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].state, "failed");
  EXPECT_EQ(open[1].event.id, "c");
  auto listed = s->Messages("r", 0, 0).value();
  ASSERT_EQ(listed.size(), 2u);  // failed and pending, not sent
  EXPECT_EQ(listed[0].status, "failed");

  // A reset takes the room's other failed items back too, not another room's.
  ASSERT_TRUE(s->MarkOutboxFailed(ids[2]).has_value());
  // The event itself still says room "r"; the room passed to AddOutbox decides where the item is
  // listed.
  const std::string other = s->AddOutbox("r2", Text("d")).value();
  ASSERT_TRUE(s->MarkOutboxFailed(other).has_value());
  ASSERT_TRUE(s->ResetOutbox(ids[2]).has_value());
  auto after = s->PendingOutboxByRoom("r").value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].event.id, "a");
  // The mark set before the failure survives, as a reset clears only attempts and last error.
  EXPECT_EQ(after[0].held_keys.size(), 1u);
  EXPECT_EQ(after[1].event.id, "c");
  // Gives 1 and not 4, so the count was cleared even though the reset named another item.
  EXPECT_EQ(s->FailOutboxAttempt(ids[0], "again").value(), 1);
  EXPECT_EQ(s->OpenOutboxByRoom("r2").value().at(0).state, "failed");
}

TEST(OutboxTest, MarksAreWrittenOnlyWhenTheyChange) {
  TestStore s;
  const std::string id = s->AddOutbox("r", Text("a")).value();
  HeldKey h;
  h.user_id = "u";
  h.fp = "f";
  struct Step {
    std::string name;
    std::string column;
    std::vector<HeldKey> keys;
    bool want_changed;
  };
  // The steps share one item, so each expectation depends on the step before: "cleared" is a
  // change only because {h} was stored. "skipped" is a change because the two columns are
  // independent.
  const std::vector<Step> steps = {
      {"empty on empty", "held_keys", {}, false}, {"first list", "held_keys", {h}, true},
      {"same list", "held_keys", {h}, false},     {"cleared", "held_keys", {}, true},
      {"skipped", "skipped_keys", {h}, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(s->MarkOutboxKeys(id, st.column, st.keys).value(), st.want_changed);
  }
  auto bad = s->MarkOutboxKeys(id, "state", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "teamchat: неизвестная колонка пометки получателей \"state\"");
  EXPECT_TRUE(s->MarkOutboxKeys("nope", "held_keys", {h}).error().Is(base::kNotFound));

  // A new item starts with the flag off, so turning it off changes nothing.
  EXPECT_EQ(s->MarkOutboxWaitingDirect(id, false).value(), false);
  EXPECT_EQ(s->MarkOutboxWaitingDirect(id, true).value(), true);
  EXPECT_EQ(s->MarkOutboxWaitingDirect(id, true).value(), false);
  ASSERT_TRUE(s->MarkOutboxNoRecipients(id, true).has_value());
  auto item = s->PendingOutboxByRoom("r").value().at(0);
  EXPECT_TRUE(item.waiting_direct);
  EXPECT_TRUE(item.no_recipients);
  EXPECT_EQ(item.skipped_keys, std::vector<HeldKey>{h});
  base::JsonWriter w;
  Write(w, item);
  // The text runs from no_recipients straight to skipped_keys, which also shows that the cleared
  // held_keys is left out.
  EXPECT_THAT(
      w.str(),
      ::testing::HasSubstr(
          R"("no_recipients":true,"skipped_keys":[{"user_id":"u","fp":"f"}],"waiting_direct":true})"));
}

}  // namespace
}  // namespace quorel::teamchat
