#pragma once
// LoopOptions: what a turn's preparation hands to its step loop.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

struct LoopOptions {
  std::string model{};  // named by the caller; may be empty
  std::string mode_override{};
  std::string intent{};
  std::string display_mode{};
  int max_turns = 0;  // below 1: 100
  bool streaming = true;
  std::vector<provider::MessageImage> images{};
  // The turn's entry in the table of running turns; a fork moves only this one.
  uint64_t generation = 0;
};

}  // namespace quorel::agent
