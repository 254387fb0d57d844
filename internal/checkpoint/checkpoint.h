#pragma once
// Checkpoint: one rollback point of a chat session (the workspace as it was
// before one user message), and its JSON form, which is also its line in the
// session's index file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace quorel::checkpoint {

struct Checkpoint {
  // "ck-<message index>-<Unix nanoseconds at the start of the snapshot>";
  // the key of the point within its session.
  std::string turn_id;
  // The session id as the caller gave it.
  std::string session_id;
  // Index of the session message the point precedes.
  int64_t message_idx = 0;
  // Full hash of the snapshot commit; empty for an index-only point.
  std::string commit;
  std::string reason;
  // Number of paths staged by this snapshot.
  int64_t files = 0;
  // True when `commit` holds the workspace state; false for an index-only
  // point, which rolls back the chat but no files.
  bool has_snapshot = false;
  // When the point was recorded.
  base::WallTime ts = base::kZeroTime;
  // Workspace paths git could not take into this snapshot (an unreadable
  // file, a nested repository without a commit); they keep their state at
  // the previous snapshot.
  std::vector<std::string> skipped;
  // Set by a restore only, never stored: files created after the point that
  // the restore had to remove but could not.
  std::vector<std::string> not_removed;

  bool operator==(const Checkpoint&) const = default;
};

// One JSON object without a newline: turn_id, session_id, message_idx, commit
// (left out when empty), reason (left out when empty), files_changed (left out
// when 0), has_snapshot, ts (RFC 3339 in the local zone).
std::string EncodeCheckpoint(const Checkpoint& point);

// Reads one JSON object written by EncodeCheckpoint. Unknown keys are ignored,
// missing keys and nulls leave zero values; a key of the wrong type or a
// malformed time is an error (kInvalidArgument).
base::Result<Checkpoint> DecodeCheckpoint(std::string_view json);

}  // namespace quorel::checkpoint
