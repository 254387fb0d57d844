// The room assistant's preparation of what the model reads: the context of a
// room's 150 newest events, each opened from the copy sealed for me, against
// reading the same events alone; ranking an 8,000-rune transcript by a
// question; and masking secrets in a long text against plain RE2 passes.

#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/shared_fixture.h"
#include "internal/base/text.h"
#include "internal/teamassist/redaction.h"
#include "internal/teamassist/transcript.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamassist {
namespace {

using teamproto::Member;
using teamproto::RoomEvent;

constexpr int kEvents = 150;

// A store with one room whose 150 events came from the relay: signed by the
// other member, the body sealed for me and not kept in clear.
struct ContextBench {
  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> me = teamchat::Crypto::New(*store).value();
  teamchat::testing::Identity peer;
  std::string room_id = "c0ffee0000000001";

  ContextBench() {
    teamproto::Room room;
    room.id = room_id;
    room.name = "Проект";
    room.relay_url = "wss://relay.example/ws";
    room.created_at = 1;
    room.policy.assistant_read = "enabled";
    (void)store->SaveRoom(room).value();
    const Member mine = teamchat::testing::MemberOf(*me, room_id, "Анна", "owner");
    (void)store->SaveMember(room_id, mine).value();
    (void)store->SaveMember(room_id, peer.AsMember(room_id, "Борис")).value();
    (void)store->SetPinAccepted(room_id, peer.uid(), true).value();
    std::vector<RoomEvent> events;
    for (int i = 1; i <= kEvents; ++i) {
      RoomEvent e;
      e.id = "ev" + std::to_string(1000 + i);
      e.room_id = room_id;
      e.seq = i;
      e.kind = "text";
      e.author_user_id = peer.uid();
      e.created_at = 1700000000000 + i;
      e.body = "Сообщение " + std::to_string(i) +
               ": релиз переносим на пятницу, ключ api_key=abcd1234efgh лежит в /home/anna/keys.";
      (void)peer.crypto->Encrypt(e, {mine}).value();
      e.body.clear();
      (void)peer.crypto->Sign(e).value();
      events.push_back(std::move(e));
    }
    (void)store->SaveEvents(room_id, events, 0, kEvents).value();
  }
};

ContextBench& Shared() {
  return quorel::bench::SharedFixture<ContextBench>();
}

void BM_TeamAssistPrepareContext150(benchmark::State& state) {
  ContextBench& b = Shared();
  for (auto _ : state) {
    auto ctx = PrepareContext(*b.store, b.room_id, {}, "");
    if (!ctx || ctx->coverage.undecoded != 0 || ctx->coverage.total != kEvents) {
      state.SkipWithError("context incomplete");
    }
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_TeamAssistPrepareContext150)->Unit(benchmark::kMillisecond);

// The baseline: the same 150 events read from the store.
void BM_TeamAssistMessages150(benchmark::State& state) {
  ContextBench& b = Shared();
  for (auto _ : state) {
    auto events = b.store->Messages(b.room_id, 0, kEvents);
    if (!events || events->size() != kEvents) state.SkipWithError("short read");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_TeamAssistMessages150)->Unit(benchmark::kMillisecond);

// 160 rows of about 50 runes: just over the 8,000-rune budget, so ranking
// decides what the model sees.
std::vector<ContextRow> Transcript() {
  static const char* const kTopics[] = {"релиз", "бюджет", "дизайн", "тесты", "отпуск",
                                        "клиент", "сервер", "договор"};
  std::vector<ContextRow> rows;
  int64_t runes = 0;
  for (int i = 0; runes <= kContextRuneLimit; ++i) {
    ContextRow r;
    r.author = i % 2 == 0 ? "a1" : "b2";
    r.text = std::string("Обсуждаем ") + kTopics[i % 8] + " и " + kTopics[(i * 3 + 1) % 8] +
             ", шаг " + std::to_string(i) + ", решение к понедельнику.";
    runes += static_cast<int64_t>(base::CountRunes(r.text));
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_TeamAssistRank8000Runes(benchmark::State& state) {
  const std::vector<ContextRow> rows = Transcript();
  for (auto _ : state) {
    auto ranked = RankByQuery("Когда релиз и что с бюджетом?", rows, kContextRuneLimit);
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_TeamAssistRank8000Runes)->Unit(benchmark::kMicrosecond);

// About 1 MiB of chat text with a secret in every fifth line.
const std::string& ChatText() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < (1u << 20); ++i) {
      out += "Обсудили план на неделю, релиз в пятницу, вопросы по дизайну остаются открытыми. ";
      if (i % 5 == 0) out += "token=abcdEFGH1234 и файл /home/anna/plan.txt ";
      out += "\n";
    }
    return out;
  }();
  return text;
}

void BM_TeamAssistRedact1MiB(benchmark::State& state) {
  const std::string& text = ChatText();
  for (auto _ : state) {
    std::string out = RedactSecrets(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TeamAssistRedact1MiB)->Unit(benchmark::kMillisecond);

// The baseline: one plain RE2 replacement pass over the same text.
void BM_TeamAssistPlainRE2Pass1MiB(benchmark::State& state) {
  const std::string& text = ChatText();
  static const RE2 re(R"(sk-[A-Za-z0-9]{8,})");
  for (auto _ : state) {
    std::string out = text;
    RE2::GlobalReplace(&out, re, "[redacted]");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TeamAssistPlainRE2Pass1MiB)->Unit(benchmark::kMillisecond);

// A second baseline: one pass of a pattern without a literal start (the
// drive-letter one of the seven), which RE2 cannot skip ahead to with a byte
// search as it does for "sk-".
void BM_TeamAssistPlainRE2ClassPass1MiB(benchmark::State& state) {
  const std::string& text = ChatText();
  static const RE2 re(R"([A-Za-z]:\\[^\s]+)");
  for (auto _ : state) {
    std::string out = text;
    RE2::GlobalReplace(&out, re, "[redacted]");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TeamAssistPlainRE2ClassPass1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::teamassist
