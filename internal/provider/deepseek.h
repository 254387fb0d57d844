#pragma once
// DeepSeek: the default Provider, DeepSeek's service on the Anthropic Messages
// wire with its two fixed models, a thinking switch and the reasoning of
// earlier turns sent back. Thread-safe: every call works on a snapshot of the
// key and base address taken when it starts; the setters affect calls that
// start afterwards.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/deepseek_request.h"
#include "internal/provider/http_transport.h"
#include "internal/provider/provider.h"
#include "internal/provider/rate_limited_client.h"

namespace quorel::provider {

// DeepSeek's official API host, and the default base address on it.
inline constexpr std::string_view kDeepSeekOfficialHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekDefaultBaseURL = "https://api.deepseek.com/anthropic/v1";
inline constexpr std::string_view kDeepSeekFlashModel = "deepseek-v4-flash";
inline constexpr std::string_view kDeepSeekProModel = "deepseek-v4-pro";
// Bytes of a rejected request body written to the log.
inline constexpr size_t kDeepSeekLoggedBodyBytes = 2000;

// What the construction options may set.
struct DeepSeekOptions {
  std::string base_url{};
  ThinkingMode thinking_mode = ThinkingMode::kAuto;
  int64_t thinking_budget = 0;
  // Borrowed; nullptr: the client builds its own CurlTransport and uses the
  // system clock.
  HttpTransport* transport = nullptr;
  base::Clock* clock = nullptr;
};
using DeepSeekOption = std::function<void(DeepSeekOptions&)>;

// Another base address (a proxy or gateway); trailing "/" removed; ignored
// when empty.
DeepSeekOption WithBaseURL(std::string base_url);
// Reasoning with this budget in tokens; ignored unless above 0.
DeepSeekOption WithThinkingBudget(int64_t budget);
// No reasoning.
DeepSeekOption WithThinkingOff();
// Sends through `transport` with time from `clock` (both must outlive the
// provider); for tests.
DeepSeekOption WithDeepSeekTransport(HttpTransport& transport,
                                     base::Clock& clock = base::SystemClock::Get());

// Whether `url`'s host (without port, any case) is DeepSeek's official API
// host. False for an address that does not parse.
bool IsOfficialDeepSeekEndpoint(std::string_view url);

class DeepSeek final : public Provider, public APIKeyConfigurer, public ModelServer {
 public:
  // An empty key is logged; the provider is built all the same and answers
  // kErrNoAPIKey.
  explicit DeepSeek(std::string api_key, std::vector<DeepSeekOption> options = {});
  ~DeepSeek() override;
  DeepSeek(const DeepSeek&) = delete;
  DeepSeek& operator=(const DeepSeek&) = delete;

  // Errors as AnthropicCompat's with the words "deepseek new request",
  // "deepseek request", "deepseek decode" and "deepseek API <status>".
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  // Errors with "deepseek new stream request" and "deepseek stream request"; a
  // 400 is logged with the request body (images left out, redacted, cut).
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  std::string DefaultModel() const override { return std::string(kDeepSeekFlashModel); }
  // The two models while a key is set; an empty list without one.
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override { return "deepseek"; }
  // (0.66, 1.98) for "deepseek-v4-pro", (0.22, 0.66) for every other name.
  Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override { return true; }
  bool APIKeyConfigured() const override;
  // On the official endpoint only ids beginning with "deepseek-"; through any
  // other base address every model.
  bool CanServeModel(std::string_view model) const override;

  std::string BaseURL() const;

  // Replaces the key, also with an empty one (no key then).
  void UpdateAPIKey(std::string key);
  // Replaces the base address (trailing "/" removed); ignored when empty.
  void UpdateBaseURL(std::string base_url);

 private:
  struct Settings {
    std::string api_key{};
    std::string base_url{};
  };
  Settings Snapshot() const;
  std::string Body(const ChatRequest& request) const;
  void LogRejectedRequest(const ChatRequest& request, const std::string& body) const;

  // Fixed after construction.
  ThinkingMode thinking_mode_;
  int64_t thinking_budget_;
  std::unique_ptr<HttpTransport> own_transport_;
  std::unique_ptr<RateLimitedClient> client_;
  mutable std::mutex mu_;
  Settings settings_;  // guarded by mu_
};

std::unique_ptr<DeepSeek> NewDeepSeek(std::string api_key,
                                      std::vector<DeepSeekOption> options = {});

}  // namespace quorel::provider
