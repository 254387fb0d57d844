/*
 * Checks the sync service at two levels. The first tests call its mode choice, failure log, key
 * alerts and slow-pass log directly, with no relay. The others start a test relay, let Alice and
 * Bob share a room on it, run the service's loop and watch the result through hub notices, pass
 * and connect counters, the store and the relay's frame counts. Work happens on other threads
 * there, so each step waits for a visible sign of the previous one before acting or reading. Peers
 * use a one-hour interval, which leaves passes to explicit wakes and calls.
 */
#include "internal/teamsync/sync_service.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::AwaitNotice;
using teamsync::testing::Eventually;
using teamsync::testing::MakeSharedRoom;
using teamsync::testing::Peer;

// A failed EXPECT in a helper does not end the calling test, hence the null return: callers must
// ASSERT on it before using the relay. The error is read only when the start failed, because gtest
// evaluates the streamed part on failure alone.
std::unique_ptr<relay::testing::TestRelay> StartRelay() {
  auto relay = relay::testing::TestRelay::Start();
  EXPECT_TRUE(relay.has_value()) << relay.error().What();
  return relay ? std::move(relay).value() : nullptr;
}

int CountFrames(relay::testing::TestRelay& relay, std::string_view type) {
  return relay.CountFrames(type).value();
}

// Runs the service's loop on a thread until the test ends.
class Running {
 public:
  // The service is held by reference, so a Running must be declared after its Peer; it is then
  // destroyed first and joins the thread while the service still exists. The context is copied
  // into the lambda because the local one ends with the constructor.
  explicit Running(SyncService& svc) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&svc, ctx = ctx] { svc.Run(ctx); });
  }
  ~Running() { Stop(); }
  // Cancels before joining, since the loop runs until its context is cancelled. The joinable check
  // lets a test call Stop itself and the destructor call it again; destroying a thread that is
  // still joinable would terminate the process.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// The room matters in one case only: "auto" becomes "lan" when the room has no relay URL. An
// explicit "relay" stays "relay" even then.
TEST(SyncServiceTest, EffectiveMode) {
  teamproto::Room relay_room;
  relay_room.relay_url = "wss://relay.example/ws";
  const teamproto::Room local_room;
  struct Case {
    std::string_view global;
    const teamproto::Room* room;
    std::string_view want;
  } cases[] = {
      {"auto", &relay_room, "auto"}, {"lan", &relay_room, "lan"}, {"relay", &relay_room, "relay"},
      {"auto", &local_room, "lan"},  {"lan", &local_room, "lan"}, {"relay", &local_room, "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.global);
    EXPECT_EQ(EffectiveMode(c.global, *c.room), c.want);
  }
}

// An unchanged error is logged again 30 s after its first line, then 10 min after the second: 10 s
// + 19 s = 29 s is silent and one more second logs; 9 min is silent and one more minute logs.
// Silent reports count too, so those lines carry repeat numbers 4 and 6. A different error text is
// logged at once.
TEST(SyncServiceTest, RepeatedFailuresAreLoggedWithBackOff) {
  base::testing::FakeClock clock;
  SyncOptions options;
  options.clock = &clock;
  Peer alice("Alice", options);
  SyncService& svc = *alice.svc;
  base::testing::LogCapture log;
  const base::Error down("relay down");
  struct Step {
    base::Duration advance;
    const char* error;
    const char* want;  // the new log line, or "" for none
  } steps[] = {
      {0s, "relay down", "[team-chat sync] room r1: relay down"},
      {10s, "relay down", ""},
      {19s, "relay down", ""},
      {1s, "relay down", "[team-chat sync] room r1: relay down (тот же отказ, повтор 4)"},
      {9min, "relay down", ""},
      {1min, "relay down", "[team-chat sync] room r1: relay down (тот же отказ, повтор 6)"},
      {0s, "timeout", "[team-chat sync] room r1: timeout"},
  };
  size_t lines = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    // Each step's time is added to what has already passed, so the table holds gaps between
    // reports, not absolute times.
    clock.Advance(s.advance);
    svc.ReportSyncFailure("r1", base::Error(s.error));
    auto all = log.Lines();
    if (*s.want == '\0') {
      EXPECT_EQ(all.size(), lines);
    } else {
      // Must be fatal: back() on an empty list is undefined.
      ASSERT_EQ(all.size(), lines + 1);
      EXPECT_EQ(all.back(), s.want);
    }
    lines = all.size();
  }
  // A success clears the record: the next failure is logged at once, plainly.
  svc.ClearSyncFailure("r1");
  // Uses the text of the table's last step on purpose: without the clearing, this would be a
  // silent repeat.
  svc.ReportSyncFailure("r1", base::Error("timeout"));
  EXPECT_EQ(log.Lines().back(), "[team-chat sync] room r1: timeout");
  // With an empty room id the line leaves out the "room …:" part.
  svc.ReportSyncFailure("", base::Error("rooms unreadable"));
  EXPECT_EQ(log.Lines().back(), "[team-chat sync] rooms unreadable");
}

