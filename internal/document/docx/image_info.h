#pragma once
// What the DOCX writer needs to know of a picture's bytes: a normalised file
// extension, the extension sniffed from the bytes, and the pixel size read
// from a PNG, GIF or JPEG header (no decoding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::document {

// Trimmed, lower-cased, one leading "." removed, only a-z and 0-9 kept.
std::string NormalizeExt(std::string_view ext);
// "png", "jpeg" or "gif" from the file signature; empty when unknown.
std::string SniffImageExt(std::string_view data);

struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;
};
// The pixel size for the extensions png, gif, jpg, jpeg and jpe, when the
// header gives both dimensions above 0.
std::optional<PixelSize> ImagePixelSize(std::string_view data, std::string_view ext);

// The content type stored for a picture extension.
std::string_view ImageContentType(std::string_view ext);

}  // namespace quorel::document
