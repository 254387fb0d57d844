#pragma once
// The environment an MCP server gets: an allowlist of the program's own
// variables (no credentials) plus the variables its configuration declares,
// and the report of secret-looking variables that were held back.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::mcp {

// Whether an inherited variable may reach a server: the trimmed, upper-cased
// name is in the allowlist (PATH, HOME, LANG, TEMP, …) or begins with "XDG_".
bool AllowedEnvName(std::string_view name);

// Whether a name looks like it holds a secret (…_TOKEN, …_API_KEY, PASSWORD…).
bool SecretEnvNameHint(std::string_view name);

// The server's environment: the allowed entries of `inherited` ("K=V"), in
// their order, followed by the declared variables; a declared variable
// replaces an inherited one whose name matches without regard to case.
std::vector<std::string> ServerEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& declared);

// The sorted names of `inherited` that look secret, are not allowed and are
// not declared by the server (exact names).
std::vector<std::string> DroppedSecretNames(const std::vector<std::string>& inherited,
                                            const std::map<std::string, std::string>& declared);

// The log line (without the "[mcp] " tag) reporting `names` for `server`; empty
// when there are none. Names only, never values; at most 8 are shown.
std::string DroppedSecretsReport(std::string_view server, const std::vector<std::string>& names);

}  // namespace quorel::mcp
