#pragma once
// The pieces the stream-reader harnesses share: a response body over the
// fuzzer's bytes, handed out in reads of a size the input chooses, and a check
// of the stream contract on what a reader sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/event_stream.h"
#include "internal/provider/http_transport.h"

namespace quorel::fuzz {

class BytesBody final : public provider::ResponseBody {
 public:
  BytesBody(std::string_view bytes, size_t max_read) : bytes_(bytes), max_read_(max_read) {}

  base::Result<size_t> Read(const base::Context&, char* buf, size_t max) override {
    size_t n = std::min({max, max_read_, bytes_.size()});
    if (n == 0) return n;
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  void Close() override {}

 private:
  std::string_view bytes_;
  const size_t max_read_;
};

// The input's first byte picks the read size (1 to 256 bytes); the rest is the body.
inline size_t ReadSize(const uint8_t* data, size_t size) { return size == 0 ? 1 : data[0] + 1; }
inline std::string_view Body(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {reinterpret_cast<const char*>(data) + 1, size - 1};
}

// Receives every event of `stream` and aborts unless exactly one StreamFinish
// came, last.
inline void DrainChecked(provider::EventStream& stream) {
  const base::Context ctx = base::Context::Background();
  size_t finishes = 0;
  bool finish_last = false;
  for (;;) {
    auto event = stream.Recv(ctx);
    if (!event) break;
    bool finish = std::holds_alternative<provider::StreamFinish>(*event);
    finishes += finish ? 1 : 0;
    finish_last = finish;
  }
  Check(finishes == 1 && finish_last);
}

}  // namespace quorel::fuzz
