/*
 * Checks how notices spread from a hub to its subscribers and how the wake and room-activity
 * functions are reached. Tests of delivery, overflow and unsubscribing use a hub of their own.
 * Those for SubscribeEvents and HubSignals work on the process-wide hub and the stored functions,
 * so they unsubscribe and clear the functions before they end. The last test publishes from
 * several threads while another changes the set of subscribers.
 */
#include "internal/teamchat/hub.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

// TryRecv does not wait, so this ends as soon as the channel has nothing more to read.
std::vector<HubMsg> Drain(HubChan& ch) {
  std::vector<HubMsg> out;
  while (auto m = ch.TryRecv()) out.push_back(*m);
  return out;
}

TEST(HubTest, NoticesReachEverySubscriberAsJson) {
  Hub hub;
  hub.Publish("r1", kHubMessage);  // nobody listens: nothing happens
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  hub.Publish("r1", kHubMessage);
  hub.PublishTyping("r1", "u1");
  // KeyAlert takes its kind last while HubMsg has it second, so the values are reordered on the
  // way to the expected notice.
  hub.PublishKeyAlert(KeyAlert{"r2", "u2", "fp2", "Боб", "key_pending"});

  const std::vector<HubMsg> want = {
      {"r1", "message", "", "", ""},
      {"r1", "typing", "u1", "", ""},
      {"r2", "key_pending", "u2", "fp2", "Боб"},
  };
  EXPECT_EQ(Drain(*a), want);
  EXPECT_EQ(Drain(*b), want);

  const std::pair<HubMsg, std::string_view> cases[] = {
      {want[0], R"({"room_id":"r1","kind":"message"})"},
      {want[1], R"({"room_id":"r1","kind":"typing","user_id":"u1"})"},
      {want[2],
       R"({"room_id":"r2","kind":"key_pending","user_id":"u2","fp":"fp2","profile":"Боб"})"},
  };
  for (const auto& [msg, json] : cases) {
    base::JsonWriter w;
    Write(w, msg);
    EXPECT_EQ(w.Take(), json);
  }
}

TEST(HubTest, FullSubscriberMissesNoticesOthersStillGetThem) {
  Hub hub;
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  // 69 notices are sent and the slow channel holds 64. It keeps r0 to r63 and misses r64 to r68,
  // so the newest are lost and not the oldest.
  for (size_t i = 0; i < Hub::kSubscriberRoom + 5; ++i) {
    hub.Publish("r" + std::to_string(i), kHubMessage);
    // Emptied in each round, so this channel does not fill up.
    ASSERT_EQ(Drain(*fast).size(), 1u);
  }
  auto got = Drain(*slow);
  ASSERT_EQ(got.size(), Hub::kSubscriberRoom);
  EXPECT_EQ(got.back().room_id, "r63");
  // Once read, the slow subscriber receives again.
  hub.Publish("later", kHubMessage);
  EXPECT_EQ(Drain(*slow).size(), 1u);
}

TEST(HubTest, UnsubscribeStopsNoticesAndLeavesTheChannelOpen) {
  Hub hub;
  auto ch = hub.Subscribe();
  hub.Unsubscribe(ch);
  hub.Unsubscribe(ch);  // not in the set any more: nothing happens
  // A channel this hub has not seen is ignored too.
  hub.Unsubscribe(std::make_shared<HubChan>(1));
  hub.Publish("r", kHubMessage);
  EXPECT_TRUE(Drain(*ch).empty());
  EXPECT_FALSE(ch->Closed());
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST(HubTest, SubscribeEventsUsesTheDefaultHub) {
  auto sub = SubscribeEvents();
  DefaultHub().Publish("rd", kHubPresence);
  auto got = Drain(*sub.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "presence");
  sub.unsubscribe();
  // Published after leaving, so the channel, which the test still holds, must stay empty.
  DefaultHub().Publish("rd", kHubPresence);
  EXPECT_TRUE(Drain(*sub.events).empty());
}

TEST(HubTest, WakeCallsTheStoredFunctionOnly) {
  Wake();  // nothing stored: returns at once
  std::atomic<int> calls = 0;
  SetWakeFunc([&] { ++calls; });
  Wake();
  Wake();
  EXPECT_EQ(calls.load(), 2);
  // The stored lambda refers to the local calls, so it has to be cleared before the test returns.
  SetWakeFunc(nullptr);
  Wake();
  EXPECT_EQ(calls.load(), 2);
}

TEST(HubTest, HubSignalsWakeAndPublishToTheDefaultHub) {
  std::atomic<int> calls = 0;
  SetWakeFunc([&] { ++calls; });
  auto sub = SubscribeEvents();
  HubSignals().Wake();
  HubSignals().Publish("rs", kHubMembers);
  // Must neither wake nor publish: calls stays at 1 and the channel holds just the "members"
  // notice.
  HubSignals().MarkRoomActive("rs");
  SetWakeFunc(nullptr);
  sub.unsubscribe();
  EXPECT_EQ(calls.load(), 1);
  // Unsubscribing does not empty the channel, so the notice sent before it can still be read.
  EXPECT_EQ(Drain(*sub.events), (std::vector<HubMsg>{{"rs", "members", "", "", ""}}));
}

TEST(HubTest, MarkRoomActiveReachesTheStoredFunctionOnly) {
  std::vector<std::string> marked;
  HubSignals().MarkRoomActive("before");  // nothing stored: nothing happens
  SetRoomActiveFunc([&](std::string_view room) { marked.emplace_back(room); });
  HubSignals().MarkRoomActive("r1");
  MarkRoomActive("");  // an empty room id is no room
  MarkRoomActive("r2");
  // The lambda refers to the local vector, so it is taken out before the test ends; "after" must
  // leave no mark.
  SetRoomActiveFunc(nullptr);
  MarkRoomActive("after");
  EXPECT_EQ(marked, (std::vector<std::string>{"r1", "r2"}));
}

TEST(HubConcurrencyTest, PublishersOnManyThreadsKeepTheirOwnOrder) {
  Hub hub;
  auto ch = hub.Subscribe();
  constexpr int kThreads = 4;
  constexpr int kEach = 10;  // 40 notices fit in one subscriber's room
  std::vector<std::thread> threads;
  // The threads spin on this flag so that they start publishing at about the same time.
  std::atomic<bool> go = false;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // room_id carries the thread number and kind the running count, so the reader can tell who
        // sent what and in which order.
        hub.PublishMsg(HubMsg{std::to_string(t), std::to_string(i), {}, {}, {}});
      }
    });
  }
  std::thread churn([&] {
    while (!go.load()) std::this_thread::yield();
    // Grows and shrinks the subscriber list while others publish; ch must not lose a notice
    // through it.
    for (int i = 0; i < 50; ++i) hub.Unsubscribe(hub.Subscribe());
  });
  go = true;
  for (auto& th : threads) th.join();
  churn.join();
  std::vector<int> next(kThreads, 0);
  auto got = Drain(*ch);
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  for (const HubMsg& m : got) {
    int t = std::stoi(m.room_id);
    // Threads may interleave freely, but the counts of one thread must arrive as 0, 1, 2 and so
    // on.
    EXPECT_EQ(std::stoi(m.kind), next[t]++);
  }
}

}  // namespace
}  // namespace quorel::teamchat
