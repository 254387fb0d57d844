/*
 * Sends chat, streaming and image-description requests to an OpenAI-style service and turns its
 * replies and failures into provider results. Each call takes one Snapshot of the settings, builds
 * a JSON body, lets Route pick the address and key, gets its headers from RequestHeaders and posts
 * through client_. Chat and VisionWithOptions read the whole reply, while ChatStream hands the
 * open body to StartOpenAIStream. Setters never edit the settings in use: Change swaps in an
 * edited copy under mu_, so running calls keep what they started with.
 */
#include "internal/provider/openai_compat.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/error_body.h"
#include "internal/provider/http_error.h"
#include "internal/provider/http_headers.h"
#include "internal/provider/json_fields.h"
#include "internal/provider/openai_stream.h"
#include "internal/provider/openai_wire.h"
#include "internal/provider/session_fallback.h"
#include "internal/provider/vision.h"
#include "internal/provider/wire_exchange.h"

namespace quorel::provider {

namespace jf = json_fields;

// Everything a setter may change. Once stored in settings_ an instance is shared between threads
// without a lock, so it must not be modified any more.
struct OpenAICompat::Settings {
  std::string api_key{};
  std::string base_url{};
  std::string default_model{};
  std::string name{};
  std::string remote_url{};
  std::string remote_key{};
  bool omit_temperature = false;
  std::vector<ModelInfo> models{};
  std::map<std::string, std::string> extra_headers{};
  std::string session_header{};

  // Both halves are needed: an address without a key does not count as a router for Models,
  // APIKeyConfigured or CanServeModel.
  bool HasRouter() const { return !remote_url.empty() && !remote_key.empty(); }
  std::string ProviderName() const { return name.empty() ? "openai" : name; }
};

namespace {

// Compared with starts_with, so case matters: "DeepSeek-x" is not a router model.
constexpr std::string_view kDeepSeekPrefix = "deepseek-";

// The list is derived from the default model, so whoever changes default_model must rebuild it
// too, as the constructor and UpdateModel do.
std::vector<ModelInfo> ConfiguredModels(const std::string& model) {
  return {ModelInfo{.id = model,
                    .name = model,
                    .provider = "openai-compat",
                    .tier = "local",
                    .vision = VisionByModelName(model)}};
}

struct Endpoint {
  std::string url;
  std::string key;
};

// The router for "deepseek-" models when one is set, else the base address.
Endpoint Route(const OpenAICompat::Settings& s, std::string_view model) {
  if (!s.remote_url.empty() && model.starts_with(kDeepSeekPrefix)) {
    // Address and key are returned as a pair, so the key of one service is not sent to the other.
    return {s.remote_url, s.remote_key};
  }
  return {s.base_url, s.api_key};
}

// Content type, the endpoint's key (never the placeholder), the extra headers
// that are not reserved, the session header. A header that could not be sent
// as given (a line break in a value) is refused here, before anything is sent.
base::Result<Headers> RequestHeaders(const OpenAICompat::Settings& s, const Endpoint& endpoint,
                                     std::string_view session_id, std::string_view fallback) {
  Headers headers;
  SetHeader(headers, "Content-Type", "application/json");
  // An empty key was stored as the placeholder at construction; leaving both out means a local
  // server gets no Authorization header at all.
  if (!endpoint.key.empty() && endpoint.key != kOllamaPlaceholderKey) {
    SetHeader(headers, "Authorization", "Bearer " + endpoint.key);
  }
  for (const auto& [name, value] : s.extra_headers) {
    if (IsReservedHeader(name)) continue;
    SetHeader(headers, name, value);
  }
  if (!s.session_header.empty()) {
    // A call without a session id still sends the header, with the fallback id that stays the same
    // for the provider's lifetime.
    SetHeader(headers, s.session_header, std::string(session_id.empty() ? fallback : session_id));
  }
  // Runs after the last header is set, so the key, the extra headers and the session id are all
  // checked.
  for (const auto& [name, value] : headers) QUOREL_RETURN_IF_ERROR(ValidateHeader(name, value));
  return headers;
}

// Closes a response body on every way out.
struct BodyCloser {
  // Borrowed from the response, which must outlive the closer; null when the response has no body.
  ResponseBody* body;
  ~BodyCloser() {
    if (body != nullptr) body->Close();
  }
};

std::string ErrorText(const base::Context& ctx, ResponseBody* body) {
  // A missing body gives an empty text, so the caller can still report the status.
  if (body == nullptr) return "";
  return ErrBodyText(ReadErrBody(ctx, *body));
}

// "<who> HTTP <status>: <text>: request failed after retries", keeping
// HttpError(status) so the fallback chain sees the status.
base::Error StatusError(std::string_view who, int status, std::string_view text) {
  // The cause appears twice on purpose: its text in the message for people, the error itself
  // attached for code that inspects it.
  base::Error cause = HttpError(status);
  return base::Error::WithCause(fmt::format("{} HTTP {}: {}: {}", who, status, text, cause.What()),
                                cause);
}

base::Error Wrapped(std::string_view prefix, const base::Error& err) { return err.Wrap(prefix); }

}  // namespace

// ---- options ----

OpenAIOption WithOpenAIName(std::string name) {
  return [name = std::move(name)](OpenAICompatOptions& o) {
    // The captured string is copied, not moved, so the same option can be applied to several
    // providers.
    if (!name.empty()) o.name = name;
  };
}

OpenAIOption WithOpenAIOmitTemperature(bool omit) {
  return [omit](OpenAICompatOptions& o) { o.omit_temperature = omit; };
}

OpenAIOption WithOpenAIDeepSeekRouter(std::string url, std::string key) {
  return [url = std::move(url), key = std::move(key)](OpenAICompatOptions& o) {
    // An empty address drops the key as well, leaving a router set by an earlier option untouched.
    if (url.empty()) return;
    // Calls append "/chat/completions" to the address, so a trailing slash would otherwise be
    // doubled: "/v1/" would become "/v1//chat/completions".
    o.remote_url = TrimTrailingSlashes(url);
    o.remote_key = key;
  };
}

OpenAIOption WithOpenAISessionHeader(std::string name) {
  return [name = std::move(name)](OpenAICompatOptions& o) {
    if (!name.empty()) o.session_header = name;
  };
}

OpenAIOption WithOpenAIExtraHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](OpenAICompatOptions& o) {
    if (!headers.empty()) o.extra_headers = headers;
  };
}

