/*
 * Sums the token counts a session has in the store, giving TurnBridge::SeedUsage the totals to
 * start from.
 */
#include "desktop/chat/stored_usage.h"

#include "internal/session/sqlite_session_store.h"

namespace quorel::desktop {

StoredUsage StoredUsageOf(session::SqliteSessionStore& store) {
  return [&store](const base::Context& ctx,
                  const std::string& session_id) -> base::Result<SessionTokens> {
    auto records = store.UsageForSession(ctx, session_id);
    if (!records) return records.error().Wrap("stored usage");
    SessionTokens sum;
    for (const session::UsageRecord& r : *records) {
      // Other sources are skipped; a session without matching records gives zeros, not an error.
      if (r.source != session::kUsageSourceFact) continue;
      sum.input += r.input_tokens;
      sum.output += r.output_tokens;
      sum.cache_hit += r.cache_hit_tokens;
    }
    return sum;
  };
}

}  // namespace quorel::desktop
