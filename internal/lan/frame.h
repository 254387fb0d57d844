#pragma once
// Frames of the direct path: a 4-byte big-endian payload length, then the
// payload. The reader refuses an announced length above its limit before it
// allocates anything.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorel::lan {

inline constexpr size_t kMaxHello = 65536;
inline constexpr size_t kMaxFrame = 4194304;

// The stream ended cleanly at a frame boundary.
inline constexpr base::ErrorId kEndOfStream{"teamchat: поток окончен"};

// A blocking byte source: up to `n` bytes, 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
};

// One frame's payload. Errors: kEndOfStream before any byte of the length;
// "teamchat: кадр %d байт больше предела %d"; "teamchat: кадр оборван" when the
// stream ends inside the frame; the source's own errors.
base::Result<std::string> ReadLANFrame(ByteSource& src, size_t limit);

// The length prefix followed by the payload.
std::string EncodeLANFrame(std::string_view payload);

// A source over a fixed string (decoders' tests and fault loops).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> ReadSome(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace quorel::lan
