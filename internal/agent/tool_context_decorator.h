#pragma once
// ToolContextDecorator: adds a collaborator's own values to the context in
// which tools run (the team-chat store puts itself and a getter of the agent's
// active provider there).

#include <functional>
#include <memory>

#include "internal/base/context.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::agent {

using ProviderGetter = std::function<std::shared_ptr<provider::Provider>()>;

class ToolContextDecorator {
 public:
  virtual ~ToolContextDecorator() = default;
  virtual base::Context DecorateToolContext(const base::Context& ctx,
                                            ProviderGetter active_provider) = 0;
};

}  // namespace quorel::agent
