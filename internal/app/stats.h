#pragma once
// The dashboard's statistics: sessions, activity by day, tokens and their
// cost, tools, captured errors, the active provider's models and prices. Built
// from what the session store, the diagnostics ring and the agent hand over.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/diag.h"
#include "internal/base/clock.h"
#include "internal/session/session.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::app {

struct ToolDescription {
  std::string name;
  std::string description;
};

struct StatsInputs {
  std::vector<session::SessionSummary> sessions;  // newest update first, at most 100
  session::MessageAggregateMap messages;
  session::ToolAggregateMap tools_by_session;
  std::vector<session::UsageRecord> usage;  // oldest first
  std::vector<DiagEntry> diagnostics;
  std::vector<ToolDescription> tools;
  std::shared_ptr<provider::Provider> provider;  // may be null
};

// Sessions the statistics cover.
inline constexpr size_t kStatsSessions = 100;

// US dollars for the counts at the model's prices: cache hits (at most the
// input) cost a thirtieth of the input price.
double CostForCache(const provider::Provider* p, std::string_view model, int64_t input,
                    int64_t output, int64_t cache_hits);

// The table without "tools_available_by_mode" and "limits". Never fails; the
// provider's model list is asked for with `models_ctx` (a failure leaves
// "models" out and "pricing" empty).
nlohmann::json BuildStats(const StatsInputs& in, base::WallTime now,
                          const base::Context& models_ctx);

}  // namespace quorel::app
