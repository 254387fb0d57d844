#pragma once
// The records of image description and the recognition probe, and what the
// "ocr" and "vision" engine functions take and give.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/docblocks/det_blocks.h"
#include "internal/engine/engine.h"

namespace quorel::app {

inline constexpr std::string_view kVisionDefaultPrompt =
    "Опиши картинку/скриншот кратко по-русски: что на ней, какой тип "
    "(скриншот/фото/схема/документ/UI), ключевые элементы и любая замеченная ошибка. 2-4 "
    "предложения.";
inline constexpr std::string_view kProbePrompt =
    "Распознай цифры на изображении. Верни только цифры, без пояснений и пробелов.";
// The longest base64 text Vision accepts.
inline constexpr size_t kVisionMaxBase64 = 0x400000;

// The input of the "ocr" and "vision" runners.
struct VisionInput {
  std::string data;  // standard base64
  std::string prompt;
  std::string mime;
};

// Their output.
struct VisionOut {
  std::string text;
  std::string model;
  std::vector<docblocks::DetBlock> blocks;
};

// JSON {"description", "model", "engine", "blocks" (left out when empty)}.
struct VisionResponse {
  std::string description;
  std::string model;
  engine::Info engine;
  std::vector<docblocks::DetBlock> blocks;
};
void to_json(nlohmann::json& j, const VisionResponse& r);

// JSON {"ok", "engine" (when present), "model", "latency_ms", "text",
// "expected", "matched", "error" (when set), "blocks" (when any)}.
struct VisionProbeResult {
  bool ok = false;
  std::optional<engine::Info> engine;
  std::string model;
  int64_t latency_ms = 0;
  std::string text;
  std::string expected{"7391"};
  bool matched = false;
  std::string error;
  std::vector<docblocks::DetBlock> blocks;
};
void to_json(nlohmann::json& j, const VisionProbeResult& r);

}  // namespace quorel::app
