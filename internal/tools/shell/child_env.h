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

// The setting (an environment variable of the program) that lists, separated
// by commas or spaces, the secret-named variables the user lets the model's
// commands see.
inline constexpr std::string_view kCommandEnvSetting = "QUOREL_COMMAND_ENV";

// The names listed in that setting.
std::vector<std::string> PassedSecretNames();

// The environment of the commands the model starts: ChildEnvironment()
// without the variables whose name marks a secret (redact::
// IsSecretVariableName) unless the setting lists them, without the input
// preprocessors of less (LESSOPEN, LESSCLOSE) and with less in its secure
// mode (LESSSECURE=1: no shell escapes, lesskey files or preprocessors), so a
// pager never runs a program the command did not name.
std::vector<std::string> ModelCommandEnvironment();

}  // namespace quorel::tools
