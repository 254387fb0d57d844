#pragma once
// Aggregator: answers a free-text query from public search services that need
// no key. It picks three sources by the query's words, asks them in parallel,
// merges and de-duplicates their hits and remembers the answer for 12 hours.
// Thread-safe: Search may run on many threads at once.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/websearch/result.h"

namespace quorel::provider {
class HttpTransport;
}

namespace quorel::websearch {

// Where each source is asked: scheme and host (and port), no trailing "/".
struct SourceHosts {
  std::string wikipedia = "https://en.wikipedia.org";
  std::string gnews = "https://api.gdeltproject.org";
  std::string reddit = "https://www.reddit.com";
  std::string github = "https://api.github.com";
  std::string stackexchange = "https://api.stackexchange.com";
  std::string arxiv = "https://export.arxiv.org";
  std::string hn = "https://hn.algolia.com";
  std::string ddg = "https://api.duckduckgo.com";
};

struct AggregatorSettings {
  SourceHosts hosts;
  // Limit of each source request, redirects included.
  base::Duration request_timeout = std::chrono::seconds(12);
  // Limit of one whole search.
  base::Duration search_timeout = std::chrono::seconds(20);
  // How long an answer is served from the cache.
  base::Duration cache_ttl = std::chrono::hours(12);
  // Bytes of one source answer read at most; a longer answer fails that source.
  size_t max_answer_bytes = 8 * 1024 * 1024;
  // Borrowed; nullptr: the system clock.
  base::Clock* clock = nullptr;
  // Borrowed; nullptr: an HTTP client of the aggregator's own.
  provider::HttpTransport* transport = nullptr;
};

class Aggregator {
 public:
  explicit Aggregator(AggregatorSettings settings = {});
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // The merged hits for `query`, from the cache when the same normalised query
  // was answered less than 12 hours ago. A source that fails gives no hits and
  // is logged ("[search] ..."); an answer in which every source failed is not
  // cached. Fails only when `ctx` ended (its error).
  base::Result<std::vector<Result>> Search(const base::Context& ctx, std::string_view query);

  // The hits of one source (a key of SelectSources) for `query`; an unknown key
  // gives none. Bounded by the request limit.
  base::Result<std::vector<Result>> AskSource(const base::Context& ctx, std::string_view key,
                                              std::string_view query);

  // Entries in the answer cache.
  size_t CacheSize() const;

 private:
  struct CacheEntry {
    std::vector<Result> results;
    base::WallTime at;
  };

  // GET `url` with redirects; the body of a 200 answer.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url);

  AggregatorSettings settings_;
  base::Clock& clock_;
  std::unique_ptr<provider::HttpTransport> own_transport_;
  provider::HttpTransport& transport_;

  mutable std::mutex mu_;
  std::map<std::string, CacheEntry, std::less<>> cache_;
};

// A new aggregator with the default settings.
std::unique_ptr<Aggregator> New();

}  // namespace quorel::websearch
