/*
 * Runs each chat turn from its start to its "done" event. Start opens the replay record, seeds the
 * usage totals, registers a cancel handle and calls the service, then leaves the stream to a
 * detached thread. There RunReader turns items into events, while AddUsage keeps the totals and
 * prices them. Separate mutexes guard the registry, the usage maps and the reader count; cancels,
 * pricing callbacks and emits run with none of them held. `pricing_` is read without a lock, so
 * SetPricing belongs before the first Start.
 */
#include "desktop/chat/turn_bridge.h"

#include <cmath>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::desktop {

// Counts the running reader threads, so Close can wait for them; shared with
// each thread so it outlives the bridge when a thread is the last to finish.
struct TurnBridge::Readers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Set by Close and not reset, so Start refuses new turns from then on.
  bool closed = false;
  std::vector<base::CancelFunc> cancels;
};

TurnBridge::TurnBridge(ChatEvents& events, RoundTrips& round_trips)
    : events_(events), round_trips_(round_trips), readers_(std::make_shared<Readers>()) {}

TurnBridge::~TurnBridge() { Close(); }

std::shared_ptr<TurnBridge::Handle> TurnBridge::Register(const std::string& sid,
                                                         base::CancelFunc cancel) {
  auto h = std::make_shared<Handle>(Handle{std::move(cancel), {sid}});
  std::shared_ptr<Handle> previous;
  {
    std::lock_guard lock(stream_mu_);
    auto& slot = streams_[sid];
    previous = std::exchange(slot, h);
  }
  // Runs after the unlock, so whatever the cancel sets off can take `stream_mu_` itself.
  if (previous && previous->cancel) previous->cancel();
  return h;
}

void TurnBridge::Unregister(const std::shared_ptr<Handle>& h) {
  if (!h) return;
  std::lock_guard lock(stream_mu_);
  for (const std::string& sid : h->sids) {
    auto it = streams_.find(sid);
    // Compares the handle, not just the id: a replaced turn that ends late must not remove the
    // newer turn now registered under the same id.
    if (it != streams_.end() && it->second == h) streams_.erase(it);
  }
}

void TurnBridge::AliasForFork(const std::string& parent, const std::string& child) {
  if (child.empty() || child == parent) return;
  std::lock_guard lock(stream_mu_);
  auto it = streams_.find(parent);
  // A child id already in use keeps its own turn. Otherwise both ids share one handle, so Cancel
  // on either ends the turn, and `sids` lets Unregister remove both.
  if (it == streams_.end() || streams_.contains(child)) return;
  it->second->sids.push_back(child);
  streams_[child] = it->second;
}

void TurnBridge::Cancel(const std::string& session_id) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(stream_mu_);
    auto it = streams_.find(session_id);
    if (it != streams_.end()) h = it->second;
  }
  if (h && h->cancel) h->cancel();
}

bool TurnBridge::Running(const std::string& session_id) const {
  std::lock_guard lock(stream_mu_);
  return streams_.contains(session_id);
}

base::Result<> TurnBridge::Start(const std::string& session_id, const std::string& model,
                                 StartFunc start) {
  // A turn needs a session to belong to: without an id the agent would
  // store its messages under "".
  if (base::TrimSpace(session_id).empty()) {
    return base::Fail(base::kInvalidArgument, "не указан идентификатор сессии");
  }
  {
    std::lock_guard lock(readers_->mu);
    if (readers_->closed) return base::Fail(base::kUnavailable, "the program is quitting");
  }
  // The record comes first, because ReplayBook::Record ignores events of a session that has none.
  events_.Replays().Begin(session_id);
  events_.Emit(MakeEvent("thinking", session_id));
  const base::SteadyTime started = std::chrono::steady_clock::now();
  SeedUsage(session_id);
  auto [turn_ctx, cancel] = base::WithCancel(base::Context::Background());
  // Registered before `start` is called, so Cancel can reach the turn while the service is still
  // starting it.
  std::shared_ptr<Handle> handle = Register(session_id, cancel);
  base::Context call_ctx =
      permissions::WithPermissionCheckArgs(turn_ctx, round_trips_.PermissionCallback(session_id));
  call_ctx = question::WithAsker(call_ctx, round_trips_.QuestionAsker(session_id));
  base::Result<NextItem> next = start(call_ctx);
  if (!next) {
    Unregister(handle);
    events_.Replays().Drop(session_id);
    cancel();
    return next.error();
  }
  // Set before the reader thread exists, so its first AddUsage finds the model. An empty name
  // leaves the earlier one in place.
  if (!model.empty()) {
    std::lock_guard lock(usage_mu_);
    session_model_[session_id] = model;
  }
  std::shared_ptr<Readers> readers = readers_;
  {
    // Counted before the thread is created; otherwise Close could see zero and return while a
    // reader is about to run.
    std::lock_guard lock(readers->mu);
    ++readers->running;
    readers->cancels.push_back(cancel);
  }
  // The thread uses the raw `this`, so the bridge must exist until the count drops. After that
  // only `readers` is touched, which the thread co-owns.
  std::thread([this, readers, turn_ctx, cancel, handle, next = std::move(*next), session_id,
               started]() mutable {
    // An exception leaving a thread function would end the whole program, so it is logged and the
    // cleanup below still runs.
    try {
      RunReader(turn_ctx, std::move(next), session_id, started);
    } catch (const std::exception& e) {
      base::Log("chat", "чтение хода сессии {} прервано ({})", session_id, e.what());
    }
    cancel();
    Unregister(handle);
    std::lock_guard lock(readers->mu);
    --readers->running;
    readers->cv.notify_all();
  }).detach();
  return base::Ok();
}

