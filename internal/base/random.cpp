/*
 * Turns bytes from OpenSSL's RAND_bytes into hex strings, UUIDs and 64-bit integers. Every draw
 * goes through RandomBytes, which returns only once the whole span is filled and aborts otherwise,
 * so callers have no failure to check. AppendHex writes each byte high nibble first, 0x4f as "4f".
 */
#include "internal/base/random.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace quorel::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// RAND_bytes takes an int length.
constexpr size_t kMaxRandChunk = size_t{1} << 30;

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), kMaxRandChunk);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      std::fprintf(stderr, "[base] fatal: no random bytes available: %s\n", reason);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::string RandomHex(size_t bytes) {
  std::string out;
  out.reserve(bytes * 2);
  std::array<uint8_t, 64> buf;
  while (bytes > 0) {
    size_t n = std::min(bytes, buf.size());
    RandomBytes(std::span(buf.data(), n));
    AppendHex(out, std::span(buf.data(), n));
    bytes -= n;
  }
  return out;
}

std::string NewUuid() {
  std::array<uint8_t, 16> b;
  RandomBytes(b);
  // The top four bits become 0100, so 0xff turns into 0x4f and the third group starts with 4. In
  // b[8] the top two bits become 10, so 0xff turns into 0xbf and the fourth group starts with 8,
  // 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  std::span<const uint8_t> all(b);
  AppendHex(out, all.subspan(0, 4));
  out.push_back('-');
  AppendHex(out, all.subspan(4, 2));
  out.push_back('-');
  AppendHex(out, all.subspan(6, 2));
  out.push_back('-');
  AppendHex(out, all.subspan(8, 2));
  out.push_back('-');
  AppendHex(out, all.subspan(10, 6));
  return out;
}

uint64_t RandomUint64() {
  std::array<uint8_t, 8> b;
  RandomBytes(b);
  uint64_t v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

}  // namespace quorel::base