OpenAIOption WithOpenAITransport(HttpTransport& transport, base::Clock& clock) {
  return [&transport, &clock](OpenAICompatOptions& o) {
    o.transport = &transport;
    o.clock = &clock;
  };
}

VisionOptions ImmersVisionOptions() {
  return VisionOptions{
      .temperature = 0.0, .skip_special_tokens = false, .max_tokens = 0, .text_before_image = true};
}

// ---- construction and settings ----

OpenAICompat::OpenAICompat(std::string api_key, std::string base_url, std::string model,
                           std::vector<OpenAIOption> options)
    : session_fallback_(NewSessionFallback()) {
  OpenAICompatOptions o;
  // Options run in the order given, so a later one overrides an earlier one. An empty
  // std::function is skipped because calling it would throw.
  for (const OpenAIOption& option : options) {
    if (option) option(o);
  }
  // In the class own_transport_ is declared before client_, so the client is destroyed first and
  // cannot be left with a dead transport. Keep that order.
  client_ = NewProviderClient(o.transport, o.clock, own_transport_);

  auto s = std::make_shared<Settings>();
  s->api_key = api_key.empty() ? std::string(kOllamaPlaceholderKey) : std::move(api_key);
  s->base_url =
      TrimTrailingSlashes(base_url.empty() ? kOllamaOpenAIBaseURL : std::string_view(base_url));
  s->default_model = model.empty() ? std::string(kOpenAIDefaultModel) : std::move(model);
  // Uses the stored name, since the parameter may have been moved from on the line above.
  s->models = ConfiguredModels(s->default_model);
  s->name = std::move(o.name);
  s->omit_temperature = o.omit_temperature;
  s->remote_url = std::move(o.remote_url);
  s->remote_key = std::move(o.remote_key);
  s->session_header = std::move(o.session_header);
  s->extra_headers = std::move(o.extra_headers);
  // Stored without the lock: no other thread can reach the object before its constructor returns.
  settings_ = std::move(s);
}

OpenAICompat::~OpenAICompat() = default;

std::unique_ptr<OpenAICompat> NewOpenAICompat(std::string api_key, std::string base_url,
                                              std::string model,
                                              std::vector<OpenAIOption> options) {
  return std::make_unique<OpenAICompat>(std::move(api_key), std::move(base_url), std::move(model),
                                        std::move(options));
}

