/*
 * Downloads a list of addresses in parallel and reports them as one text in input order.
 * BatchFetchTool decodes and bounds the arguments and passes the distinct addresses to BatchFetch,
 * whose threads draw indexes from a shared counter and store what FetchOne returns in the slot of
 * that index. A failed download becomes a line of the report; the tool itself returns an error
 * only for bad arguments.
 */
#include "internal/tools/web/batch_fetch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/tools/web/web_fetch.h"

namespace quorel::tools {

std::vector<std::string> DedupeURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  // The transparent comparator allows lookups by string_view, so a repeat is found without
  // building a string.
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : urls) {
    // A view into the caller's string; the set and the output each store their own copy. " b" and
    // "b" count as the same address.
    std::string_view url = base::TrimSpace(raw);
    if (url.empty() || seen.contains(url)) continue;
    seen.emplace(url);
    out.emplace_back(url);
  }
  return out;
}

BatchResult FetchOne(const base::Context& ctx, const std::string& url, size_t max_chars,
                     FetchClient& client) {
  BatchResult result;
  result.url = url;
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> text = HttpFetch(ctx, url, client);
  // Taken before the error check, so a failed fetch has its duration too.
  result.dur = std::chrono::steady_clock::now() - start;
  if (!text) {
    result.err = text.error();
    return result;
  }
  if (text->size() > max_chars) {
    // The marker comes on top of the limit: with 2000 the content can reach 2012 bytes.
    result.content = std::string(base::CutUtf8(*text, max_chars)) + "\n[truncated]";
  } else {
    result.content = std::move(*text);
  }
  return result;
}

std::vector<BatchResult> BatchFetch(const base::Context& ctx, const std::vector<std::string>& urls,
                                    int workers, size_t max_chars, FetchClient& client) {
  // Sized in full up front, so threads can write different slots without a lock and nothing is
  // moved under them.
  std::vector<BatchResult> slots(urls.size());
  std::mutex mu;
  size_t next = 0;  // the next index to hand out; guarded by mu
  // Hands out the next index, or marks every index not yet handed out with the
  // context's error once it ended. Each slot is written by one thread only.
  auto take = [&]() -> std::optional<size_t> {
    std::lock_guard lock(mu);
    if (next >= urls.size()) return std::nullopt;
    // Checked under the lock, so one thread marks the whole remainder and the others then find no
    // index left. Fetches already running report their own result.
    if (ctx.Done()) {
      base::Error err = ctx.Err().error();
      for (; next < urls.size(); ++next) slots[next] = BatchResult{urls[next], "", err, {}};
      return std::nullopt;
    }
    return next++;
  };
  const int count = std::max(1, workers);
  std::vector<std::thread> threads;
  threads.reserve(count);
  auto worker = [&] {
    while (std::optional<size_t> i = take()) {
      slots[*i] = FetchOne(ctx, urls[*i], max_chars, client);
    }
  };
  for (int w = 0; w < count; ++w) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      // Out of threads: the workers that started take every address.
      base::Log("fetch", "batch fetch: worker {} not started: {}", w + 1, e.what());
      break;
    }
  }
  // Not one worker: the caller's thread fetches them in turn.
  if (threads.empty()) worker();
  // The threads use this function's locals by reference, so they must end before it returns.
  for (std::thread& t : threads) t.join();
  return slots;
}

base::Result<std::string> BatchFetchTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::vector<std::string> raw_urls;
  // Zero stands for an absent field and is replaced by the default below.
  int64_t workers = 0;
  int64_t max_chars = 0;
  QUOREL_RETURN_IF_ERROR(decoder.Get("urls", raw_urls));
  QUOREL_RETURN_IF_ERROR(decoder.Get("workers", workers));
  QUOREL_RETURN_IF_ERROR(decoder.Get("max_chars", max_chars));

  std::vector<std::string> urls = DedupeURLs(raw_urls);
  if (urls.empty()) {
    return base::MakeError(base::kInvalidArgument, "batch_fetch: 'urls' must not be empty");
  }
  // Cut after the repeats are gone, so they do not use up places.
  if (urls.size() > kMaxBatchURLs) urls.resize(kMaxBatchURLs);
  if (workers <= 0) workers = kDefaultBatchWorkers;
  if (workers > kMaxBatchWorkers) workers = kMaxBatchWorkers;
  // Applied after the ceiling: 50 workers for 5 addresses become 8, then 5.
  workers = std::min<int64_t>(workers, static_cast<int64_t>(urls.size()));
  if (max_chars <= 0) max_chars = kDefaultBatchChars;
  if (max_chars > kMaxBatchChars) max_chars = kMaxBatchChars;

  const auto start = std::chrono::steady_clock::now();
  std::vector<BatchResult> results =
      BatchFetch(ctx, urls, static_cast<int>(workers), static_cast<size_t>(max_chars),
                 FetchClientFromContext(ctx));
  // Elapsed time of the whole batch; the single times overlap and can add up to more.
  const std::string total = base::FormatDuration(std::chrono::steady_clock::now() - start);

  std::string out =
      fmt::format("Fetched {} URLs with {} workers in {}:\n\n", urls.size(), workers, total);
  int ok = 0;
  int failed = 0;
  for (const BatchResult& r : results) {
    if (r.err) {
      ++failed;
      out += fmt::format("ERROR {} — {}\n\n", r.url, r.err->What());
    } else {
      ++ok;
      out += fmt::format("OK {} ({})\n{}\n\n", r.url, base::FormatDuration(r.dur), r.content);
    }
  }
  out += fmt::format("--- {} ok, {} failed, {} total ---\n", ok, failed, total);
  return out;
}

}  // namespace quorel::tools
