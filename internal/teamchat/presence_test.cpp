// Drafts, watermarks, presence, the read position, read receipts and invite
// secrets of a real store.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::TestStore;
using teamproto::Presence;
using teamproto::Watermark;

// Writes to the database file through a connection of its own, behind the store's back. The tests
// close the store before calling it and reopen it afterwards. A failed ASSERT here leaves only
// this function, so the calling test runs on.
void Exec(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto r = conn.Exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

// Joins the first column of all rows with ";", so rows a and b give "a;b". A failed step ends the
// loop just as the last row does.
std::string Query(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto stmt = conn.Prepare(sql).value();
  std::string out;
  for (;;) {
    auto row = stmt.Step();
    if (!row || !*row) break;
    if (!out.empty()) out += ";";
    // Read as a blob, so that sealed values come back as raw bytes.
    out += stmt.Blob(0);
  }
  return out;
}

TEST(DraftsTest, AddListApproveReject) {
  TestStore s;
  auto none = s->Drafts();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());  // null for the page, not []

  auto a = s->AddDraft("room-a", "первый");
  auto b = s->AddDraft("room-b", "второй");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->id.size(), 16u);
  auto listed = s->Drafts();
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  ASSERT_EQ((*listed)->size(), 2u);
  // Drafts are listed in the order they were added.
  EXPECT_EQ((**listed)[0], *a);
  EXPECT_EQ((**listed)[1], *b);

  auto approved = s->ApproveDraft(a->id);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(*approved, *a);
  // Only a draft still waiting can be approved, so the second try finds nothing.
  auto twice = s->ApproveDraft(a->id);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(base::kNotFound));
  listed = s->Drafts();
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0].id, b->id);

  // Rejecting an approved draft marks it anyway; an unknown id is no error.
  ASSERT_TRUE(s->RejectDraft(a->id).has_value());
  EXPECT_EQ(Query(s.db_path(), "SELECT state FROM drafts WHERE id = '" + a->id + "'"),
            "rejected");
  ASSERT_TRUE(s->RejectDraft("nope").has_value());
  // Decided drafts keep their rows: one is gone from the list, yet both are still in the table.
  EXPECT_EQ(Query(s.db_path(), "SELECT count(*) FROM drafts"), "2");
  ASSERT_TRUE(s->RejectDraft(b->id).has_value());
  EXPECT_FALSE(s->ApproveDraft(b->id).has_value());
  // With no draft waiting, the list is null again, although the table still holds two rows.
  EXPECT_FALSE(s->Drafts()->has_value());

  base::JsonWriter w;
  Write(w, DraftItem{"i", "r", "t", 5});
  EXPECT_EQ(w.str(), R"({"id":"i","room_id":"r","text":"t","created_at":5})");
}

TEST(WatermarksTest, PositionsOnlyRise) {
  TestStore s;
  EXPECT_FALSE(s->Watermarks("r")->has_value());
  struct Step {
    int64_t delivered, read;
    bool rose;
    int64_t want_delivered, want_read;
  };
  // Each step builds on what the one before left stored, so the order matters. In {4, 7} the lower
  // delivered is ignored while read rises from 3 to 7, which is enough for rose. The -1 must not
  // pull anything down.
  const Step kSteps[] = {
      {5, 3, true, 5, 3},
      {4, 3, false, 5, 3},
      {4, 7, true, 5, 7},
      {5, 7, false, 5, 7},
      {-1, 0, false, 5, 7},
      {6, 0, true, 6, 7},
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE(::testing::Message() << st.delivered << "," << st.read);
    auto rose = s->SaveWatermark("r", Watermark{"u1", st.delivered, st.read});
    ASSERT_TRUE(rose.has_value()) << rose.error().What();
    EXPECT_EQ(*rose, st.rose);
    auto marks = s->Watermarks("r");
    ASSERT_TRUE(marks.has_value() && marks->has_value());
    ASSERT_EQ((*marks)->size(), 1u);
    EXPECT_EQ((**marks)[0], (Watermark{"u1", st.want_delivered, st.want_read}));
  }
  // A new member at zero is stored, and nothing rose.
  EXPECT_FALSE(*s->SaveWatermark("r", Watermark{"u2", 0, 0}));
  EXPECT_EQ((*s->Watermarks("r"))->size(), 2u);
  // Marks belong to one room: a room without any gives null, not an empty list.
  EXPECT_FALSE(s->Watermarks("other")->has_value());
}

