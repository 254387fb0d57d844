#pragma once
// LLM: the language model as the room assistant sees it (one non-streamed
// call and the default model), and ProviderLLM, the adapter over a provider.
// Implementations are called from several threads at once.

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::teamassist {

class LLM {
 public:
  virtual ~LLM() = default;
  // One non-streamed request; fails when the context ends before the answer.
  virtual base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                                    const provider::ChatRequest& request) = 0;
  virtual std::string DefaultModel() const = 0;
};

// Forwards both operations unchanged to one provider (never null).
class ProviderLLM final : public LLM {
 public:
  explicit ProviderLLM(std::shared_ptr<provider::Provider> provider);
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatRequest& request) override;
  std::string DefaultModel() const override;

 private:
  std::shared_ptr<provider::Provider> provider_;
};

}  // namespace quorel::teamassist
