#pragma once
// AgentSelfDiagnoser: the agent as the "self_diagnose" tool reaches it through
// a tool call's context.

#include "internal/tools/agent_tools.h"

namespace quorel::agent {

class Agent;

class AgentSelfDiagnoser final : public tools::SelfDiagnoser {
 public:
  explicit AgentSelfDiagnoser(const Agent& agent) : agent_(agent) {}
  base::Result<std::string> SelfDiagnose(std::string_view session_id,
                                         std::string_view scope) override;

 private:
  const Agent& agent_;
};

}  // namespace quorel::agent
