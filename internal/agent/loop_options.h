#pragma once
// LoopOptions: what a turn's preparation hands to its step loop.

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
};

}  // namespace quorel::agent