std::shared_ptr<const OpenAICompat::Settings> OpenAICompat::Snapshot() const {
  // The lock covers only the copy of the pointer. The caller's shared_ptr then keeps these
  // settings alive for the whole call, even if a setter replaces them meanwhile.
  std::lock_guard lock(mu_);
  return settings_;
}

// Copies the current settings, edits the copy and publishes it, all under one lock. Without that,
// UpdateAPIKey and UpdateModel running together could both start from the same copy and one change
// would be lost. The callback must not call Snapshot or another setter, because mu_ is not
// recursive and the thread would block itself.
void OpenAICompat::Change(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  settings_ = std::move(next);
}

void OpenAICompat::UpdateAPIKey(std::string key) {
  if (key.empty()) return;
  Change([&](Settings& s) { s.api_key = std::move(key); });
}

void OpenAICompat::UpdateBaseURL(std::string base_url) {
  if (base_url.empty()) return;
  Change([&](Settings& s) { s.base_url = TrimTrailingSlashes(base_url); });
}

void OpenAICompat::UpdateModel(std::string model) {
  if (model.empty()) return;
  Change([&](Settings& s) {
    // The list is built first, because the next line moves the name away.
    s.models = ConfiguredModels(model);
    s.default_model = std::move(model);
  });
}

void OpenAICompat::UpdateSessionHeader(std::string name) {
  // Empty is accepted here and switches the header off, whereas WithOpenAISessionHeader ignores an
  // empty name.
  Change([&](Settings& s) { s.session_header = std::move(name); });
}

void OpenAICompat::UpdateExtraHeaders(std::map<std::string, std::string> headers) {
  Change([&](Settings& s) { s.extra_headers = std::move(headers); });
}

// ---- simple answers ----

std::string OpenAICompat::Name() const { return Snapshot()->ProviderName(); }

std::string OpenAICompat::DefaultModel() const { return Snapshot()->default_model; }

std::string OpenAICompat::BaseURL() const { return Snapshot()->base_url; }

base::Result<std::vector<ModelInfo>> OpenAICompat::Models(const base::Context&) {
  std::shared_ptr<const Settings> s = Snapshot();
  // Copied because the snapshot is shared and const, while the router models are appended per
  // call.
  std::vector<ModelInfo> models = s->models;
  if (s->HasRouter()) {
    for (const auto& [id, name, tier] :
         {std::tuple{"deepseek-v4-flash", "DeepSeek V4 Flash", "flash"},
          std::tuple{"deepseek-v4-pro", "DeepSeek V4 Pro", "pro"}}) {
      models.push_back(ModelInfo{.id = id,
                                 .name = name,
                                 .provider = "deepseek",
                                 .tier = tier,
                                 .vision = VisionByModelName(id)});
    }
  }
  return models;
}

// Matches parts of the lower-cased name, and the order of the tests decides. "gpt-4o-mini"
// contains "mini", "4o" and "gpt-4" but stops at the first and gives {0.15, 0.6}; "gpt-4o" gives
// {3, 15} because "4o" is tried before "gpt-4". A name that matches nothing, such as "llama3.2",
// gets the lowest pair.
Price OpenAICompat::PriceFor(std::string_view model) const {
  const std::string m = base::ToLowerAscii(model);
  auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  if (has("mini") || has("flash") || has("haiku")) return {0.15, 0.6};
  if (has("opus")) return {15, 75};
  if (has("4o") || has("sonnet")) return {3, 15};
  if (has("gpt-4") || has("claude-3")) return {2.5, 10};
  return {0.15, 0.6};
}

bool OpenAICompat::APIKeyConfigured() const {
  std::shared_ptr<const Settings> s = Snapshot();
  if (s->HasRouter()) return true;
  // The placeholder is not a real key. With default settings the answer is still true, but through
  // the local address on the next line.
  if (!s->api_key.empty() && s->api_key != kOllamaPlaceholderKey) return true;
  return IsLocalBaseURL(s->base_url);
}

bool OpenAICompat::CanServeModel(std::string_view model) const {
  // Names without the prefix are accepted without looking at the settings, since they go to the
  // base address.
  if (!model.starts_with(kDeepSeekPrefix)) return true;
  return Snapshot()->HasRouter();
}

// ---- calls ----

