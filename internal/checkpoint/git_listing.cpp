/*
 * Cuts git's NUL-separated listings into fields and takes the path out of each by position: after
 * a fixed three-character prefix in status output, after the first tab in tree and index output.
 * Fields without the expected shape are passed over without an error. The two index readers share
 * one loop and differ in which side of the nested-repository test they keep.
 */
#include "internal/checkpoint/git_listing.h"

#include "internal/checkpoint/git_runner.h"

namespace quorel::checkpoint {
namespace {

constexpr std::string_view kNestedRepoMode = "160000";

bool IsRenameOrCopy(char status) { return status == 'R' || status == 'C'; }

}  // namespace

std::vector<std::string> ParsePorcelainFiles(std::string_view out) {
  std::vector<std::string_view> fields = SplitNul(out);
  std::vector<std::string> paths;
  paths.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view entry = fields[i];
    if (entry.size() <= 3) continue;
    // The old name follows as a field of its own and must be consumed here, or "old.txt" would be
    // read as an entry with the path ".txt".
    if (IsRenameOrCopy(entry[0]) || IsRenameOrCopy(entry[1])) ++i;
    paths.emplace_back(entry.substr(3));
  }
  return paths;
}

std::vector<std::string> ParseTreeFiles(std::string_view out) {
  std::vector<std::string> paths;
  for (std::string_view entry : SplitNul(out)) {
    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view meta = entry.substr(0, tab);
    // The space after the mode is checked too, so a longer number with the same first digits does
    // not match.
    if (meta.starts_with(kNestedRepoMode) && meta.size() > kNestedRepoMode.size() &&
        meta[kNestedRepoMode.size()] == ' ') {
      continue;
    }
    std::string_view path = entry.substr(tab + 1);
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

namespace {

// The paths of `git ls-files -s -z` output whose entries are (`nested`) or
// are not nested repositories.
std::vector<std::string> IndexPaths(std::string_view out, bool nested) {
  std::vector<std::string> paths;
  for (std::string_view entry : SplitNul(out)) {
    size_t space = entry.find(' ');
    if (space == std::string_view::npos) continue;
    if ((entry.substr(0, space) == kNestedRepoMode) != nested) continue;
    size_t tab = entry.find('\t', space);
    if (tab == std::string_view::npos) continue;
    std::string_view path = entry.substr(tab + 1);
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

}  // namespace

std::vector<std::string> ParseIndexFiles(std::string_view out) { return IndexPaths(out, false); }

std::vector<std::string> ParseIndexNestedRepos(std::string_view out) {
  return IndexPaths(out, true);
}

}  // namespace quorel::checkpoint
