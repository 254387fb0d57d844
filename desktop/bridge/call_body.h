#pragma once
// The body of one page call, read from its connection once into memory of
// the announced size: allocated once, never zero-filled nor copied again,
// with the room past its end that the JSON parser may read into.

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorel::desktop {

class CallBody {
 public:
  // Bytes the parser may read past the end of the body (simdjson's padding).
  static constexpr size_t kRoom = 64;

  CallBody() = default;
  // Room for `size` bytes, undefined until written.
  explicit CallBody(size_t size);
  // The bytes of `text`, copied (a body that did not come with its length).
  static CallBody Of(std::string_view text);

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

}  // namespace quorel::desktop
