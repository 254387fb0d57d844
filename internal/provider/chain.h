#pragma once
// Chain: a Provider that tries its members in order and goes on to the next
// only on failures another service might not have (network, 429, 5xx, a
// cancelled context, a request that could not be built); a 4xx answer stops
// it. A stream falls back only before it starts; once a member's stream is
// open, a relay thread forwards it. Thread-safe; the member list never changes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/provider.h"

namespace quorel::provider {

class Chain final : public Provider,
                    public APIKeyConfigurer,
                    public ModelServer,
                    public ProviderGroup {
 public:
  // Members in the order of trial; null members are left out.
  explicit Chain(std::vector<std::shared_ptr<Provider>> members);

  std::vector<std::shared_ptr<Provider>> Members() const override { return members_; }

  // The first member's reply; "all providers failed: <last error>" when every
  // member failed over (a chain without members fails at once).
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  // The first member whose stream opens; its events are relayed unchanged, a
  // StreamFinish without a provider getting the member's name.
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  // The first member's; "" without members.
  std::string DefaultModel() const override;
  // The list of the first member whose Models succeeds.
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  // "chain(a → b)"; "empty-chain" without members.
  std::string Name() const override;
  // The first member's price that is not (0, 0).
  Price PriceFor(std::string_view model) const override;
  // True only when there are members and all of them search natively.
  bool SupportsNativeSearch() const override;
  // True when some member has a key or does not say.
  bool APIKeyConfigured() const override;
  // True when some member can serve the model or does not say.
  bool CanServeModel(std::string_view model) const override;

 private:
  const std::vector<std::shared_ptr<Provider>> members_;
};

}  // namespace quorel::provider
