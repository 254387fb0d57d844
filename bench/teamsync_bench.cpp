// The team chat's background sync against the test relay on loopback: one
// room pass that pulls 10,000 events (verified, opened, saved) against a bare
// verify and bulk insert of the same events; the time from a wake of the
// sender's service to the notice on the receiver's hub; one pass over 20
// and 100 rooms, each with a message to post; and a file of 100 MiB sent and
// fetched through the page's bound operations against a bare curl PUT and GET
// of the same bytes.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bench/median.h"
#include "bench/raw_curl_blocks.h"
#include "bench/shared_fixture.h"
#include "bench/team_wake.h"
#include "internal/base/context.h"
#include "internal/relay/client.h"
#include "internal/relay/file_blocks.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamsync/file_bindings.h"
#include "internal/teamsync/file_transfer.h"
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
  return quorel::bench::SharedFixture<PullBench>();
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
    (void)b.alice.store->SaveEvents(b.room.id, batch, 0, kPulled).value();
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

using bench::Loop;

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

  void Queue() { bench::QueueText(*alice.store, room.id, "сообщение", ++next); }
};

void BM_TeamWakeToPeerHub(benchmark::State& state) {
  WakeBench& b = quorel::bench::SharedFixture<WakeBench>();
  bench::MeasureWakes(state, *b.alice.svc, *b.bob_notes, b.room.id, [&b] { b.Queue(); });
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

// ---- 100 MiB up and down through the file bindings -------------------------

constexpr int64_t kFileBytes = 100 << 20;
constexpr int64_t kPiece = 1 << 20;  // what the page sends and reads back at a time

// Resident memory figures of this process in KiB ("VmRSS:", "VmHWM:").
long ProcStatusKb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Frees what the heap can give back and restarts the kernel's peak mark, so
// that the peak read later is what the measured work added; the resident
// size now.
long ResetPeakKb() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return ProcStatusKb("VmRSS:");
}

// Alice sends a file to the room, Bob fetches it, both through the page's
// bound operations; the relay holds the blob as its block route got it.
struct FileBench {
  std::unique_ptr<relay::testing::TestRelay> relay = relay::testing::TestRelay::Start().value();
  User alice, bob;
  Room room = MakeRoom(*relay, RoomId(3));
  std::string data;  // the file
  FileBindings alice_files{Options()};
  FileBindings bob_files{Options()};
  int next = 0;

  static FileBindings::Options Options() {
    FileBindings::Options options;
    options.transfer.signals = &teamchat::NoSignals();
    return options;
  }

  FileBench() {
    ShareRoom(room, *alice.store, *alice.crypto, &*bob.store, *bob.crypto);
    data.resize(kFileBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 977) >> 3);
  }

  std::string NextName() { return "big-" + std::to_string(++next) + ".bin"; }

  // The signed header lines of a block request of Alice's.
  std::vector<std::string> Headers(const char* action, const std::string& file_id) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto headers = alice.crypto->FileAuthHeaders(action, room.id, file_id, now).value();
    std::vector<std::string> lines;
    for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
    return lines;
  }
  std::string BlockURL(const std::string& file_id) const {
    return relay->http_base() + "/files/" + room.id + "/" + file_id;
  }
};