// Duplicates are dropped both inside one call and across calls. The same user and fingerprint with
// another kind counts as a new alert, so four alerts passed in give two notices and two log lines.
TEST(SyncServiceTest, KeyAlertIsPublishedOncePerRun) {
  Peer alice("Alice");
  auto notes = alice.hub.Subscribe();
  base::testing::LogCapture log;
  const teamchat::KeyAlert a{"r", "u", "fp", "Боб", "key_pending"};
  alice.svc->PublishKeyAlerts({a, a});
  alice.svc->PublishKeyAlerts({a, teamchat::KeyAlert{"r", "u", "fp", "Боб", "key_changed"}});
  std::vector<std::string> kinds;
  while (auto m = notes->TryRecv()) kinds.push_back(m->kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre("key_pending", "key_changed"));
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0],
            "[team-chat keys] комната r — key_pending: профиль \"Боб\", отпечаток fp (user_id u)");
}

TEST(SyncServiceTest, SlowPassesAreLoggedWithTheirStages) {
  base::testing::LogCapture log;
  RoomStages s;
  s.room_id = "r";
  s.total = 250ms;
  // 250 ms lies under the threshold and logs nothing, so the single line found later belongs to
  // the 1.5 s pass.
  LogSlow(kSlowRoomLogThreshold, s);
  EXPECT_TRUE(log.Lines().empty());
  s.total = 1500ms;
  s.connect = 250ms;
  s.posts = 2;
  LogSlow(kSlowRoomLogThreshold, s);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "[team-chat sync stages] room=r total=1.5s connect=250ms presence=0s members=0s "
            "sync=0s post=0s posts=2 err=<nil>");
}

TEST(SyncServiceTest, PostPushAndHubMessageBetweenTwoUsers) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  Running bob_loop(*bob.svc);
  // Bob's listener is up once its handshake went through, after his first
  // pass (whose notices, the path shown first among them, are not the push's).
  ASSERT_TRUE(Eventually([&] { return bob.svc->ListenerConnects() >= 1; }));
  auto bob_notes = bob.hub.Subscribe();
  EXPECT_THAT(bob.svc->ListenerRooms(), ::testing::ElementsAre(room.id));
  // Taken once the listener is up; an unchanged count at the end shows that the message came
  // through the listener and not through a pull.
  const int64_t bob_passes = bob.svc->Passes();

  alice.Queue(room.id, "по пушу");
  ASSERT_TRUE(alice.svc->RunOnce(base::Context::Background()).has_value());
  // The store is read only after this notice; reading it right after Alice's pass would race with
  // Bob's listener thread.
  ASSERT_TRUE(AwaitNotice(*bob_notes, room.id, "message"));
  auto got = bob.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "по пушу");
  EXPECT_EQ(bob.svc->Passes(), bob_passes);  // the push did it, not a pass
}

TEST(SyncServiceTest, ListenersFollowTheRoomSet) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  Running loop(*alice.svc);
  ASSERT_TRUE(Eventually([&] { return alice.svc->ListenerRooms().size() == 1; }));

  // Global mode "lan": no relay connection, so no listener.
  ASSERT_TRUE(alice.store->SetTransportMode("lan").has_value());
  // A change in the store is picked up on the next pass; without the wake that would be an hour
  // away.
  alice.svc->Wake();
  ASSERT_TRUE(Eventually([&] { return alice.svc->ListenerRooms().empty(); }));
  ASSERT_TRUE(alice.store->SetTransportMode("auto").has_value());
  alice.svc->Wake();
  ASSERT_TRUE(Eventually([&] { return alice.svc->ListenerRooms().size() == 1; }));

  ASSERT_TRUE(alice.store->DeleteRoom(room.id).has_value());
  alice.svc->Wake();
  ASSERT_TRUE(Eventually([&] { return alice.svc->ListenerRooms().empty(); }));
  loop.Stop();
}

