/*
 * Writes cache entries and statistics as JSON objects, either into a writer the caller already
 * has, so they can be part of a larger document, or as a complete string through ToJson.
 */
#include "internal/cache/entry.h"

namespace quorel::cache {

void WriteJson(base::JsonWriter& w, const Entry& entry) {
  // "ID" is in capitals unlike the other keys; JSON keys are case-sensitive, so readers depend on
  // this spelling.
  w.BeginObject()
      .Field("ID", entry.id)
      .Field("fingerprint", entry.fingerprint)
      .Field("query", entry.query)
      .Field("response", entry.response)
      .Field("model", entry.model)
      .Field("tokens_in", entry.tokens_in)
      .Field("tokens_out", entry.tokens_out)
      .Field("hit_count", entry.hit_count)
      .Field("created_at", entry.created_at)
      .Field("last_hit_at", entry.last_hit_at)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const Stats& stats) {
  w.BeginObject()
      .Field("total_entries", stats.total_entries)
      .Field("total_hits", stats.total_hits)
      .Field("hit_rate", stats.hit_rate)
      .Field("tokens_saved", stats.tokens_saved)
      .EndObject();
}

std::string ToJson(const Entry& entry) {
  base::JsonWriter w;
  WriteJson(w, entry);
  return w.Take();
}

std::string ToJson(const Stats& stats) {
  base::JsonWriter w;
  WriteJson(w, stats);
  return w.Take();
}

}  // namespace quorel::cache
