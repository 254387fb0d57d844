// The team-chat core: the cryptography of one event against a bare OpenSSL
// Ed25519 verify, sealing for a room of 50, storing a pulled batch against a
// bare insert loop, reading a room's timeline and its listing of short and
// long messages, file encryption against raw EVP AES-GCM on the same buffer,
// re-decryption of 1,000 events on a key acceptance, and finding an
// invitation in 8 KiB of hostile text.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/secrets/key_source.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/crypto_file.h"
#include "internal/teamchat/invite_code.h"
#include "internal/teamchat/key_decision.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"

namespace quorel::teamchat {
namespace {

using testing::Identity;
using teamproto::Member;
using teamproto::RoomEvent;

RoomEvent Message(const std::string& room, const Identity& author, int i) {
  RoomEvent e;
  e.id = "ev" + std::to_string(1000000 + i);
  e.room_id = room;
  e.kind = "message";
  e.author_user_id = author.uid();
  e.created_at = 1'760'000'000'000 + i;
  e.body = "Сообщение номер " + std::to_string(i) + ": договор подписан, файлы в папке проекта.";
  return e;
}

// Sign, verify, seal for one recipient and open, per event.
void BM_TeamEventCrypto(benchmark::State& state) {
  Identity a, b;
  const std::vector<Member> to{b.AsMember("r")};
  int i = 0;
  for (auto _ : state) {
    RoomEvent e = Message("r", a, ++i);
    (void)a.crypto->Encrypt(e, to);
    (void)a.crypto->Sign(e);
    auto ok = VerifyEvent(e, a.crypto->IdentityPub());
    auto body = b.crypto->Decrypt(e);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_TeamEventCrypto)->Unit(benchmark::kMicrosecond);

// The baseline: one raw Ed25519 verify of a message of an event's size.
void BM_TeamRawEd25519Verify(benchmark::State& state) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  const std::string msg(600, 'm');
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  for (auto _ : state) {
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestVerify(md, sig, sig_len, reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size());
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_TeamRawEd25519Verify)->Unit(benchmark::kMicrosecond);

// One event sealed for every member of a room of 50 (goal: 5 ms).
void BM_TeamSealFor50(benchmark::State& state) {
  Identity a;
  std::vector<Identity> room(50);
  std::vector<Member> to;
  for (const Identity& m : room) to.push_back(m.AsMember("r"));
  int i = 0;
  for (auto _ : state) {
    RoomEvent e = Message("r", a, ++i);
    auto sealed = a.crypto->Encrypt(e, to);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_TeamSealFor50)->Unit(benchmark::kMillisecond);

// A workspace with a store sealing its keys with a key file of its own.
struct Workspace {
  base::testing::TempDir dir;
  std::unique_ptr<secrets::SecretBox> box =
      std::make_unique<secrets::SecretBox>(secrets::NewKeyFile(dir.path() / "user/secret.key"));
  std::unique_ptr<Store> store = Store::Open(dir.path() / "ws", {.secrets = box.get()}).value();
};

// 10,000 signed and sealed events as the relay hands them over.
std::vector<RoomEvent> Pulled(const std::string& room, int n) {
  Identity a, b;
  const std::vector<Member> to{b.AsMember(room)};
  std::vector<RoomEvent> out;
  out.reserve(n);
  for (int i = 1; i <= n; ++i) {
    RoomEvent e = Message(room, a, i);
    (void)a.crypto->Encrypt(e, to);
    e.body.clear();
    (void)a.crypto->Sign(e);
    e.seq = i;
    out.push_back(std::move(e));
  }
  return out;
}

const std::vector<RoomEvent>& TenThousand() {
  static const std::vector<RoomEvent> events = Pulled("r", 10000);
  return events;
}

// SaveEvents of 10,000 events and the room's cursor in one transaction
// (goal: 300 ms). Each run writes a room of its own.
void BM_TeamSaveEvents10k(benchmark::State& state) {
  Workspace ws;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string room = "room" + std::to_string(++round);
    std::vector<RoomEvent> batch = TenThousand();
    for (RoomEvent& e : batch) e.room_id = room;
    (void)ws.store->SaveRoom({.id = room, .name = "Проект"});
    state.ResumeTiming();
    auto saved = ws.store->SaveEvents(room, batch, 0, 10000);
    if (!saved) state.SkipWithError(saved.error().What().c_str());
  }
}
BENCHMARK(BM_TeamSaveEvents10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline: the same rows by a bare prepared insert loop in one
// transaction, in a WAL database of the same settings.
void BM_TeamBareInsert10k(benchmark::State& state) {
  base::testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "bare.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE events (room_id TEXT NOT NULL, seq INTEGER NOT NULL, event_id TEXT NOT "
               "NULL, event_json TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (room_id, "
               "seq), UNIQUE (room_id, event_id))",
               nullptr, nullptr, nullptr);
  std::vector<std::string> json;
  for (const RoomEvent& e : TenThousand()) json.push_back(teamproto::ToJson(e));
  int round = 0;
  for (auto _ : state) {
    const std::string room = "room" + std::to_string(++round);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr);
    for (size_t i = 0; i < json.size(); ++i) {
      const RoomEvent& e = TenThousand()[i];
      sqlite3_bind_text(st, 1, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, e.seq);
      sqlite3_bind_text(st, 3, e.id.data(), static_cast<int>(e.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, json[i].data(), static_cast<int>(json[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, e.created_at);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_TeamBareInsert10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The newest 200 of a room of 10,000 events and 50 queued items, as the page
// opens it (goal: p95 5 ms). Reports the 95th percentile beside the mean.
void BM_TeamMessages200(benchmark::State& state) {
  Workspace ws;
  (void)ws.store->SaveRoom({.id = "r", .name = "Проект"});
  (void)ws.store->SaveEvents("r", TenThousand(), 0, 10000);
  Identity me;
  for (int i = 0; i < 50; ++i) (void)ws.store->AddOutbox("r", Message("r", me, 20000 + i));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = ws.store->Messages("r", 0, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!page || page->size() < 200) state.SkipWithError("short timeline");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}
BENCHMARK(BM_TeamMessages200)->Unit(benchmark::kMillisecond);

// The listing a room opens with, of 200 messages as the receiver stores them
// (the opened body beside its sealed copy and signature), short ones and 50
// KiB each: the program's share of opening a room (the page's bench holds
// the goal). Arg: the body's bytes.
void BM_TeamListing200(benchmark::State& state) {
  Workspace ws;
  (void)ws.store->SaveRoom({.id = "r", .name = "Проект"});
  Identity a, b;
  const std::vector<Member> to{b.AsMember("r")};
  std::vector<RoomEvent> events;
  for (int i = 1; i <= 200; ++i) {
    RoomEvent e = Message("r", a, i);
    while (e.body.size() < static_cast<size_t>(state.range(0))) e.body += " проверил модуль оплаты";
    (void)a.crypto->Encrypt(e, to);
    (void)a.crypto->Sign(e);
    e.seq = i;
    events.push_back(std::move(e));
  }
  (void)ws.store->SaveEvents("r", events, 0, 200);
  for (auto _ : state) {
    auto listed = ws.store->Listing("r", 200, kListingHeadMax);
    if (!listed || listed->size() != 200) state.SkipWithError("short listing");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_TeamListing200)->Arg(100)->Arg(50 << 10)->Unit(benchmark::kMillisecond);

constexpr size_t kFileBench = 64 << 20;  // 64 MiB per run

const std::string& FilePlain() {
  static const std::string plain = [] {
    std::string s(kFileBench, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 2654435761u >> 13);
    return s;
  }();
  return plain;
}

// A sink that only counts, so the figure is the cipher's.
class CountingSink final : public ByteSink {
 public:
  base::Result<> Write(std::string_view bytes) override {
    n += bytes.size();
    return base::Ok();
  }
  size_t n = 0;
};

// EncryptStream over 64 MiB (goal: >= 1 GB/s, next to the raw EVP figure).
void BM_TeamFileEncrypt(benchmark::State& state) {
  const Bytes key = NewFileKey().value();
  for (auto _ : state) {
    StringSource src(FilePlain());
    CountingSink sink;
    auto n = EncryptStream(key, src, sink);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBench));
}
BENCHMARK(BM_TeamFileEncrypt)->Unit(benchmark::kMillisecond);

// Baseline: one EVP AES-256-GCM context over the same buffer in 1 MiB blocks.
void BM_TeamRawEVPGcm(benchmark::State& state) {
  const Bytes key = NewFileKey().value();
  const std::string& plain = FilePlain();
  std::string out((1 << 20) + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  for (auto _ : state) {
    for (size_t off = 0, i = 0; off < plain.size(); off += 1 << 20, ++i) {
      unsigned char nonce[12] = {static_cast<unsigned char>(i >> 24),
                                 static_cast<unsigned char>(i >> 16),
                                 static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
      int len = 0;
      auto* o = reinterpret_cast<unsigned char*>(out.data());
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, o, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()) + off, 1 << 20);
      EVP_EncryptFinal_ex(ctx, o + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + (1 << 20));
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBench));
}
BENCHMARK(BM_TeamRawEVPGcm)->Unit(benchmark::kMillisecond);

// Accepting a member whose 1,000 stored events arrived undecided opens and
// stores all of them (goal: <= 200 ms). Each run gets a fresh store.
void BM_TeamAcceptRedecrypt1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Workspace ws;
    auto me = Crypto::New(*ws.store).value();
    Identity other;
    const Member me_m = teamchat::testing::MemberOf(*me, "r", "", "owner");
    (void)ws.store->SaveMember("r", me_m);
    (void)ws.store->SaveMember("r", other.AsMember("r", "Пётр"));
    std::vector<RoomEvent> events;
    for (int i = 1; i <= 1000; ++i) {
      RoomEvent e = Message("r", other, i);
      (void)other.crypto->Encrypt(e, {me_m});
      e.body.clear();
      e.seq = i;
      events.push_back(std::move(e));
    }
    (void)ws.store->SaveEvents("r", events, 0, 1000);
    state.ResumeTiming();
    auto pins = DecideKey(*ws.store, NoSignals(), "r", other.uid(), true);
    benchmark::DoNotOptimize(pins);
    state.PauseTiming();
    if (!ws.store->UndecryptedByAuthor("r", other.uid())->empty()) state.SkipWithError("not opened");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TeamAcceptRedecrypt1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// 8 KiB of text built to keep the finder busy: base64-looking runs that
// start like JSON, broken codes, zero-width characters (goal: <= 2 ms, no
// relay lookups).
void BM_TeamInviteFromHostileText(benchmark::State& state) {
  std::string text;
  const std::string pieces[] = {"eyJyZWxheSI6IndzczovL3gi", "quorel://join/eyJ2IjoxLCJy",
                                "\u200B", "eyJ7e3t7e3t7e3t7e3t7e3t7", " ", "eyeyeyeyeyeyeyeyeyey"};
  for (size_t i = 0; text.size() < 8000; ++i) text += pieces[(i * 7) % 6];
  text.resize(8100);
  int lookups = 0;
  InviteReadOptions opts{1'773'000'000, [&](std::string_view) -> base::Result<> {
                           ++lookups;
                           return base::Ok();
                         }};
  for (auto _ : state) {
    auto inv = InviteFromInput(text, opts);
    benchmark::DoNotOptimize(inv);
  }
  state.counters["lookups"] = lookups;
}
BENCHMARK(BM_TeamInviteFromHostileText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorel::teamchat
