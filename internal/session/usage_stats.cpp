// Usage rows with their daily and per-session totals, the cumulative spend, and
// the message and tool figures computed inside the database over the stored
// histories.

#include <algorithm>

#include "internal/base/log.h"
#include "internal/provider/usage.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/store_sql.h"
#include "internal/sqlite/database.h"

namespace quorel::session {

using base::Ok;
using base::Result;
using internal::ParseTime;
using internal::TimeText;

namespace {

// ReadUsage reads these columns by position, so a change of order or number here has to be made
// there too.
constexpr std::string_view kUsageColumns =
    "session_id, ts, model, input_tokens, output_tokens, cache_hit_tokens, cache_miss_tokens, "
    "source";

UsageRecord ReadUsage(const sqlite::Statement& stmt) {
  return UsageRecord{.session_id = stmt.String(0),
                     .ts = ParseTime(stmt.Text(1)),
                     .model = stmt.String(2),
                     .input_tokens = stmt.Int(3),
                     .output_tokens = stmt.Int(4),
                     .cache_hit_tokens = stmt.Int(5),
                     .cache_miss_tokens = stmt.Int(6),
                     .source = stmt.String(7)};
}

// Runs a query and collects every row with `read`.
template <class T, class Bind, class Read>
Result<std::vector<T>> Collect(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                               Bind bind, Read read) {
  // The connection is declared before the statement, so the statement is destroyed first on each
  // way out, errors included.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db.Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(sql));
  // Parameters are set once, before the first step. Queries without parameters pass a lambda that
  // does nothing.
  bind(stmt);
  std::vector<T> out;
  for (;;) {
    // A failed step returns at once and drops the rows gathered so far, so callers get a complete
    // result or an error, never a part. A query without matches gives an empty vector.
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    out.push_back(read(stmt));
  }
  return out;
}

// Adds the name of the operation to an error and hands a good result through untouched. Taking the
// result by value lets the rows be moved out instead of copied.
template <class T>
Result<T> Prefixed(std::string_view prefix, Result<T> r) {
  if (!r) return r.error().Wrap(prefix);
  return r;
}

// A live session's history as json_each reads it: the stored array, or an
// empty one for anything else. Each guard is its own CASE so the JSON functions
// never see text that is not JSON.
#define QUOREL_SESSION_HISTORY                                                       \
  "CASE WHEN json_valid(s.messages) THEN CASE WHEN json_type(s.messages) = 'array' " \
  "THEN s.messages ELSE '[]' END ELSE '[]' END"

// One row per live session whose history is valid JSON; broken text leaves the session out
// altogether. The LEFT JOIN keeps a session with an empty history as a single row with a NULL key,
// which COUNT(key) counts as 0. The last two columns estimate tokens as characters / 4: user,
// system and tool content on the input side, and assistant content, reasoning and the JSON text of
// the tool calls on the output side. The division follows the sum, so lengths 4, 10 and 2 give 16
// / 4 = 4.
constexpr std::string_view kMessageAggregates =
    "WITH elements AS (SELECT s.id AS id, e.key AS key,"
    " CASE WHEN e.type = 'object' THEN json_extract(e.value, '$.role') END AS role,"
    " CASE WHEN e.type = 'object'"
    "  THEN length(COALESCE(CAST(json_extract(e.value, '$.content') AS TEXT), '')) ELSE 0 END"
    "  AS content_len,"
    " CASE WHEN e.type = 'object'"
    "  THEN length(COALESCE(CAST(json_extract(e.value, '$.reasoning_content') AS TEXT), ''))"
    "  ELSE 0 END AS reasoning_len,"
    " CASE WHEN e.type = 'object'"
    "  THEN length(COALESCE(json_extract(e.value, '$.tool_calls'), '')) ELSE 0 END AS calls_len"
    " FROM sessions AS s LEFT JOIN json_each(" QUOREL_SESSION_HISTORY
    ") AS e"
    " WHERE s.deleted_at = 0 AND json_valid(s.messages))"
    " SELECT id, COUNT(key),"
    " COALESCE(SUM(role = 'user'), 0), COALESCE(SUM(role = 'assistant'), 0),"
    " COALESCE(SUM(role = 'tool'), 0),"
    " COALESCE(SUM(CASE WHEN role IN ('user', 'system', 'tool') THEN content_len ELSE 0 END), 0)"
    "  / 4,"
    " COALESCE(SUM(CASE WHEN role = 'assistant' THEN content_len + reasoning_len + calls_len"
    "  ELSE 0 END), 0) / 4"
    " FROM elements GROUP BY id";

// Unfolds each history into messages and each message into its tool calls, then counts by function
// name. The inner CASEs turn a missing or non-array tool_calls into an empty array, so such a
// message adds no rows. Calls without a name are dropped by HAVING, and a session without named
// calls does not appear. Two calls of "read" and one of "grep" give two rows, with counts 2 and 1.
constexpr std::string_view kToolCallCounts =
    "SELECT s.id,"
    " CASE WHEN c.type = 'object' THEN CAST(json_extract(c.value, '$.function.name') AS TEXT) END"
    "  AS tool_name,"
    " COUNT(*)"
    " FROM sessions AS s, json_each(" QUOREL_SESSION_HISTORY
    ") AS e,"
    " json_each(CASE WHEN e.type = 'object' THEN"
    "  CASE WHEN json_type(e.value, '$.tool_calls') = 'array'"
    "  THEN json_extract(e.value, '$.tool_calls') ELSE '[]' END ELSE '[]' END) AS c"
    " WHERE s.deleted_at = 0 AND json_valid(s.messages)"
    " GROUP BY s.id, tool_name HAVING tool_name IS NOT NULL AND tool_name <> ''";

// Counts messages with the role 'tool' by the name they carry themselves. They are not matched to
// a call, so a result whose call is not in the history still counts.
constexpr std::string_view kToolResultCounts =
    "SELECT s.id,"
    " CASE WHEN e.type = 'object' THEN CAST(json_extract(e.value, '$.name') AS TEXT) END AS "
    "tool_name,"
    " COUNT(*)"
    " FROM sessions AS s, json_each(" QUOREL_SESSION_HISTORY
    ") AS e"
    " WHERE s.deleted_at = 0 AND json_valid(s.messages)"
    "  AND CASE WHEN e.type = 'object' THEN json_extract(e.value, '$.role') = 'tool' ELSE 0 END"
    " GROUP BY s.id, tool_name HAVING tool_name IS NOT NULL AND tool_name <> ''";

#undef QUOREL_SESSION_HISTORY

}  // namespace

// Writes the raw row and, for the counted sources, both totals in one transaction. An error return
// leaves before Commit, so the totals cannot drift from the rows they were built from.
Result<> SqliteSessionStore::AddUsage(const base::Context& ctx, const UsageRecord& record) {
  // A record with neither input nor output tokens is accepted but not stored, even if it has cache
  // figures. It would otherwise add a call to the totals.
  if (record.input_tokens == 0 && record.output_tokens == 0) return Ok();
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  // UTC text serves three ends: its first ten characters are the day of the daily total, sorting
  // it as text sorts by time, and SpendSince can compare it with a bound of the same form.
  const std::string ts = TimeText(record.ts, base::TimeZone::kUtc);
  {
    // The block destroys each statement before the next one is prepared and before the commit.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("INSERT INTO usage (session_id, ts, model, input_tokens, output_tokens, "
                     "cache_hit_tokens, cache_miss_tokens, source) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    stmt.Bind(1, record.session_id)
        .Bind(2, ts)
        .Bind(3, record.model)
        .Bind(4, record.input_tokens)
        .Bind(5, record.output_tokens)
        .Bind(6, record.cache_hit_tokens)
        .Bind(7, record.cache_miss_tokens)
        .Bind(8, record.source);
    QUOREL_RETURN_IF_ERROR(stmt.Run());
  }
  // Other sources, such as "manual" in the tests, keep their raw row but stay out of the totals.
  // SpendSince repeats this choice in its SQL, so the two conditions have to change together.
  if (record.source == kUsageSourceFact || record.source == kUsageSourceSummary) {
    // Shared by both upserts, so the two tables must use the same names for these columns. Here
    // excluded is the row the INSERT tried to add: a stored input of 10 and a new one of 20 become
    // 30, and calls goes up by one.
    constexpr std::string_view kAdd =
        "calls = calls + 1, input_tokens = input_tokens + excluded.input_tokens, "
        "output_tokens = output_tokens + excluded.output_tokens, "
        "cache_hit_tokens = cache_hit_tokens + excluded.cache_hit_tokens, "
        "cache_miss_tokens = cache_miss_tokens + excluded.cache_miss_tokens";
    {
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement stmt,
          conn.Prepare(fmt::format(
              "INSERT INTO usage_daily (day, model, calls, input_tokens, output_tokens, "
              "cache_hit_tokens, cache_miss_tokens) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6) "
              "ON CONFLICT(day, model) DO UPDATE SET {}",
              kAdd)));
      // Cuts "2026-03-01T23:59:59Z" down to "2026-03-01". The view points into ts, which outlives
      // the statement.
      stmt.Bind(1, std::string_view(ts).substr(0, 10))
          .Bind(2, record.model)
          .Bind(3, record.input_tokens)
          .Bind(4, record.output_tokens)
          .Bind(5, record.cache_hit_tokens)
          .Bind(6, record.cache_miss_tokens);
      QUOREL_RETURN_IF_ERROR(stmt.Run());
    }
    {
      // Keyed by session alone, so calls to different models fall into one row. Tokens start at
      // parameter 2 here, not 3 as above, because there is no model column.
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement stmt,
          conn.Prepare(fmt::format(
              "INSERT INTO usage_session (session_id, calls, input_tokens, output_tokens, "
              "cache_hit_tokens, cache_miss_tokens) VALUES (?1, 1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(session_id) DO UPDATE SET {}",
              kAdd)));
      stmt.Bind(1, record.session_id)
          .Bind(2, record.input_tokens)
          .Bind(3, record.output_tokens)
          .Bind(4, record.cache_hit_tokens)
          .Bind(5, record.cache_miss_tokens);
      QUOREL_RETURN_IF_ERROR(stmt.Run());
    }
  }
  // Nothing above is kept until this succeeds, and a failed commit is returned to the caller as
  // the result.
  return tx.Commit();
}

