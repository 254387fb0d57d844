#pragma once
// ModelMapper: a Provider that forces one model on every request to an inner
// provider, so side calls run on their fixed model whatever the caller names.
// Thread-safe; holds no state of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/provider.h"

namespace quorel::provider {

class ModelMapper final : public Provider, public APIKeyConfigurer {
 public:
  // `inner` must not be null.
  ModelMapper(std::shared_ptr<Provider> inner, std::string model);

  const std::shared_ptr<Provider>& Inner() const { return inner_; }

  // The inner provider's call with the request's model replaced.
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  // The forced model.
  std::string DefaultModel() const override { return model_; }
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  // "<inner name>(<model>)".
  std::string Name() const override;
  // The inner provider's price for the model the caller names.
  Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override;
  // The inner provider's answer; true when it does not say.
  bool APIKeyConfigured() const override;

 private:
  ChatRequest Mapped(const ChatRequest& request) const;

  const std::shared_ptr<Provider> inner_;
  const std::string model_;
};

}  // namespace quorel::provider
