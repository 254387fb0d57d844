// The team chat's background sync against the test relay on loopback: one
// room pass that pulls 10,000 events (verified, opened, saved) against a bare
// verify and bulk insert of the same events; the time from a wake of the
// sender's service to the notice on the receiver's hub; and one pass over 20
// and 100 rooms, each with a message to post.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/relay/client.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync {
namespace {

using namespace std::chrono_literals;
using teamchat::testing::Identity;
using teamchat::testing::TestStore;
using teamproto::Member;
using teamproto::Room;
using teamproto::RoomEvent;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string RoomId(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "b%015x", i);
  return buf;
}

Member MemberOf(const teamchat::Crypto& c, const std::string& room_id, std::string role) {
  Member m;
  m.user_id = c.UserID();
  m.identity_pub = c.IdentityPub();
  m.x25519_pub = c.X25519Pub();
  m.x25519_sig = c.KeySig(room_id).value();
  m.profile = role == "owner" ? "Alice" : "Bob";
  m.role = std::move(role);
  m.status = "active";
  return m;
}

// A user of the relay: a store of its own, the identity kept in it, a hub of
// its own and a sync service whose timer never fires within a run.
struct User {
  TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto = teamchat::Crypto::New(*store).value();
  teamchat::Hub hub;
  std::unique_ptr<SyncService> svc;
  User() {
    SyncOptions options;
    options.hub = &hub;
    svc = std::make_unique<SyncService>(*store, *crypto, 1h, options);
  }
};

Room MakeRoom(relay::testing::TestRelay& relay, const std::string& id) {
  Room room;
  room.id = id;
  room.name = "Bench " + id;
  room.relay_url = relay.ws_url();
  room.created_at = 1700000000000;
  room.policy.assistant_read = "mentions_only";
  return room;
}

// The owner registers the room on the relay and the other joins; both
// stores know the room and both members and trust the other's key.
void ShareRoom(const Room& room, teamchat::Store& owner_store, const teamchat::Crypto& owner,
               teamchat::Store* other_store, const teamchat::Crypto& other) {
  const std::string secret = "s-" + room.id;
  (void)relay::RegisterRoomOnRelay(Bg(), room.relay_url, room.id, room.name, owner, room.policy,
                                   secret, "Alice")
      .value();
  (void)relay::JoinRoom(Bg(), room.relay_url, room.id, secret, other, "Bob").value();
  for (teamchat::Store* st : {&owner_store, other_store}) {
    if (st == nullptr) continue;
    (void)st->SaveRoom(room).value();
    (void)st->SaveMember(room.id, MemberOf(owner, room.id, "owner")).value();
    (void)st->SaveMember(room.id, MemberOf(other, room.id, "member")).value();
  }
  (void)owner_store.SetPinAccepted(room.id, other.UserID(), true).value();
  if (other_store != nullptr) (void)other_store->SetPinAccepted(room.id, owner.UserID(), true).value();
}

// ---- 10,000 pulled events in one room pass --------------------------------

constexpr int kPulled = 10000;

struct PullBench {
  std::unique_ptr<relay::testing::TestRelay> relay = relay::testing::TestRelay::Start().value();
  User alice;
  Identity bob;
  Room room = MakeRoom(*relay, RoomId(1));
  std::vector<RoomEvent> events;  // as the relay hands them out

  PullBench() {
    ShareRoom(room, *alice.store, *alice.crypto, nullptr, *bob.crypto);
    const std::vector<Member> to{MemberOf(*alice.crypto, room.id, "owner")};
    nlohmann::json wire = nlohmann::json::array();
    events.reserve(kPulled);
    for (int i = 1; i <= kPulled; ++i) {
      RoomEvent e;
      e.id = "ev" + std::to_string(1000000 + i);
      e.room_id = room.id;
      e.seq = i;
      e.kind = "text";
      e.author_user_id = bob.uid();
      e.created_at = 1700000000000 + i;
      e.body = "Сообщение номер " + std::to_string(i) + ": договор подписан, файлы в папке проекта.";
      (void)bob.crypto->Encrypt(e, to).value();
      e.body.clear();
      (void)bob.crypto->Sign(e).value();
      wire.push_back(nlohmann::json::parse(teamproto::ToJson(e)));
      events.push_back(std::move(e));
    }
    // Every pull of the room gets the whole batch.
    (void)relay
        ->SetFaults(nlohmann::json::array(
            {{{"on", "sync"}, {"action", "append_events"}, {"times", 0}, {"events", wire}}}))
        .value();
  }

  // The room as it was before its first pull.
  void Reset() {
    teamchat::Store& st = *alice.store;
    (void)st.DeleteRoom(room.id).value();
    (void)st.SaveRoom(room).value();
    (void)st.SaveMember(room.id, MemberOf(*alice.crypto, room.id, "owner")).value();
    (void)st.SaveMember(room.id, MemberOf(*bob.crypto, room.id, "member")).value();
    (void)st.SetPinAccepted(room.id, bob.uid(), true).value();
  }
};

PullBench& Pull() {
  static PullBench* bench = new PullBench();
  return *bench;
}