Result<std::vector<UsageRecord>> SqliteSessionStore::AllUsage(const base::Context& ctx) {
  return Prefixed("all usage",
                  Collect<UsageRecord>(
                      *db_, ctx, fmt::format("SELECT {} FROM usage ORDER BY ts", kUsageColumns),
                      [](sqlite::Statement&) {}, ReadUsage));
}

// An id without usage gives an empty list rather than an error. The lambda may hold the id by
// reference because the query has finished before this function returns.
Result<std::vector<UsageRecord>> SqliteSessionStore::UsageForSession(const base::Context& ctx,
                                                                     std::string_view session_id) {
  return Prefixed(
      "usage for session",
      Collect<UsageRecord>(
          *db_, ctx,
          fmt::format("SELECT {} FROM usage WHERE session_id = ?1 ORDER BY ts", kUsageColumns),
          [&](sqlite::Statement& stmt) { stmt.Bind(1, session_id); }, ReadUsage));
}

// Ordered by day only, so the order of models within one day is not fixed.
Result<std::vector<session::DailyUsage>> SqliteSessionStore::DailyUsage(const base::Context& ctx) {
  return Prefixed("daily usage",
                  Collect<session::DailyUsage>(
                      *db_, ctx,
                      "SELECT day, model, calls, input_tokens, output_tokens, cache_hit_tokens, "
                      "cache_miss_tokens FROM usage_daily ORDER BY day",
                      [](sqlite::Statement&) {},
                      [](const sqlite::Statement& stmt) {
                        // The type needs its namespace here, because inside the class the plain
                        // name means this method.
                        return session::DailyUsage{.day = stmt.String(0),
                                                   .model = stmt.String(1),
                                                   .calls = stmt.Int(2),
                                                   .input_tokens = stmt.Int(3),
                                                   .output_tokens = stmt.Int(4),
                                                   .cache_hit_tokens = stmt.Int(5),
                                                   .cache_miss_tokens = stmt.Int(6)};
                      }));
}

