#pragma once
// SkillStoreLoader: the skill tool's loader backed by the skills folders, for
// the agent to hand out (or wrap) as its SkillLoader. Thread-safe.

#include <string>
#include <string_view>

#include "internal/skills/skills.h"
#include "internal/tools/agent_tools.h"

namespace quorel::tools {

class SkillStoreLoader final : public SkillLoader {
 public:
  // The store is borrowed and outlives the loader.
  explicit SkillStoreLoader(const skills::Store& store) : store_(store) {}

  // The skill's body; fails with "skill %q has an empty body" when it is
  // blank, and otherwise as skills::Load does.
  base::Result<std::string> LoadSkill(std::string_view name) override {
    return store_.LoadBody(name);
  }

 private:
  const skills::Store& store_;
};

}  // namespace quorel::tools
