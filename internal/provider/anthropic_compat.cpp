/*
 * Sends chat, streaming and image requests to a service that speaks the Anthropic Messages wire,
 * and turns the replies into the program's own types. A call takes one Snapshot of the settings,
 * builds body and headers from it, posts to <base>/messages and then decodes the reply or hands
 * the open body to the stream reader. Setters go through Change, which swaps in a new settings
 * object, so a running call keeps the one it began with. The mutex guards only that pointer and is
 * not held while a request runs.
 */
#include "internal/provider/anthropic_compat.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_request.h"
#include "internal/provider/anthropic_stream.h"
#include "internal/provider/anthropic_wire.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/error_body.h"
#include "internal/provider/http_headers.h"
#include "internal/provider/json_fields.h"
#include "internal/provider/raw_json.h"
#include "internal/provider/session_fallback.h"
#include "internal/provider/vision.h"
#include "internal/provider/wire_exchange.h"

namespace quorel::provider {

// Holds together what the setters can change, so that a call never mixes, say, a new key with an
// old base address.
struct AnthropicCompat::Settings {
  std::string api_key{};
  std::string base_url{};
  std::string default_model{};
  std::string name{};
  std::vector<ModelInfo> models{};
  std::map<std::string, std::string> extra_headers{};
  std::string session_header{};
};

namespace {

constexpr std::string_view kTag = "anthropic";

// The vision flag is worked out from the model's name, so the list has to be rebuilt whenever the
// model changes.
std::vector<ModelInfo> ModelList(const std::string& model) {
  return {ModelInfo{.id = model,
                    .name = model,
                    .provider = "anthropic",
                    .tier = "pro",
                    .vision = VisionByModelName(model)}};
}

// Every header is set, replacing an earlier value: the fixed ones, the extra
// headers whose names are not reserved, then the session header.
Headers BuildHeaders(const AnthropicCompat::Settings& s, std::string_view session_id,
                     const std::string& fallback_session) {
  Headers headers;
  SetHeader(headers, "Content-Type", "application/json");
  // Vision makes no key test, so a request can get here without a key; it then goes out with no
  // x-api-key header at all.
  if (!s.api_key.empty()) SetHeader(headers, "x-api-key", s.api_key);
  SetHeader(headers, "anthropic-version", std::string(kAnthropicVersion));
  for (const auto& [name, value] : s.extra_headers) {
    if (IsReservedHeader(name)) continue;
    SetHeader(headers, name, value);
  }
  // A configured header is sent on each request, with the fallback id when the call has no
  // session. The default header is sent only when there is a real id, so without either, no
  // session header goes out.
  if (!s.session_header.empty()) {
    SetHeader(headers, s.session_header,
              session_id.empty() ? fallback_session : std::string(session_id));
  } else if (!session_id.empty()) {
    SetHeader(headers, kQuorelSessionHeader, std::string(session_id));
  }
  return headers;
}

// The body must be read before it is closed, as its text goes into the error. Only ChatStream asks
// for the log line, and only status 400 produces it.
base::Error StatusError(const base::Context& ctx, HttpResponse& response, bool log_bad_request) {
  std::string text = ErrBodyText(ReadErrBody(ctx, *response.body));
  response.body->Close();
  if (log_bad_request && response.status == 400) {
    base::Log(kTag, "400 response body: {}", text);
  }
  return ApiStatusError("anthropic", response.status, text);
}

}  // namespace

// An empty name leaves the options as they are, so it doesn't undo a name set by an earlier
// option. The captured string is copied and not moved, which lets the same option be applied more
// than once.
AnthropicOption WithAnthropicName(std::string name) {
  return [name = std::move(name)](AnthropicCompatOptions& o) {
    if (!name.empty()) o.name = name;
  };
}

AnthropicOption WithAnthropicSessionHeader(std::string name) {
  return [name = std::move(name)](AnthropicCompatOptions& o) {
    if (!name.empty()) o.session_header = name;
  };
}

AnthropicOption WithAnthropicExtraHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](AnthropicCompatOptions& o) {
    if (!headers.empty()) o.extra_headers = headers;
  };
}

