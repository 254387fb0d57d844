#pragma once
// OpenAICompat: the Provider for any service that speaks the OpenAI
// chat-completions wire (POST <base>/chat/completions), by default the local
// Ollama server, with an optional second endpoint for "deepseek-" models and a
// one-shot image description. Thread-safe: every call works on a snapshot of
// the settings taken when it starts; the setters affect calls that start
// afterwards.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The local Ollama server's OpenAI-compatible interface.
inline constexpr std::string_view kOllamaOpenAIBaseURL = "http://localhost:11434/v1";
// The model used when none is configured.
inline constexpr std::string_view kOpenAIDefaultModel = "llama3.2";
// The key used when none is given: a placeholder that is never sent.
inline constexpr std::string_view kOllamaPlaceholderKey = "ollama";
// The output limit of an image description.
inline constexpr int64_t kOpenAIVisionMaxTokens = 800;

// What the construction options may set.
struct OpenAICompatOptions {
  std::string name{};
  bool omit_temperature = false;
  std::string remote_url{};  // the DeepSeek router
  std::string remote_key{};
  std::string session_header{};
  std::map<std::string, std::string> extra_headers{};
  // Borrowed; nullptr: the client builds its own CurlTransport and uses the
  // system clock.
  HttpTransport* transport = nullptr;
  base::Clock* clock = nullptr;
};
using OpenAIOption = std::function<void(OpenAICompatOptions&)>;

// The provider's name; ignored when empty ("openai" then).
OpenAIOption WithOpenAIName(std::string name);
// Requests carry no temperature at all.
OpenAIOption WithOpenAIOmitTemperature(bool omit);
// Requests for models whose name begins with "deepseek-" go to `url` with
// `key`. Ignored when `url` is empty.
OpenAIOption WithOpenAIDeepSeekRouter(std::string url, std::string key);
// The header that carries the call's session id (or the per-process fallback
// id when the call has none). Ignored when empty; without it no session
// header is sent.
OpenAIOption WithOpenAISessionHeader(std::string name);
// Extra request headers; reserved names (IsReservedHeader) are never sent.
// Ignored when empty.
OpenAIOption WithOpenAIExtraHeaders(std::map<std::string, std::string> headers);
// Sends through `transport` with time from `clock` (both must outlive the
// provider); for tests.
OpenAIOption WithOpenAITransport(HttpTransport& transport,
                                 base::Clock& clock = base::SystemClock::Get());

// Options of one image description.
struct VisionOptions {
  std::optional<double> temperature{};
  std::optional<bool> skip_special_tokens{};
  int64_t max_tokens = 0;  // 0 or less: not sent
  bool text_before_image = false;
};

// The preset for an outside OCR service's document-parsing model: temperature
// 0, skip_special_tokens false, no max_tokens, prompt before the image.
VisionOptions ImmersVisionOptions();

class OpenAICompat final : public Provider, public APIKeyConfigurer, public ModelServer {
 public:
  // An empty key means none ("ollama", never sent); an empty base address the
  // local Ollama server; an empty model kOpenAIDefaultModel.
  OpenAICompat(std::string api_key, std::string base_url, std::string model,
               std::vector<OpenAIOption> options = {});
  ~OpenAICompat() override;
  OpenAICompat(const OpenAICompat&) = delete;
  OpenAICompat& operator=(const OpenAICompat&) = delete;

  // Errors: "marshal tool <name>: ..." when the body cannot be built;
  // "openai request: ..." when a header cannot be sent as given or the
  // exchange failed after its retries (HttpError(status) kept for 429/5xx);
  // "openai decode: ..."; "openai: no choices in response"; "openai HTTP
  // <status>: <redacted body>: request failed after retries" for another
  // status (HttpError(status) kept as the cause).
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& request) override;
  // The same errors with "openai stream" and "openai stream HTTP"; once open,
  // failures arrive on the stream. The request asks for usage in the stream.
  base::Result<EventStream> ChatStream(const base::Context& ctx,
                                       const ChatRequest& request) override;
  std::string DefaultModel() const override;
  // The configured model, plus the two DeepSeek models when the router is
  // set; never fails.
  base::Result<std::vector<ModelInfo>> Models(const base::Context& ctx) override;
  std::string Name() const override;
  Price PriceFor(std::string_view model) const override;
  bool SupportsNativeSearch() const override { return false; }
  // True with the router pair set, a real key, or a local base address.
  bool APIKeyConfigured() const override;
  // "deepseek-" models only with the router pair set; any other model always.
  bool CanServeModel(std::string_view model) const override;

  std::string BaseURL() const;

  // Describes one image (standard base64 `image_base64`, `mime` "" for
  // image/png) with `prompt` ("" for "Describe this image."), using `model`
  // or the default model: VisionWithOptions with max_tokens 800, image first.
  base::Result<std::string> Vision(const base::Context& ctx, std::string_view image_base64,
                                   std::string_view prompt, std::string_view mime,
                                   std::string_view model);
  // Errors: "openai vision request: ...", "openai vision decode: ...",
  // "empty vision response", "vision HTTP <status>: <redacted body>".
  base::Result<std::string> VisionWithOptions(const base::Context& ctx,
                                              std::string_view image_base64,
                                              std::string_view prompt, std::string_view mime,
                                              std::string_view model, const VisionOptions& opt);

  // Setters; each affects calls that start afterwards.
  void UpdateAPIKey(std::string key);          // an empty key is ignored
  void UpdateBaseURL(std::string base_url);    // an empty address is ignored
  void UpdateModel(std::string model);         // an empty model is ignored
  void UpdateSessionHeader(std::string name);  // empty: no session header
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
std::unique_ptr<OpenAICompat> NewOpenAICompat(std::string api_key, std::string base_url,
                                              std::string model,
                                              std::vector<OpenAIOption> options = {});

// Whether `url` points at this machine: its host is a loopback name
// ("localhost" or a name under ".localhost"), a loopback address
// (127.0.0.0/8, [::1]) or the any-address (0.0.0.0, [::]). Only the host
// counts: "https://localhost.example.com" is not local.
bool IsLocalBaseURL(std::string_view url);

// True when OPENAI_OMIT_TEMPERATURE, trimmed and lower-cased, is "1", "on",
// "yes" or "true".
bool OmitTemperatureFromEnv();

}  // namespace quorel::provider
