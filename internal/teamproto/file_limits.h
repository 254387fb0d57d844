#pragma once
// Size limits of file events, shared with every installation and the relay.

#include <cstdint>

namespace quorel::teamproto {

inline constexpr int64_t kMaxFileSize = 104'857'600;  // largest plain file (100 MiB)
inline constexpr int64_t kFileBlockSize = 1'048'576;  // plain bytes per encrypted block
inline constexpr int64_t kMaxFileBlocks = 100;        // most blocks of one file
// Largest encrypted blob: every block's tag plus one block of slack.
inline constexpr int64_t kFileBlobCap = kMaxFileSize + 16 * kMaxFileBlocks + kFileBlockSize;
inline constexpr int kMaxFileName = 200;  // characters of a file name
inline constexpr int kMaxFileMIME = 128;  // bytes of a MIME type

static_assert(kFileBlobCap == 105'907'776);

}  // namespace quorel::teamproto
