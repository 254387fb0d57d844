/*
 * Checks the exact text of the jobs file and history lines, and how the jobs file is read back. A
 * shared sample job supplies the common fields, and tests change only what they are about. Exact
 * string comparison pins key order, escaping and time format, while the reading tests compare
 * decoded fields or the kind of error. Berlin time is used where the written offset matters.
 */
#include "internal/cron/job.h"

#include <string>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

// The next run is 01:00Z on the day Berlin enters summer time, so it must be written as
// 03:00+02:00, while the creation time a day earlier gets +01:00. The quarter second shows that
// fractions survive. `last_run` stays at the zero time.
Job SampleJob() {
  Job job;
  job.id = "1";
  job.prompt = "check <inbox> & report";
  job.schedule = "*/30 * * * *";
  job.recurring = true;
  job.enabled = true;
  job.next_run = At("2026-03-29T01:00:00Z");
  job.created_at = At("2026-03-28T10:00:00.25Z");
  job.updated_at = At("2026-03-28T10:00:00.25Z");
  return job;
}

TEST(JobsFileTest, WritesTheDocumentWithIndentationAndFieldOrder) {
  // The second job fills both optional texts and the first leaves them empty, so one document
  // shows the keys present and left out.
  Job failed = SampleJob();
  failed.id = "2";
  failed.last_run = At("2026-03-28T11:00:00Z");
  failed.last_status = "error";
  failed.last_error = "boom";
  failed.fail_streak = 2;
  failed.runs = 3;
  const std::string want = R"({
  "jobs": [
    {
      "id": "1",
      "prompt": "check \u003cinbox\u003e \u0026 report",
      "schedule": "*/30 * * * *",
      "recurring": true,
      "enabled": true,
      "next_run": "2026-03-29T03:00:00+02:00",
      "last_run": "0001-01-01T00:00:00Z",
      "fail_streak": 0,
      "runs": 0,
      "created_at": "2026-03-28T11:00:00.25+01:00",
      "updated_at": "2026-03-28T11:00:00.25+01:00"
    },
    {
      "id": "2",
      "prompt": "check \u003cinbox\u003e \u0026 report",
      "schedule": "*/30 * * * *",
      "recurring": true,
      "enabled": true,
      "next_run": "2026-03-29T03:00:00+02:00",
      "last_run": "2026-03-28T12:00:00+01:00",
      "last_status": "error",
      "last_error": "boom",
      "fail_streak": 2,
      "runs": 3,
      "created_at": "2026-03-28T11:00:00.25+01:00",
      "updated_at": "2026-03-28T11:00:00.25+01:00"
    }
  ]
})";
  // The zero time is expected as "0001-01-01T00:00:00Z" even though the zone is Berlin: it is not
  // shifted to local time.
  EXPECT_EQ(EncodeJobsFile({SampleJob(), failed}, date::locate_zone("Europe/Berlin")), want);
  EXPECT_EQ(EncodeJobsFile({}, UtcZone()), "{\n  \"jobs\": []\n}");
}

TEST(JobsFileTest, ReadsBackWhatItWrites) {
  Job job = SampleJob();
  job.last_status = "ok";
  job.runs = 7;
  base::Result<std::optional<std::vector<Job>>> read =
      DecodeJobsFile(EncodeJobsFile({job}, date::locate_zone("Europe/Berlin")));
  ASSERT_TRUE(read.has_value()) << read.error().What();
  ASSERT_TRUE(read->has_value());
  ASSERT_EQ((*read)->size(), 1u);
  // The outer `*` opens the result and the inner one the optional list, which is why both are
  // asserted first.
  const Job& got = (**read)[0];
  EXPECT_EQ(got.id, "1");
  EXPECT_EQ(got.prompt, job.prompt);
  // Times compare as instants, so the offset used in the file does not matter: 11:00:00.25+01:00
  // reads back equal to 10:00:00.25Z.
  EXPECT_EQ(got.next_run, job.next_run);
  EXPECT_EQ(got.created_at, job.created_at);
  EXPECT_EQ(got.last_run, base::kZeroTime);
  EXPECT_EQ(got.last_status, "ok");
  EXPECT_EQ(got.runs, 7);
  EXPECT_TRUE(got.recurring);
}

