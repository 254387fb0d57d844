#pragma once
// Digests of text for keys, fingerprints and comparisons.

#include <string>
#include <string_view>

namespace quorel::base {

// SHA-256 of `text` as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view text);

// `bytes` as lowercase hexadecimal, two characters a byte.
std::string LowerHex(std::string_view bytes);

}  // namespace quorel::base
