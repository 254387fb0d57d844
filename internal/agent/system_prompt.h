#pragma once
// PromptBuilder: the two texts a request carries besides the history: the
// system prompt (the base prompt with the workspace's blocks) and the per-turn
// tail that travels in the last user message. WorkspacePromptBuilder builds
// them from the workspace's files, each read through the context-file cache
// and passed through the injection filter.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"
#include "internal/skills/skills.h"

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

// Where the builder finds its files. Empty paths leave their block out.
struct PromptSources {
  std::filesystem::path state_dir{};   // the workspace's ".quorel" folder
  std::filesystem::path memory_dir{};  // the long-term memory's folder
  std::filesystem::path todo_file{};   // the task list's file
  // The installed skills, sorted by name; empty function: none.
  std::function<std::vector<skills::Skill>()> skills{};
  // The folders the skills come from; when given, the skills list is built
  // again only when a folder or one of its SKILL.md files changes.
  std::function<std::vector<std::filesystem::path>()> skill_roots{};
};

// Thread-safe as far as its cache is; builds from the files as they are at
// each call, so identical files give byte-identical texts.
class WorkspacePromptBuilder final : public PromptBuilder {
 public:
  // `files` is borrowed.
  WorkspacePromptBuilder(PromptSources sources, ContextFileCache& files);
  // The base, then the preference lines, the workspace rules, the skills
  // list, the decisions note, the memory files and the closing identity line.
  std::string SystemPrompt(std::string_view base) override;
  // The plan, the known issues, the unfinished tasks and the open module windows.
  std::string VolatileTail() override;
  // The skills list block; empty without skills.
  std::string SkillBlock() const;

 private:
  std::string PreferenceLines();
  std::string SkillsSignature() const;
  std::string KnownIssues(const std::string& registry);

  PromptSources sources_;
  ContextFileCache& files_;
  // The last skills block and known-issue list with what they were built from.
  std::mutex memo_mu_;
  std::string skills_signature_;
  std::string skills_block_;
  bool skills_memo_ = false;
  std::string registry_content_;
  std::string known_issues_;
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
