/*
 * Turns jobs into the JSON text of the jobs file and back, and builds the lines of the run
 * history. Decoding parses the whole text, finds the job list and fills one default job per entry
 * through small typed readers. A reader leaves its field alone when the key is absent or null, and
 * reports the entry's index and key when the type is wrong; the first such error ends the
 * decoding. Encoding goes the other way through a JSON writer, with times shown on the clock of
 * the given zone.
 */
#include "internal/cron/job.h"

#include <cmath>
#include <utility>

#include "internal/base/json.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

// The value of `key` in `object`: the exact key first, then one that differs
// only in ASCII case; null when absent.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  // The exact lookup runs first so that "runs" wins over "RUNS" when an object holds both. If only
  // other spellings exist, the first one in the object's order is taken. The pointer refers into
  // `object` and is valid only while that object lives unchanged.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

// The index counts from zero, so a bad "runs" in the third job gives "jobs[2].runs: want an
// integer".
base::Error WrongType(size_t index, std::string_view key, std::string_view want) {
  return base::MakeError(base::kInvalidArgument, "jobs[{}].{}: want {}", index, key, want);
}

base::Result<> ReadText(const nlohmann::json& job, size_t index, std::string_view key,
                        std::string& out) {
  // `out` is written only on success. An absent or null key is not an error and keeps the default
  // that the caller put there; the other readers follow the same rule.
  const nlohmann::json* v = FindKey(job, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return WrongType(index, key, "a string");
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<> ReadBool(const nlohmann::json& job, size_t index, std::string_view key, bool& out) {
  const nlohmann::json* v = FindKey(job, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return WrongType(index, key, "a boolean");
  out = v->get<bool>();
  return base::Ok();
}

base::Result<> ReadInt(const nlohmann::json& job, size_t index, std::string_view key,
                       int64_t& out) {
  const nlohmann::json* v = FindKey(job, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_number_integer()) {
    // Values above INT64_MAX are held as unsigned, and reading them as int64_t would wrap:
    // 9223372036854775808 would come out negative. They are refused before the conversion.
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) {
      return WrongType(index, key, "an integer in range");
    }
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Whole numbers written as floats are accepted, so 1e3 reads as 1000 while 1.5 is refused. The
    // bound lies just below 2^63 (about 9.22e18), because casting a double outside the range of
    // int64_t is undefined. It also stops infinity, which passes the trunc test.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return WrongType(index, key, "an integer");
}

base::Result<> ReadTime(const nlohmann::json& job, size_t index, std::string_view key,
                        base::WallTime& out) {
  const nlohmann::json* v = FindKey(job, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return WrongType(index, key, "an RFC 3339 time");
  // The parser's own message is dropped in favour of one that names the job and key, which is what
  // someone editing the file needs to find the spot.
  base::Result<base::WallTime> parsed = base::ParseRfc3339(v->get<std::string>());
  if (!parsed) return WrongType(index, key, "an RFC 3339 time");
  out = *parsed;
  return base::Ok();
}

base::Result<Job> ReadJob(const nlohmann::json& value, size_t index) {
  Job job;
  // A null entry still yields a job, with every field at its default and therefore disabled, so
  // the list keeps its length and positions.
  if (value.is_null()) return job;
  if (!value.is_object()) {
    return base::Fail(base::kInvalidArgument, "jobs[{}]: want an object", index);
  }
  // Each line returns at once on an error, so when several fields are wrong the first in this
  // order is reported. Keys not read here are ignored.
  QUOREL_RETURN_IF_ERROR(ReadText(value, index, "id", job.id));
  QUOREL_RETURN_IF_ERROR(ReadText(value, index, "prompt", job.prompt));
  QUOREL_RETURN_IF_ERROR(ReadText(value, index, "schedule", job.schedule));
  QUOREL_RETURN_IF_ERROR(ReadBool(value, index, "recurring", job.recurring));
  QUOREL_RETURN_IF_ERROR(ReadBool(value, index, "enabled", job.enabled));
  QUOREL_RETURN_IF_ERROR(ReadTime(value, index, "next_run", job.next_run));
  QUOREL_RETURN_IF_ERROR(ReadTime(value, index, "last_run", job.last_run));
  QUOREL_RETURN_IF_ERROR(ReadText(value, index, "last_status", job.last_status));
  QUOREL_RETURN_IF_ERROR(ReadText(value, index, "last_error", job.last_error));
  QUOREL_RETURN_IF_ERROR(ReadInt(value, index, "fail_streak", job.fail_streak));
  QUOREL_RETURN_IF_ERROR(ReadInt(value, index, "runs", job.runs));
  QUOREL_RETURN_IF_ERROR(ReadTime(value, index, "created_at", job.created_at));
  QUOREL_RETURN_IF_ERROR(ReadTime(value, index, "updated_at", job.updated_at));
  return job;
}

}  // namespace

std::string EncodeJobsFile(const std::vector<Job>& jobs, const date::time_zone* zone) {
  base::JsonOptions options;
  options.indent = "  ";
  base::JsonWriter w(options);
  w.BeginObject().Key("jobs").BeginArray();
  for (const Job& job : jobs) {
    w.BeginObject()
        .Field("id", job.id)
        .Field("prompt", job.prompt)
        .Field("schedule", job.schedule)
        .Field("recurring", job.recurring)
        .Field("enabled", job.enabled)
        .Field("next_run", FormatZonedRfc3339(job.next_run, zone))
        .Field("last_run", FormatZonedRfc3339(job.last_run, zone));
    // Leaving out an empty text loses nothing, because reading an absent key gives an empty string
    // again. The chain of calls is broken here so that both optional keys keep their place in the
    // order.
    if (!job.last_status.empty()) w.Field("last_status", job.last_status);
    if (!job.last_error.empty()) w.Field("last_error", job.last_error);
    w.Field("fail_streak", job.fail_streak)
        .Field("runs", job.runs)
        .Field("created_at", FormatZonedRfc3339(job.created_at, zone))
        .Field("updated_at", FormatZonedRfc3339(job.updated_at, zone))
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

base::Result<std::optional<std::vector<Job>>> DecodeJobsFile(std::string_view text) {
  // An engaged optional with an empty list differs from the nullopt returned below for a missing
  // "jobs" key, so callers can tell the two apart.
  if (base::TrimSpace(text).empty()) return std::optional<std::vector<Job>>(std::vector<Job>());
  base::Result<nlohmann::json> parsed = base::ParseJson(text);
  // The parser's message goes in as an argument, not as the format, so braces quoted from the text
  // are not taken for placeholders.
  if (!parsed) return base::Fail(base::kInvalidArgument, "{}", parsed.error().What());
  if (!parsed->is_object()) {
    return base::Fail(base::kInvalidArgument, "jobs file: want a JSON object");
  }
  const nlohmann::json* jobs = FindKey(*parsed, "jobs");
  if (jobs == nullptr || jobs->is_null()) return std::optional<std::vector<Job>>();
  if (!jobs->is_array()) return base::Fail(base::kInvalidArgument, "jobs: want a list");
  std::vector<Job> out;
  out.reserve(jobs->size());
  for (size_t i = 0; i < jobs->size(); ++i) {
    // One bad entry fails the whole file; no partial list is returned.
    QUOREL_ASSIGN_OR_RETURN(Job job, ReadJob((*jobs)[i], i));
    out.push_back(std::move(job));
  }
  return std::optional<std::vector<Job>>(std::move(out));
}

std::filesystem::path HistoryPathFor(const std::filesystem::path& jobs_path) {
  if (jobs_path.empty()) return {};
  std::string text = jobs_path.string();
  // The 5 is the length of ".json". The match is case-sensitive, so "a.JSON" becomes
  // "a.JSON-history.jsonl".
  if (text.ends_with(".json")) text.resize(text.size() - 5);
  return text + "-history.jsonl";
}

std::string Shorten(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The limit covers the kept text only. The "…" adds three bytes in UTF-8, so a limit of 500 can
  // give up to 503 bytes.
  std::string out(base::CutUtf8(text, max_bytes));
  out += "…";
  return out;
}

// Status, error and failure count are read from `job`, so the job must already carry the outcome
// of the run. The output is trimmed before it is cut, so blanks at its start do not use up the 500
// bytes.
std::string EncodeHistoryLine(const Job& job, std::string_view output, base::WallTime now,
                              const date::time_zone* zone) {
  // Default options, without the indent set for the jobs file, keep the record on one line, as a
  // file with one JSON value per line needs.
  base::JsonWriter w;
  w.BeginObject()
      .Field("error", job.last_error)
      .Field("fail_streak", job.fail_streak)
      .Field("job_id", job.id)
      .Field("output", Shorten(base::TrimSpace(output), 500))
      .Field("prompt", job.prompt)
      .Field("status", job.last_status)
      .Field("ts", FormatZonedRfc3339(std::chrono::floor<std::chrono::seconds>(now), zone))
      .EndObject();
  return w.Take();
}

}  // namespace quorel::cron
