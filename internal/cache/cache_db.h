#pragma once
// The answer cache's own SQLite file: the table ssm_cache and its statements.
// Thread-safe (a pool of connections; SQLite settles concurrent writers).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cache/entry.h"

namespace quorel::sqlite {
class Database;
}

namespace quorel::cache {

class DB {
 public:
  // Opens the file with the standard pragmas on every connection. Errors:
  // "open cache db: <cause>", "pragma <statement>: <cause>".
  static base::Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates the table and its indexes when missing; the error unchanged.
  base::Result<> Migrate(const base::Context& ctx);
  // Inserts a new entry, or on a known fingerprint raises its hit count and
  // sets its last use to `now` (keeping the first question, answer and counts).
  base::Result<> Insert(const base::Context& ctx, std::string_view fingerprint,
                        std::string_view query, std::string_view response, std::string_view model,
                        int64_t tokens_in, int64_t tokens_out, std::string_view now);
  // The entry with the fingerprint; none when missing or unreadable.
  std::optional<Entry> GetByFingerprint(const base::Context& ctx, std::string_view fingerprint);
  // Every entry, most hits first; empty on failure, unreadable rows skipped.
  std::vector<Entry> GetAll(const base::Context& ctx);
  // Counts one more use of the entry at `now`; errors are ignored.
  void UpdateHit(const base::Context& ctx, int64_t id, std::string_view now);
  // Entries, the sum of hit counts, and of stored input and output tokens.
  base::Result<cache::Stats> Stats(const base::Context& ctx);
  base::Result<> Close();

 private:
  explicit DB(std::unique_ptr<sqlite::Database> db);
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace quorel::cache
