#include "internal/base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace quorel::base {
namespace {

constexpr uint8_t kNotBase64 = 0xFF;

// The 6-bit value of each byte of the standard alphabet; kNotBase64 for
// every other byte.
constexpr std::array<uint8_t, 256> kSextet = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}();

// The sextet of each byte already in its place among the three bytes a group
// of four characters gives, as they lie in memory on a little-endian machine
// (byte 0 first); a byte outside the alphabet sets bit 24, which no valid
// group touches. A group is then four lookups and one OR.
constexpr uint32_t kBadGroup = 1u << 24;
using GroupTable = std::array<uint32_t, 256>;
constexpr GroupTable PlacedSextets(int position) {
  GroupTable t{};
  for (size_t c = 0; c < 256; ++c) {
    const uint32_t v = kSextet[c];
    if (v == kNotBase64) {
      t[c] = kBadGroup;
      continue;
    }
    // The 24 bits a b c d as bytes: [aaaaaabb][bbbbcccc][ccdddddd].
    const uint32_t bits = v << (18 - 6 * position);
    t[c] = (bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8 | (bits & 0xFF) << 16;
  }
  return t;
}
constexpr GroupTable kPlaced0 = PlacedSextets(0);
constexpr GroupTable kPlaced1 = PlacedSextets(1);
constexpr GroupTable kPlaced2 = PlacedSextets(2);
constexpr GroupTable kPlaced3 = PlacedSextets(3);

// The two characters of every 12-bit value, in memory order: a group of three
// bytes is two lookups and one store.
constexpr std::array<uint16_t, 4096> kCharPairs = [] {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<uint16_t, 4096> t{};
  for (size_t v = 0; v < t.size(); ++v) {
    const auto hi = static_cast<uint8_t>(kAlphabet[v >> 6]);
    const auto lo = static_cast<uint8_t>(kAlphabet[v & 63]);
    t[v] = std::endian::native == std::endian::little ? static_cast<uint16_t>(hi | lo << 8)
                                                        : static_cast<uint16_t>(hi << 8 | lo);
  }
  return t;
}();

}  // namespace

// The pieces of the page's file downloads come through here a MiB at a time.
void AppendBase64(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t groups = bytes.size() / 3;
  const size_t had = out.size();
  // The size is kept here: g++ 12 may hand the callback the new capacity
  // instead.
  const size_t size = had + 4 * ((bytes.size() + 2) / 3);
  out.resize_and_overwrite(size, [&](char* p, size_t) -> size_t {
    p += had;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t g = 0; g < groups; ++g, in += 3, p += 4) {
      const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      const uint16_t pair[2] = {kCharPairs[v >> 12], kCharPairs[v & 0xFFF]};
      std::memcpy(p, pair, 4);
    }
    const size_t left = bytes.size() - groups * 3;
    if (left > 0) {
      // EVP_EncodeBlock writes a NUL after the group; the string keeps one
      // past its end for that.
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), in, static_cast<int>(left));
    }
    return size;
  });
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

// One pass that checks and decodes: the chunks of the page's file uploads
// come through here a MiB at a time.
Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return Fail(kInvalidArgument, "base64: length {} is not a multiple of 4", text.size());
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t chars = text.size() - padding;
  const size_t quads = chars / 4;  // whole groups; a padded group is the tail
  size_t bad = text.size();        // offset of the first byte outside the alphabet
  // The size is kept here: g++ 12 may hand the callback the new capacity
  // instead.
  const size_t size = quads * 3 + (padding > 0 ? 3 - padding : 0);
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, size_t) -> size_t {
    auto* dst = reinterpret_cast<unsigned char*>(o);
    auto group = [&](size_t q) -> bool {
      const uint32_t v = kPlaced0[in[0]] | kPlaced1[in[1]] | kPlaced2[in[2]] | kPlaced3[in[3]];
      if (v & kBadGroup) {
        for (size_t k = 0; k < 4; ++k) {
          if (kSextet[in[k]] == kNotBase64) {
            bad = q * 4 + k;
            return false;
          }
        }
      }
      if constexpr (std::endian::native == std::endian::little) {
        // Four bytes stored, the fourth overwritten by the next group or
        // the end; the last whole group stores its three alone.
        if (q + 1 < quads) {
          std::memcpy(dst, &v, 4);
          return true;
        }
      }
      dst[0] = static_cast<unsigned char>(v);
      dst[1] = static_cast<unsigned char>(v >> 8);
      dst[2] = static_cast<unsigned char>(v >> 16);
      return true;
    };
    for (size_t q = 0; q < quads; ++q, in += 4, dst += 3) {
      if (!group(q)) return 0;
    }
    const size_t tail = chars - quads * 4;  // 2 or 3 characters before "=" or "=="
    uint32_t v = 0;
    for (size_t k = 0; k < tail; ++k) {
      const uint8_t s = kSextet[in[k]];
      if (s == kNotBase64) {
        bad = quads * 4 + k;
        return 0;
      }
      v |= static_cast<uint32_t>(s) << (18 - 6 * k);
    }
    if (tail >= 2) dst[0] = static_cast<unsigned char>(v >> 16);
    if (tail == 3) dst[1] = static_cast<unsigned char>(v >> 8);
    return size;
  });
  if (bad < text.size()) return Fail(kInvalidArgument, "base64: illegal byte at offset {}", bad);
  return out;
}

}  // namespace quorel::base
