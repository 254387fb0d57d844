/*
 * Splits a marked-up model reply into regions and readable text in one pass from left to right.
 * For each opening marker ParseDetBlocks settles where the header ends, by the closing marker,
 * else by CoordEnd, else at the end of the reply, and passes it to ParseDetHeader, which reads the
 * box through ReadCoord. The body goes both to the block and to the plain text. A header that does
 * not read returns to the plain text, so a malformed reply loses only its markers.
 */
#include "internal/docblocks/det_blocks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quorel::docblocks {
namespace {

constexpr std::string_view kOpen = "<|det|>";
constexpr std::string_view kClose = "<|/det|>";

// A decimal or exponent-form number, truncated toward zero. Values that are
// not finite become 0 and values beyond the 64-bit range are clamped, so such
// a header still yields a block.
bool ReadCoord(std::string_view part, int64_t& out) {
  // strtod needs a terminated string, which a view into the reply does not provide.
  const std::string text(base::TrimSpace(part));
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Requires the whole part to be a number, so "10px" is refused.
  if (end != text.c_str() + text.size()) return false;
  // strtod also reads hexadecimal floats, "inf" and "nan"; only the decimal
  // and exponent forms count as numbers here.
  for (char c : text) {
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I') return false;
  }
  // Typed infinities and NaN were turned away above, so only overflow such as 1e400 arrives here,
  // and its sign picks the limit.
  if (!std::isfinite(v)) {
    out = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return true;
  }
  const double t = std::trunc(v);
  // The literal is 2^63 as a double. The largest int64_t has no exact double, so equality must
  // clamp too; casting 2^63 would be undefined.
  if (t >= 9.2233720368547758e18) {
    out = std::numeric_limits<int64_t>::max();
  } else if (t <= -9.2233720368547758e18) {
    out = std::numeric_limits<int64_t>::min();
  } else {
    out = static_cast<int64_t>(t);
  }
  return true;
}

}  // namespace

// nlohmann::json finds this function through the argument's namespace, so it has to stay beside
// DetBlock.
void to_json(nlohmann::json& j, const DetBlock& b) {
  j = nlohmann::json{{"label", b.label}, {"bbox", b.bbox}, {"text", b.text}};
}

size_t CoordEnd(std::string_view raw, size_t start) {
  if (start > raw.size()) return std::string_view::npos;
  const size_t open = raw.find('[', start);
  if (open == std::string_view::npos) return std::string_view::npos;
  const size_t close = raw.find(']', open + 1);
  if (close == std::string_view::npos) return std::string_view::npos;
  if (raw.substr(start, close - start).find('\n') != std::string_view::npos) {
    return std::string_view::npos;
  }
  // For "text[1,2,3,4]same" from 0 the "]" is at 12 and the result is 13, where the body begins.
  return close + 1;
}

bool ParseDetHeader(std::string_view header, DetBlock& out) {
  const size_t open = header.rfind('[');
  if (open == std::string_view::npos) return false;
  const size_t close = header.find(']', open + 1);
  if (close == std::string_view::npos) return false;
  std::string_view inner = header.substr(open + 1, close - open - 1);
  std::array<int64_t, 4> box{};
  size_t count = 0;
  for (;;) {
    const size_t comma = inner.find(',');
    const std::string_view part = inner.substr(0, comma);
    // The count is tested before box[count] is touched, so a fifth number is refused without
    // writing past the array.
    if (count == 4 || !ReadCoord(part, box[count])) return false;
    ++count;
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (count != 4) return false;
  // The output is written only once the whole header has read; on failure it is left as it was.
  out.label = std::string(base::TrimSpace(header.substr(0, open)));
  out.bbox = box;
  return true;
}

DetParse ParseDetBlocks(std::string_view raw) {
  DetParse out;
  if (raw.find(kOpen) == std::string_view::npos) {
    out.plain = std::string(raw);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    const size_t marker = raw.find(kOpen, pos);
    if (marker == std::string_view::npos) {
      out.plain.append(raw.substr(pos));
      break;
    }
    // Adds text only in the first round. Later rounds start exactly at a marker, as the text
    // before it was already added as a body.
    out.plain.append(raw.substr(pos, marker - pos));
    const size_t header_start = marker + kOpen.size();
    std::string_view header;
    size_t body_start = 0;
    if (const size_t close = raw.find(kClose, header_start); close != std::string_view::npos) {
      header = raw.substr(header_start, close - header_start);
      body_start = close + kClose.size();
    } else if (const size_t end = CoordEnd(raw, header_start); end == std::string_view::npos) {
      header = raw.substr(header_start);
      body_start = raw.size();
    } else {
      header = raw.substr(header_start, end - header_start);
      body_start = end;
    }
    // Searching from the body's start means an opening marker swallowed by the header does not
    // begin a region of its own.
    const size_t next = raw.find(kOpen, body_start);
    const size_t body_end = next == std::string_view::npos ? raw.size() : next;
    const std::string_view body = raw.substr(body_start, body_end - body_start);
    DetBlock block;
    if (ParseDetHeader(header, block)) {
      block.text = std::string(body);
      out.blocks.push_back(std::move(block));
    } else {
      out.plain.append(header);
    }
    out.plain.append(body);
    if (next == std::string_view::npos) break;
    // The next marker lies at or after body_start, beyond the current one, so each round advances
    // and the loop ends.
    pos = next;
  }
  return out;
}

}  // namespace quorel::docblocks