// Reads the totals without a join to sessions, so purged sessions are still listed. No order is
// asked for, and callers must not count on one.
Result<std::vector<SessionUsage>> SqliteSessionStore::AllSessionUsage(const base::Context& ctx) {
  return Prefixed("session usage",
                  Collect<SessionUsage>(
                      *db_, ctx,
                      "SELECT session_id, calls, input_tokens, output_tokens, cache_hit_tokens, "
                      "cache_miss_tokens FROM usage_session",
                      [](sqlite::Statement&) {},
                      [](const sqlite::Statement& stmt) {
                        return SessionUsage{.session_id = stmt.String(0),
                                            .calls = stmt.Int(1),
                                            .input_tokens = stmt.Int(2),
                                            .output_tokens = stmt.Int(3),
                                            .cache_hit_tokens = stmt.Int(4),
                                            .cache_miss_tokens = stmt.Int(5)};
                      }));
}

namespace {

// Filled by position, so both SELECTs that build it must name model, input, output and cache hits
// in this order.
struct SpendRow {
  std::string model;
  int64_t input, output, hits;
};

// Prices are per million tokens. Cache hits are a part of the input, not an addition to it, and
// cost the input price divided by kCacheHitDiscount.
double PriceRows(const std::vector<SpendRow>& rows, const PriceFunc& price) {
  double total = 0;
  for (const SpendRow& row : rows) {
    const auto [price_in, price_out] = price(row.model);
    // Hits above the input are cut to it, as the uncached part would otherwise turn negative. With
    // 1,000 input and 5,000 hits, all 1,000 tokens are charged as hits.
    const auto hits = static_cast<double>(std::min(row.hits, row.input));
    const auto input = static_cast<double>(row.input);
    const auto output = static_cast<double>(row.output);
    // With 1,000,000 input, 400,000 hits and 100,000 output at prices 0.22 and 0.66 and a discount
    // of 30, the parts are 0.132 + 0.00293 + 0.066, about 0.2009.
    total += (input - hits) / 1e6 * price_in +
             hits / 1e6 * price_in / static_cast<double>(provider::kCacheHitDiscount) +
             output / 1e6 * price_out;
  }
  return total;
}

}  // namespace

