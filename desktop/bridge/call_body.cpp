#include "desktop/bridge/call_body.h"

#include <cstring>

namespace quorel::desktop {

CallBody::CallBody(size_t size)
    : data_(std::make_unique_for_overwrite<char[]>(size + kRoom)), size_(size) {
  // Only the room is set: the parser's reads past the end see no stale bytes.
  std::memset(data_.get() + size, 0, kRoom);
}

CallBody CallBody::Of(std::string_view text) {
  CallBody body(text.size());
  if (!text.empty()) std::memcpy(body.data(), text.data(), text.size());
  return body;
}

}  // namespace quorel::desktop
