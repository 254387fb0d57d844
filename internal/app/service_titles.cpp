// Title suggestion and translation: one model call each, run through the
// engine functions "suggest_title" and "translate".

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/base/text.h"
#include "internal/textutil/title.h"

namespace quorel::app {
namespace {

// Applies to each model call separately, on a context derived from the caller's.
constexpr auto kCallLimit = std::chrono::seconds(45);

// The model may ignore these rules, so SuggestTitle still cleans the answer.
constexpr std::string_view kTitleSystem =
    "You are a document librarian. Give a short title for the text below: 1 to 6 words, in the "
    "document's own language (Russian for Russian text). Answer with the title alone: no quotes, "
    "no closing period, no file extension, and no words such as document, text or OCR.";

// Builds a conversation of one user message. Model and tools are left unset here.
provider::ChatRequest OneShot(std::string system, std::string text, int64_t max_tokens,
                              double temperature) {
  provider::ChatRequest req;
  req.system = std::move(system);
  provider::Message& m = req.messages.emplace_back();
  m.role = "user";
  m.content = std::move(text);
  req.max_tokens = max_tokens;
  req.temperature = temperature;
  return req;
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. The keys are what clients read.
void to_json(nlohmann::json& j, const TitleResult& r) {
  j = nlohmann::json{{"title", r.title}, {"engine", r.engine}};
}

void to_json(nlohmann::json& j, const TranslateResponse& r) {
  j = nlohmann::json{{"translation", r.translation}, {"model", r.model}, {"engine", r.engine}};
}

// The match is exact, so any other code, including "EN" and an empty one, means Russian.
std::string_view TranslateLangName(std::string_view code) {
  if (code == "en") return "English";
  if (code == "zh") return "Chinese";
  return "Russian";
}

// Input is checked before the provider, so blank text gives 400 even when no model is available.
base::Result<TitleResult> Service::SuggestTitle(const base::Context& ctx,
                                                std::string_view text) const {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(HTTPError(400, "text is required"));
  // Long text is cut, not refused, and by runes so that a multi-byte character is never split.
  std::string body = base::TruncateRunes(trimmed, kTitleMaxInputRunes);
  if (ResolveDocProvider() == nullptr && engines_ == nullptr) {
    return std::unexpected(HTTPError(503, "provider unavailable"));
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallLimit);
  // Cancels the timed context on every return path below.
  base::ScopedCancel release(std::move(cancel));
  base::Result<LLMCall> call = RunLLM(
      call_ctx, "suggest_title", OneShot(std::string(kTitleSystem), std::move(body), 120, 0.3));
  // The provider's own error is dropped, so its details do not reach the client.
  if (!call) return std::unexpected(HTTPError(502, "title provider error"));
  // Cleaning can remove everything, for example from an answer made of punctuation; that counts as
  // a provider failure.
  std::string title = textutil::SanitizeTitle(call->response.message.content, kTitleMaxLen);
  if (title.empty()) return std::unexpected(HTTPError(502, "empty title"));
  return TitleResult{std::move(title), EngInfo("suggest_title", call->engine)};
}

base::Result<TranslateResponse> Service::Translate(const base::Context& ctx, std::string_view text,
                                                   std::string_view target_lang) const {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(HTTPError(400, "text is required"));
  // Counted after trimming and in runes, so Cyrillic text gets the same allowance as Latin. Unlike
  // a title's input, text over the limit is refused.
  if (base::CountRunes(trimmed) > kTranslateMaxRunes) {
    return std::unexpected(HTTPError(413, "text too long"));
  }
  // Looks at the agent, where SuggestTitle looks at the document provider, and answers 500 rather
  // than 503.
  if (agent_ == nullptr && engines_ == nullptr) {
    return std::unexpected(HTTPError(500, "agent unavailable"));
  }
  std::string system = fmt::format(
      "You are a professional translator. Translate the user's text into {}. Reply with ONLY the "
      "translation, no explanations, no quotes, no code fences. Preserve line breaks and tone.",
      TranslateLangName(target_lang));
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallLimit);
  base::ScopedCancel release(std::move(cancel));
  // Temperature 0 keeps the wording as steady as the model allows; titles use 0.3.
  base::Result<LLMCall> call =
      RunLLM(call_ctx, "translate", OneShot(std::move(system), std::string(trimmed), 1500, 0));
  if (!call) return std::unexpected(HTTPError(502, "translate provider error"));
  std::string translation(base::TrimSpace(call->response.message.content));
  if (translation.empty()) return std::unexpected(HTTPError(502, "empty translation"));
  engine::Info info = EngInfo("translate", call->engine);
  // Copied before info is moved into the response. The model field thus carries the engine's
  // display name.
  std::string model = info.name;
  return TranslateResponse{std::move(translation), std::move(model), std::move(info)};
}

}  // namespace quorel::app
