#pragma once
// Finding secrets in a text: the byte ranges that redaction masks, found by a fixed set
// of rules compiled once and the secret values of the process's environment. Any
// thread may call them at the same time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::redact {

// A half-open byte range [start, end) of a text.
struct Span {
  size_t start = 0;
  size_t end = 0;

  bool operator==(const Span&) const = default;
};

// The values of the process's secret-named environment variables (see
// RefreshEnvironmentSecrets), read on first use.
std::shared_ptr<const std::vector<std::string>> EnvironmentSecretValues();

// The resolved spans of every secret in `text`: disjoint and in ascending order.
// Allocates only when something is found.
std::vector<Span> FindSpans(std::string_view text);

// Sorts spans by start (keeping the given order among equal starts) and merges every
// span that starts before the end of the one before it. Adjacent spans stay apart.
std::vector<Span> ResolveSpans(std::vector<Span> spans);

// True when `s` has at least one ASCII digit, one upper-case and one lower-case letter.
bool IsTokenLike(std::string_view s);

}  // namespace quorel::redact
