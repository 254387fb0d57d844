#pragma once
// The room assistant's masking of what reaches the model or the team_chat
// tool's listing: key-like tokens, key and password assignments, file-system
// paths and JSON web tokens become "[redacted]". Safe from any thread.

#include <string>
#include <string_view>

namespace quorel::teamassist {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with the seven patterns applied in order, each replacing every match
// in the result of the one before: "sk-" keys; the value after api_key,
// api-key, apikey, token, password or secret (any letter case) and "=" or ":"
// (name and separator kept); drive-letter paths; network paths; paths under
// /home, /var, /etc, /usr, /opt, /srv, /tmp, /root (any case); "~/" paths;
// JSON web tokens.
std::string RedactSecrets(std::string_view text);

}  // namespace quorel::teamassist
