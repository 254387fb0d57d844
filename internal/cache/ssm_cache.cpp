/*
 * Answers a question from stored entries in two steps: a lookup by fingerprint, then, when that
 * finds nothing, a scan that scores each stored question against the new one. Storing goes to the
 * database at once, while reuse counts go through a queue job when a queue is set. The queue
 * pointer can change while other threads run, so it is atomic.
 */
#include "internal/cache/ssm_cache.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/cache/similarity.h"
#include "internal/persist/queue.h"

namespace quorel::cache {

using base::Result;

SSMCache::SSMCache(std::unique_ptr<DB> db, base::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

Result<std::unique_ptr<SSMCache>> SSMCache::New(const base::Context& ctx,
                                                const std::filesystem::path& path,
                                                base::Clock& clock) {
  auto db = DB::Open(path);
  if (!db) return db.error().Wrap("cache db");
  if (auto r = (*db)->Migrate(ctx); !r) return r.error().Wrap("cache migrate");
  return std::unique_ptr<SSMCache>(new SSMCache(std::move(db).value(), clock));
}

void SSMCache::SetPersist(persist::Queue* queue) { persist_.store(queue); }

std::string SSMCache::Now() {
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()),
                             base::TimeZone::kUtc);
}

std::optional<Entry> SSMCache::Lookup(const base::Context& ctx, std::string_view question) {
  if (auto exact = db_->GetByFingerprint(ctx, Fingerprint(question))) return exact;
  return LookupSimilar(ctx, question, kSimilarityThreshold);
}

std::optional<Entry> SSMCache::LookupExact(const base::Context& ctx, std::string_view fingerprint) {
  return db_->GetByFingerprint(ctx, fingerprint);
}

std::optional<Entry> SSMCache::LookupSimilar(const base::Context& ctx, std::string_view question,
                                             double threshold) {
  if (!similarity_on_) return std::nullopt;
  const Vector wanted = TextToVector(question);
  std::optional<Entry> best;
  double best_score = threshold;
  for (Entry& entry : db_->GetAll(ctx)) {
    const double score = Similarity(wanted, TextToVector(entry.query));
    // Starting from the threshold and comparing strictly rejects a score equal to it. On a tie the
    // earlier entry stays, so preferring the one with more hits relies on GetAll listing the most
    // hits first.
    if (score > best_score) {
      best_score = score;
      best = std::move(entry);
    }
  }
  return best;
}

Result<Entry> SSMCache::Store(const base::Context& ctx, std::string_view question,
                              std::string_view answer, std::string_view model, int64_t tokens_in,
                              int64_t tokens_out) {
  const std::string fingerprint = Fingerprint(question);
  if (auto r = db_->Insert(ctx, fingerprint, question, answer, model, tokens_in, tokens_out, Now());
      !r) {
    return r.error().Wrap("cache upsert");
  }
  // A known question keeps its first answer, so the row can differ from the arguments and has to
  // be read back.
  auto entry = db_->GetByFingerprint(ctx, fingerprint);
  if (!entry) {
    return base::Fail("cache insert: fingerprint {} not found after upsert",
                      base::Quote(fingerprint));
  }
  return *std::move(entry);
}

void SSMCache::Hit(int64_t id) {
  // Loaded once, so the null check and the call see the same pointer even if SetPersist runs in
  // between.
  persist::Queue* queue = persist_.load();
  if (queue == nullptr) {
    db_->UpdateHit(base::Context::Background(), id, Now());
    return;
  }
  // The job holds a bare this pointer, hence the rule that the queue closes before the cache.
  // Now() runs inside the job, so the stamp is the time of the write, not of the call.
  queue->Enqueue({.apply = [this, id]() -> Result<> {
    db_->UpdateHit(base::Context::Background(), id, Now());
    return base::Ok();
  }});
}

Result<cache::Stats> SSMCache::Stats(const base::Context& ctx) { return db_->Stats(ctx); }

double SSMCache::EconomyRate(const base::Context& ctx) {
  auto stats = db_->Stats(ctx);
  if (!stats || stats->total_entries == 0) return 0;
  return stats->hit_rate;
}

std::vector<Entry> SSMCache::GetAll(const base::Context& ctx) { return db_->GetAll(ctx); }

Result<> SSMCache::Close() { return db_->Close(); }

}  // namespace quorel::cache
