#pragma once
// The three tools that reach back into the agent (self_diagnose, tool_search,
// skill), the agent services they call and how those travel in a tool call's
// context. Without the agent's values in the context each tool answers that it
// is unavailable; none of them ever fails as a call.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// The agent's report on its own state for a session; an empty scope means "all".
class SelfDiagnoser {
 public:
  virtual ~SelfDiagnoser() = default;
  virtual base::Result<std::string> SelfDiagnose(std::string_view session_id,
                                                 std::string_view scope) = 0;
};

// Finds hidden outside tools for a session and makes them callable in it.
class ToolSearcher {
 public:
  virtual ~ToolSearcher() = default;
  virtual base::Result<std::string> ToolSearch(std::string_view session_id,
                                               std::string_view query) = 0;
};

// The instruction body of an installed skill.
class SkillLoader {
 public:
  virtual ~SkillLoader() = default;
  virtual base::Result<std::string> LoadSkill(std::string_view name) = 0;
};

// Context values set by the agent for every tool call. The services are
// borrowed: the agent outlives every call it runs. Getters give nullptr or the
// empty text when the value is absent.
base::Context WithSelfDiagnoser(const base::Context& ctx, SelfDiagnoser* diagnoser);
SelfDiagnoser* SelfDiagnoserFromContext(const base::Context& ctx);
base::Context WithToolSearcher(const base::Context& ctx, ToolSearcher* searcher);
ToolSearcher* ToolSearcherFromContext(const base::Context& ctx);
base::Context WithSkillLoader(const base::Context& ctx, SkillLoader* loader);
SkillLoader* SkillLoaderFromContext(const base::Context& ctx);
base::Context WithDiagnoseSessionID(const base::Context& ctx, std::string session_id);
std::string DiagnoseSessionIDFromContext(const base::Context& ctx);
base::Context WithToolSearchSession(const base::Context& ctx, std::string session_id);
std::string ToolSearchSessionFromContext(const base::Context& ctx);

// The records of the three tools, with generated schemas and their handlers.
Tool SelfDiagnoseTool();
Tool ToolSearchTool();
Tool SkillTool();

}  // namespace quorel::tools