TEST(ReadSeqTest, OwnReadPositionRisesAndLeavesDeliveredAlone) {
  TestStore s;
  const std::string own = s->MyUserID();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(s->MyReadSeq("r"), 0);
  // Creates the own row first, so that SetMyReadSeq takes its update path and has a delivered
  // value to leave alone.
  ASSERT_TRUE(s->SaveWatermark("r", Watermark{own, 8, 0}).has_value());
  ASSERT_TRUE(s->SetMyReadSeq("r", 10).has_value());
  ASSERT_TRUE(s->SetMyReadSeq("r", 4).has_value());
  EXPECT_EQ(s->MyReadSeq("r"), 10);
  // Read may stand above delivered: setting one does not pull the other along.
  EXPECT_EQ((**s->Watermarks("r"))[0], (Watermark{own, 8, 10}));
  EXPECT_EQ(s->MyReadSeq("never"), 0);
}

TEST(PresenceTest, DesiredAndReported) {
  TestStore s;
  EXPECT_EQ(s->DesiredPresence("r"), "online");
  ASSERT_TRUE(s->SetDesiredPresence("r", "away").has_value());
  EXPECT_EQ(s->DesiredPresence("r"), "away");
  EXPECT_EQ(s->DesiredPresence("r2"), "online");

  auto empty = s->Presence("r");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty user id is accepted without error but leaves no row, as the count shows.
  ASSERT_TRUE(s->SavePresence("r", Presence{"", "online"}).has_value());
  EXPECT_EQ(Query(s.db_path(), "SELECT count(*) FROM presence"), "0");
  ASSERT_TRUE(s->SavePresence("r", Presence{"u1", "online"}).has_value());
  ASSERT_TRUE(s->SavePresence("r", Presence{"u2", "offline"}).has_value());
  ASSERT_TRUE(s->SavePresence("r", Presence{"u1", "away"}).has_value());
  auto listed = s->Presence("r");
  ASSERT_TRUE(listed.has_value());
  // Compared without order, since saving u1 again replaces its row and can change its place in the
  // list.
  EXPECT_THAT(*listed, ::testing::UnorderedElementsAre(Presence{"u1", "away"},
                                                       Presence{"u2", "offline"}));
}

TEST(ReadReceiptsTest, StoredValueTable) {
  TestStore s;
  EXPECT_TRUE(s->ReadReceipts());  // no row
  ASSERT_TRUE(s->SetReadReceipts(false).has_value());
  EXPECT_FALSE(s->ReadReceipts());
  ASSERT_TRUE(s->SetReadReceipts(true).has_value());
  EXPECT_TRUE(s->ReadReceipts());
  struct Case {
    std::string_view stored;
    bool want;
  };
  // Only the exact "true" and the empty value mean on. SetReadReceipts writes just "true" or
  // "false", so the other values have to be put into the table by hand.
  for (const Case& c : {Case{"true", true}, Case{"", true}, Case{"TRUE", false},
                        Case{"false", false}, Case{"1", false}}) {
    SCOPED_TRACE(c.stored);
    // The store is closed while the row is changed from outside and then opened anew to read it.
    s.Close();
    Exec(s.db_path(), fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES "
                                  "('read_receipts', '{}')",
                                  c.stored));
    s.Reopen();
    EXPECT_EQ(s->ReadReceipts(), c.want);
  }
}

