#pragma once
// A large ZIP member deflated on several threads: the input is cut into
// fixed-size pieces, each compressed with the 32 KiB before it as its
// dictionary (so the ratio stays that of one stream) and ended on a byte
// boundary, and the pieces are joined into one raw Deflate stream. The cut
// does not depend on the thread count, so the bytes written are the same on
// every machine.

#include <cstdint>
#include <string>
#include <string_view>

#include <zip.h>

#include "internal/base/result.h"

namespace quorel::docedit {

struct DeflatedMember {
  std::string data;   // raw Deflate (no zlib header)
  uint32_t crc = 0;   // CRC-32 of the input
  uint64_t size = 0;  // input length
};

// The size of each piece; a shorter input is deflated on the calling thread.
inline constexpr size_t kDeflatePiece = size_t{1} << 20;

base::Result<DeflatedMember> DeflateMember(std::string_view in, int level);

// A libzip source giving `member` as already-compressed Deflate data, so that
// the archive writes it without compressing again. The source owns the
// member; nullptr (with `error` set) when libzip cannot make one.
zip_source_t* DeflatedSource(DeflatedMember member, zip_error_t* error);

}  // namespace quorel::docedit
