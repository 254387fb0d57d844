#pragma once
// AnthropicCompat: the Provider for any service that speaks the Anthropic
// Messages wire (POST <base>/messages, one JSON reply or a stream of events),
// with a one-shot image description. Thread-safe: every call works on a
// snapshot of the settings taken when it starts; the setters affect calls
// that start afterwards.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/http_transport.h"
#include "internal/provider/provider.h"
#include "internal/provider/rate_limited_client.h"

namespace quorel::provider {

// The model used when none is configured.
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-5";
// The vendor's public endpoint, used when no base address is configured.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com/v1";
// The output limit of an image description.
inline constexpr int64_t kVisionDefaultMaxTokens = 800;

// What the construction options may set.
struct AnthropicCompatOptions {
  std::string name{};
  std::string session_header{};
  std::map<std::string, std::string> extra_headers{};
  // Borrowed; nullptr: the client builds its own CurlTransport and uses the
  // system clock.
  HttpTransport* transport = nullptr;
  base::Clock* clock = nullptr;
};
using AnthropicOption = std::function<void(AnthropicCompatOptions&)>;

// The provider's name; ignored when empty ("anthropic" then).
AnthropicOption WithAnthropicName(std::string name);
// A custom session header: it carries the call's session id, or the
// per-process fallback id when the call has none. Ignored when empty.
AnthropicOption WithAnthropicSessionHeader(std::string name);
// Extra request headers; reserved names (IsReservedHeader) are never sent.
// Ignored when empty.
AnthropicOption WithAnthropicExtraHeaders(std::map<std::string, std::string> headers);
// Sends through `transport` with time from `clock` (both must outlive the
// provider); for tests.
AnthropicOption WithAnthropicTransport(HttpTransport& transport,
                                       base::Clock& clock = base::SystemClock::Get());

class AnthropicCompat final : public Provider, public APIKeyConfigurer {
 public:
  // An empty key is logged (the provider is built all the same and answers
  // kErrNoAPIKey); an empty base address means the vendor's public endpoint;
  // an empty model means kAnthropicDefaultModel.
  AnthropicCompat(std::string api_key, std::string base_url, std::string model,
                  std::vector<AnthropicOption> options = {});
  ~AnthropicCompat() override;
  AnthropicCompat(const AnthropicCompat&) = delete;
  AnthropicCompat& operator=(const AnthropicCompat&) = delete;

  // Errors: kErrNoAPIKey without a key (nothing sent); "anthropic new
  // request: …" when the request cannot be built (a header value with a line
  // break, say); "anthropic request: …" when the exchange failed after its
  // retries; "anthropic decode: …"; "anthropic API <status>: <redacted body>:
  // request failed after retries" for another status (IsRetryable sees it).
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  // The same errors with "anthropic new stream request" and "anthropic stream
  // request"; once open, failures arrive on the stream.
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  std::string DefaultModel() const override;
  // The one configured model; never fails.
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override;
  Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override { return false; }
  bool APIKeyConfigured() const override;

  std::string BaseURL() const;

  // Describes one image (standard base64 `image_base64`, `mime` "" for
  // image/png) with `prompt` ("" for "Describe this image."), using `model`
  // or the default model. No key test is made. Errors: "anthropic vision
  // request: …", "anthropic vision decode: …", "anthropic vision HTTP
  // <status>: <redacted body>", "empty vision response".
  base::Result<std::string> Vision(const base::Context& ctx, std::string_view image_base64,
                                   std::string_view prompt, std::string_view mime,
                                   std::string_view model);

  // Setters; each affects calls that start afterwards.
  void UpdateAPIKey(std::string key);          // an empty key is ignored
  void UpdateBaseURL(std::string base_url);    // an empty address is ignored
  void UpdateModel(std::string model);         // an empty model is ignored
  void UpdateSessionHeader(std::string name);  // empty: the default behaviour
  void UpdateExtraHeaders(std::map<std::string, std::string> headers);  // empty: none

  struct Settings;

 private:
  std::shared_ptr<const Settings> Snapshot() const;
  void Change(const std::function<void(Settings&)>& change);

  const std::string session_fallback_;
  std::unique_ptr<HttpTransport> own_transport_;
  std::unique_ptr<RateLimitedClient> client_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;  // guarded by mu_; replaced, never changed
};

// The provider as a unique_ptr (the registry shares it as a shared_ptr).
std::unique_ptr<AnthropicCompat> NewAnthropicCompat(std::string api_key, std::string base_url,
                                                    std::string model,
                                                    std::vector<AnthropicOption> options = {});

}  // namespace quorel::provider