AnthropicOption WithAnthropicTransport(HttpTransport& transport, base::Clock& clock) {
  return [&transport, &clock](AnthropicCompatOptions& o) {
    o.transport = &transport;
    o.clock = &clock;
  };
}

AnthropicCompat::AnthropicCompat(std::string api_key, std::string base_url, std::string model,
                                 std::vector<AnthropicOption> options)
    : session_fallback_(NewSessionFallback()) {
  if (api_key.empty()) {
    base::Log(kTag, "no API key — set via Settings UI (провайдер Claude)");
  }
  AnthropicCompatOptions opts;
  // Options run in the order given, so a later one wins over an earlier one. Calling an empty
  // std::function would throw, hence the test.
  for (AnthropicOption& option : options) {
    if (option) option(opts);
  }
  // Has to come after the options, which may supply the transport and clock. own_transport_ is
  // declared before client_, so on destruction the client goes first, while its transport still
  // exists.
  client_ = NewProviderClient(opts.transport, opts.clock, own_transport_);

  auto s = std::make_shared<Settings>();
  s->api_key = std::move(api_key);
  // Trailing slashes are cut because the calls append "/messages": a base ending in "/v1/" gives
  // "/v1/messages" and not "/v1//messages".
  s->base_url =
      TrimTrailingSlashes(base_url.empty() ? std::string_view(kAnthropicDefaultBaseURL) : base_url);
  s->default_model = model.empty() ? std::string(kAnthropicDefaultModel) : std::move(model);
  // Reads default_model and not the parameter, which may have been moved from on the line above.
  s->models = ModelList(s->default_model);
  s->name = std::move(opts.name);
  s->session_header = std::move(opts.session_header);
  s->extra_headers = std::move(opts.extra_headers);
  settings_ = std::move(s);
}

AnthropicCompat::~AnthropicCompat() = default;

std::unique_ptr<AnthropicCompat> NewAnthropicCompat(std::string api_key, std::string base_url,
                                                    std::string model,
                                                    std::vector<AnthropicOption> options) {
  return std::make_unique<AnthropicCompat>(std::move(api_key), std::move(base_url),
                                           std::move(model), std::move(options));
}

// The lock covers only the copy of the pointer. The caller's shared_ptr keeps its settings alive
// even if a setter replaces them meanwhile.
std::shared_ptr<const AnthropicCompat::Settings> AnthropicCompat::Snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Copy, change and swap happen under one lock, so two setters running at once can't lose each
// other's change. `change` must not call Snapshot or another setter, since std::mutex is not
// recursive and the thread would block on itself. If it throws, the old settings stay in place.
void AnthropicCompat::Change(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  settings_ = std::move(next);
}

base::Result<ChatResponse> AnthropicCompat::Chat(const base::Context& ctx,
                                                 const ChatRequest& request) {
  std::shared_ptr<const Settings> s = Snapshot();
  if (s->api_key.empty()) return base::Error(kErrNoAPIKey);
  std::string body = BuildAnthropicBody(request, /*stream=*/false);
  QUOREL_ASSIGN_OR_RETURN(HttpResponse response,
                          PostJson(ctx, *client_, s->base_url + "/messages",
                                   BuildHeaders(*s, request.session_id, session_fallback_),
                                   std::move(body), "anthropic new request", "anthropic request"));
  if (response.status != 200) return std::unexpected(StatusError(ctx, response, false));

  base::Result<std::string> text = ReadAll(ctx, *response.body);
  // Closed before the read result is tested, so the failure path closes it too.
  response.body->Close();
  if (!text) return std::unexpected(text.error().Wrap("anthropic decode"));
  base::Result<nlohmann::ordered_json> parsed = ParseOrderedJson(*text);
  if (!parsed) return std::unexpected(parsed.error().Wrap("anthropic decode"));
  // A reply with status 200 can still carry an error message from the service, so this is tested
  // before the JSON is decoded as an answer.
  if (std::optional<std::string> message = ServiceErrorMessage(*parsed)) {
    return base::Fail("anthropic: {}", *message);
  }
  base::Result<AnthropicResponse> reply = AnthropicResponseFromJson(*parsed);
  if (!reply) return std::unexpected(reply.error().Wrap("anthropic decode"));
  return ConvertAnthropicResponse(std::move(*reply), s->name.empty() ? "anthropic" : s->name);
}

