#pragma once
// The council's experts and presets: eighteen personas, each a system prompt
// that makes the model look at a task through one lens, and the six named
// line-ups of experts. Built once, read-only afterwards; thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::council {

struct Role {
  std::string id;
  std::string name;    // display name
  std::string prompt;  // the persona's system prompt
};

// All roles by id.
const std::map<std::string, Role, std::less<>>& Roles();
// Preset name -> role ids in the order their sections appear in a verdict.
const std::map<std::string, std::vector<std::string>, std::less<>>& Presets();
// The preset names, sorted.
std::vector<std::string> PresetNames();

}  // namespace quorel::council
