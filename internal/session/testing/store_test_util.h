#pragma once
// Helpers for tests of the session store: message builders, a store fixture on
// a fresh database file, and direct SQL against that file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::session::testing {

provider::Message Msg(std::string_view role, std::string_view content, bool internal = false);

// Runs SQL on the database file through a connection of its own and returns the
// given column of every row, joined by "|" (empty string for NULL). Fails the
// test on an error.
std::string Query(const std::filesystem::path& db, std::string_view sql, int column = 0);
// Runs SQL that returns nothing; fails the test on an error.
void Exec(const std::filesystem::path& db, std::string_view sql);

// A store on tmp/"quorel.db" with a fake clock (2026-01-02T03:04:05Z) and the
// undo-window variable unset.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Open();
  void Reopen();
  Session MustGet(std::string_view id);
  void MustSave(const Session& s);
  std::filesystem::path DbPath() const { return tmp_ / "quorel.db"; }

  const base::Context ctx_ = base::Context::Background();
  base::testing::TempDir tmp_;
  base::testing::FakeClock clock_;
  std::unique_ptr<SqliteSessionStore> store_;
};

}  // namespace quorel::session::testing
