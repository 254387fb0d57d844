#pragma once
// Signals that record what an action told the rest of the program.

#include <string>
#include <vector>

#include "internal/teamchat/signals.h"

namespace quorel::teamchat::testing {

class RecordingSignals final : public Signals {
 public:
  void Wake() override { ++wakes; }
  void Publish(std::string_view room_id, std::string_view kind) override {
    published.push_back(std::string(room_id) + ":" + std::string(kind));
  }
  void MarkRoomActive(std::string_view room_id) override { active.emplace_back(room_id); }

  int wakes = 0;
  std::vector<std::string> published;
  std::vector<std::string> active;
};

}  // namespace quorel::teamchat::testing
