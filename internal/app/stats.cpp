/*
 * Folds session summaries, message and tool aggregates and usage records into one JSON table.
 * Usage is totalled first, because the session loop needs each session's recorded tokens to choose
 * between them and the estimate. That loop fills the model, mode, day and tool tables, and a
 * second pass over usage then adds recorded tokens to the days on which the calls were made. Costs
 * go through CostForCache, and the tables are sorted and written out at the end.
 */
#include "internal/app/stats.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/provider/provider.h"

namespace quorel::app {
namespace {

using nlohmann::json;

// Running sums; cost is in US dollars and is added up per call or session, not derived from the
// summed counts.
struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_hit = 0;
  int64_t cache_miss = 0;
  double cost = 0;
};

// The cache keys are present either way, so readers see one shape; without with_cache they stay at
// zero.
json TokenJson(const Tokens& t, bool with_cache) {
  json out = {{"input", t.input},  {"output", t.output}, {"total", t.input + t.output},
              {"cost", t.cost},    {"cache_hit", 0},     {"cache_miss", 0},
              {"cache_ratio", 0.0}};
  if (with_cache) {
    out["cache_hit"] = t.cache_hit;
    out["cache_miss"] = t.cache_miss;
    // The input check avoids dividing by zero, and the cast avoids integer division: 400 hits of
    // 1000 input give 0.4.
    out["cache_ratio"] = t.input < 1 ? 0.0 : static_cast<double>(t.cache_hit) / t.input;
  }
  return out;
}

// Day cuts its date from this local-time text, so the local time zone decides which day a call
// near midnight belongs to.
std::string Time(base::WallTime t) { return base::FormatRfc3339(t, base::TimeZone::kLocal); }

// The calendar date of a stored time, in the zone it is written in.
std::string Day(base::WallTime t) { return Time(t).substr(0, 10); }

// Filled from two sides: sessions on their update date, and usage records on the date of the call.
// A day can therefore have tokens without sessions, or sessions with an empty source.
struct DayRow {
  int64_t messages = 0;
  int64_t sessions = 0;
  int64_t tool_calls = 0;
  int64_t input = 0;
  int64_t output = 0;
  double cost = 0;
  std::string source;
};

struct ModelRow {
  int64_t sessions = 0;
  int64_t input = 0;
  int64_t output = 0;
  double cost = 0;
  std::string source;
};

// "" → `kind`; the same kind stays; another becomes "mixed".
void MarkSource(std::string& source, std::string_view kind) {
  // Once the value is "mixed", neither "fact" nor "estimate" equals it, so it stays "mixed".
  if (source.empty() || source == kind) {
    source = std::string(kind);
  } else {
    source = "mixed";
  }
}

json CountRows(const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> rows(counts.begin(), counts.end());
  // The map hands the rows over in name order and the sort is stable, so equal counts stay
  // alphabetical.
  std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return a.second > b.second; });
  // A default json is null; starting from an array makes an empty table come out as [].
  json out = json::array();
  for (const auto& [name, count] : rows) out.push_back({{"name", name}, {"count", count}});
  return out;
}

json DiagJson(const DiagEntry& e) {
  return {{"type", e.type},       {"code", e.code},
          {"message", e.message}, {"timestamp", Time(e.timestamp)},
          {"meta", e.meta.is_object() ? e.meta : json::object()}, {"source", e.source}};
}

}  // namespace

double CostForCache(const provider::Provider* p, std::string_view model, int64_t input,
                    int64_t output, int64_t cache_hits) {
  // Without a provider there are no prices, so every cost in the table is zero.
  if (p == nullptr) return 0;
  const provider::Price price = p->PriceFor(model);
  // The inner max keeps the upper bound from falling below zero, which clamp requires; a negative
  // input gives no hits.
  const int64_t hits = std::clamp<int64_t>(cache_hits, 0, std::max<int64_t>(input, 0));
  // Prices are per million tokens. With prices 1 and 2, input 1000, output 200 and 400 hits:
  // 0.0004 / 30 + 0.0006 + 0.0004, about 0.001013.
  return static_cast<double>(hits) / 1e6 * price.input / 30 +
         static_cast<double>(input - hits) / 1e6 * price.input +
         static_cast<double>(output) / 1e6 * price.output;
}

