/*
 * Reads and writes length-prefixed messages over a byte source. ReadLANFrame calls ReadFull twice,
 * for the length and then for the payload, and uses the count of bytes received to tell a finished
 * stream from a broken frame.
 */
#include "internal/lan/frame.h"

#include <cstdint>
#include <cstring>

namespace quorel::lan {
namespace {

// Reads exactly n bytes; `got` says how many arrived before the end.
base::Result<> ReadFull(ByteSource& src, char* buf, size_t n, size_t& got) {
  got = 0;
  // A source may return fewer bytes than asked, hence the loop. With n at 0 the source is not
  // touched, so an empty payload succeeds at once.
  while (got < n) {
    QUOREL_ASSIGN_OR_RETURN(size_t k, src.ReadSome(buf + got, n - got));
    if (k == 0) return base::Error(kEndOfStream);
    got += k;
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> ReadLANFrame(ByteSource& src, size_t limit) {
  unsigned char head[4];
  size_t got = 0;
  if (auto r = ReadFull(src, reinterpret_cast<char*>(head), 4, got); !r) {
    // Two of the four length bytes followed by the end is a cut frame; with none received,
    // kEndOfStream passes through unchanged.
    if (r.error().Is(kEndOfStream) && got > 0) {
      return base::MakeError("teamchat: кадр оборван");
    }
    return std::unexpected(r.error());
  }
  // Each byte is widened to uint32_t before the shift, because a plain unsigned char would be
  // promoted to signed int. Bytes 0, 0, 1, 2 give 258.
  const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                       (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  if (len > limit) {
    return base::MakeError("teamchat: кадр {} байт больше предела {}", len, limit);
  }
  std::string payload(len, '\0');
  // Once a length has been read, an end here is a cut frame even if no payload byte arrived.
  if (auto r = ReadFull(src, payload.data(), len, got); !r) {
    if (r.error().Is(kEndOfStream)) return base::MakeError("teamchat: кадр оборван");
    return std::unexpected(r.error());
  }
  return payload;
}

std::string EncodeLANFrame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

base::Result<size_t> StringSource::ReadSome(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace quorel::lan
