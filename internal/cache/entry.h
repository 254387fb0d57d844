#pragma once
// Records of the answer cache: one stored answer and the cache's statistics.

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace quorel::cache {

// One stored answer. JSON keys: "ID", "fingerprint", "query", "response",
// "model", "tokens_in", "tokens_out", "hit_count", "created_at", "last_hit_at".
struct Entry {
  int64_t id = 0;
  std::string fingerprint;
  std::string query;
  std::string response;
  std::string model;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t hit_count = 0;
  std::string created_at;   // as stored (RFC 3339, UTC)
  std::string last_hit_at;  // as stored

  bool operator==(const Entry&) const = default;
};

// JSON keys: "total_entries", "total_hits", "hit_rate", "tokens_saved".
struct Stats {
  int64_t total_entries = 0;
  int64_t total_hits = 0;
  // Share of all uses that were reuses: (hits - entries) / hits.
  double hit_rate = 0;
  int64_t tokens_saved = 0;
};

// {"ID":…,"fingerprint":…,"query":…,"response":…,"model":…,"tokens_in":…,
// "tokens_out":…,"hit_count":…,"created_at":…,"last_hit_at":…}
void WriteJson(base::JsonWriter& w, const Entry& entry);
// {"total_entries":…,"total_hits":…,"hit_rate":…,"tokens_saved":…}
void WriteJson(base::JsonWriter& w, const Stats& stats);
std::string ToJson(const Entry& entry);
std::string ToJson(const Stats& stats);

}  // namespace quorel::cache
