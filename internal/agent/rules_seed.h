#pragma once
// The seed of the workspace rules file: a short guide written once into
// ".quorel/rules.md" when the file does not exist, so the user finds where
// the project's standing instructions for the assistant go.

#include <filesystem>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::agent {

inline constexpr std::string_view kRulesFile = "rules.md";

// The seed's text (Russian Markdown).
std::string_view RulesSeed();

// Writes RulesSeed() to `folder`/rules.md (creating the folder) unless a
// file of that name exists, even an empty one: the file belongs to the user
// and is never overwritten. Errors: the look-up's own error (anything but
// absence), "mkdir <folder>: ..." and the write's error.
base::Result<> EnsureRulesSeed(const std::filesystem::path& folder);

}  // namespace quorel::agent
