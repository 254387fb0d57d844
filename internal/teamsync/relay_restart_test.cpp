// A relay that lost everything and numbers from 1 again: three users of one
// room and the test relay really restarted empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/teamsync/rooms.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::MakeRoomOfThree;
using teamsync::testing::Peer;
using teamsync::testing::StartRelay;

const base::Context kBg = base::Context::Background();

struct Shown {
  std::string id;
  int64_t seq = 0;
  std::string text;
};

// The timeline as the page gets it, without the entries still unsent.
std::vector<Shown> TimelineOf(Peer& p, const std::string& room) {
  std::vector<Shown> out;
  const auto shown = p.store->Messages(room, 0, 1000).value();
  for (const teamproto::RoomEvent& e : shown) {
    if (!e.outbox_id.empty()) continue;
    out.push_back({e.id, e.seq, e.body});
  }
  return out;
}

// Nobody is said to have read a message they do not hold: for every read
// mark another member has in p's store, each message of p's timeline at or
// below it is held by that member.
void ExpectReadMarksHonest(Peer& p, const std::vector<Peer*>& all, const std::string& room,
                           std::string_view when) {
  SCOPED_TRACE(std::string(when) + ", read marks in the store of " + p.profile);
  auto marks = p.store->Watermarks(room).value();
  if (!marks) return;
  const std::vector<Shown> timeline = TimelineOf(p, room);
  for (const teamproto::Watermark& w : *marks) {
    if (w.user_id == p.uid()) continue;
    auto reader = std::find_if(all.begin(), all.end(), [&](Peer* o) { return o->uid() == w.user_id; });
    ASSERT_NE(reader, all.end());
    for (const Shown& s : timeline) {
      if (s.seq <= 0 || s.seq > w.read_seq) continue;
      EXPECT_TRUE((*reader)->store->HasEvent(room, s.id).value())
          << (*reader)->profile << " is said to have read «" << s.text << "» (" << s.seq
          << " ≤ " << w.read_seq << ") but does not hold it";
    }
  }
}

// One pass of each, in turn, then each marks its whole timeline read.
void Round(const std::vector<Peer*>& all, const std::string& room, std::string_view when) {
  for (Peer* p : all) ASSERT_TRUE(p->svc->RunOnce(kBg).has_value());
  for (Peer* p : all) {
    int64_t top = 0;
    for (const Shown& s : TimelineOf(*p, room)) top = std::max(top, s.seq);
    if (top > 0) ASSERT_TRUE(p->store->SetMyReadSeq(room, top).has_value());
  }
  for (Peer* p : all) ExpectReadMarksHonest(*p, all, room, when);
}

