#pragma once
// Readers of git's NUL-separated listings (status, ls-tree, ls-files), which
// give every name exactly as it is on disk, whatever characters it holds.

#include <string>
#include <string_view>
#include <vector>

namespace quorel::checkpoint {

// The paths of `git status --porcelain -z` output in output order: for a
// rename or copy only the new name (its old name, the field after it, is
// skipped). Entries of three characters or fewer are skipped.
std::vector<std::string> ParsePorcelainFiles(std::string_view out);

// The paths of `git ls-tree -r -z` output, nested repositories (mode 160000)
// left out.
std::vector<std::string> ParseTreeFiles(std::string_view out);

// The paths of `git ls-files -s -z` output, nested repositories left out.
std::vector<std::string> ParseIndexFiles(std::string_view out);

// The paths of the nested repositories (mode 160000) in `git ls-files -s -z`
// output.
std::vector<std::string> ParseIndexNestedRepos(std::string_view out);

}  // namespace quorel::checkpoint
