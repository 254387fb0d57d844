/*
 * Runs the upload records and the file-event lookup against a real store from the fixture. The
 * first test takes one record through adding, reading, a state change and deletion, and in between
 * closes the store to read the raw key column through a connection of its own. The second stores
 * events with chosen seq values and checks which one the lookup picks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using testing::TestStore;

// 32 equal bytes, easy to search for in the stored blob.
const std::string kKey(32, '\x5a');

TEST(FileUploadsTest, RecordLifecycleWithTheKeySealedAtRest) {
  TestStore store;
  ASSERT_TRUE(
      store->AddFileUpload("00aa00aa00aa00aa", "r1", "план.pdf", "application/pdf", 42, kKey));
  auto up = store->GetFileUpload("00aa00aa00aa00aa");
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_EQ(up->room_id, "r1");
  EXPECT_EQ(up->name, "план.pdf");
  EXPECT_EQ(up->mime, "application/pdf");
  EXPECT_EQ(up->size, 42);
  EXPECT_EQ(up->key, kKey);
  EXPECT_EQ(up->state, "uploading");

  ASSERT_TRUE(store->SetFileUploadState("00aa00aa00aa00aa", kUploadQueued));
  EXPECT_EQ(store->GetFileUpload("00aa00aa00aa00aa")->state, "queued");
  // No upload has this id; the update still reports success.
  EXPECT_TRUE(store->SetFileUploadState("ffffffffffffffff", kUploadQueued));

  // The database file never holds the key in clear.
  store.Close();
  {
    // The store is closed at this point, so the test reads the file itself and not through
    // GetFileUpload, which would open the key.
    auto db = sqlite::Database::Open(store.db_path(), {.max_connections = 1}).value();
    auto conn = db->Acquire(base::Context::Background()).value();
    auto sel = conn.Prepare("SELECT key FROM file_uploads").value();
    ASSERT_TRUE(sel.Step().value());
    EXPECT_EQ(sel.Blob(0).find(kKey), std::string::npos);
  }
  // The deletion below goes through the store again, so it has to be reopened first.
  store.Reopen();

  ASSERT_TRUE(store->DeleteFileUpload("00aa00aa00aa00aa"));
  auto gone = store->GetFileUpload("00aa00aa00aa00aa");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kNotFound));
}

TEST(FileUploadsTest, EventByFileIDTakesTheNewestStoredFileEvent) {
  TestStore store;
  auto event = [](std::string id, int64_t seq, std::string kind, std::string file_id) {
    RoomEvent e;
    e.id = std::move(id);
    e.room_id = "r1";
    e.seq = seq;
    e.kind = std::move(kind);
    e.file_id = std::move(file_id);
    // The name repeats the id, which makes each stored event distinct.
    e.file_name = e.id;
    return e;
  };
  ASSERT_TRUE(store->SaveEvent(event("e1", 1, "file", "f1")));
  ASSERT_TRUE(store->SaveEvent(event("e2", 5, "file", "f1")));
  // Saved after e2 but with a lower seq, so it must not win.
  ASSERT_TRUE(store->SaveEvent(event("e3", 3, "file", "f1")));
  // It has the highest seq, yet its kind is "text", so the lookup passes over it.
  ASSERT_TRUE(store->SaveEvent(event("e4", 9, "text", "f1")));
  // An event that is only in the outbox is not found by the lookup, as the f2 check below shows.
  ASSERT_TRUE(store->AddOutbox("r1", event("e5", 0, "file", "f2")));
  EXPECT_EQ(store->EventByFileID("r1", "f1")->id, "e2");
  EXPECT_TRUE(store->EventByFileID("r1", "f2").error().Is(base::kNotFound));
  EXPECT_TRUE(store->EventByFileID("r2", "f1").error().Is(base::kNotFound));
}

}  // namespace
}  // namespace quorel::teamchat
