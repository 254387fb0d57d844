#include "internal/base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>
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

// Wide paths for processors with AVX2: 24 bytes become 32 characters (and
// back) per step, lane by lane, with the scalar loops below doing the ends.
// Decoding stops at a block holding any byte outside the alphabet and leaves
// it to the scalar loop, which names the first such byte.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Encodes whole steps while at least 28 bytes remain (the second lane's load
// reads 16 bytes from offset 12); the number of bytes consumed.
__attribute__((target("avx2"))) size_t EncodeWide(const unsigned char* in, size_t n, char* out) {
  // Each group of three bytes a b c spread over a 32-bit word as b a c b, so
  // that the four sextets can be cut out with two multiplies.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a sextet to its character, by range: A-Z, a-z, 0-9, +, /.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(ac, bd);
    // 0 for A-Z, 1 for a-z, 2..11 for digits, 12 for +, 13 for /.
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

// Decodes whole steps of 32 characters while `room` bytes of output allow a
// 32-byte store; the number of characters consumed (a multiple of 32).
__attribute__((target("avx2"))) size_t DecodeWide(const unsigned char* in, size_t n,
                                                  unsigned char* out, size_t room) {
  // A character is in the alphabet when the classes of its low and high
  // nibble share no bit.
  const __m256i low_class =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_class =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its sextet, by high nibble ("/" at 1).
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t done = 0;
  for (; n - done >= 32 && room >= 32; done += 32, out += 24, room -= 24) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
    const __m256i low = _mm256_and_si256(s, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low_class, low),
                                         _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i roll = _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), high);
    const __m256i sextets = _mm256_add_epi8(s, _mm256_shuffle_epi8(shift, roll));
    // a b c d -> ab cd (12 bits each) -> abcd (24 bits), then the three
    // bytes of each word in order and the words packed together.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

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
    size_t g = 0;
    if (HasAvx2()) {
      const size_t done = EncodeWide(in, bytes.size(), p);
      g = done / 3;
      in += done;
      p += g * 4;
    }
    for (; g < groups; ++g, in += 3, p += 4) {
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
    size_t q = 0;
    if (HasAvx2()) {
      const size_t done = DecodeWide(in, quads * 4, dst, size);
      q = done / 4;
      in += done;
      dst += q * 3;
    }
    for (; q < quads; ++q, in += 4, dst += 3) {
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
