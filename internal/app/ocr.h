#pragma once
// The record of image text recognition and the media type it sends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/docblocks/det_blocks.h"
#include "internal/engine/engine.h"

namespace quorel::app {

inline constexpr std::string_view kOCRDefaultPrompt =
    "Извлеки ВЕСЬ текст с изображения/скриншота как можно точнее, построчно, сохраняя язык "
    "оригинала и структуру. Верни ТОЛЬКО распознанный текст, без описаний, комментариев и "
    "пояснений.";

// JSON {"text", "model", "engine" (when present), "blocks" (when any)}.
struct OCRResult {
  std::string text;
  std::string model;
  std::optional<engine::Info> engine;
  std::vector<docblocks::DetBlock> blocks;
};
void to_json(nlohmann::json& j, const OCRResult& r);

// The media type of image bytes by their signature: PNG, JPEG, GIF, WebP,
// BMP, TIFF, HEIC and AVIF; "image/png" for anything else.
std::string SniffImageMime(std::string_view bytes);

}  // namespace quorel::app
