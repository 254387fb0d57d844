#pragma once
// The files of the snapshot store besides the repositories: a session's index
// of rollback points (JSON Lines, oldest first) and the audit log of restores
// shared by all sessions. Not synchronised: the store calls these under its lock.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/checkpoint/checkpoint.h"

namespace quorel::checkpoint {

// Longest index line that is read; a longer one ends the reading.
inline constexpr size_t kMaxIndexLine = 64 * 1024;

// Payload of the error returned when reading stopped at an over-long line:
// the points read before it.
struct PartialIndex {
  std::vector<Checkpoint> points;
};

// The points of an index file in file order. A missing file is an empty list;
// a line that is not a valid point is skipped. A line longer than
// kMaxIndexLine ends the reading with an error carrying PartialIndex.
base::Result<std::vector<Checkpoint>> ReadIndex(const std::filesystem::path& path);

// Appends one point as a line (the file is created with mode 0644).
base::Result<> AppendIndex(const std::filesystem::path& path, const Checkpoint& point);

// Replaces the whole index atomically with `points`, one line each; an empty
// list leaves an empty file.
base::Result<> WriteIndex(const std::filesystem::path& path, const std::vector<Checkpoint>& points);

// Appends a "restore" record to the audit file: commit, event, session_id, ts
// (RFC 3339 to the second, local zone), turn_id.
base::Result<> AppendAudit(const std::filesystem::path& path, std::string_view session_id,
                           std::string_view turn_id, std::string_view commit, base::WallTime now);

}  // namespace quorel::checkpoint