// Returns only once the streams have ended, since readers go on to the end of the stream after a
// cancel. It must not be called from a reader thread, which would wait for itself. A second call
// finds no cancels left and just waits.
void TurnBridge::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(readers_->mu);
    readers_->closed = true;
    cancels.swap(readers_->cancels);
  }
  // Called without the lock, which the readers need in order to count themselves out.
  for (auto& c : cancels) c();
  std::unique_lock lock(readers_->mu);
  readers_->cv.wait(lock, [&] { return readers_->running == 0; });
}

void TurnBridge::RunReader(const base::Context& turn_ctx, NextItem next, std::string sid,
                           base::SteadyTime start) {
  std::string cur_sid = sid;
  std::string batch, reasoning, answer;
  bool done_sent = false;
  UsageTotals turn_usage;

  auto flush = [&] {
    if (batch.empty()) return;
    WireEvent e = MakeEvent("delta", cur_sid);
    e["delta"] = std::exchange(batch, {});
    events_.Emit(e);
  };
  // `kept_ms`: the turn's time as the service stored it with the answer, so
  // the footer shows the same before and after a restart; else measured here.
  auto send_done = [&](int64_t kept_ms = 0) {
    // The service's "done" and the end of the stream both lead here; the flag lets the first
    // through. Flushing first puts the last text ahead of "done".
    if (done_sent) return;
    flush();
    WireEvent e = MakeEvent("done", cur_sid);
    e["reasoning"] = reasoning;
    // A cancelled turn sends its reasoning but an empty answer.
    e["content"] = turn_ctx.Done() ? std::string() : answer;
    const auto elapsed = kept_ms > 0 ? kept_ms
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count();
    if (elapsed > 0) e["elapsed_ms"] = elapsed;
    events_.Emit(e);
    done_sent = true;
    events_.Replays().Finish(cur_sid);
  };

  base::SteadyTime next_tick = std::chrono::steady_clock::now() + kDeltaBatchWindow;
  while (true) {
    // Items are read to the stream's end even after the turn is cancelled:
    // the service ends the turn and closes the stream.
    auto [wait_ctx, cancel_wait] = base::WithDeadline(base::Context::Background(), next_tick);
    base::Result<TurnItem> got = next(wait_ctx);
    cancel_wait();
    if (!got) {
      if (got.error().Is(base::kDeadlineExceeded)) {
        // Ticks keep a 30 ms grid unless the reader falls behind. With a tick at 100 ms handled at
        // 105, the next is 130; handled at 150, it is 151, so missed ticks are not made up one by
        // one.
        flush();
        next_tick = std::max(next_tick + kDeltaBatchWindow,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        continue;
      }
      break;  // closed
    }
    TurnItem& item = *got;
    if (!item.fork_session_id.empty()) {
      // Switched before the item's events go out, so they already carry the child's id.
      cur_sid = item.fork_session_id;
      AliasForFork(sid, cur_sid);
      events_.Replays().AliasForFork(sid, cur_sid);
    }
    reasoning += item.thinking_text;
    answer += item.delta_text;
    for (WireEvent& e : item.events) {
      const std::string type = e.value("type", "");
      if (type == "done") {
        const auto kept = e.find("elapsed_ms");
        // A missing or non-integer time becomes 0, which makes `send_done` measure it instead.
        send_done(kept != e.end() && kept->is_number_integer() ? kept->get<int64_t>() : 0);
        continue;
      }
      if (type == "delta") {
        auto d = e.find("delta");
        if (d != e.end() && d->is_string()) batch += d->get_ref<const std::string&>();
        continue;
      }
      // Waiting text goes out before any other event, which keeps the order the service gave.
      flush();
      e["session_id"] = cur_sid;
      events_.Emit(e);
    }
    if (!item.fork_session_id.empty()) {
      // The child's figures start from zero.
      std::lock_guard lock(usage_mu_);
      session_usage_.erase(cur_sid);
      session_model_.erase(cur_sid);
      // Reset ahead of AddUsage below, so usage carried by the forking item itself counts for the
      // child.
      turn_usage = {};
    }
    if (item.input_tokens != 0 || item.output_tokens != 0) {
      AddUsage({item.input_tokens, item.output_tokens, item.cache_hit_tokens}, turn_usage, cur_sid);
    }
  }
  send_done();
}

void TurnBridge::SeedUsage(const std::string& sid) {
  if (!pricing_.stored) return;
  {
    std::lock_guard lock(usage_mu_);
    if (session_usage_.contains(sid)) return;
  }
  base::Result<SessionTokens> stored = pricing_.stored(base::Context::Background(), sid);
  if (!stored) {
    // The figures then count from this turn on, as they would without a store.
    base::Log("chat", "расход сессии {} не прочитан ({})", sid, stored.error());
    return;
  }
  // The store was read without the lock, so totals may have appeared meanwhile; `try_emplace`
  // keeps those.
  std::lock_guard lock(usage_mu_);
  session_usage_.try_emplace(sid, *stored);
}

nlohmann::json TurnBridge::Priced(const UsageTotals& u, const std::string& model) const {
  double input_cost = 0, output_cost = 0;
  if (pricing_.price) {
    if (auto price = pricing_.price(model)) {
      const double in_price = price->first;
      const double out_price = price->second;
      // Cached input costs a thirtieth of the input price. At 3 dollars per million, 4M input with
      // 3M cached gives 1M misses for 3.00 plus 0.30 for the cache, 3.30 in all. The clamp stops a
      // cache count above the input from making the cost negative. Without a price, costs stay
      // zero.
      const double misses = static_cast<double>(std::max<int64_t>(u.input - u.cache_hit, 0));
      input_cost = misses / 1e6 * in_price + static_cast<double>(u.cache_hit) / 1e6 * in_price / 30;
      output_cost = out_price * (static_cast<double>(u.output) / 1e6);
    }
  }
  return {{"usage",
           {{"input_tokens", u.input},
            {"output_tokens", u.output},
            {"total_tokens", u.input + u.output}}},
          {"cost",
           {{"input_cost", input_cost},
            {"output_cost", output_cost},
            {"total_cost", input_cost + output_cost}}}};
}

void TurnBridge::AddUsage(const UsageTotals& add, UsageTotals& turn, const std::string& sid) {
  UsageTotals session;
  std::string model;
  {
    std::lock_guard lock(usage_mu_);
    UsageTotals& s = session_usage_[sid];
    s.input += add.input;
    s.output += add.output;
    s.cache_hit += add.cache_hit;
    // Copied under the lock so that pricing and sending can go on without it. `turn` needs no
    // lock, as it belongs to the one reader thread.
    session = s;
    if (auto m = session_model_.find(sid); m != session_model_.end()) model = m->second;
  }
  turn.input += add.input;
  turn.output += add.output;
  turn.cache_hit += add.cache_hit;
  WireEvent e = MakeEvent("session_stats", sid);
  nlohmann::json figures = Priced(session, model);
  e["usage"] = std::move(figures["usage"]);
  e["cost"] = std::move(figures["cost"]);
  if (!model.empty()) e["model"] = model;
  // This turn's own share, for the answer's footer.
  e["turn"] = Priced(turn, model);
  if (pricing_.limits) {
    auto [token_limit, cost_limit] = pricing_.limits();
    if (token_limit > 0 || cost_limit > 0) {
      // Both limits, a limit that is off as 0, whenever either is set.
      e["limits"] = {{"token_limit", token_limit}, {"cost_limit", cost_limit}};
    }
  }
  events_.Emit(e);
}

}  // namespace quorel::desktop
