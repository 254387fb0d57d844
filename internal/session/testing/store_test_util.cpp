/*
 * Opens the store under test on a temporary file and gives tests a second way into that file
 * through plain SQL. Query and Exec open their own single-connection database on each call, so
 * they see what was written to the file rather than the store's in-memory state. SetUp and Reopen
 * both go through Open.
 */
#include "internal/session/testing/store_test_util.h"

#include <cstdlib>

#include "internal/sqlite/database.h"

namespace quorel::session::testing {

provider::Message Msg(std::string_view role, std::string_view content, bool internal) {
  return provider::Message{
      .role = std::string(role), .content = std::string(content), .internal = internal};
}

std::string Query(const std::filesystem::path& path, std::string_view sql, int column) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1});
  EXPECT_TRUE(db.has_value()) << db.error().What();
  if (!db) return {};
  auto conn = (*db)->Acquire(base::Context::Background());
  EXPECT_TRUE(conn.has_value());
  auto stmt = conn->Prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().What();
  if (!stmt) return {};
  std::string out;
  // Values "a" and "b" give "a|b". No rows and a single NULL both give an empty string.
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.has_value()) << row.error().What();
    if (!row || !*row) break;
    if (!first) out += '|';
    out += stmt->Text(column);
  }
  return out;
}

void Exec(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1});
  ASSERT_TRUE(db.has_value()) << db.error().What();
  auto conn = (*db)->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  auto r = conn->Exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

void StoreTest::SetUp() {
  // ResolveUndoWindow prefers this variable to the config row, so a value inherited from the shell
  // would change test results.
  unsetenv(std::string(kUndoWindowEnv).c_str());
  Open();
}

void StoreTest::TearDown() {
  // store_ is still null when Open failed.
  if (store_) {
    EXPECT_TRUE(store_->Close().has_value());
  }
}

void StoreTest::Open() {
  auto store = NewStore(ctx_, DbPath(), clock_);
  ASSERT_TRUE(store.has_value()) << store.error().What();
  store_ = std::move(store).value();
}

void StoreTest::Reopen() {
  // ASSERT_TRUE returns from this helper only, not from the calling test.
  ASSERT_TRUE(store_->Close().has_value());
  store_.reset();
  Open();
}

Session StoreTest::MustGet(std::string_view id) {
  auto s = store_->GetSessionStrict(ctx_, id);
  // EXPECT rather than ASSERT, because ASSERT needs a void function; after a failure the caller
  // gets a default Session.
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return s.value_or(Session{});
}

void StoreTest::MustSave(const Session& s) {
  auto r = store_->SaveSession(ctx_, s);
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

}  // namespace quorel::session::testing
