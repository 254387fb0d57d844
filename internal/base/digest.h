#pragma once
// Digests of text for keys, fingerprints and comparisons.

#include <string>
#include <string_view>

namespace quorel::base {

// SHA-256 of `text` as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view text);

}  // namespace quorel::base
