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

base::Result<std::string> DecodeBase64Limited(std::string_view text, size_t max_bytes) {
  text = StripDataURLPrefix(text);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  base::Result<std::string> bytes = base::DecodeBase64(clean);
  if (!bytes) {
    return base::Fail(base::kInvalidArgument, "некорректный base64: {}", bytes.error().What());
  }
  if (bytes->size() > max_bytes) {
    return base::Fail(base::kInvalidArgument, "файл больше лимита ({} МБ)",
                      max_bytes / (1024 * 1024));
  }
  return std::move(*bytes);
}

base::Result<DecodedPng> DecodePNG(std::string_view data, std::string_view filename) {
  if (std::string ext = FileExtension(filename); IsRawExtension(ext)) {
    return base::Fail(kRaw, "raw: {}", ext);
  }
  const Format format = SniffFormat(data);
  if (format.empty() || format == kHeic) {
    return base::Fail(kUnsupported, "unsupported: {}", format.empty() ? "unknown" : format);
  }
  QUOREL_ASSIGN_OR_RETURN(RgbaImage image, Decode(data, format));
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
  base::Result<DecodedPng> png = DecodePNG(*data, filename);
  data = std::string();  // the source bytes are no longer needed
  if (!png) {
    if (png.error().Is(kRaw) || png.error().Is(kUnsupported)) return ErrResult(png.error().What());
    return ErrResult("decode: " + png.error().What());
  }
  return nlohmann::json{{"ok", true},
                        {"dataUrl", "data:image/png;base64," + base::EncodeBase64(png->png)},
                        {"width", png->width},
                        {"height", png->height},
                        {"format", png->format}};
}

}  // namespace quorel::imgdecode