TEST(RelayRestartTest, EveryMessageBeforeAndAfterTheWipeReachesEveryMemberOnceInOrder) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer anna("Анна"), boris("Борис"), karl("Карл");
  const std::vector<Peer*> all = {&anna, &boris, &karl};
  const teamproto::Room room = MakeRoomOfThree(*relay, anna, boris, karl);

  // A history everyone holds.
  std::vector<std::string> written;
  for (int i = 1; i <= 2; ++i) {
    for (Peer* p : all) {
      written.push_back(p->profile + ": история " + std::to_string(i));
      p->Queue(room.id, written.back());
      ASSERT_TRUE(p->svc->RunOnce(kBg).has_value());
    }
  }
  for (int i = 0; i < 2; ++i) Round(all, room.id, "history");
  const std::vector<Shown> history = TimelineOf(anna, room.id);
  ASSERT_EQ(history.size(), written.size());

  // Борис's last word before the pause reached Карл, never Анна.
  written.push_back("Борис: последнее до паузы");
  boris.Queue(room.id, written.back());
  ASSERT_TRUE(boris.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(karl.svc->RunOnce(kBg).has_value());

  // The relay pauses; everyone writes; it comes back having lost everything.
  relay->Stop();
  for (Peer* p : all) {
    written.push_back(p->profile + ": во время паузы");
    p->Queue(room.id, written.back());
    ASSERT_TRUE(p->svc->RunOnce(kBg).has_value());
  }
  ASSERT_TRUE(relay->RestartEmpty().has_value());
  for (int i = 0; i < 2; ++i) Round(all, room.id, "after the wipe");

  // Борис and Карл come back by Анна's invitation.
  auto code = CreateInvite(*anna.store, *anna.crypto, room.id);
  ASSERT_TRUE(code.has_value()) << code.error().What();
  for (Peer* p : {&boris, &karl}) {
    auto joined = JoinRoomByCode(*p->store, *p->crypto, *code);
    ASSERT_TRUE(joined.has_value()) << joined.error().What();
    Round(all, room.id, "after " + p->profile + " rejoined");
  }
  for (int i = 1; i <= 3; ++i) {
    for (Peer* p : all) {
      written.push_back(p->profile + ": после " + std::to_string(i));
      p->Queue(room.id, written.back());
    }
    Round(all, room.id, "writing after the wipe");
  }
  for (int i = 0; i < 3; ++i) Round(all, room.id, "settling");

  for (Peer* p : all) {
    SCOPED_TRACE(p->profile);
    EXPECT_TRUE(p->store->OpenOutboxByRoom(room.id).value().empty());
    const std::vector<Shown> timeline = TimelineOf(*p, room.id);
    std::map<std::string, int> times;
    for (const Shown& s : timeline) ++times[s.text];
    for (const std::string& text : written) EXPECT_EQ(times[text], 1) << text;
    EXPECT_EQ(timeline.size(), written.size());
    // The history keeps its place at the start, in its order; nothing is
    // numbered below zero, and the numbers rise.
    ASSERT_GE(timeline.size(), history.size());
    for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(timeline[i].id, history[i].id) << i;
    for (size_t i = 0; i < timeline.size(); ++i) {
      EXPECT_GT(timeline[i].seq, 0) << timeline[i].text;
      if (i > 0) EXPECT_GT(timeline[i].seq, timeline[i - 1].seq) << timeline[i].text;
    }
  }
}

// A relay that kept its members but lost its events and numbering: a number
// the relay answers that lies at or below the cursor, for a new event, and
// that the relay's pull gives to that new event, shows it; the member resyncs
// from the relay's start and stores the new events after the history. Alice's
// history goes again, and Bob holds each message once.
TEST(RelayRestartTest, ALowerNumberForANewEventStartsTheRoomOverAfterItsHistory) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = teamsync::testing::MakeSharedRoom(*relay, alice, bob);
  for (int i = 0; i < 3; ++i) {
    alice.Queue(room.id, "до " + std::to_string(i));
    ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  }
  ASSERT_EQ(bob.store->Numbering(room.id).value().cursor, 3);
  // The relay is back from an old copy of its state: members, no events; it
  // numbers its next post 1 again.
  ASSERT_TRUE(relay->ForgetEvents(room.id).has_value());
  bob.Queue(room.id, "после");
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  const teamchat::RelayNumbering n = bob.store->Numbering(room.id).value();
  EXPECT_EQ(n.base, 3);
  std::vector<Shown> timeline = TimelineOf(bob, room.id);
  ASSERT_EQ(timeline.size(), 4u);
  EXPECT_EQ(timeline.back().text, "после");
  EXPECT_GT(timeline.back().seq, 3);
  for (const Shown& s : timeline) EXPECT_GT(s.seq, 0) << s.text;

  // Alice finds the same at her next post; then everything settles.
  alice.Queue(room.id, "и после");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  }
  for (Peer* p : {&alice, &bob}) {
    SCOPED_TRACE(p->profile);
    timeline = TimelineOf(*p, room.id);
    std::map<std::string, int> times;
    for (const Shown& s : timeline) ++times[s.text];
    for (const char* text : {"до 0", "до 1", "до 2", "после", "и после"}) {
      EXPECT_EQ(times[text], 1) << text;
    }
    EXPECT_EQ(timeline.size(), 5u);
    for (size_t i = 1; i < timeline.size(); ++i) EXPECT_GT(timeline[i].seq, timeline[i - 1].seq);
  }
}

}  // namespace
}  // namespace quorel::teamsync