void BM_TeamSyncPull10k(benchmark::State& state) {
  PullBench& b = Pull();
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset();
    state.ResumeTiming();
    auto changed = b.alice.svc->SyncRoom(Bg(), "auto", b.room);
    if (!changed || !*changed) state.SkipWithError("the pass stored nothing");
  }
  if (b.alice.store->LastSeq(b.room.id).value() != kPulled) state.SkipWithError("short pull");
  state.SetItemsProcessed(state.iterations() * kPulled);
}
BENCHMARK(BM_TeamSyncPull10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The baseline: each event's signature checked (and, with the argument 1,
// its sealed copy opened), then all of them saved in one transaction.
void BM_TeamRawVerifyBulkInsert10k(benchmark::State& state) {
  PullBench& b = Pull();
  const bool open = state.range(0) == 1;
  const std::string bob_pub = b.bob.crypto->IdentityPub();
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset();
    std::vector<RoomEvent> batch = b.events;
    state.ResumeTiming();
    for (RoomEvent& e : batch) {
      if (!teamchat::VerifyEvent(e, bob_pub)) state.SkipWithError("bad signature");
      if (open) e.body = b.alice.crypto->Decrypt(e).value();
    }
    (void)b.alice.store->SaveEvents(b.room.id, batch, kPulled).value();
  }
  state.SetItemsProcessed(state.iterations() * kPulled);
}
BENCHMARK(BM_TeamRawVerifyBulkInsert10k)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// ---- Wake to the peer's hub ------------------------------------------------

// Runs a service's loop on a thread until the end of the run.
struct Loop {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread thread;
  explicit Loop(SyncService& svc) : thread([&svc, c = ctx.first] { svc.Run(c); }) {}
  ~Loop() {
    ctx.second();
    thread.join();
  }
};

struct WakeBench {
  std::unique_ptr<relay::testing::TestRelay> relay = relay::testing::TestRelay::Start().value();
  User alice, bob;
  Room room = MakeRoom(*relay, RoomId(2));
  std::shared_ptr<teamchat::HubChan> bob_notes = bob.hub.Subscribe();
  std::unique_ptr<Loop> alice_loop, bob_loop;
  int next = 0;

  WakeBench() {
    ShareRoom(room, *alice.store, *alice.crypto, &*bob.store, *bob.crypto);
    alice_loop = std::make_unique<Loop>(*alice.svc);
    bob_loop = std::make_unique<Loop>(*bob.svc);
    // Bob's push listener is up once its handshake went through.
    while (bob.svc->ListenerConnects() < 1) std::this_thread::sleep_for(1ms);
  }

  void Queue() {
    RoomEvent e;
    e.id = teamchat::NewID().value();
    e.room_id = room.id;
    e.kind = "text";
    e.body = "сообщение " + std::to_string(++next);
    e.created_at = 1700000000000 + next;
    (void)alice.store->AddOutbox(room.id, e).value();
  }
};

void BM_TeamWakeToPeerHub(benchmark::State& state) {
  static WakeBench* b = new WakeBench();
  std::vector<double> ms;
  for (auto _ : state) {
    while (b->bob_notes->TryRecv()) {
    }
    b->Queue();
    const auto start = std::chrono::steady_clock::now();
    b->alice.svc->Wake();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    bool got = false;
    while (!got) {
      auto m = b->bob_notes->Recv(ctx);
      if (!m) break;
      got = m->room_id == b->room.id && m->kind == teamchat::kHubMessage;
    }
    cancel();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) state.SkipWithError("no notice on the peer's hub");
    state.SetIterationTime(secs);
    ms.push_back(secs * 1e3);
  }
  std::ranges::sort(ms);
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_TeamWakeToPeerHub)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// ---- Many rooms in one pass ------------------------------------------------

struct RoomsBench {
  std::unique_ptr<relay::testing::TestRelay> relay = relay::testing::TestRelay::Start().value();
  User alice;
  Identity bob;
  std::vector<Room> rooms;
  int next = 0;

  explicit RoomsBench(int n) {
    for (int i = 0; i < n; ++i) {
      rooms.push_back(MakeRoom(*relay, RoomId(1000 + i)));
      ShareRoom(rooms.back(), *alice.store, *alice.crypto, nullptr, *bob.crypto);
    }
  }
  void QueueEach() {
    for (const Room& room : rooms) {
      RoomEvent e;
      e.id = teamchat::NewID().value();
      e.room_id = room.id;
      e.kind = "text";
      e.body = "сообщение " + std::to_string(++next);
      e.created_at = 1700000000000 + next;
      (void)alice.store->AddOutbox(room.id, e).value();
    }
  }
};

void BM_TeamPassRooms(benchmark::State& state) {
  RoomsBench b(static_cast<int>(state.range(0)));
  (void)b.alice.svc->RunOnce(Bg());  // connections and members settled once
  for (auto _ : state) {
    state.PauseTiming();
    b.QueueEach();
    state.ResumeTiming();
    if (!b.alice.svc->RunOnce(Bg())) state.SkipWithError("pass failed");
  }
  for (const Room& room : b.rooms) {
    if (!b.alice.store->PendingOutboxByRoom(room.id).value().empty()) {
      state.SkipWithError("a message was left in the outbox");
      break;
    }
  }
}
BENCHMARK(BM_TeamPassRooms)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace
}  // namespace quorel::teamsync
