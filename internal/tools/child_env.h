#pragma once
// The environment of children started for the model (hook commands, shells):
// the process's own environment without the system's credentials, so that a
// command never sees the keys the system itself uses. Thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

// Names of the variables that carry the system's own credentials.
std::span<const std::string_view> SystemCredentialVariables();

// `env` ("K=V" entries) without the system's credentials.
std::vector<std::string> WithoutSystemCredentials(std::vector<std::string> env);

// The process's environment without the system's credentials.
std::vector<std::string> ChildEnvironment();

}  // namespace quorel::tools