base::Result<ChatResponse> OpenAICompat::Chat(const base::Context& ctx,
                                              const ChatRequest& request) {
  // Body, route, headers and provider name all come from this one snapshot, so a setter running
  // meanwhile cannot mix an old key with a new address.
  std::shared_ptr<const Settings> s = Snapshot();
  QUOREL_ASSIGN_OR_RETURN(std::string body,
                          BuildOpenAIBody(request, {.default_model = s->default_model,
                                                    .omit_temperature = s->omit_temperature,
                                                    .stream = request.stream}));
  const Endpoint endpoint = Route(*s, request.model);
  base::Result<Headers> headers =
      RequestHeaders(*s, endpoint, request.session_id, session_fallback_);
  if (!headers) return Wrapped("openai request", headers.error());

  base::Result<HttpResponse> response =
      client_->Do(ctx, HttpRequest{.method = "POST",
                                   .url = endpoint.url + "/chat/completions",
                                   .headers = std::move(*headers),
                                   .body = std::move(body)});
  if (!response) return Wrapped("openai request", response.error());
  // Declared after the response, so it closes the body before the response that owns it is
  // destroyed, on each return below.
  BodyCloser closer{response->body.get()};
  // Only 200 counts as success; another 2xx status is reported as an error too.
  if (response->status != 200) {
    return StatusError("openai", response->status, ErrorText(ctx, response->body.get()));
  }
  // Tested after the status, so an error answer without a body is reported by its status and not
  // as a decode failure.
  if (response->body == nullptr) return base::Fail("openai decode: no body");
  base::Result<std::string> bytes = ReadAll(ctx, *response->body);
  if (!bytes) return Wrapped("openai decode", bytes.error());
  base::Result<nlohmann::json> parsed = base::ParseJson(*bytes);
  if (!parsed) return Wrapped("openai decode", parsed.error());
  // A service can report an error inside a 200 answer. Looking for it before decoding passes on
  // the service's own message instead of a complaint about missing choices.
  if (std::optional<std::string> message = ServiceErrorMessage(*parsed)) {
    return base::Fail("openai: {}", *message);
  }
  base::Result<OpenAIReply> reply = OpenAIReplyFromJson(*parsed);
  if (!reply) return Wrapped("openai decode", reply.error());
  if (reply->choices.empty()) return base::Fail("openai: no choices in response");
  return ConvertOpenAIResponse(*reply, s->ProviderName());
}

base::Result<EventStream> OpenAICompat::ChatStream(const base::Context& ctx,
                                                   const ChatRequest& request) {
  std::shared_ptr<const Settings> s = Snapshot();
  // Streaming is forced on whatever request.stream says, because the reply is read as an event
  // stream.
  QUOREL_ASSIGN_OR_RETURN(std::string body,
                          BuildOpenAIBody(request, {.default_model = s->default_model,
                                                    .omit_temperature = s->omit_temperature,
                                                    .stream = true,
                                                    .include_usage = true}));
  const Endpoint endpoint = Route(*s, request.model);
  base::Result<Headers> headers =
      RequestHeaders(*s, endpoint, request.session_id, session_fallback_);
  if (!headers) return Wrapped("openai stream", headers.error());
  SetHeader(*headers, "Accept", "text/event-stream");

  base::Result<HttpResponse> response =
      client_->Do(ctx, HttpRequest{.method = "POST",
                                   .url = endpoint.url + "/chat/completions",
                                   .headers = std::move(*headers),
                                   .body = std::move(body)});
  if (!response) return Wrapped("openai stream", response.error());
  // A 200 without a body cannot be streamed, so it takes the error path as well, with an empty
  // text.
  if (response->status != 200 || response->body == nullptr) {
    // The closer lives only in this block. On success the body has to stay open, because the
    // stream goes on reading it after this method returns.
    BodyCloser closer{response->body.get()};
    return StatusError("openai stream", response->status, ErrorText(ctx, response->body.get()));
  }
  // Must come before the body is handed over: an answer that is JSON rather than events becomes an
  // error of this call instead of a broken stream. No closer is active here, hence the explicit
  // Close.
  if (std::optional<base::Error> error = JsonInsteadOfStream(ctx, *response, "openai stream")) {
    response->body->Close();
    return std::unexpected(*error);
  }
  // Ownership of the body moves into the stream; nothing here may touch it afterwards.
  return StartOpenAIStream(ctx, std::move(response->body),
                           OpenAIStreamOptions{.provider_name = s->ProviderName()});
}

