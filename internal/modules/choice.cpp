/*
 * Drops a module's handler choices by reading the whole table, erasing the matching entries and
 * writing it back. The mutex is held from read to write, so two calls on one Choice cannot
 * overwrite each other's change. A read or parse failure ends the call before anything is written.
 */
#include "internal/modules/choice.h"

#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace quorel::modules {
namespace fs = std::filesystem;

base::Result<> Choice::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> table;
  auto text = base::ReadFile(base::InStateFolder(path_), 4 << 20);
  std::string broken;
  if (!text) {
    // A missing file counts as an empty table; other read errors must block, or the write below
    // would replace choices that were not loaded.
    if (!text.error().Is(base::kNotFound)) broken = text.error().What();
  } else if (!base::TrimSpace(*text).empty()) {
    try {
      table = nlohmann::json::parse(*text).get<std::map<std::string, std::string>>();
    } catch (const std::exception& e) {
      broken = e.what();
    }
  }
  if (!broken.empty()) {
    return std::unexpected(base::Error(
        kErrChoiceBroken,
        fmt::format("{}: {}, запись отменена: {}", kErrChoiceBroken.text, path_.string(), broken)));
  }
  size_t before = table.size();
  // Module ids are the values, not the keys: forgetting x in {"a":"x","b":"y"} leaves b.
  std::erase_if(table, [&](const auto& kv) { return kv.second == id; });
  if (table.size() == before && !text) return base::Ok();
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  nlohmann::json out(table);
  return base::WriteFileAtomic(base::InStateFolder(path_), out.dump(2) + "\n", 0644);
}

}  // namespace quorel::modules
