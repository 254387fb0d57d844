#pragma once
// Job: one scheduled prompt, and the two files that hold jobs and their
// runs: the jobs file ("cron.json") and its history ("cron-history.jsonl").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace date {
class time_zone;
}

namespace quorel::cron {

struct Job {
  std::string id;                             // "1", "2", ... made by the scheduler
  std::string prompt;                         // what the runner sends
  std::string schedule;                       // five-field cron expression
  bool recurring = false;                     // false: switched off after its first successful run
  bool enabled = false;                       // only enabled jobs fall due
  base::WallTime next_run = base::kZeroTime;  // the zero time counts as due at once
  base::WallTime last_run = base::kZeroTime;  // when the latest run ended
  std::string last_status;                    // "ok", "error" or empty
  std::string last_error;                     // message of the latest failure
  int64_t fail_streak = 0;                    // failures in a row
  int64_t runs = 0;                           // runs so far, successful or not
  base::WallTime created_at = base::kZeroTime;
  base::WallTime updated_at = base::kZeroTime;
};

// The jobs file's text: {"jobs": [...]} with two-space indentation, the keys
// of each job in the order of the struct, "last_status" and "last_error" left
// out when empty, times in RFC 3339 on `zone`'s clock, no final line feed.
std::string EncodeJobsFile(const std::vector<Job>& jobs, const date::time_zone* zone);

// Reads a jobs file's text. Blank text holds no jobs (an empty list); a file
// without a "jobs" list (absent or null) gives nullopt. Errors (kInvalidArgument)
// when the text is not JSON, not an object, or a field has the wrong type.
base::Result<std::optional<std::vector<Job>>> DecodeJobsFile(std::string_view text);

// The history file beside a jobs file: "<name>.json" becomes
// "<name>-history.jsonl"; any other name gets "-history.jsonl" appended.
// Empty for an empty jobs path.
std::filesystem::path HistoryPathFor(const std::filesystem::path& jobs_path);

// One history line (no line feed) for a job after a run: keys in alphabetical
// order, the output trimmed and cut to 500 bytes plus "…", `ts` to the second.
std::string EncodeHistoryLine(const Job& job, std::string_view output, base::WallTime now,
                              const date::time_zone* zone);

// `text` cut to at most `max_bytes` bytes (never inside a character) with "…"
// appended when it was longer.
std::string Shorten(std::string_view text, size_t max_bytes);

}  // namespace quorel::cron
