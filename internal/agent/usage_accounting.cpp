/*
 * Turns the usage of a model call into a row for the session store, and saves the answering route
 * of a session when it changes. Both methods copy their string views into a closure that goes to
 * the queue or, without one, runs at once; a failed direct write is logged, not returned. Limits
 * are charged in the caller's thread, without waiting for the queued row.
 */
#include "internal/agent/usage_accounting.h"

#include <algorithm>

#include "internal/agent/limit_budgets.h"
#include "internal/base/log.h"
#include "internal/persist/queue.h"
#include "internal/session/session_store.h"

namespace quorel::agent {

void QueuedUsageAccounting::Record(std::string_view session_id, std::string_view model,
                                   const provider::Usage& usage, std::string_view source,
                                   const provider::Price& price) {
  // Cache reads alone don't count here: 0 input, 0 output and 50 cached tokens leave no row and no
  // charge.
  if (usage.input_tokens == 0 && usage.output_tokens == 0) return;
  session::UsageRecord record;
  record.session_id = std::string(session_id);
  record.ts = clock_.Now();
  record.model = std::string(model);
  record.input_tokens = usage.TotalInput();
  record.output_tokens = usage.output_tokens;
  record.cache_hit_tokens = usage.CacheHitTokens();
  record.cache_miss_tokens = usage.MissTokens();
  record.source = std::string(source);
  if (record.cache_hit_tokens > 0) {
    // 800 hits of 1000 input tokens log as 80%; the guard avoids dividing by zero.
    const double pct = record.input_tokens < 1
                           ? 0.0
                           : std::min(100.0, 100.0 * static_cast<double>(record.cache_hit_tokens) /
                                                 static_cast<double>(record.input_tokens));
    base::Log("usage", "cache session={} hit={} miss={} (hit {:.0f}%)",
              std::string_view(session_id).substr(0, 8), record.cache_hit_tokens,
              record.cache_miss_tokens, pct);
  }
  // The record is copied because the closure may run after this call returns; the store is held by
  // reference and must outlive it.
  auto apply = [&store = store_, record] {
    return store.AddUsage(base::Context::Background(), record);
  };
  if (queue_ != nullptr) {
    queue_->Enqueue({.apply = std::move(apply)});
  } else if (base::Result<> r = apply(); !r) {
    base::Log("agent", "record usage: {}", r.error());
  }
  if (limits_ != nullptr) {
    limits_->Charge(session_id, price, record.input_tokens, record.output_tokens,
                    record.cache_hit_tokens);
  }
}

void QueuedUsageAccounting::RouteActual(std::string_view session_id, std::string_view model,
                                        std::string_view provider) {
  if (session_id.empty() || (model.empty() && provider.empty())) return;
  {
    std::lock_guard lock(mu_);
    // A new session always passes, a known one only with a changed pair. The lock covers just the
    // map, not the write.
    auto [it, inserted] = routes_.try_emplace(std::string(session_id));
    if (!inserted && it->second.first == model && it->second.second == provider) return;
    it->second = {std::string(model), std::string(provider)};
  }
  auto apply = [&store = store_, id = std::string(session_id), m = std::string(model),
                p = std::string(provider)] {
    return store.SetRouteActual(base::Context::Background(), id, m, p);
  };
  if (queue_ != nullptr) {
    queue_->Enqueue({.key = "route:" + std::string(session_id), .apply = std::move(apply)});
  } else if (base::Result<> r = apply(); !r) {
    base::Log("agent", "set route actual: {}", r.error());
  }
}

}  // namespace quorel::agent
