#include "internal/imgdecode/data_url.h"

#include <utility>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {

std::string_view StripDataURLPrefix(std::string_view text) {
  constexpr std::string_view kMarker = "base64,";
  if (size_t at = text.find(kMarker); at != std::string_view::npos) {
    text.remove_prefix(at + kMarker.size());
  }
  return text;
}

namespace {

base::Error TooLarge(size_t max_bytes) {
  return base::MakeError(base::kInvalidArgument, "файл больше лимита ({} МБ)",
                         max_bytes / (1024 * 1024));
}

// The format of `data` when it is one that is decoded: the raw-extension test
// of `filename` first (kRaw), then the sniffed format (kUnsupported).
base::Result<Format> DecodableFormat(std::string_view data, std::string_view filename) {
  if (std::string ext = FileExtension(filename); IsRawExtension(ext)) {
    return base::Fail(kRaw, "raw: {}", ext);
  }
  const Format format = SniffFormat(data);
  if (format.empty() || format == kHeic) {
    return base::Fail(kUnsupported, "unsupported: {}", format.empty() ? "unknown" : format);
  }
  return format;
}

}  // namespace

base::Result<std::string> DecodeBase64Limited(std::string_view text, size_t max_bytes) {
  text = StripDataURLPrefix(text);
  // Four characters give three bytes: a text far too long is refused unread.
  if (text.size() / 4 * 3 > max_bytes + max_bytes / 16 + 3) return TooLarge(max_bytes);
  // A copy without line breaks only when there are any: a photo's text is
  // not held twice.
  std::string clean;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    text = clean;
  }
  base::Result<std::string> bytes = base::DecodeBase64(text);
  if (!bytes) {
    return base::Fail(base::kInvalidArgument, "некорректный base64: {}", bytes.error().What());
  }
  if (bytes->size() > max_bytes) return TooLarge(max_bytes);
  return std::move(*bytes);
}

base::Result<DecodedPng> DecodePNG(std::string_view data, std::string_view filename) {
  QUOREL_ASSIGN_OR_RETURN(const Format format, DecodableFormat(data, filename));
  QUOREL_ASSIGN_OR_RETURN(RgbaImage image, Decode(data, format, kShownMaxSide));
  QUOREL_ASSIGN_OR_RETURN(std::string png, EncodePng(image));
  return DecodedPng{std::move(png), image.width, image.height, std::string(format)};
}

nlohmann::json ErrResult(std::string_view message) {
  return nlohmann::json{{"ok", false}, {"error", message}};
}

nlohmann::json DecodeToDataURL(std::string_view filename, std::string_view data_base64) {
  if (base::TrimSpace(filename).empty()) return ErrResult("filename обязателен");
  base::Result<std::string> data = DecodeBase64Limited(data_base64, kMaxDecodedBytes);
  if (!data) return ErrResult("decode: " + data.error().What());
  return DecodeBytesToDataURL(filename, *data);
}

nlohmann::json DecodeBytesToDataURL(std::string_view filename, std::string_view bytes) {
  if (base::TrimSpace(filename).empty()) return ErrResult("filename обязателен");
  if (bytes.size() > kMaxDecodedBytes) {
    return ErrResult("decode: " + TooLarge(kMaxDecodedBytes).What());
  }
  base::Result<Format> format = DecodableFormat(bytes, filename);
  if (!format) return ErrResult(format.error().What());
  // The PNG file's text is appended to the prefix while the file is written,
  // then moved into the result: a photo's data URL is the largest thing held,
  // and it is held once.
  std::string url = "data:image/png;base64,";
  base::Result<ImageSize> size = DecodeToPngBase64(bytes, *format, kShownMaxSide, url);
  if (!size) return ErrResult("decode: " + size.error().What());
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  out["dataUrl"] = std::move(url);
  out["width"] = size->width;
  out["height"] = size->height;
  out["format"] = std::string(*format);
  return out;
}

}  // namespace quorel::imgdecode
