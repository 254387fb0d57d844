#pragma once
// Usage: the token counts of one model call, with the cache style the service
// reported them in and the cache arithmetic the cost formula needs.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::provider {

// Cache-hit input tokens cost the input price divided by this number.
inline constexpr int64_t kCacheHitDiscount = 30;

// How the service reported its cache counts.
enum class CacheWire : uint8_t {
  // No cache key seen, or the record was built in code.
  kNoCache = 0,
  // The misses were named (prompt_cache_miss_tokens present): input_tokens is
  // not the miss count.
  kMissNamed = 1,
  // Hits were reported without a miss count: input_tokens holds only the
  // misses, as on the Anthropic wire.
  kInputMiss = 2,
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;      // hits, Anthropic style
  int64_t cache_creation_input_tokens = 0;  // written to the cache, Anthropic style
  int64_t prompt_cache_hit_tokens = 0;      // hits, hit/miss style
  int64_t prompt_cache_miss_tokens = 0;     // misses, hit/miss style
  // Set by UsageFromJson from the keys present; never written to JSON.
  CacheWire wire = CacheWire::kNoCache;

  // prompt_cache_hit_tokens when above 0, else cache_read_input_tokens.
  int64_t CacheHitTokens() const;
  // All input tokens, hits included, whatever the style.
  int64_t TotalInput() const;
  // TotalInput() - CacheHitTokens(), never below 0.
  int64_t MissTokens() const;

  bool operator==(const Usage&) const = default;
};

// Keys input_tokens and output_tokens always, the four cache counts when not 0.
void WriteJson(base::JsonWriter& w, const Usage& usage);
std::string ToJson(const Usage& usage);

// Decodes the six counts (absent or null keys give 0; fractions and other
// types are errors) and records the style from the keys present, whatever
// their values. null decodes as an empty Usage.
base::Result<Usage> UsageFromJson(const nlohmann::json& j);
base::Result<Usage> UsageFromJson(const nlohmann::ordered_json& j);

}  // namespace quorel::provider
