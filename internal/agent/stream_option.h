#pragma once
// StreamOption: an option of one turn, applied in order to the turn's option
// record. Only the intent, the display mode and the images have options: the
// session's mode and the limit of 100 steps always apply.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

// Intents of a turn; any other text acts as none.
inline constexpr std::string_view kIntentCode = "code";
inline constexpr std::string_view kIntentPlan = "plan";
inline constexpr std::string_view kIntentCreate = "create";
inline constexpr std::string_view kIntentSearch = "search";
inline constexpr std::string_view kIntentDiscuss = "discuss";
// The one display mode with an effect.
inline constexpr std::string_view kDisplayCreative = "creative";
// Step limit of a turn.
inline constexpr int kDefaultMaxTurns = 100;

struct StreamOptions {
  std::string mode_override{};  // no option sets it
  std::string intent{};
  std::string display_mode{};
  int max_turns = 0;  // below 1: 100; no option sets it
  std::vector<provider::MessageImage> images{};
};

using StreamOption = std::function<void(StreamOptions&)>;

StreamOption WithIntent(std::string intent);
StreamOption WithDisplayMode(std::string mode);
StreamOption WithImages(std::vector<provider::MessageImage> images);

}  // namespace quorel::agent