TEST(JobsFileTest, MissingFieldsTakeTheirZeroValues) {
  // "RUNS" matches only through the lookup that ignores case, and the unknown key "extra" must not
  // cause an error.
  base::Result<std::optional<std::vector<Job>>> read =
      DecodeJobsFile(R"({"jobs":[{"id":"4","prompt":"p","schedule":"* * * * *","enabled":true,
                         "extra":1,"RUNS":2}]})");
  ASSERT_TRUE(read.has_value()) << read.error().What();
  const Job& job = (**read)[0];
  EXPECT_EQ(job.next_run, base::kZeroTime);  // due at once
  EXPECT_EQ(job.runs, 2);
  EXPECT_FALSE(job.recurring);

  // Blank text gives a list with no jobs, whereas an object with no list, or a null one, gives no
  // list at all.
  EXPECT_TRUE(DecodeJobsFile(" \n").value()->empty());
  EXPECT_FALSE(DecodeJobsFile("{}").value().has_value());
  EXPECT_FALSE(DecodeJobsFile(R"({"jobs":null})").value().has_value());
}

TEST(JobsFileTest, RefusesDocumentsThatDoNotFit) {
  // The rows fail at successive steps: the JSON parser, the check for an object, the check for a
  // list, the check of an entry, and then the readers for text, boolean, integer and time. Only
  // the kind of error is compared, not its message.
  const std::string_view kBad[] = {
      "{\"jobs\": [",
      "[]",
      R"({"jobs": {}})",
      R"({"jobs": [1]})",
      R"({"jobs": [{"id": 3}]})",
      R"({"jobs": [{"enabled": "yes"}]})",
      R"({"jobs": [{"runs": 1.5}]})",
      R"({"jobs": [{"next_run": "tomorrow"}]})",
  };
  for (std::string_view text : kBad) {
    SCOPED_TRACE(text);
    base::Result<std::optional<std::vector<Job>>> read = DecodeJobsFile(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(base::kInvalidArgument));
  }
}

TEST(HistoryTest, PathLiesBesideTheJobsFile) {
  EXPECT_EQ(HistoryPathFor("/w/.quorel/cron.json"), "/w/.quorel/cron-history.jsonl");
  EXPECT_EQ(HistoryPathFor("/w/jobs"), "/w/jobs-history.jsonl");
  EXPECT_EQ(HistoryPathFor(""), "");
}

TEST(HistoryTest, LineHasSortedKeysAndShortenedOutput) {
  Job job = SampleJob();
  job.last_status = "ok";
  // Trimming leaves 600 letters, which are cut to 500 before the "…". Were the cut made first, the
  // two leading blanks would count and only 498 letters would remain.
  const std::string output = "  " + std::string(600, 'x') + "\n";
  // The 0.75 seconds are dropped, so `ts` reads 03:00:00, unlike the times in the jobs file, which
  // keep their fraction.
  const std::string line = EncodeHistoryLine(job, output, At("2026-03-29T01:00:00.75Z"),
                                             date::locate_zone("Europe/Berlin"));
  const std::string want =
      R"({"error":"","fail_streak":0,"job_id":"1","output":")" + std::string(500, 'x') +
      R"(…","prompt":"check \u003cinbox\u003e \u0026 report","status":"ok","ts":"2026-03-29T03:00:00+02:00"})";
  EXPECT_EQ(line, want);
}

TEST(HistoryTest, ShortenNeverSplitsACharacter) {
  // Text exactly at the limit comes back unchanged; the mark appears only when something was cut.
  EXPECT_EQ(Shorten("abc", 3), "abc");
  EXPECT_EQ(Shorten("abcd", 3), "abc…");
  // A plain cut at two bytes would keep half of the second character, so the cut moves back to one
  // byte and leaves just "a".
  EXPECT_EQ(Shorten("aпривет", 2), "a…");  // "п" takes two bytes
}

}  // namespace
}  // namespace quorel::cron