FileBench& Files() {
  return quorel::bench::SharedFixture<FileBench>();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Times of one file's round through the bindings, in seconds.
struct Round {
  double up = 0, down = 0, prep = 0;
};

// Announce, 100 chunks and the finish on Alice's side; Bob's prepare and 100
// reads, each piece compared with what was sent (the comparison is left out
// of the time, as the raw GET below only counts its bytes). Pieces go both ways as
// bytes, as the page sends and reads them. Handing the file event from
// Alice's outbox to Bob's store is not timed. An error text, or empty.
std::string BindingsRound(FileBench& b, Round& round) {
  teamchat::Store* alice = &*b.alice.store;
  teamchat::Store* bob = &*b.bob.store;
  auto t = std::chrono::steady_clock::now();
  auto init = CallFileBinding(b.alice_files, alice, "TeamChatFileInit",
                              {{"room_id", b.room.id},
                               {"name", b.NextName()},
                               {"mime", "application/octet-stream"},
                               {"size", kFileBytes}});
  if (!init) return init.error().What();
  const std::string id = (*init)["file_id"];
  for (int64_t at = 0; at < kFileBytes; at += kPiece) {
    // Copied into the call's arguments, as the bridge takes a body of bytes.
    const auto* piece = reinterpret_cast<const uint8_t*>(b.data.data()) + at;
    auto got = CallFileBinding(
        b.alice_files, alice, "TeamChatFileChunkBytes",
        {{"room_id", b.room.id},
         {"file_id", id},
         {"data", nlohmann::json::binary(std::vector<uint8_t>(piece, piece + kPiece))}});
    if (!got) return got.error().What();
  }
  auto sent = CallFileBinding(b.alice_files, alice, "TeamChatFileFinish",
                              {{"room_id", b.room.id}, {"file_id", id}});
  if (!sent) return sent.error().What();
  round.up = Seconds(t);

  (void)b.alice.svc->SyncRoom(Bg(), "relay", b.room);
  (void)b.bob.svc->SyncRoom(Bg(), "relay", b.room);

  t = std::chrono::steady_clock::now();
  auto prep = CallFileBinding(b.bob_files, bob, "TeamChatFileDownloadPrep",
                              {{"room_id", b.room.id}, {"file_id", id}});
  if (!prep) return prep.error().What();
  round.prep = Seconds(t);
  const nlohmann::json token = (*prep)["token"];
  bool same = (*prep)["size"] == kFileBytes;
  double checking = 0;
  for (size_t i = 0;; ++i) {
    const int64_t at = static_cast<int64_t>(i) * kPiece;
    auto piece = CallFileBinding(b.bob_files, nullptr, "TeamChatFileReadBytes",
                                 {{"token", token}, {"offset", at}, {"length", kPiece}});
    if (!piece) return piece.error().What();
    const auto& bytes = (*piece)["data"].get_binary();
    // The benchmark's own check, as the raw GET's count of bytes: not timed.
    const auto checked = std::chrono::steady_clock::now();
    same = same && at < kFileBytes &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) ==
               std::string_view(b.data).substr(static_cast<size_t>(at), kPiece);
    checking += Seconds(checked);
    if ((*piece)["eof"].get<bool>()) break;
  }
  (void)CallFileBinding(b.bob_files, nullptr, "TeamChatFileDrop", {{"token", token}});
  round.down = Seconds(t) - checking;
  (void)relay::DeleteRelayBlob(Bg(), b.relay->http_base(), b.room.id, id, *b.alice.crypto);
  return same ? "" : "the file came back different";
}

// The same bytes as one bare curl PUT and one GET to the same block route
// with the same signed headers.
std::string RawRound(FileBench& b, Round& round) {
  const std::string id = teamchat::NewID().value();
  auto t = std::chrono::steady_clock::now();
  auto put = bench::RawCurlBlock(b.BlockURL(id), "PUT", b.Headers("upload", id), &b.data);
  round.up = Seconds(t);
  t = std::chrono::steady_clock::now();
  auto get = bench::RawCurlBlock(b.BlockURL(id), "GET", b.Headers("download", id));
  round.down = Seconds(t);
  (void)bench::RawCurlBlock(b.BlockURL(id), "DELETE", b.Headers("delete", id));
  if (put.status != 201 || get.status != 200 || get.received != b.data.size()) {
    return "the raw transfer failed";
  }
  return "";
}

