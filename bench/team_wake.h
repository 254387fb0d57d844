#pragma once
// Shared by the team-chat wake benchmarks (relay and direct path): a text
// queued in the sender's outbox, and the time from the sender's Wake to the
// "message" notice on the receiver's hub, with its percentiles.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::bench {

// Runs a service's loop on a thread until the end of the run.
struct Loop {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread thread;
  explicit Loop(teamsync::SyncService& svc) : thread([&svc, c = ctx.first] { svc.Run(c); }) {}
  ~Loop() {
    ctx.second();
    thread.join();
  }
};

// p50, p90 and the largest of `ms` as the benchmark's counters.
inline void Percentiles(benchmark::State& state, std::vector<double> ms) {
  std::ranges::sort(ms);
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}

// Queues the text "`prefix` `n`" in the room's outbox.
inline void QueueText(teamchat::Store& store, const std::string& room_id,
                      const std::string& prefix, int64_t n) {
  teamproto::RoomEvent e;
  e.id = teamchat::NewID().value();
  e.room_id = room_id;
  e.kind = "text";
  e.body = prefix + " " + std::to_string(n);
  e.created_at = 1700000000000 + n;
  (void)store.AddOutbox(room_id, e).value();
}

// Each iteration: `queue()`, then the sender's Wake until the room's
// "message" notice reaches `notes` (at most 10 s), as manual time.
template <class Queue>
void MeasureWakes(benchmark::State& state, teamsync::SyncService& sender,
                  teamchat::HubChan& notes, const std::string& room_id, Queue queue) {
  using namespace std::chrono_literals;
  std::vector<double> ms;
  for (auto _ : state) {
    while (notes.TryRecv()) {
    }
    queue();
    const auto start = std::chrono::steady_clock::now();
    sender.Wake();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    bool got = false;
    while (!got) {
      auto m = notes.Recv(ctx);
      if (!m) break;
      got = m->room_id == room_id && m->kind == teamchat::kHubMessage;
    }
    cancel();
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (!got) {
      state.SkipWithError("no notice on the peer's hub");
      break;
    }
    state.SetIterationTime(took / 1e3);
    ms.push_back(took);
  }
  Percentiles(state, std::move(ms));
}

}  // namespace quorel::bench
