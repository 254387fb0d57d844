#pragma once
// The records of title suggestion and translation.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/engine/engine.h"

namespace quorel::app {

inline constexpr size_t kTitleMaxInputRunes = 50'000;
inline constexpr size_t kTitleMaxLen = 64;
inline constexpr size_t kTranslateMaxRunes = 2'000;

// JSON {"title", "engine"}.
struct TitleResult {
  std::string title;
  engine::Info engine;
};
void to_json(nlohmann::json& j, const TitleResult& r);

// JSON {"translation", "model", "engine"}.
struct TranslateResponse {
  std::string translation;
  std::string model;
  engine::Info engine;
};
void to_json(nlohmann::json& j, const TranslateResponse& r);

// "Russian", "English" or "Chinese" for "ru", "en", "zh"; Russian for any
// other code.
std::string_view TranslateLangName(std::string_view code);

}  // namespace quorel::app