TEST(InvitesTest, SecretSealedAtRestAndReadBack) {
  TestStore s;
  auto missing = s->GetInvite("r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  // For a missing invite GetInvite reports an error, while InviteSecret just returns nothing and
  // InviteIssuedAt gives 0.
  EXPECT_FALSE(s->InviteSecret("r").has_value());
  EXPECT_EQ(s->InviteIssuedAt("r"), 0);

  const std::string secret = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(s->SaveInvite("r", secret).has_value());
  EXPECT_EQ(*s->GetInvite("r"), secret);
  EXPECT_EQ(s->InviteSecret("r"), secret);
  // Reads the raw column past the store: the clear secret must not occur anywhere in the stored
  // bytes.
  const std::string stored = Query(s.db_path(), "SELECT secret FROM invites");
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr(secret)));
  // Taken before the secret is replaced, to compare with the value afterwards.
  const std::string created = Query(s.db_path(), "SELECT created_at FROM invites");

  // Replacing keeps created_at; the issue time is recorded separately.
  ASSERT_TRUE(s->SaveInvite("r", "ffffffffffffffffffffffffffffffff").has_value());
  EXPECT_EQ(*s->GetInvite("r"), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(Query(s.db_path(), "SELECT created_at FROM invites"), created);
  ASSERT_TRUE(s->NoteInviteIssued("r", 1234).has_value());
  EXPECT_EQ(s->InviteIssuedAt("r"), 1234);
  // Noting an issue time does not create an invite: without a row it fails with kNotFound.
  EXPECT_TRUE(s->NoteInviteIssued("none", 1).error().Is(base::kNotFound));

  // A sealed value moved to another room does not open there.
  s.Close();
  // Copies the sealed bytes of "r" unchanged to "r2", so only the room differs and the failure to
  // open must come from that.
  Exec(s.db_path(),
       "INSERT INTO invites (room_id, secret, created_at) SELECT 'r2', secret, 0 FROM invites");
  // An older database's clear value is read as it is.
  Exec(s.db_path(), "INSERT INTO invites (room_id, secret, created_at) VALUES ('old', 'plain', 0)");
  s.Reopen();
  EXPECT_FALSE(s->GetInvite("r2").has_value());
  EXPECT_FALSE(s->InviteSecret("r2").has_value());
  // The error text must not give away any of the secret that failed to open.
  EXPECT_THAT(s->GetInvite("r2").error().What(),
              ::testing::Not(::testing::HasSubstr("ffffffff")));
  EXPECT_EQ(*s->GetInvite("old"), "plain");
  // EnsureInvite does not replace a secret it cannot open.
  const std::string moved = Query(s.db_path(), "SELECT secret FROM invites WHERE room_id = 'r2'");
  EXPECT_FALSE(s->EnsureInvite("r2", "fresh").has_value());
  // The raw bytes are the same as before the call, so the failed EnsureInvite wrote nothing over
  // them.
  EXPECT_EQ(Query(s.db_path(), "SELECT secret FROM invites WHERE room_id = 'r2'"), moved);
}

TEST(InvitesTest, EnsureInviteKeepsTheFirstSecret) {
  TestStore s;
  auto first = s->EnsureInvite("r", "aaaa");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(*first, "aaaa");
  // The second offer is ignored and the caller gets the secret already stored.
  EXPECT_EQ(*s->EnsureInvite("r", "bbbb"), "aaaa");
  // An empty offer is refused even though "r" already has a secret that could be returned.
  EXPECT_FALSE(s->EnsureInvite("r", "").has_value());
  // An empty stored secret is replaced.
  ASSERT_TRUE(s->SaveInvite("e", "").has_value());
  EXPECT_EQ(*s->EnsureInvite("e", "cccc"), "cccc");
}

TEST(InvitesConcurrencyTest, FirstInvitationsAtOnceShareOneSecret) {
  TestStore s;
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = s->EnsureInvite("r", fmt::format("secret-{}", i));
      // The vector has its full size before the threads start and each thread writes only its own
      // element, so no lock is needed.
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  const std::string stored = *s->GetInvite("r");
  // A call that failed left its element empty, which differs from the stored secret, so this check
  // catches failures as well as differing secrets.
  for (const std::string& g : got) EXPECT_EQ(g, stored);
}

}  // namespace
}  // namespace quorel::teamchat