base::Result<EventStream> AnthropicCompat::ChatStream(const base::Context& ctx,
                                                      const ChatRequest& request) {
  std::shared_ptr<const Settings> s = Snapshot();
  if (s->api_key.empty()) return base::Error(kErrNoAPIKey);
  std::string body = BuildAnthropicBody(request, /*stream=*/true);
  Headers headers = BuildHeaders(*s, request.session_id, session_fallback_);
  // Set after BuildHeaders, so it replaces an Accept value that the extra headers may have put
  // there.
  SetHeader(headers, "Accept", "text/event-stream");
  QUOREL_ASSIGN_OR_RETURN(
      HttpResponse response,
      PostJson(ctx, *client_, s->base_url + "/messages", std::move(headers), std::move(body),
               "anthropic new stream request", "anthropic stream request"));
  if (response.status != 200) return std::unexpected(StatusError(ctx, response, true));
  // Covers a 200 reply that holds JSON where events were expected. No reader has taken over the
  // body yet, so it is closed here.
  if (std::optional<base::Error> error = JsonInsteadOfStream(ctx, response, "anthropic stream")) {
    response.body->Close();
    return std::unexpected(*error);
  }
  // The body moves into the stream, so from here on this method must neither read nor close it.
  return StartAnthropicStream(
      ctx, std::move(response.body),
      StreamReaderOptions{.provider_name = s->name.empty() ? "anthropic" : s->name,
                          .log_tag = std::string(kTag),
                          .dialect = WireDialect::kAnthropic});
}

// The temporary snapshot lives until the end of the return expression, long enough for the string
// to be copied out.
std::string AnthropicCompat::DefaultModel() const { return Snapshot()->default_model; }

base::Result<std::vector<ModelInfo>> AnthropicCompat::Models(const base::Context&) {
  return Snapshot()->models;
}

std::string AnthropicCompat::Name() const {
  std::shared_ptr<const Settings> s = Snapshot();
  return s->name.empty() ? "anthropic" : s->name;
}

// Looks for parts of the name, ignoring ASCII case, and the first match wins, so the order of the
// tests matters. The configured model plays no role. "claude-sonnet-5" matches none of the parts
// and gets {3, 15}, as does an unknown or empty name.
Price AnthropicCompat::PriceFor(std::string_view model) const {
  std::string lower = base::ToLowerAscii(model);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("haiku")) return {1, 5};
  if (has("fable") || has("mythos")) return {10, 50};
  if (has("opus")) return {5, 25};
  return {3, 15};
}

bool AnthropicCompat::APIKeyConfigured() const { return !Snapshot()->api_key.empty(); }

std::string AnthropicCompat::BaseURL() const { return Snapshot()->base_url; }

