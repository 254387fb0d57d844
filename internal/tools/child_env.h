#pragma once
// The environment of children started for the model (shell commands, hook
// commands): the process's own, less the credentials the system itself reads.
// Thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

// Variables the system reads keys and tokens from; never passed on to a child
// started for the model.
std::span<const std::string_view> SystemCredentialVariables();

// The process's environment without SystemCredentialVariables().
std::vector<std::string> ModelChildEnvironment();

}  // namespace quorel::tools
