#pragma once
// Dictation clean-up: the record the page gets and the instructions the
// model is given.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorel::app {

// The most characters (code points) a dictated text may have, after trimming.
inline constexpr size_t kMicCleanMaxRunes = 4000;

// JSON {"clean", "model"}.
struct MicCleanResult {
  std::string clean;
  std::string model;
};
void to_json(nlohmann::json& j, const MicCleanResult& r);

// The system text for dictation in the language `lang` ("ru", "en", "zh";
// anything else counts as "ru").
std::string MicCleanSystemPrompt(std::string_view lang);

}  // namespace quorel::app
