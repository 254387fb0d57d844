/*
 * Sends chat requests over the Anthropic Messages wire and turns the replies, whole or streamed,
 * into the provider-neutral types. The construction options fold into one DeepSeekOptions, from
 * which the constructor takes the thinking settings, the transport and the base address. Chat and
 * ChatStream first copy the key and address under mu_, then build headers and body and post to
 * "/messages" without holding the lock. Chat reads and closes the response body itself, while
 * ChatStream hands the open body to the stream it returns. A check of the base address's host
 * decides whether model ids are restricted.
 */
#include "internal/provider/deepseek.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_request.h"
#include "internal/provider/anthropic_stream.h"
#include "internal/provider/anthropic_wire.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/error_body.h"
#include "internal/provider/history.h"
#include "internal/provider/raw_json.h"
#include "internal/provider/vision.h"
#include "internal/provider/wire_exchange.h"
#include "internal/redact/redact.h"

namespace quorel::provider {
namespace {

constexpr std::string_view kTag = "deepseek";
constexpr std::string_view kName = "deepseek";

// The host of an absolute URL ("scheme://[userinfo@]host[:port]/..."), without
// port or brackets; nullopt when `url` has no scheme and authority.
std::optional<std::string_view> UrlHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". An address
  // without a scheme such as "api.deepseek.com:443/x" passes this loop, since the text before its
  // colon has that shape, and is turned down by the "//" test below.
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // With none of these delimiters find_first_of gives npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 literal has colons of its own, so brackets are handled before the port is cut off:
  // "[::1]:80" gives "::1".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::vector<ModelInfo> DeepSeekModels() {
  return {
      ModelInfo{.id = std::string(kDeepSeekFlashModel),
                .name = "DeepSeek V4 Flash",
                .provider = "deepseek",
                .tier = "flash",
                .vision = VisionByModelName(kDeepSeekFlashModel)},
      ModelInfo{.id = std::string(kDeepSeekProModel),
                .name = "DeepSeek V4 Pro",
                .provider = "deepseek",
                .tier = "pro",
                .vision = VisionByModelName(kDeepSeekProModel)},
  };
}

Headers BuildHeaders(const std::string& api_key, std::string_view session_id) {
  Headers headers;
  SetHeader(headers, "Content-Type", "application/json");
  SetHeader(headers, "x-api-key", api_key);
  SetHeader(headers, "anthropic-version", std::string(kAnthropicVersion));
  // Without a session id the header is left out rather than sent empty.
  if (!session_id.empty()) SetHeader(headers, kQuorelSessionHeader, std::string(session_id));
  return headers;
}

// Applies the options in list order, so a later one overrides an earlier one: a budget of 4096
// followed by WithThinkingOff ends as kOff with budget 0.
DeepSeekOptions ApplyOptions(std::vector<DeepSeekOption>& options) {
  DeepSeekOptions opts;
  for (DeepSeekOption& option : options) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (option) option(opts);
  }
  return opts;
}

}  // namespace

DeepSeekOption WithBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](DeepSeekOptions& o) {
    // Chat and ChatStream append "/messages" to this address, so it must not end in a slash.
    if (!base_url.empty()) o.base_url = TrimTrailingSlashes(base_url);
  };
}

DeepSeekOption WithThinkingBudget(int64_t budget) {
  return [budget](DeepSeekOptions& o) {
    if (budget <= 0) return;
    o.thinking_mode = ThinkingMode::kBudget;
    o.thinking_budget = budget;
  };
}

DeepSeekOption WithThinkingOff() {
  return [](DeepSeekOptions& o) {
    o.thinking_mode = ThinkingMode::kOff;
    o.thinking_budget = 0;
  };
}

DeepSeekOption WithDeepSeekTransport(HttpTransport& transport, base::Clock& clock) {
  return [&transport, &clock](DeepSeekOptions& o) {
    o.transport = &transport;
    o.clock = &clock;
  };
}

bool IsOfficialDeepSeekEndpoint(std::string_view url) {
  std::optional<std::string_view> host = UrlHost(url);
  // The whole host must match, so a longer name that merely begins with the official host counts
  // as another endpoint.
  return host && base::EqualFoldAscii(*host, kDeepSeekOfficialHost);
}

DeepSeek::DeepSeek(std::string api_key, std::vector<DeepSeekOption> options)
    : thinking_mode_(ThinkingMode::kAuto), thinking_budget_(0) {
  if (api_key.empty()) {
    base::Log(kTag, "API-ключ не задан — введите его в Настройках или передайте флагом --api-key");
  }
  DeepSeekOptions opts = ApplyOptions(options);
  thinking_mode_ = opts.thinking_mode;
  thinking_budget_ = opts.thinking_budget;
  // own_transport_ is declared before client_ and is therefore destroyed after it, so a transport
  // kept there outlives the client that sends through it.
  client_ = NewProviderClient(opts.transport, opts.clock, own_transport_);
  settings_.api_key = std::move(api_key);
  settings_.base_url =
      opts.base_url.empty() ? std::string(kDeepSeekDefaultBaseURL) : std::move(opts.base_url);
}

DeepSeek::~DeepSeek() = default;

std::unique_ptr<DeepSeek> NewDeepSeek(std::string api_key, std::vector<DeepSeekOption> options) {
  return std::make_unique<DeepSeek>(std::move(api_key), std::move(options));
}

// Copies key and address together under the lock, so a setter running during a request cannot
// change what that request uses.
DeepSeek::Settings DeepSeek::Snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Takes no lock, because the thinking settings do not change after construction.
std::string DeepSeek::Body(const ChatRequest& request) const {
  return BuildDeepSeekBody(request, thinking_mode_, thinking_budget_);
}