// Works from the daily totals, which a purge leaves alone, so deleting sessions does not lower the
// figure. Prices are looked up now and not stored, so a new price also changes the cost of past
// days. The cut of hits to input is applied to a day's sum for a model, not to single calls.
double SqliteSessionStore::CumulativeSpend(const base::Context& ctx, const PriceFunc& price) {
  if (!price) return 0;
  auto rows = Collect<SpendRow>(
      *db_, ctx, "SELECT model, input_tokens, output_tokens, cache_hit_tokens FROM usage_daily",
      [](sqlite::Statement&) {},
      [](const sqlite::Statement& stmt) {
        return SpendRow{stmt.String(0), stmt.Int(1), stmt.Int(2), stmt.Int(3)};
      });
  // The return type has no room for an error, so a failed query is logged and counts as no spend.
  if (!rows) {
    base::Log("session", "cumulative spend: {}", rows.error());
    return 0;
  }
  return PriceRows(*rows, price);
}

// Needs the raw rows because the totals know only whole days. Rows removed with a purged session
// are therefore no longer counted here, unlike in CumulativeSpend. A call made exactly at the
// given time is included.
double SqliteSessionStore::SpendSince(const base::Context& ctx, base::WallTime since,
                                      const PriceFunc& price) {
  if (!price) return 0;
  // Must have the same form as the text stored by AddUsage, since the database compares the two as
  // strings. It also has to outlive the query, which refers to it.
  const std::string from = TimeText(since, base::TimeZone::kUtc);
  auto rows = Collect<SpendRow>(
      *db_, ctx,
      "SELECT model, input_tokens, output_tokens, cache_hit_tokens FROM usage "
      "WHERE ts >= ?1 AND source IN ('fact', 'summary')",
      [&from](sqlite::Statement& stmt) { stmt.Bind(1, from); },
      [](const sqlite::Statement& stmt) {
        return SpendRow{stmt.String(0), stmt.Int(1), stmt.Int(2), stmt.Int(3)};
      });
  if (!rows) {
    base::Log("session", "spend since: {}", rows.error());
    return 0;
  }
  return PriceRows(*rows, price);
}

