#pragma once
// An image the user picked or pasted, given as its bytes or as base64 (or a
// whole data URL), turned into a PNG data URL the page can show, whatever its
// format, at most kShownMaxSide on its longer side. Raw camera files and HEIC
// photos are refused with their own errors. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/imgdecode/format.h"

namespace quorel::imgdecode {

// The largest decoded file accepted (50 MiB).
inline constexpr size_t kMaxDecodedBytes = 52'428'800;
// The longest side of a picture handed to the page; a larger one is reduced.
inline constexpr int kShownMaxSide = 2048;

// A raw camera file, by its extension: "raw: <ext>".
inline constexpr base::ErrorId kRaw{"raw"};
// A format that is not decoded: "unsupported: <format>" ("unknown" when
// nothing was recognised).
inline constexpr base::ErrorId kUnsupported{"unsupported"};

// Everything up to and including the first "base64," dropped.
std::string_view StripDataURLPrefix(std::string_view text);
// Standard base64 with padding; line breaks are skipped. Errors:
// "некорректный base64: …", "файл больше лимита (50 МБ)" past `max_bytes`.
base::Result<std::string> DecodeBase64Limited(std::string_view text, size_t max_bytes);

struct DecodedPng {
  std::string png;
  int width = 0;
  int height = 0;
  std::string format;  // the sniffed source format
};
// `data` as PNG, reduced to kShownMaxSide. The raw-extension test of `filename` comes first (kRaw),
// then the sniffed format (kUnsupported for HEIC and unknown data), then the
// decoder's errors as they are.
base::Result<DecodedPng> DecodePNG(std::string_view data, std::string_view filename);

// The page's result records: {"ok": false, "error": message}.
nlohmann::json ErrResult(std::string_view message);
// {"ok", "dataUrl", "width", "height", "format"} (the size shown, reduced to
// kShownMaxSide) or an ErrResult with
// "filename обязателен", "decode: …", "raw: …" or "unsupported: …".
nlohmann::json DecodeToDataURL(std::string_view filename, std::string_view data_base64);
// The same for the file's bytes as they are; past kMaxDecodedBytes the
// error is "decode: файл больше лимита (50 МБ)", as for base64.
nlohmann::json DecodeBytesToDataURL(std::string_view filename, std::string_view bytes);

}  // namespace quorel::imgdecode
