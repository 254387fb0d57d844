#pragma once
// LocalSummarizer: turns a long tool output into a short factual summary with
// a small model — the auxiliary provider when one is configured, else a local
// Ollama server through its OpenAI-compatible API. Summaries are cached by
// the SHA-256 of their input for the life of the object. Thread-safe; the
// cache lock is never held during a model call.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::agent {

inline constexpr base::Duration kDefaultLocalLaneTimeout = std::chrono::seconds(8);
inline constexpr int64_t kDefaultLocalLaneMinChars = 800;
inline constexpr int64_t kDefaultLocalLaneMaxPerCompaction = 2;
inline constexpr size_t kLocalLaneSummaryMaxBytes = 400;
inline constexpr size_t kLocalLaneInputLimit = 8'000;  // bytes kept at each end

class LocalSummarizer {
 public:
  // Over a new OpenAI-compatible client named "ollama" at `base_url` (empty:
  // the local Ollama default).
  static std::unique_ptr<LocalSummarizer> New(std::string model, std::string base_url,
                                              base::Duration timeout, int64_t min_chars,
                                              int64_t max_per_compaction);
  // Over `provider` (shared with its other users); an empty model takes the
  // provider's default; values not above 0 take their defaults.
  LocalSummarizer(std::shared_ptr<provider::Provider> provider, std::string model,
                  base::Duration timeout, int64_t min_chars, int64_t max_per_compaction);

  // The summary, or empty when none could be made (failures are not cached).
  std::string Summarize(std::string_view text);
  std::string_view SummaryPrefix() const { return "[tool summary] "; }
  int64_t MaxPerCompaction() const { return max_per_compaction_; }
  int64_t MinChars() const { return min_chars_; }

 private:
  std::shared_ptr<provider::Provider> client_;
  std::string model_;
  base::Duration timeout_;
  int64_t min_chars_;
  int64_t max_per_compaction_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, std::string, std::less<>> cache_;
};

// `text` as the lane sends it: whole up to 16,000 bytes, else its first and
// last 8,000 bytes around a marker.
std::string TrimForLocalLane(std::string_view text);

}  // namespace quorel::agent
