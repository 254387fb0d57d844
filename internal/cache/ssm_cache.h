#pragma once
// The answer cache: remembers the model's answers to users' questions in its own
// SQLite file and finds one for the same question (same words in any order,
// case or punctuation) or one close enough in vocabulary. Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cache/cache_db.h"
#include "internal/cache/entry.h"

namespace quorel::persist {
class Queue;
}

namespace quorel::cache {

// Similarity above which Lookup accepts a stored question.
inline constexpr double kSimilarityThreshold = 0.6;

class SSMCache {
 public:
  // Opens and migrates the cache file, similarity lookup on, no queue. Errors:
  // "cache db: <cause>", "cache migrate: <cause>". `clock` stamps the entries.
  static base::Result<std::unique_ptr<SSMCache>> New(const base::Context& ctx,
                                                     const std::filesystem::path& path,
                                                     base::Clock& clock = base::SystemClock::Get());

  // Hit counts go through `queue` (which must be closed before this cache is);
  // nullptr counts them at once.
  void SetPersist(persist::Queue* queue);

  // The entry of the question's fingerprint, else the most similar one above
  // kSimilarityThreshold. Failures read as "none".
  std::optional<Entry> Lookup(const base::Context& ctx, std::string_view question);
  std::optional<Entry> LookupExact(const base::Context& ctx, std::string_view fingerprint);
  // The entry with the highest similarity strictly above `threshold`; among
  // equal scores the one with more hits.
  std::optional<Entry> LookupSimilar(const base::Context& ctx, std::string_view question,
                                     double threshold);

  // Stores the answer, or counts one more use of a known question (its first
  // answer stays). Returns the entry as stored. Errors: "cache upsert: <cause>",
  // "cache insert: fingerprint "<fp>" not found after upsert".
  base::Result<Entry> Store(const base::Context& ctx, std::string_view question,
                            std::string_view answer, std::string_view model, int64_t tokens_in,
                            int64_t tokens_out);

  // Counts a reuse of the entry; best effort, never reported.
  void Hit(int64_t id);

  base::Result<cache::Stats> Stats(const base::Context& ctx);
  // The hit rate, 0 when the statistics fail or the cache is empty.
  double EconomyRate(const base::Context& ctx);
  std::vector<Entry> GetAll(const base::Context& ctx);

  base::Result<> Close();

 private:
  SSMCache(std::unique_ptr<DB> db, base::Clock& clock);
  std::string Now();

  std::unique_ptr<DB> db_;
  base::Clock& clock_;
  const bool similarity_on_ = true;
  std::atomic<persist::Queue*> persist_{nullptr};
};

}  // namespace quorel::cache