base::Result<std::string> AnthropicCompat::Vision(const base::Context& ctx,
                                                  std::string_view image_base64,
                                                  std::string_view prompt, std::string_view mime,
                                                  std::string_view model) {
  std::shared_ptr<const Settings> s = Snapshot();
  // Keys in alphabetical order at every level.
  base::JsonWriter w;
  w.BeginObject();
  w.Field("max_tokens", kVisionDefaultMaxTokens);
  w.Key("messages").BeginArray().BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject();
  w.Key("source").BeginObject();
  w.Field("data", image_base64);
  w.Field("media_type", mime.empty() ? std::string_view("image/png") : mime);
  w.Field("type", "base64");
  w.EndObject();
  w.Field("type", "image");
  w.EndObject();
  w.BeginObject();
  w.Field("text", prompt.empty() ? std::string_view("Describe this image.") : prompt);
  w.Field("type", "text");
  w.EndObject();
  w.EndArray();
  w.Field("role", "user");
  w.EndObject().EndArray();
  w.Field("model", model.empty() ? std::string_view(s->default_model) : model);
  // In the Messages API thinking tokens count towards max_tokens, so with thinking off the whole
  // limit is left for the description.
  w.Key("thinking").BeginObject().Field("type", "disabled").EndObject();
  w.EndObject();
  // A writer error ends the call here, before Take and before anything is sent.
  QUOREL_RETURN_IF_ERROR(w.status());

  // The session id is empty, so a configured session header carries the fallback id and the
  // default one is left out.
  QUOREL_ASSIGN_OR_RETURN(
      HttpResponse response,
      PostJson(ctx, *client_, s->base_url + "/messages", BuildHeaders(*s, "", session_fallback_),
               w.Take(), "anthropic vision new request", "anthropic vision request"));
  if (response.status != 200) {
    std::string text = ErrBodyText(ReadErrBody(ctx, *response.body));
    response.body->Close();
    return base::Fail("anthropic vision HTTP {}: {}", response.status, text);
  }
  base::Result<std::string> body = ReadAll(ctx, *response.body);
  response.body->Close();
  if (!body) return std::unexpected(body.error().Wrap("anthropic vision decode"));
  base::Result<nlohmann::json> parsed = base::ParseJson(*body);
  if (!parsed) return std::unexpected(parsed.error().Wrap("anthropic vision decode"));
  base::Result<AnthropicResponse> reply = AnthropicResponseFromJson(*parsed);
  if (!reply) return std::unexpected(reply.error().Wrap("anthropic vision decode"));
  // Text blocks are joined with nothing between them and other block types are skipped: "A " and
  // "cat" give "A cat". A reply with no text, or only white space, ends as the "empty vision
  // response" error.
  std::string text;
  for (const AnthropicContent& block : reply->content) {
    if (block.type == "text") text += block.text;
  }
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("empty vision response");
  // `trimmed` points into the local `text`, so the result must be a copy.
  return std::string(trimmed);
}

void AnthropicCompat::UpdateAPIKey(std::string key) {
  if (key.empty()) return;
  // Moving from a captured reference works because Change runs the function exactly once, before
  // it returns.
  Change([&](Settings& s) { s.api_key = std::move(key); });
}

void AnthropicCompat::UpdateBaseURL(std::string base_url) {
  if (base_url.empty()) return;
  Change([&](Settings& s) { s.base_url = TrimTrailingSlashes(base_url); });
}

void AnthropicCompat::UpdateModel(std::string model) {
  if (model.empty()) return;
  Change([&](Settings& s) {
    // The list is built first, because the next line moves the name away. Both change in one step,
    // so a snapshot never pairs the new default model with the old list.
    s.models = ModelList(model);
    s.default_model = std::move(model);
  });
}

// Unlike the setters above, an empty value is stored, and BuildHeaders then goes back to its
// default session header.
void AnthropicCompat::UpdateSessionHeader(std::string name) {
  Change([&](Settings& s) { s.session_header = std::move(name); });
}

// Replaces the whole map and merges nothing, so headers missing from the new one are no longer
// sent. Reserved names may be stored; BuildHeaders skips them on each request.
void AnthropicCompat::UpdateExtraHeaders(std::map<std::string, std::string> headers) {
  Change([&](Settings& s) { s.extra_headers = std::move(headers); });
}

}  // namespace quorel::provider
