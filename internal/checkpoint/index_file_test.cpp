/*
 * Pins the exact text of points and audit records on disk, and how the index reader copes with
 * damaged input. Point builds a sample from an index and a commit, so a test can build the
 * expected value again and compare it whole. The file tests each work in a temporary folder of
 * their own and mix the index functions with raw writes that plant bad lines. Tests that compare
 * printed times first set TZ to UTC, so the expected text does not depend on the machine.
 */
#include "internal/checkpoint/index_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/checkpoint/checkpoint.h"

namespace quorel::checkpoint {
namespace {

using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

Checkpoint Point(int64_t idx, std::string commit) {
  Checkpoint p;
  p.turn_id = "ck-" + std::to_string(idx) + "-1";
  p.session_id = "s<1>";
  p.message_idx = idx;
  p.commit = std::move(commit);
  p.reason = "user turn";
  // An empty commit stands for a point without a snapshot, so the file count and has_snapshot
  // follow from it.
  p.files = p.commit.empty() ? 0 : 3;
  p.has_snapshot = !p.commit.empty();
  p.ts = *base::ParseRfc3339("2026-01-02T03:04:05.25Z");
  return p;
}

TEST(CheckpointJsonTest, WritesDeclaredKeysAndLeavesOutEmptyOnes) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  EXPECT_EQ(EncodeCheckpoint(Point(2, "abc")),
            "{\"turn_id\":\"ck-2-1\",\"session_id\":\"s\\u003c1\\u003e\",\"message_idx\":2,"
            "\"commit\":\"abc\",\"reason\":\"user turn\",\"files_changed\":3,"
            "\"has_snapshot\":true,\"ts\":\"2026-01-02T03:04:05.25Z\"}");
  // With only turn_id and ts set, commit, reason and files_changed must vanish, while session_id,
  // message_idx and has_snapshot are written even when empty, zero or false.
  Checkpoint bare;
  bare.turn_id = "ck-0-1";
  bare.ts = *base::ParseRfc3339("2026-01-02T03:04:05Z");
  EXPECT_EQ(EncodeCheckpoint(bare),
            "{\"turn_id\":\"ck-0-1\",\"session_id\":\"\",\"message_idx\":0,"
            "\"has_snapshot\":false,\"ts\":\"2026-01-02T03:04:05Z\"}");
}

TEST(CheckpointJsonTest, ReadsBackAndRefusesWrongTypes) {
  Checkpoint p = Point(5, "abc");
  EXPECT_EQ(*DecodeCheckpoint(EncodeCheckpoint(p)), p);
  // An unknown key and a null value are both tolerated; only a wrong type, as in the list below,
  // refuses the line.
  EXPECT_EQ(DecodeCheckpoint("{\"turn_id\":\"x\",\"extra\":[1],\"commit\":null}")->turn_id, "x");
  for (std::string_view bad : {"", "[]", "{\"message_idx\":\"1\"}", "{\"message_idx\":1.5}",
                               "{\"has_snapshot\":1}", "{\"ts\":\"yesterday\"}", "{\"turn_id\":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeCheckpoint(bad));
  }
}

TEST(IndexFileTest, AppendsAndReadsSkippingBadLines) {
  TempDir dir;
  const auto path = dir / "index.jsonl";
  EXPECT_THAT(*ReadIndex(path), IsEmpty());
  ASSERT_TRUE(AppendIndex(path, Point(0, "a1")));
  // A torn or foreign line between good ones never stops the reading.
  dir.Write("index.jsonl", dir.Read("index.jsonl") + "{not json\n\n{\"message_idx\":\"x\"}\r\n");
  // The second append must land on a line of its own after the planted ones, and its empty commit
  // must survive the round trip.
  ASSERT_TRUE(AppendIndex(path, Point(2, "")));
  EXPECT_THAT(*ReadIndex(path), ElementsAre(Point(0, "a1"), Point(2, "")));
}

TEST(IndexFileTest, OverlongLineEndsTheReadingWithThePointsSoFar) {
  TempDir dir;
  const auto path = dir / "index.jsonl";
  ASSERT_TRUE(AppendIndex(path, Point(0, "a1")));
  dir.Write("index.jsonl", dir.Read("index.jsonl") + std::string(kMaxIndexLine + 1, 'x') + "\n");
  // This valid point lies behind the over-long line, so it must not appear in the partial list.
  ASSERT_TRUE(AppendIndex(path, Point(2, "a2")));
  auto read = ReadIndex(path);
  ASSERT_FALSE(read);
  const PartialIndex* partial = read.error().Payload<PartialIndex>();
  ASSERT_NE(partial, nullptr);
  EXPECT_THAT(partial->points, ElementsAre(Point(0, "a1")));

  // A line of exactly the limit is still read (and skipped as not JSON).
  dir.Write("index.jsonl", std::string(kMaxIndexLine, 'x') + "\n");
  EXPECT_TRUE(ReadIndex(path));
}

TEST(IndexFileTest, RewriteReplacesTheWholeIndex) {
  TempDir dir;
  const auto path = dir / "index.jsonl";
  ASSERT_TRUE(WriteIndex(path, {Point(0, "a"), Point(1, "b")}));
  EXPECT_THAT(*ReadIndex(path), ElementsAre(Point(0, "a"), Point(1, "b")));
  ASSERT_TRUE(WriteIndex(path, {}));
  EXPECT_EQ(dir.Read("index.jsonl"), "");
  // Exactly one entry may remain in the folder: the atomic rewrite must leave no temporary file
  // beside the index.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(IndexFileTest, AuditLineHoldsTheRestoreToTheSecond) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  // The .9 must be cut off rather than rounded up to :06, and the empty commit must still be
  // written as a key.
  ASSERT_TRUE(AppendAudit(path, "s1", "ck-1-2", "", *base::ParseRfc3339("2026-01-02T03:04:05.9Z")));
  ASSERT_TRUE(
      AppendAudit(path, "s&1", "ck-3-4", "abc", *base::ParseRfc3339("2026-01-02T03:04:06Z")));
  EXPECT_EQ(dir.Read("audit.jsonl"),
            "{\"commit\":\"\",\"event\":\"restore\",\"session_id\":\"s1\","
            "\"ts\":\"2026-01-02T03:04:05Z\",\"turn_id\":\"ck-1-2\"}\n"
            "{\"commit\":\"abc\",\"event\":\"restore\",\"session_id\":\"s\\u00261\","
            "\"ts\":\"2026-01-02T03:04:06Z\",\"turn_id\":\"ck-3-4\"}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode depends on the process umask: 022 leaves 0644, 077 gives 0600. umask can only be read
  // by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

}  // namespace
}  // namespace quorel::checkpoint
