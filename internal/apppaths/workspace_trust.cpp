/*
 * Keeps a JSON list of folder paths in the per-user folder and answers whether a workspace is on
 * it. Folders are resolved to their canonical path before being stored or looked up, so links and
 * dotted spellings of one folder match a single entry. A missing file reads as an empty list and a
 * damaged one as an error; the yes/no query turns both into no, while the editing calls stop at
 * damage before writing. Those calls re-read the file under one mutex and replace it whole, as no
 * list is kept in memory.
 */
#include "internal/apppaths/workspace_trust.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace quorel::apppaths {
namespace {

constexpr size_t kMaxTrustFileBytes = 1 << 20;

// One read-modify-write at a time within the process.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

// Every element must exist for canonical to succeed, so a deleted folder fails here with
// kNotFound. A path to a regular file does resolve and is refused by the second check.
base::Result<std::string> RealPath(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) {
    return base::Fail(base::kNotFound, "папка {} недоступна: {}", folder.string(), ec.message());
  }
  if (!std::filesystem::is_directory(real, ec)) {
    return base::Fail(base::kInvalidArgument, "{} — не папка", folder.string());
  }
  return real.string();
}

// The listed paths; a missing file lists none.
base::Result<std::vector<std::string>> ReadList(const std::filesystem::path& file) {
  std::vector<std::string> out;
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(file), kMaxTrustFileBytes);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return out;
    return base::Error::WithCause(
        fmt::format("доверенные папки: прочитать {}: {}", file.string(), text.error().What()),
        text.error());
  }
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const auto damaged = [&] {
    return base::Fail(base::kInvalidArgument, "доверенные папки: файл {} повреждён",
                      file.string());
  };
  if (v.is_discarded() || !v.is_object()) return damaged();
  auto it = v.find("workspaces");
  // An object without the key, or with null under it, is an empty list and not damage.
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return damaged();
  for (const nlohmann::json& p : *it) {
    // One entry of another type rejects the whole list; skipping it would let the next write drop
    // it from the file.
    if (!p.is_string()) return damaged();
    out.push_back(p.get<std::string>());
  }
  return out;
}

// The caller holds WriteMutex from ReadList up to this call; otherwise two edits could start from
// the same list and the later write would lose the earlier one.
base::Result<> WriteList(const std::filesystem::path& file, const std::vector<std::string>& list) {
  QUOREL_RETURN_IF_ERROR(MakeUserDir());
  base::JsonWriter w(base::JsonOptions{.escape_html = false, .prefix = "", .indent = "  "});
  w.BeginObject().Key("workspaces").BeginArray();
  for (const std::string& p : list) w.String(p);
  w.EndArray().EndObject();
  // Beneath the per-user folder: a link at the name is replaced, not followed.
  base::Result<> written =
      base::WriteFileAtomic(base::InStateFolder(file), w.Take() + "\n", 0600);
  if (!written) {
    return base::Error::WithCause(
        fmt::format("доверенные папки: записать {}: {}", file.string(), written.error().What()),
        written.error());
  }
  return base::Ok();
}

base::Result<std::filesystem::path> FileOrFail() {
  std::filesystem::path file = TrustedWorkspacesPath();
  if (file.empty()) {
    return base::Fail(base::kUnavailable,
                      "доверие к папке негде хранить: не найдена папка настроек пользователя "
                      "(HOME или XDG_CONFIG_HOME)");
  }
  return file;
}

}  // namespace

std::filesystem::path TrustedWorkspacesPath() {
  // Must come before UserDir, which without a user configuration folder would lie in the workspace
  // and let its own list count.
  if (!UserConfigDir()) return {};
  return UserDir() / kTrustedWorkspacesFile;
}

bool UserTrustsWorkspace(const std::filesystem::path& workspace) {
  const std::filesystem::path file = TrustedWorkspacesPath();
  if (file.empty()) return false;
  base::Result<std::string> real = RealPath(workspace);
  if (!real) return false;
  base::Result<std::vector<std::string>> list = ReadList(file);
  return list && std::ranges::find(*list, *real) != list->end();
}

base::Result<std::vector<std::string>> TrustedWorkspaces() {
  const std::filesystem::path file = TrustedWorkspacesPath();
  if (file.empty()) return std::vector<std::string>{};
  return ReadList(file);
}

base::Result<std::string> TrustWorkspace(const std::filesystem::path& workspace) {
  QUOREL_ASSIGN_OR_RETURN(std::filesystem::path file, FileOrFail());
  QUOREL_ASSIGN_OR_RETURN(std::string real, RealPath(workspace));
  std::lock_guard lock(WriteMutex());
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> list, ReadList(file));
  if (std::ranges::find(list, real) != list.end()) return real;
  list.push_back(real);
  QUOREL_RETURN_IF_ERROR(WriteList(file, list));
  return real;
}

base::Result<> RevokeWorkspaceTrust(const std::filesystem::path& path) {
  QUOREL_ASSIGN_OR_RETURN(std::filesystem::path file, FileOrFail());
  std::lock_guard lock(WriteMutex());
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> list, ReadList(file));
  // A failure is kept rather than returned: a listed folder deleted since no longer resolves, but
  // its text as listed still matches below.
  base::Result<std::string> real = RealPath(path);
  const size_t before = list.size();
  std::erase_if(list, [&](const std::string& p) {
    return p == path.string() || (real && p == *real);
  });
  if (list.size() == before) return base::Ok();
  return WriteList(file, list);
}

}  // namespace quorel::apppaths
