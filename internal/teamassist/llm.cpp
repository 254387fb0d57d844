/*
 * Forwards the assistant's model calls to one shared provider. Results and errors pass through as
 * they are, so time limits and usage reporting are left to the caller.
 */
#include "internal/teamassist/llm.h"

#include <utility>

#include "internal/provider/provider.h"

namespace quorel::teamassist {

ProviderLLM::ProviderLLM(std::shared_ptr<provider::Provider> provider)
    : provider_(std::move(provider)) {}

base::Result<provider::ChatResponse> ProviderLLM::Chat(const base::Context& ctx,
                                                       const provider::ChatRequest& request) {
  return provider_->Chat(ctx, request);
}

std::string ProviderLLM::DefaultModel() const { return provider_->DefaultModel(); }

}  // namespace quorel::teamassist