json BuildStats(const StatsInputs& in, base::WallTime now, const base::Context& models_ctx) {
  // Borrowed pointer; `in` holds the shared owner for the whole call.
  const provider::Provider* p = in.provider.get();

  // Usage: the turns' own calls by session, and the totals of both kinds.
  Tokens fact;
  Tokens summary;
  // Built from all usage records, including those of sessions that are not in in.sessions.
  std::unordered_map<std::string, Tokens> fact_by_session;
  for (const session::UsageRecord& r : in.usage) {
    Tokens* total = r.source == session::kUsageSourceFact      ? &fact
                    : r.source == session::kUsageSourceSummary ? &summary
                                                               : nullptr;
    // A record of another source counts nowhere; the day pass below applies the same filter.
    if (total == nullptr) continue;
    // Priced at the model of the call itself, while the session rows below use the session's
    // model, so the two costs can differ for a session that used several models.
    const double cost =
        CostForCache(p, r.model, r.input_tokens, r.output_tokens, r.cache_hit_tokens);
    auto add = [&](Tokens& t) {
      t.input += r.input_tokens;
      t.output += r.output_tokens;
      t.cache_hit += r.cache_hit_tokens;
      t.cache_miss += r.cache_miss_tokens;
      t.cost += cost;
    };
    add(*total);
    // Summary calls stay out of the per-session sums, so a session with nothing but summary usage
    // is still reported as an estimate.
    if (total == &fact) add(fact_by_session[r.session_id]);
  }

  std::unordered_map<std::string, std::string> descriptions;
  for (const ToolDescription& t : in.tools) descriptions[t.name] = t.description;

  std::map<std::string, int64_t> by_model_count;
  std::map<std::string, int64_t> by_mode_count;
  std::map<std::string, DayRow> days;
  std::map<std::string, ModelRow> models;
  struct ToolRow {
    int64_t calls = 0;
    int64_t results = 0;
    std::string description;
  };
  std::map<std::string, ToolRow> tool_rows;
  // `estimate` adds up the estimates of all listed sessions, even those with recorded usage;
  // `primary` adds up the figures each session row shows. Neither includes summary calls.
  Tokens estimate;
  Tokens primary;
  int64_t messages = 0;
  int64_t users = 0;
  int64_t assistants = 0;
  int64_t tool_messages = 0;
  int64_t fact_sessions = 0;
  int64_t estimate_sessions = 0;
  int64_t tool_calls_total = 0;
  std::vector<std::pair<base::WallTime, json>> session_rows;

  for (const session::SessionSummary& s : in.sessions) {
    by_model_count[s.model] += 1;
    // Only the count files an empty mode under "auto"; the session row below keeps the empty
    // string.
    by_mode_count[s.mode.empty() ? std::string("auto") : s.mode] += 1;
    const Tokens f = [&] {
      auto it = fact_by_session.find(s.id);
      return it == fact_by_session.end() ? Tokens{} : it->second;
    }();
    const session::SessionAgg agg = [&] {
      auto it = in.messages.find(s.id);
      return it == in.messages.end() ? session::SessionAgg{} : it->second;
    }();
    users += agg.users;
    assistants += agg.assistants;
    tool_messages += agg.tools;
    // This total comes from the session summaries and the role counts from the message aggregates,
    // so they are two separate sources.
    messages += s.message_count;
    int64_t calls = 0;
    const auto tools_it = in.tools_by_session.find(s.id);
    if (tools_it != in.tools_by_session.end()) {
      for (const auto& [name, t] : tools_it->second) calls += t.calls;
    }
    tool_calls_total += calls;

    // One recorded token is enough to make the session a fact; from then on its estimate shows
    // only in the estimate_* fields and the estimate total.
    const bool is_estimate = f.input + f.output < 1;
    const int64_t input = is_estimate ? agg.est_in : f.input;
    const int64_t output = is_estimate ? agg.est_out : f.output;
    const double cost = CostForCache(p, s.model, input, output, f.cache_hit);
    const double est_cost = CostForCache(p, s.model, agg.est_in, agg.est_out, 0);
    (is_estimate ? estimate_sessions : fact_sessions) += 1;
    estimate.input += agg.est_in;
    estimate.output += agg.est_out;
    estimate.cost += est_cost;
    primary.input += input;
    primary.output += output;
    primary.cost += cost;

    // The time is kept beside the row so that sorting compares instants and not formatted local
    // text.
    session_rows.emplace_back(
        s.updated_at,
        json{{"session_id", s.id},
             {"name", s.name},
             {"model", s.model},
             {"mode", s.mode},
             {"created_at", Time(s.created_at)},
             {"updated_at", Time(s.updated_at)},
             {"messages", s.message_count},
             {"input", input},
             {"output", output},
             {"total", input + output},
             {"cost", cost},
             {"source", is_estimate ? "estimate" : "fact"},
             {"fact_input", f.input},
             {"fact_output", f.output},
             {"estimate_input", agg.est_in},
             {"estimate_output", agg.est_out},
             {"cache_hit", f.cache_hit},
             {"cache_ratio", f.input < 1 ? 0.0 : static_cast<double>(f.cache_hit) / f.input}});

    // Messages, the session and its tool calls all land on the date of the last update, however
    // many days the session spans.
    DayRow& day = days[Day(s.updated_at)];
    day.messages += s.message_count;
    day.sessions += 1;
    day.tool_calls += calls;
    // Tokens of a fact session are left out here because the usage pass below books them by call
    // date; adding them here would count them twice.
    if (is_estimate) {
      day.input += agg.est_in;
      day.output += agg.est_out;
      day.cost += est_cost;
      MarkSource(day.source, "estimate");
    }

    // Tokens go to the session's model, not to the model of each call. One fact and one estimate
    // session on the same model make its source "mixed".
    ModelRow& m = models[s.model];
    m.sessions += 1;
    if (!is_estimate) {
      m.input += f.input;
      m.output += f.output;
      m.cost += cost;
      MarkSource(m.source, "fact");
    } else {
      m.input += agg.est_in;
      m.output += agg.est_out;
      m.cost += est_cost;
      MarkSource(m.source, "estimate");
    }

    if (tools_it != in.tools_by_session.end()) {
      for (const auto& [name, t] : tools_it->second) {
        // The description is looked up once, when the tool first appears; a tool missing from
        // in.tools keeps an empty one.
        auto [row, fresh] = tool_rows.try_emplace(name);
        if (fresh) {
          auto d = descriptions.find(name);
          if (d != descriptions.end()) row->second.description = d->second;
        }
        row->second.calls += t.calls;
        row->second.results += t.results;
      }
    }
  }

  // Runs over all usage again, so it may create days on which no listed session was updated.
  // Summary calls count as "fact" here, since their tokens were recorded too.
  for (const session::UsageRecord& r : in.usage) {
    if (r.source != session::kUsageSourceFact && r.source != session::kUsageSourceSummary) continue;
    DayRow& day = days[Day(r.ts)];
    day.input += r.input_tokens;
    day.output += r.output_tokens;
    // Days are priced with no cache hits: 1000 input and 200 output at prices 1 and 2 cost 0.0014,
    // whatever the cache served.
    day.cost += CostForCache(p, r.model, r.input_tokens, r.output_tokens, 0);
    MarkSource(day.source, "fact");
  }

  // Newest update first; rows with the same time keep their order from in.sessions.
  std::ranges::stable_sort(session_rows,
                           [](const auto& a, const auto& b) { return a.first > b.first; });
  json by_session = json::array();
  for (auto& [t, row] : session_rows) by_session.push_back(std::move(row));

  json day_rows = json::array();  // std::map keeps the dates ascending
  for (const auto& [date, d] : days) {
    day_rows.push_back({{"date", date},
                        {"messages", d.messages},
                        {"sessions", d.sessions},
                        {"tool_calls", d.tool_calls},
                        {"input", d.input},
                        {"output", d.output},
                        {"total", d.input + d.output},
                        {"cost", d.cost},
                        {"source", d.source}});
  }

  std::vector<std::pair<std::string, ModelRow>> model_list(models.begin(), models.end());
  // Largest token total first, with ties left in the map's name order.
  std::ranges::stable_sort(model_list, [](const auto& a, const auto& b) {
    return a.second.input + a.second.output > b.second.input + b.second.output;
  });
  json model_rows = json::array();
  for (const auto& [model, m] : model_list) {
    model_rows.push_back({{"model", model},
                          {"sessions", m.sessions},
                          {"input", m.input},
                          {"output", m.output},
                          {"total", m.input + m.output},
                          {"cost", m.cost},
                          {"source", m.source}});
  }

  std::vector<std::pair<std::string, ToolRow>> tool_list(tool_rows.begin(), tool_rows.end());
  std::ranges::stable_sort(
      tool_list, [](const auto& a, const auto& b) { return a.second.calls > b.second.calls; });
  json tools = json::array();
  for (const auto& [name, t] : tool_list) {
    tools.push_back({{"name", name},
                     {"calls", t.calls},
                     {"results", t.results},
                     {"description", t.description}});
  }

  json live = json::array();
  for (const DiagEntry& e : in.diagnostics) live.push_back(DiagJson(e));

  // These defaults keep the keys in place without a provider. "models" is not among them, so its
  // presence tells that the listing succeeded.
  json provider = {
      {"name", ""}, {"default_model", ""}, {"native_search", false}, {"pricing", json::array()}};
  if (p != nullptr) {
    provider["name"] = p->Name();
    provider["default_model"] = p->DefaultModel();
    provider["native_search"] = p->SupportsNativeSearch();
    if (base::Result<std::vector<provider::ModelInfo>> listed = in.provider->Models(models_ctx)) {
      json list = json::array();
      for (const provider::ModelInfo& m : *listed) {
        list.push_back({{"id", m.id},
                        {"name", m.name},
                        {"provider", m.provider},
                        {"tier", m.tier},
                        {"vision", m.vision}});
      }
      provider["models"] = std::move(list);
      // Prices are given for the first two listed models at most, in the provider's own order.
      for (size_t i = 0; i < listed->size() && i < 2; ++i) {
        const provider::ModelInfo& m = (*listed)[i];
        const provider::Price price = p->PriceFor(m.id);
        provider["pricing"].push_back({{"model", m.id},
                                       {"tier", m.tier},
                                       {"input_per_1m", price.input},
                                       {"output_per_1m", price.output}});
      }
    }
  }

  // day_rows is used twice, under "activity" and "by_day", so it is copied where the other tables
  // are moved; moving it would leave one of the two empty.
  return json{
      {"generated_at", Time(now)},
      {"summary",
       {{"sessions", in.sessions.size()},
        {"messages", messages},
        {"messages_by_role", {{"user", users}, {"assistant", assistants}, {"tool", tool_messages}}},
        {"fact_sessions", fact_sessions},
        {"estimate_sessions", estimate_sessions},
        {"tool_calls", tool_calls_total},
        {"live_errors", in.diagnostics.size()},
        // Without a finding registry these stay at zero.
        {"registry_errors", 0},
        {"critical_open", 0},
        {"fixed_without_evidence", 0}}},
      {"sessions_by_model", CountRows(by_model_count)},
      {"sessions_by_mode", CountRows(by_mode_count)},
      {"activity", day_rows},
      {"tokens",
       {{"fact", TokenJson(fact, true)},
        {"summary", TokenJson(summary, true)},
        {"estimate", TokenJson(estimate, false)},
        {"primary", TokenJson(primary, false)},
        {"by_session", std::move(by_session)},
        {"by_day", day_rows},
        {"by_model", std::move(model_rows)}}},
      {"tools", std::move(tools)},
      {"errors", {{"live", std::move(live)}, {"registry", nullptr}, {"storage", nullptr}}},
      {"backlog", nullptr},
      {"provider", std::move(provider)},
  };
}

}  // namespace quorel::app
