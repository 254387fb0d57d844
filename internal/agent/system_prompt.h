#pragma once
// PromptBuilder: the two texts a request carries besides the history: the
// system prompt (the base prompt with the workspace's blocks) and the per-turn
// tail that travels in the last user message. BasicPromptBuilder adds the
// preference lines and the closing identity line; the workspace's rules,
// skills, notes, memory and plan blocks are not built yet.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

class ContextFileCache;

class PromptBuilder {
 public:
  virtual ~PromptBuilder() = default;
  // The system prompt for `base`; an empty base stays empty.
  virtual std::string SystemPrompt(std::string_view base) = 0;
  // The volatile part of the per-turn tail (plan, known issues, task list,
  // open module windows); empty when nothing applies.
  virtual std::string VolatileTail() = 0;
};

class BasicPromptBuilder final : public PromptBuilder {
 public:
  // `state_dir` is the workspace's ".quorel" folder; `files` is borrowed.
  BasicPromptBuilder(std::filesystem::path state_dir, ContextFileCache& files);
  std::string SystemPrompt(std::string_view base) override;
  std::string VolatileTail() override;

 private:
  std::filesystem::path state_dir_;
  ContextFileCache& files_;
};

// The base prompt the program passes as Config::system_prompt: who the
// assistant is and how it works, the platform notes and, with a workspace,
// "\nWorking directory: <folder>\n".
std::string DefaultSystemPrompt(std::string_view workspace);

// The block of a turn's intent ("code", "plan", "create", "search",
// "discuss"); empty for anything else.
std::string IntentSystemBlock(std::string_view intent);
// The block of the "creative" display mode.
std::string CreativeBlock();
// The tail of one step: the intent block, "\n" and the volatile tail (or the
// volatile tail alone), then the creative block in the creative display mode.
std::string TurnTail(std::string_view intent, std::string_view display_mode,
                     std::string_view volatile_tail);
// Puts the tail into a copy of the outgoing history: in front of the last
// message when it is the user's (separated by "\n\n"), else as a new user
// message. An empty tail or history changes nothing.
std::vector<provider::Message> PrependVolatileToLastUser(std::vector<provider::Message> messages,
                                                         std::string_view tail);

}  // namespace quorel::agent