// The bindings' round (goal: at most 1.5x the raw PUT and GET below;
// resident growth at most 32 MiB); the iteration's time is the timed part.
void BM_TeamFileBindings100MiB(benchmark::State& state) {
  FileBench& b = Files();
  Round sum;
  const long rss_before = ResetPeakKb();
  for (auto _ : state) {
    Round r;
    if (std::string err = BindingsRound(b, r); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.SetIterationTime(r.up + r.down);
    sum.up += r.up;
    sum.down += r.down;
    sum.prep += r.prep;
  }
  const long peak = ProcStatusKb("VmHWM:");
  const long after = ProcStatusKb("VmRSS:");
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["up_s"] = sum.up / n;
  state.counters["down_s"] = sum.down / n;
  state.counters["down_prep_s"] = sum.prep / n;
  state.counters["rss_peak_growth_MiB"] = static_cast<double>(peak - rss_before) / 1024;
  state.counters["rss_end_growth_MiB"] = static_cast<double>(after - rss_before) / 1024;
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_TeamFileBindings100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TeamFileRawCurl100MiB(benchmark::State& state) {
  FileBench& b = Files();
  Round sum;
  for (auto _ : state) {
    Round r;
    if (std::string err = RawRound(b, r); !err.empty()) state.SkipWithError(err.c_str());
    state.SetIterationTime(r.up + r.down);
    sum.up += r.up;
    sum.down += r.down;
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["up_s"] = sum.up / n;
  state.counters["down_s"] = sum.down / n;
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_TeamFileRawCurl100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

using bench::Median;

// The time SHA-256 takes over `data` in pieces of the block size, each hot
// in the cache as the download's plain blocks are when they are hashed.
double HashSeconds(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string block(static_cast<size_t>(kPiece), '\0');
  auto t = std::chrono::steady_clock::now();
  double copying = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (size_t at = 0; at < data.size(); at += block.size()) {
    const auto copied = std::chrono::steady_clock::now();
    const std::string_view piece = data.substr(at, block.size());
    std::memcpy(block.data(), piece.data(), piece.size());
    copying += Seconds(copied);
    EVP_DigestUpdate(md.get(), block.data(), piece.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return Seconds(t) - copying;
}

// Both in alternation, one pair per iteration (the order swapped each time),
// so that the relay's own swings fall on both alike: the iteration's time is
// the bindings'; the counters give the medians and the median of the pairs'
// ratios. The floor beside them: an upload hashes the plain file as it seals
// it (its SHA-256 goes into the event), no byte of a download may reach the
// page before the SHA-256 of the whole plain file is checked, and one stream
// of SHA-256 cannot be split, so each direction takes at least the longer of
// its raw transfer and the hashing of the same bytes (timed three times
// before the pairs, the median taken); `floor_ratio` is the median of that
// over each pair's raw time. On a processor without SHA instructions the
// hashing, not the network, sets it.
void BM_TeamFileBindingsAgainstRawCurl(benchmark::State& state) {
  FileBench& b = Files();
  std::vector<double> hashing;
  for (int k = 0; k < 3; ++k) hashing.push_back(HashSeconds(b.data));
  const double sha = Median(hashing);
  std::vector<double> ours, raw, ratio, floors;
  for (auto _ : state) {
    Round r[2];  // bindings, raw
    for (int k = 0; k < 2; ++k) {
      const bool bindings = (k == 0) == (ours.size() % 2 == 0);
      std::string err = bindings ? BindingsRound(b, r[0]) : RawRound(b, r[1]);
      if (!err.empty()) state.SkipWithError(err.c_str());
    }
    const double t0 = r[0].up + r[0].down, t1 = r[1].up + r[1].down;
    state.SetIterationTime(t0);
    ours.push_back(t0 * 1e3);
    raw.push_back(t1 * 1e3);
    ratio.push_back(t0 / t1);
    floors.push_back((std::max(r[1].up, sha) + std::max(r[1].down, sha)) / t1);
  }
  state.counters["bindings_ms"] = Median(ours);
  state.counters["raw_ms"] = Median(raw);
  state.counters["ratio"] = Median(ratio);
  state.counters["sha256_ms"] = sha * 1e3;
  state.counters["floor_ratio"] = Median(floors);
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_TeamFileBindingsAgainstRawCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace
}  // namespace quorel::teamsync
