/*
 * Holds the token arithmetic for model calls and converts usage records to and from JSON. Services
 * report cached input in different ways, so ReadUsage notes the style in `wire`, and TotalInput
 * uses it to choose which counts to add. MissTokens builds on TotalInput and CacheHitTokens.
 * Parsing clamps negative counts to 0, while a Usage filled in directly gets no such check.
 */
#include "internal/provider/usage.h"

#include <algorithm>
#include <cstdint>

#include "internal/provider/json_fields.h"

namespace quorel::provider {

namespace jf = json_fields;

// The two fields are alternatives and are not added: a positive prompt_cache_hit_tokens wins,
// otherwise cache_read_input_tokens is used.
int64_t Usage::CacheHitTokens() const {
  return prompt_cache_hit_tokens > 0 ? prompt_cache_hit_tokens : cache_read_input_tokens;
}

namespace {

// Counts from a service may be hostile: sums saturate instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Addition overflows only when both operands have the same sign, so the sign of `b` alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

int64_t Usage::TotalInput() const {
  const int64_t hit = CacheHitTokens();
  if (hit == 0) return input_tokens;
  // In this style input_tokens is left out of the sum: 200 missed and 800 hit give 1000.
  if (wire == CacheWire::kMissNamed) return SaturatingAdd(prompt_cache_miss_tokens, hit);
  // Here input_tokens holds only the uncached part: 200 input and 800 read from cache give 1000.
  return SaturatingAdd(input_tokens, hit);
}

// Without hits the whole input counts as missed. The floor matters for counts that were not
// clamped: input_tokens -5 with 100 hits gives 95 - 100 = -5, returned as 0.
int64_t Usage::MissTokens() const { return std::max<int64_t>(0, TotalInput() - CacheHitTokens()); }

// ReadUsage infers the style from the keys it finds, so changing which keys are written here also
// changes what is read back.
void WriteJson(base::JsonWriter& w, const Usage& u) {
  w.BeginObject();
  w.Field("input_tokens", u.input_tokens);
  w.Field("output_tokens", u.output_tokens);
  if (u.cache_read_input_tokens != 0) w.Field("cache_read_input_tokens", u.cache_read_input_tokens);
  if (u.cache_creation_input_tokens != 0) {
    w.Field("cache_creation_input_tokens", u.cache_creation_input_tokens);
  }
  if (u.prompt_cache_hit_tokens != 0) w.Field("prompt_cache_hit_tokens", u.prompt_cache_hit_tokens);
  if (u.prompt_cache_miss_tokens != 0) {
    w.Field("prompt_cache_miss_tokens", u.prompt_cache_miss_tokens);
  }
  w.EndObject();
}

std::string ToJson(const Usage& usage) {
  base::JsonWriter w;
  WriteJson(w, usage);
  return w.Take();
}

namespace {

template <class J>
base::Result<Usage> ReadUsage(const J& j) {
  constexpr std::string_view kRecord = "usage";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  Usage u;
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "input_tokens", u.input_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "output_tokens", u.output_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "cache_read_input_tokens", u.cache_read_input_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "cache_creation_input_tokens", u.cache_creation_input_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "prompt_cache_hit_tokens", u.prompt_cache_hit_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "prompt_cache_miss_tokens", u.prompt_cache_miss_tokens));
  // A negative count is nonsense from the service; it would lower costs and
  // budgets, so it reads as 0.
  for (int64_t* count :
       {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens,
        &u.cache_creation_input_tokens, &u.prompt_cache_hit_tokens, &u.prompt_cache_miss_tokens}) {
    *count = std::max<int64_t>(0, *count);
  }
  // The style follows the keys present, whatever their values (null included).
  if (j.is_object()) {
    // Tested first because a record may carry both the miss and the hit key, and the miss key
    // decides. With none of the three keys `wire` keeps its default.
    if (j.contains("prompt_cache_miss_tokens")) {
      u.wire = CacheWire::kMissNamed;
    } else if (j.contains("cache_read_input_tokens") || j.contains("prompt_cache_hit_tokens")) {
      u.wire = CacheWire::kInputMiss;
    }
  }
  return u;
}

}  // namespace

base::Result<Usage> UsageFromJson(const nlohmann::json& j) { return ReadUsage(j); }
base::Result<Usage> UsageFromJson(const nlohmann::ordered_json& j) { return ReadUsage(j); }

}  // namespace quorel::provider