base::Result<ChatResponse> DeepSeek::Chat(const base::Context& ctx, const ChatRequest& request) {
  Settings s = Snapshot();
  if (s.api_key.empty()) return base::Error(kErrNoAPIKey);
  QUOREL_ASSIGN_OR_RETURN(
      HttpResponse response,
      PostJson(ctx, *client_, s.base_url + "/messages", BuildHeaders(s.api_key, request.session_id),
               Body(request), "deepseek new request", "deepseek request"));
  if (response.status != 200) {
    std::string text = ErrBodyText(ReadErrBody(ctx, *response.body));
    response.body->Close();
    return std::unexpected(ApiStatusError("deepseek", response.status, text));
  }
  base::Result<std::string> text = ReadAll(ctx, *response.body);
  // Closed before the read result is checked, so that a failed read closes the body too.
  response.body->Close();
  if (!text) return std::unexpected(text.error().Wrap("deepseek decode"));
  base::Result<nlohmann::ordered_json> parsed = ParseOrderedJson(*text);
  if (!parsed) return std::unexpected(parsed.error().Wrap("deepseek decode"));
  // Status 200 does not prove success: the JSON may still carry a service error, which is looked
  // for before the reply is converted.
  if (std::optional<std::string> message = ServiceErrorMessage(*parsed)) {
    return base::Fail("deepseek: {}", *message);
  }
  base::Result<AnthropicResponse> reply = AnthropicResponseFromJson(*parsed);
  if (!reply) return std::unexpected(reply.error().Wrap("deepseek decode"));
  return ConvertAnthropicResponse(std::move(*reply), std::string(kName));
}

base::Result<EventStream> DeepSeek::ChatStream(const base::Context& ctx,
                                               const ChatRequest& request) {
  Settings s = Snapshot();
  if (s.api_key.empty()) return base::Error(kErrNoAPIKey);
  // The caller's request is const, so the stream flag is set on a copy. The same copy is used to
  // rebuild the body for the log after a 400.
  ChatRequest streamed = request;
  streamed.stream = true;
  std::string body = Body(streamed);
  Headers headers = BuildHeaders(s.api_key, request.session_id);
  SetHeader(headers, "Accept", "text/event-stream");
  // The body is passed without a move because the 400 branch below still needs it.
  QUOREL_ASSIGN_OR_RETURN(HttpResponse response,
                          PostJson(ctx, *client_, s.base_url + "/messages", std::move(headers),
                                   body, "deepseek new stream request", "deepseek stream request"));
  if (response.status != 200) {
    std::string text = ErrBodyText(ReadErrBody(ctx, *response.body));
    response.body->Close();
    if (response.status == 400) {
      LogRejectedRequest(streamed, body);
      base::Log(kTag, "400 response body: {}", text);
    }
    return std::unexpected(ApiStatusError("deepseek", response.status, text));
  }
  if (std::optional<base::Error> error = JsonInsteadOfStream(ctx, response, "deepseek stream")) {
    response.body->Close();
    return std::unexpected(*error);
  }
  // The response body moves into the returned stream, so this path does not close it.
  return StartAnthropicStream(ctx, std::move(response.body),
                              StreamReaderOptions{.provider_name = std::string(kName),
                                                  .log_tag = std::string(kTag),
                                                  .dialect = WireDialect::kDeepSeek});
}

void DeepSeek::LogRejectedRequest(const ChatRequest& request, const std::string& body) const {
  std::string logged = body;
  // The body is built again without the images, so image data does not use up the few bytes that
  // are logged.
  if (HasImages(request.messages)) {
    ChatRequest without = request;
    without.messages = StripImages(request.messages);
    logged = Body(without);
  }
  // Redaction runs before the cut, since half a secret might no longer be recognised. The total in
  // the message is the size before redaction.
  std::string text = redact::Redact(logged);
  if (text.size() > kDeepSeekLoggedBodyBytes) {
    text = fmt::format("{}...[{} bytes total]", base::CutUtf8(text, kDeepSeekLoggedBodyBytes),
                       logged.size());
  }
  base::Log(kTag, "400 error — request body (truncated):\n{}", text);
}

base::Result<std::vector<ModelInfo>> DeepSeek::Models(const base::Context&) {
  if (Snapshot().api_key.empty()) return std::vector<ModelInfo>{};
  return DeepSeekModels();
}

Price DeepSeek::PriceFor(std::string_view model) const {
  if (model == kDeepSeekProModel) return {0.66, 1.98};
  return {0.22, 0.66};
}

bool DeepSeek::APIKeyConfigured() const { return !Snapshot().api_key.empty(); }

bool DeepSeek::CanServeModel(std::string_view model) const {
  if (!IsOfficialDeepSeekEndpoint(Snapshot().base_url)) return true;
  // Unlike the host, the prefix is compared with case: "DEEPSEEK-V4-PRO" is refused on the
  // official endpoint.
  return model.starts_with("deepseek-");
}

std::string DeepSeek::BaseURL() const { return Snapshot().base_url; }

void DeepSeek::UpdateAPIKey(std::string key) {
  std::lock_guard lock(mu_);
  settings_.api_key = std::move(key);
}

void DeepSeek::UpdateBaseURL(std::string base_url) {
  if (base_url.empty()) return;
  std::lock_guard lock(mu_);
  settings_.base_url = TrimTrailingSlashes(base_url);
}

}  // namespace quorel::provider
