/*
 * Asks an Ollama server over HTTP for its model list and picks one to chat with, unless an
 * environment variable already names it. FetchTags does the bounded GET, DecodeTags checks the
 * JSON, and ChooseOllamaChatModel ranks the result. DetectOllama joins the three and turns a
 * failure into an empty detection, while ListOllamaModels stops after decoding and reports failure
 * as nullopt.
 */
#include "internal/provider/ollama_detect.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"

namespace quorel::provider {
namespace {

bool Has(const OllamaModel& model, std::string_view capability) {
  return std::find(model.capabilities.begin(), model.capabilities.end(), capability) !=
         model.capabilities.end();
}

// {"models":[{"name":..,"capabilities":[..]},..]}; nullopt for another shape.
std::optional<std::vector<OllamaModel>> DecodeTags(std::string_view text) {
  base::Result<nlohmann::json> parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<OllamaModel> models;
  auto list = parsed->find("models");
  // A missing or null list counts as no models rather than a failure, so "{}" decodes to an empty
  // vector.
  if (list == parsed->end() || list->is_null()) return models;
  if (!list->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *list) {
    // Null entries are skipped, but one entry of another wrong type rejects the whole list,
    // including models already decoded.
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    OllamaModel model;
    if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
      if (!name->is_string()) return std::nullopt;
      model.name = name->get<std::string>();
    }
    if (auto caps = item.find("capabilities"); caps != item.end() && !caps->is_null()) {
      if (!caps->is_array()) return std::nullopt;
      for (const nlohmann::json& cap : *caps) {
        if (!cap.is_string()) return std::nullopt;
        model.capabilities.push_back(cap.get<std::string>());
      }
    }
    models.push_back(std::move(model));
  }
  return models;
}

std::optional<std::string> FetchTags(const base::Context& ctx, const OllamaDetectOptions& options,
                                     bool need_ok) {
  // One deadline covers the exchange: the same context goes to Send and to each Read, so a slow
  // body cannot extend the bound.
  auto [bounded, cancel] = base::WithTimeout(ctx, options.timeout);
  base::ScopedCancel cancel_on_exit(std::move(cancel));
  CurlTransportOptions transport_options;
  transport_options.connect_timeout = options.timeout;
  CurlTransport transport(transport_options);
  base::Result<HttpResponse> response = transport.Send(
      bounded, HttpRequest{.method = "GET", .url = options.tags_url, .headers = {}, .body = {}});
  if (!response || response->body == nullptr) return std::nullopt;
  // Declared after the transport and the response, so it is destroyed first and closes the body
  // while both still exist.
  struct Closer {
    ResponseBody& body;
    ~Closer() { body.Close(); }
  } closer{*response->body};
  if (need_ok && response->status != 200) return std::nullopt;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    base::Result<size_t> n = response->body->Read(bounded, buf, sizeof buf);
    // A failed read drops the part already received; a truncated list is never handed to the
    // decoder.
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

std::string ChooseOllamaChatModel(const std::vector<OllamaModel>& models) {
  const OllamaModel* first = nullptr;
  const OllamaModel* completion = nullptr;
  // With llava (completion, vision) before qwen3 (completion), llava fills both fallbacks, then
  // qwen3 lacks "vision" and is returned at once.
  for (const OllamaModel& model : models) {
    if (base::TrimSpace(model.name).empty()) continue;
    if (first == nullptr) first = &model;
    if (!Has(model, "completion")) continue;
    if (!Has(model, "vision")) return std::string(base::TrimSpace(model.name));
    if (completion == nullptr) completion = &model;
  }
  if (completion != nullptr) return std::string(base::TrimSpace(completion->name));
  if (first != nullptr) return std::string(base::TrimSpace(first->name));
  return "";
}

OllamaDetection DetectOllama(const base::Context& ctx, const OllamaDetectOptions& options) {
  if (const char* env = std::getenv("QUOREL_LOCAL_MODEL"); env != nullptr) {
    std::string model(base::TrimSpace(env));
    // A blank value falls through to the server, as if the variable were unset.
    if (!model.empty()) return {.choice = model, .names = {model}};
  }
  std::optional<std::string> body = FetchTags(ctx, options, true);
  if (!body) return {};
  std::optional<std::vector<OllamaModel>> models = DecodeTags(*body);
  if (!models) return {};
  OllamaDetection out;
  for (const OllamaModel& model : *models) {
    std::string_view name = base::TrimSpace(model.name);
    if (!name.empty()) out.names.emplace_back(name);
  }
  out.choice = ChooseOllamaChatModel(*models);
  return out;
}

std::optional<std::vector<OllamaModel>> ListOllamaModels(const base::Context& ctx,
                                                         const OllamaDetectOptions& options) {
  // The status is not checked here, so a 500 answer with the body "{}" yields an empty list, not
  // nullopt. Names come back untrimmed and unnamed entries stay in.
  std::optional<std::string> body = FetchTags(ctx, options, false);
  if (!body) return std::nullopt;
  return DecodeTags(*body);
}

std::string DetectOllamaChatModel(const base::Context& ctx, const OllamaDetectOptions& options) {
  return DetectOllama(ctx, options).choice;
}

}  // namespace quorel::provider
