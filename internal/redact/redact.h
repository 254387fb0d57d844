#pragma once
// Masking of credentials (API keys, bearer tokens, passwords in assignments, vendor
// tokens, JSON Web Tokens, long random strings, the values of the process's
// secret-named environment variables) in text before it is logged, stored, shown or
// sent on. Safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quorel::redact {

// Visible characters at the end of a mask.
inline constexpr int kKeepTail = 4;

// The mask of one secret: "***" followed by its last four characters (UTF-8 code
// points), or "***" alone when it has four characters or fewer.
std::string Mask(std::string_view secret);

// `s` with every secret masked; key names, the word Bearer and scheme prefixes such as
// "sk-" stay readable. Overlapping findings become one mask. A text without secrets
// comes back unchanged.
std::string Redact(std::string_view s);

// Masks the parts as if they were one text joined without separator, so a secret split
// across a border is still found; each part is masked on its own share of each secret.
// The result has as many parts as the input; parts no secret touches are unchanged.
std::vector<std::string> RedactParts(const std::vector<std::string>& parts);

// Whether an environment variable of this name holds a secret by its name:
// it contains TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, APIKEY,
// API_KEY, ACCESS_KEY or PRIVATE_KEY, ends in _KEY or _PAT, or begins with
// AWS_, GH_ or GITHUB_ (letter case ignored).
bool IsSecretVariableName(std::string_view name);

// Reads again which values of the process's environment are secrets (the
// values, eight bytes or longer, of the variables IsSecretVariableName
// accepts; of those accepted only for their AWS_, GH_ or GITHUB_ prefix, the
// values that look like a key: no path, address or white space, with digits
// and letters of both cases). Redact masks each of them wherever it appears;
// they are read on first use, and again after each call to this.
void RefreshEnvironmentSecrets();

// `s` unchanged when `max` < 1 or `s` has at most `max` bytes; otherwise its first
// `max` bytes, cut back to the start of a UTF-8 character, followed by
// "...[truncated]" (so up to 14 bytes longer than `max`).
std::string Truncate(std::string_view s, int max);

// How far past `max` bytes Text reads a longer input.
inline constexpr size_t kTextLookahead = 64 << 10;

// Truncate(Redact(s), max), in time that does not grow with what lies beyond
// max + kTextLookahead bytes: only that head is redacted, and a secret that
// runs on to its end is masked to the cut. A caller may cut its input there
// first without changing the result.
std::string Text(std::string_view s, int max);

}  // namespace quorel::redact