// On the fake clock the listener tries at 0 s, 1 s and 3 s, with pauses of 1, 2 and then 4 s.
// Together with the pass's two auths this gives totals of 3, 4 and 5.
TEST(SyncServiceTest, ListenerBacksOffDoublingAndCancellationCutsThePause) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::testing::FakeClock clock;
  SyncOptions options;
  options.clock = &clock;
  Peer alice("Alice", options), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  // Every handshake refused: the pass fails, the listener retries.
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json::parse(
                      R"([{"on":"auth","action":"reply","times":0,
                           "frame":{"type":"error","error":"кто вы?"}}])"))
                  .has_value());
  Running loop(*alice.svc);
  // Two auths by the pass (before and after registering the room again),
  // one by the listener, which then pauses 1 s.
  clock.AwaitSleepers(1);
  ASSERT_TRUE(Eventually([&] { return CountFrames(*relay, "auth") == 3; }));
  clock.Advance(1s);  // second attempt, then a pause of 2 s
  ASSERT_TRUE(Eventually([&] { return CountFrames(*relay, "auth") == 4; }));
  clock.AwaitSleepers(1);
  clock.Advance(1s);  // half-way through the 2 s pause: no attempt
  clock.AwaitSleepers(1);
  clock.Advance(1s);  // third attempt, then 4 s
  ASSERT_TRUE(Eventually([&] { return CountFrames(*relay, "auth") == 5; }));
  clock.AwaitSleepers(1);
  EXPECT_EQ(CountFrames(*relay, "auth"), 5);
  // Stopping cuts the pause short: Run returns although the clock stands still.
  loop.Stop();
}

// Ten wakes during the first pass must leave one pending pass, not ten: two passes and two pulls
// in total.
TEST(SyncServiceTest, WakesDuringAPassCoalesceIntoOneMorePass) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  // The first pass's pull waits 2 s at the relay.
  ASSERT_TRUE(
      relay->SetFaults(nlohmann::json::parse(R"([{"on":"sync","action":"delay","ms":2000}])"))
          .has_value());
  alice.svc->Start();
  ASSERT_TRUE(Eventually([&] { return CountFrames(*relay, "sync") == 1; }));
  // A pass is counted when it ends, so zero here proves the first one is still held at the relay
  // and the wakes below land inside it.
  ASSERT_EQ(alice.svc->Passes(), 0);
  for (int i = 0; i < 10; ++i) alice.svc->Wake();
  ASSERT_TRUE(Eventually([&] { return alice.svc->Passes() == 2; }));
  alice.svc->Stop();
  // Checked again after Stop, when no further pass can raise the count.
  EXPECT_EQ(alice.svc->Passes(), 2);
  EXPECT_EQ(CountFrames(*relay, "sync"), 2);
}

TEST(SyncServiceTest, PushesOfPresenceTypingAndWatermarksReachTheHub) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  auto notes = alice.hub.Subscribe();
  Running loop(*alice.svc);
  ASSERT_TRUE(Eventually([&] { return alice.svc->ListenerConnects() >= 1; }));
  using nlohmann::json;
  ASSERT_GE(relay->Push(room.id, json{{"type", "typing"}}).value(), 1);  // no user: ignored
  ASSERT_GE(relay->Push(room.id, json{{"type", "typing"}, {"user_id", bob.uid()}}).value(), 1);
  ASSERT_TRUE(AwaitNotice(*notes, room.id, "typing"));
  ASSERT_GE(relay->Push(room.id, json{{"type", "presence"}, {"presence", json::array()}}).value(),
            1);
  ASSERT_TRUE(AwaitNotice(*notes, room.id, "presence"));
  ASSERT_GE(
      relay->Push(room.id, json{{"type", "delivered"}, {"user_id", bob.uid()}, {"seq", 4}}).value(),
      1);
  ASSERT_TRUE(AwaitNotice(*notes, room.id, "watermark"));
  // My own pushed event only prompts a re-read; the pass stores it.
  teamproto::RoomEvent own;
  own.id = "e-own";
  own.room_id = room.id;
  own.seq = 8;
  own.author_user_id = alice.uid();
  ASSERT_GE(
      relay->Push(room.id, json{{"type", "event"}, {"event", json::parse(teamproto::ToJson(own))}})
          .value(),
      1);
  // AwaitNotice discards notices of other kinds while it waits, so the pushes are checked in the
  // order they were sent.
  ASSERT_TRUE(AwaitNotice(*notes, room.id, "message"));
  EXPECT_TRUE(alice.store->Messages(room.id, 0, 0).value().empty());
  // A pushed event naming another room is dropped.
  base::testing::LogCapture log;
  teamproto::RoomEvent e;
  e.id = "e-other";
  e.room_id = "ffffffffffffffff";
  e.seq = 9;
  e.author_user_id = bob.uid();
  ASSERT_GE(
      relay->Push(room.id, json{{"type", "event"}, {"event", json::parse(teamproto::ToJson(e))}})
          .value(),
      1);
  // A dropped event is awaited through its log line, which names the event id; only then does an
  // empty store prove anything.
  ASSERT_TRUE(Eventually([&] { return log.Contains("e-other"); }));
  EXPECT_TRUE(alice.store->Messages(room.id, 0, 0).value().empty());
}

}  // namespace
}  // namespace quorel::teamsync
