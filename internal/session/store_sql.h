#pragma once
// Helpers shared by the session store's source files: the text form of stored
// times and the JSON1 expressions over a stored history. Private to the module.

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/text.h"

namespace quorel::session::internal {

// RFC 3339 to the second ("2026-01-02T03:04:05+03:00", "…Z" in UTC).
std::string TimeText(base::WallTime t, base::TimeZone tz);
// The stored text as a time; the zero time when it does not parse.
base::WallTime ParseTime(std::string_view text);

// The content of the newest non-internal user message of the history in the
// column `messages`, computed by the database; '' when there is none or the
// history is not valid JSON. Elements that are not objects are passed over.
inline constexpr std::string_view kLastUserMessageSql = R"sql(
CASE WHEN json_valid(messages) THEN COALESCE((
  SELECT CAST(json_extract(m.value, '$.content') AS TEXT)
  FROM json_each(messages) AS m
  WHERE CASE WHEN m.type = 'object'
          THEN json_extract(m.value, '$.role') = 'user'
               AND COALESCE(json_extract(m.value, '$.internal'), 0) = 0
          ELSE 0 END
  ORDER BY m.key DESC LIMIT 1), '') ELSE '' END)sql";

// One page of a session list: ?1 the archived flag (0 or 1), ?2 the limit.
// Answered from the covering index idx_sessions_list alone.
inline constexpr std::string_view kListSql = R"sql(
SELECT id, name, model, mode, parent_id, archived, messages_count, created_at, updated_at,
       last_user_message
FROM sessions WHERE archived = ?1 AND deleted_at = 0
ORDER BY updated_at DESC LIMIT ?2)sql";

}  // namespace quorel::session::internal
