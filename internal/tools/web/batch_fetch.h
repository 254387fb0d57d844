#pragma once
// The batch_fetch tool: up to 20 URLs downloaded in parallel by up to 8
// workers over the HTTP path, each reported with its time. Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/tools/web/fetch_client.h"

namespace quorel::tools {

inline constexpr size_t kMaxBatchURLs = 20;
inline constexpr int kDefaultBatchWorkers = 4;
inline constexpr int kMaxBatchWorkers = 8;
inline constexpr int kDefaultBatchChars = 2000;
inline constexpr int kMaxBatchChars = 10000;

struct BatchResult {
  std::string url;
  std::string content;
  std::optional<base::Error> err;
  base::Duration dur{};
};

// batch_fetch {urls, workers, max_chars}. Errors: "invalid args: ...",
// "batch_fetch: 'urls' must not be empty".
base::Result<std::string> BatchFetchTool(const base::Context& ctx, std::string_view args);

// The URLs trimmed, without empty ones and repeats, in first-seen order.
std::vector<std::string> DedupeURLs(const std::vector<std::string>& urls);

// One result per URL in input order, fetched by `workers` threads (at least
// one). URLs not started when `ctx` ends get its error.
std::vector<BatchResult> BatchFetch(const base::Context& ctx, const std::vector<std::string>& urls,
                                    int workers, size_t max_chars, FetchClient& client);

// HttpFetch of one URL, timed; its text cut to `max_chars` bytes (never
// inside a character) with "\n[truncated]" appended when longer.
BatchResult FetchOne(const base::Context& ctx, const std::string& url, size_t max_chars,
                     FetchClient& client);

}  // namespace quorel::tools
