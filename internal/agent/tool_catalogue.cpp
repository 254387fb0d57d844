#include "internal/agent/tool_catalogue.h"

#include <algorithm>
#include <array>

#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

constexpr std::array<std::string_view, 9> kPlanTools = {"read",        "grep",          "glob",
                                                        "repo_map",    "self_diagnose", "ask_human",
                                                        "tool_search", "skill",         "write"};

}  // namespace

std::vector<provider::ToolDef> RegistryToolCatalogue::FilterTools(std::string_view,
                                                                  std::string_view mode,
                                                                  std::string_view intent) {
  std::vector<provider::ToolDef> defs = registry_.Defs();
  if (mode != "plan") return defs;
  std::erase_if(defs, [&](const provider::ToolDef& def) {
    if (def.name == "web_search") return intent != "search";
    return std::find(kPlanTools.begin(), kPlanTools.end(), def.name) == kPlanTools.end();
  });
  return defs;
}

}  // namespace quorel::agent
