/*
 * Keeps one list of private folders and offers it in three forms: ignore patterns, checkout
 * pathspecs and a direct test of a path. The constructor fills the list from the fixed top folders
 * and from those given folders that lie inside the workspace; the other methods only read it.
 * Database files are matched by name at any depth, and all three forms must agree on what is
 * private.
 */
#include "internal/checkpoint/private_paths.h"

#include <algorithm>

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;

// Folders at the workspace's top that are always private.
constexpr std::string_view kTopFolders[] = {".quorel", ".git"};
// The session database and its companions, private at any depth.
constexpr std::string_view kDatabaseNames[] = {"quorel.db", "quorel.db-wal", "quorel.db-shm",
                                               "quorel.db-journal"};

// The test for '/' keeps neighbours apart: ".git/config" is below ".git", ".gitignore" is not.
bool Below(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// A folder name as a literal gitignore pattern.
std::string IgnoreLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    // These characters have a meaning in ignore patterns or may be dropped there, so "a[1]"
    // becomes "a\[1]".
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ' || c == '!' || c == '#') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

PrivatePaths::PrivatePaths(const fs::path& workspace, const std::vector<fs::path>& folders) {
  for (std::string_view top : kTopFolders) folders_.emplace_back(top);
  const fs::path root = workspace.lexically_normal();
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    // Works on the text alone and resolves no links. With root /w, /w/a/b gives "a/b", /w gives
    // "." and /x gives "../x"; the last two are skipped.
    const fs::path rel = folder.lexically_normal().lexically_relative(root);
    const std::string text = rel.generic_string();
    if (rel.empty() || text == "." || text.starts_with("..")) continue;
    std::string clean = text;
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    if (clean.empty() || clean == ".") continue;
    // A folder below a known one adds nothing: ".quorel/store" is already covered by ".quorel".
    if (std::none_of(folders_.begin(), folders_.end(),
                     [&](const std::string& known) { return Below(clean, known); })) {
      folders_.push_back(std::move(clean));
    }
  }
}

std::string PrivatePaths::ExcludeLines() const {
  std::string lines;
  // The leading '/' ties the pattern to the workspace's top, so a folder of the same name deeper
  // down is still stored.
  for (const std::string& folder : folders_) lines += "/" + IgnoreLiteral(folder) + "/\n";
  for (std::string_view name : kDatabaseNames) {
    lines += name;
    lines += '\n';
  }
  return lines;
}

std::vector<std::string> PrivatePaths::CheckoutExcludes() const {
  std::vector<std::string> specs;
  // The literal form takes the name as it stands, so the escaping of ExcludeLines must not be
  // applied here.
  for (const std::string& folder : folders_) specs.push_back(":(exclude,literal)" + folder);
  for (std::string_view name : kDatabaseNames) {
    specs.push_back(":(exclude,glob)**/" + std::string(name));
  }
  return specs;
}

bool PrivatePaths::Contains(std::string_view path) const {
  for (const std::string& folder : folders_) {
    if (Below(path, folder)) return true;
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(std::begin(kDatabaseNames), std::end(kDatabaseNames), name) !=
         std::end(kDatabaseNames);
}

}  // namespace quorel::checkpoint