base::Result<std::string> OpenAICompat::Vision(const base::Context& ctx,
                                               std::string_view image_base64,
                                               std::string_view prompt, std::string_view mime,
                                               std::string_view model) {
  return VisionWithOptions(ctx, image_base64, prompt, mime, model,
                           VisionOptions{.max_tokens = kOpenAIVisionMaxTokens});
}

base::Result<std::string> OpenAICompat::VisionWithOptions(
    const base::Context& ctx, std::string_view image_base64, std::string_view prompt,
    std::string_view mime, std::string_view model, const VisionOptions& opt) {
  std::shared_ptr<const Settings> s = Snapshot();
  // Resolved before routing, so that a "deepseek-" default model reaches the router just like one
  // passed by the caller.
  const std::string model_sent = model.empty() ? s->default_model : std::string(model);
  const std::string_view text = prompt.empty() ? std::string_view("Describe this image.") : prompt;

  base::JsonWriter w;
  w.BeginObject().Field("model", model_sent).Key("messages").BeginArray();
  w.BeginObject().Field("role", "user").Key("content").BeginArray();
  // Both lambdas write straight into the open content array, so the order in which they are called
  // is the order of the parts in the request.
  auto image_part = [&] {
    w.BeginObject().Field("type", "image_url").Key("image_url");
    w.BeginObject().Field("url", ImageDataURL(mime, image_base64)).EndObject();
    w.EndObject();
  };
  auto text_part = [&] { w.BeginObject().Field("type", "text").Field("text", text).EndObject(); };
  if (opt.text_before_image) {
    text_part();
    image_part();
  } else {
    image_part();
    text_part();
  }
  // Closes the content array, the message and the messages array. The root object stays open for
  // the fields that follow.
  w.EndArray().EndObject().EndArray();
  w.Field("stream", false);
  if (opt.max_tokens > 0) w.Field("max_tokens", opt.max_tokens);
  // Tests whether a value is present, not what it is: a temperature of 0.0 is sent, and so is
  // skip_special_tokens false below. An unset option leaves its field out.
  if (opt.temperature) w.Field("temperature", *opt.temperature);
  if (opt.skip_special_tokens) w.Field("skip_special_tokens", *opt.skip_special_tokens);
  w.EndObject();
  // Checked once after the last write, and before Take hands over the text, so a body that failed
  // to build is never sent.
  if (base::Result<> st = w.status(); !st) return Wrapped("openai vision request", st.error());

  const Endpoint endpoint = Route(*s, model_sent);
  // An image description has no session of its own, so the empty id selects the fallback.
  base::Result<Headers> headers = RequestHeaders(*s, endpoint, "", session_fallback_);
  if (!headers) return Wrapped("openai vision request", headers.error());
  base::Result<HttpResponse> response =
      client_->Do(ctx, HttpRequest{.method = "POST",
                                   .url = endpoint.url + "/chat/completions",
                                   .headers = std::move(*headers),
                                   .body = w.Take()});
  if (!response) return Wrapped("openai vision request", response.error());
  BodyCloser closer{response->body.get()};
  if (response->status != 200) {
    return base::Fail("vision HTTP {}: {}", response->status, ErrorText(ctx, response->body.get()));
  }
  if (response->body == nullptr) return base::Fail("openai vision decode: no body");
  base::Result<std::string> bytes = ReadAll(ctx, *response->body);
  if (!bytes) return Wrapped("openai vision decode", bytes.error());
  base::Result<nlohmann::json> parsed = base::ParseJson(*bytes);
  if (!parsed) return Wrapped("openai vision decode", parsed.error());
  base::Result<OpenAIReply> reply = OpenAIReplyFromJson(*parsed);
  if (!reply) return Wrapped("openai vision decode", reply.error());
  std::string answer;
  // Only the first choice is used. An empty choice list and a reply of nothing but whitespace both
  // leave the answer empty and end in the same error.
  if (!reply->choices.empty()) {
    answer = std::string(base::TrimSpace(reply->choices.front().message.content));
  }
  if (answer.empty()) return base::Fail("empty vision response");
  return answer;
}

// ---- package functions ----

bool OmitTemperatureFromEnv() {
  const char* value = std::getenv("OPENAI_OMIT_TEMPERATURE");
  // Needed before trimming, since building a string view from a null pointer is undefined.
  if (value == nullptr) return false;
  const std::string v = base::ToLowerAscii(base::TrimSpace(value));
  // " TRUE " becomes "true" and counts as set; "0", "off" and an empty value do not.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace quorel::provider