// Includes archived sessions, since only deleted_at is tested. The query does not read the
// archived flag or sent_len, so both keep their defaults and must not be relied on in the result.
Result<std::vector<Session>> SqliteSessionStore::AllSessions(const base::Context& ctx) {
  return Prefixed("all sessions",
                  Collect<Session>(
                      *db_, ctx,
                      "SELECT id, name, model, mode, messages, parent_id, created_at, updated_at "
                      "FROM sessions WHERE deleted_at = 0 ORDER BY updated_at ASC",
                      [](sqlite::Statement&) {},
                      [](const sqlite::Statement& stmt) {
                        Session s{.id = stmt.String(0),
                                  .name = stmt.String(1),
                                  .model = stmt.String(2),
                                  .mode = stmt.String(3),
                                  .parent_id = stmt.String(5),
                                  .created_at = ParseTime(stmt.Text(6)),
                                  .updated_at = ParseTime(stmt.Text(7))};
                        // A history that cannot be parsed leaves the message list empty; the
                        // session is still returned and the call does not fail.
                        if (auto messages = provider::MessagesFromJson(stmt.Text(4))) {
                          s.messages = std::move(messages).value();
                        }
                        return s;
                      }));
}

}  // namespace quorel::session

namespace quorel::session {

Result<MessageAggregateMap> SqliteSessionStore::MessageAggregates(const base::Context& ctx) {
  auto rows = Collect<std::pair<std::string, SessionAgg>>(
      *db_, ctx, kMessageAggregates, [](sqlite::Statement&) {},
      [](const sqlite::Statement& stmt) {
        // Positions follow the SELECT in kMessageAggregates: id, message count, the three role
        // counts, then the input and output estimates.
        return std::pair(stmt.String(0), SessionAgg{.messages = stmt.Int(1),
                                                    .users = stmt.Int(2),
                                                    .assistants = stmt.Int(3),
                                                    .tools = stmt.Int(4),
                                                    .est_in = stmt.Int(5),
                                                    .est_out = stmt.Int(6)});
      });
  if (!rows) return rows.error().Wrap("message aggregates");
  // The query groups by id, so no two rows share a key and none is lost in the map. Move iterators
  // take the ids over instead of copying them.
  return MessageAggregateMap(std::make_move_iterator(rows->begin()),
                             std::make_move_iterator(rows->end()));
}

// Runs two queries, for calls and for results, and merges them by session and tool name. If either
// fails, nothing is returned, and the prefix tells which one it was.
Result<ToolAggregateMap> SqliteSessionStore::ToolCallAggregates(const base::Context& ctx) {
  struct Row {
    std::string session_id;
    std::string name;
    int64_t count;
  };
  // Used for both queries, so both must select session id, tool name and count in this order.
  auto read = [](const sqlite::Statement& stmt) {
    return Row{stmt.String(0), stmt.String(1), stmt.Int(2)};
  };
  auto calls = Collect<Row>(
      *db_, ctx, kToolCallCounts, [](sqlite::Statement&) {}, read);
  if (!calls) return calls.error().Wrap("tool call aggregates");
  auto results = Collect<Row>(
      *db_, ctx, kToolResultCounts, [](sqlite::Statement&) {}, read);
  if (!results) return results.error().Wrap("tool result aggregates");
  ToolAggregateMap out;
  // Indexing creates a missing entry with zero counts. A tool with results but no calls thus gets
  // its entry in the second loop and keeps calls at 0.
  for (const Row& row : *calls) out[row.session_id][row.name].calls += row.count;
  for (const Row& row : *results) out[row.session_id][row.name].results += row.count;
  return out;
}

}  // namespace quorel::session
