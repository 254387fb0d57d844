#pragma once
// Provider: the interface over every language-model backend, and the small
// optional capabilities callers probe with dynamic_cast. Implementations are
// shared by many threads; every operation is thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"
#include "internal/provider/event_stream.h"
#include "internal/provider/model_info.h"

namespace quorel::provider {

// Returned by Chat and ChatStream of the Anthropic-wire clients when no API
// key is set. Compare with Error::Is.
inline constexpr base::ErrorId kErrNoAPIKey{"no_api_key: no API key configured"};

class Provider {
 public:
  virtual ~Provider() = default;

  // One non-streamed call.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) = 0;
  // One streamed call. Fails only when the stream cannot be opened (no key,
  // the request cannot be built, the exchange failed after its retries, a
  // status other than 200); later failures arrive as StreamError events.
  // Dropping the stream cancels it.
  virtual base::Result<EventStream> ChatStream(const base::Context& ctx,
                                               const ChatRequest& request) = 0;
  // The model used when a caller names none.
  virtual std::string DefaultModel() const = 0;
  virtual base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) = 0;
  // The name the registry and the usage records know ("anthropic", "deepseek", ...).
  virtual std::string Name() const = 0;
  // Input and output price in US dollars per million tokens.
  virtual Price PriceFor(std::string_view model) const = 0;
  // Whether the service searches the web by itself.
  virtual bool SupportsNativeSearch() const = 0;
};

// Optional: whether the provider has a key it can send, or needs none.
class APIKeyConfigurer {
 public:
  virtual ~APIKeyConfigurer() = default;
  virtual bool APIKeyConfigured() const = 0;
};

// Optional: whether the provider can serve a model. A provider without this
// capability is taken to serve every model.
class ModelServer {
 public:
  virtual ~ModelServer() = default;
  virtual bool CanServeModel(std::string_view model) const = 0;
};

// Optional: a provider made of other providers (the fallback chain), whose
// members callers may look into.
class ProviderGroup {
 public:
  virtual ~ProviderGroup() = default;
  // A copy of the member list, in order.
  virtual std::vector<std::shared_ptr<Provider>> Members() const = 0;
};

}  // namespace quorel::provider
