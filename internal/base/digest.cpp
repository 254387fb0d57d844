/*
 * Hashes text with OpenSSL's one-shot digest call and spells the raw bytes out through LowerHex.
 */
#include "internal/base/digest.h"

#include <openssl/evp.h>

namespace quorel::base {

std::string LowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would shift to a negative index; unsigned, 0xa5
    // picks kHex[10] and kHex[5], "a5".
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 0xF];
  }
  return hex;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace quorel::base
