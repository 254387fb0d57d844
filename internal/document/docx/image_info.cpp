/*
 * Reads picture formats and sizes straight from the leading bytes, without decoding.
 * ImagePixelSize picks a reader by the extension it is given, and that reader checks the signature
 * itself, so an extension that disagrees with the bytes gives no size instead of wrong numbers.
 * The functions share no state, and the extension lookups compare exact lower-case text, as
 * NormalizeExt returns it.
 */
#include "internal/document/docx/image_info.h"

#include "internal/base/text.h"

namespace quorel::document {
namespace {

// The casts stop a signed char from extending its sign into the upper bits: bytes 0x01 0x2C give
// 300. Nothing here checks bounds, so the caller must know that at + 1 is inside the data.
uint32_t Be16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at])} << 8) | static_cast<unsigned char>(d[at + 1]);
}
uint32_t Be32(std::string_view d, size_t at) { return (Be16(d, at) << 16) | Be16(d, at + 2); }
uint32_t Le16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at + 1])} << 8) | static_cast<unsigned char>(d[at]);
}

std::optional<PixelSize> PngSize(std::string_view d) {
  // Signature (8), chunk length (4) and "IHDR" (4) put the width at 16 and the height at 20, hence
  // 24 bytes.
  if (d.size() < 24 || SniffImageExt(d) != "png" || d.substr(12, 4) != "IHDR") return std::nullopt;
  return PixelSize{Be32(d, 16), Be32(d, 20)};
}

std::optional<PixelSize> GifSize(std::string_view d) {
  if (d.size() < 10 || SniffImageExt(d) != "gif") return std::nullopt;
  return PixelSize{Le16(d, 6), Le16(d, 8)};
}

// Walks the JPEG markers up to the first start-of-frame.
std::optional<PixelSize> JpegSize(std::string_view d) {
  if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF ||
      static_cast<unsigned char>(d[1]) != 0xD8) {
    return std::nullopt;
  }
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xFF) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(d[at + 1]);
    // Extra 0xFF bytes may pad a marker. Moving one byte lets the last of them start the marker.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone, with no length field to skip by.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    uint32_t len = Be16(d, at + 2);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame range but do not carry a frame header.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                 marker != 0xCC;
    if (frame) {
      if (at + 9 > d.size()) return std::nullopt;
      // Height comes before width: FF C0 00 11 08 00 64 00 C8 gives 200 by 100.
      return PixelSize{Be16(d, at + 7), Be16(d, at + 5)};
    }
    // The length counts its own two bytes but not the marker's: a length of 16 at offset 2 leads
    // to offset 20.
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::string NormalizeExt(std::string_view ext) {
  std::string lower = base::ToLowerAscii(base::TrimSpace(ext));
  std::string_view v = lower;
  if (!v.empty() && v.front() == '.') v.remove_prefix(1);
  std::string out;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string SniffImageExt(std::string_view data) {
  // substr clips at the end of the data, so short or empty input just fails to match.
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (data.substr(0, 3) == "\xFF\xD8\xFF") return "jpeg";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "gif";
  return "";
}

std::optional<PixelSize> ImagePixelSize(std::string_view data, std::string_view ext) {
  std::optional<PixelSize> size;
  if (ext == "png") size = PngSize(data);
  else if (ext == "gif") size = GifSize(data);
  else if (ext == "jpg" || ext == "jpeg" || ext == "jpe") size = JpegSize(data);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  return size;
}

std::string_view ImageContentType(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "emf") return "image/x-emf";
  if (ext == "wmf") return "image/x-wmf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace quorel::document
