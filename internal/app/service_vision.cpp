// Image description and the recognition probe: through the engine functions
// "vision" and "ocr", else the local lane and then the cloud provider.

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/probe_image.h"
#include "internal/app/service.h"
#include "internal/app/vision_provider.h"
#include "internal/base/base64.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Engine id reported when the service has no engine manager and answers through the local lane or
// the cloud provider itself.
constexpr std::string_view kLegacy = "legacy";

engine::Info LocalLegacy(const std::string& model) {
  return {std::string(kLegacy), "local: " + model, std::string(engine::kKindLocal), true};
}

engine::Info CloudLegacy(const VisionProvider& p) {
  return {std::string(kLegacy), p.DefaultModel(), std::string(engine::kKindAPI), false};
}

// True when `function` has no engine to try: none available, or the lookup of
// its engines failed (a function nobody registered, a stored mode naming an
// engine that is gone). The user then needs a provider, not a retry.
bool NoEngineFor(const engine::Manager& engines, std::string_view function,
                 const base::Error& run_error) {
  // The error is tested first, so Resolve runs only for other failures. When Resolve succeeds
  // there was an engine to try, and the caller reports the failure as the engine's own.
  return run_error.Is(engine::kNoAvailableEngine) || !engines.Resolve(function).has_value();
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  // The steady clock is not moved by changes to the wall clock, and the cast drops fractions: 1.9
  // ms becomes 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

void to_json(nlohmann::json& j, const VisionResponse& r) {
  j = nlohmann::json{{"description", r.description}, {"model", r.model}, {"engine", r.engine}};
  // Readers must treat "blocks" as optional: an answer without blocks has no such key, not an
  // empty array.
  if (!r.blocks.empty()) j["blocks"] = r.blocks;
}

void to_json(nlohmann::json& j, const VisionProbeResult& r) {
  j = nlohmann::json{{"ok", r.ok}};
  // A probe that failed before an answer has no "engine" key, while model, latency_ms and text are
  // written even then.
  if (r.engine) j["engine"] = *r.engine;
  j["model"] = r.model;
  j["latency_ms"] = r.latency_ms;
  j["text"] = r.text;
  j["expected"] = r.expected;
  j["matched"] = r.matched;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.blocks.empty()) j["blocks"] = r.blocks;
}

bool Service::OpenAIVisionConfigured(const base::Context& ctx) const {
  // Makes the same choice as the cloud step of Vision and ProbeVision, so it agrees with what they
  // would pick. It does not call the provider.
  return ChooseVisionProvider(StoredSettings(ctx), settings_.Registry()).has_value();
}

// Answers false when it cannot tell, that is without a session store or after a failed read, so
// callers then keep their general error text. A missing key and an empty one count the same.
bool Service::VisionOwnModeKeyMissing(const base::Context& ctx) const {
  if (sessions_ == nullptr) return false;
  base::Result<std::map<std::string, std::string>> s = sessions_->GetConfig(ctx);
  if (!s) return false;
  auto mode = s->find("vision_mode");
  if (mode == s->end() || mode->second != "own") return false;
  auto key = s->find("vision_api_key");
  return key == s->end() || key->second.empty();
}

base::Result<VisionResponse> Service::Vision(const base::Context& ctx,
                                             std::string_view image_base64, std::string_view prompt,
                                             std::string_view mime) const {
  // Compares the length of the base64 text, not of the image, and does so before decoding, so
  // oversized input costs no decoding. A text exactly at the limit passes.
  if (image_base64.size() > kVisionMaxBase64) {
    return std::unexpected(HTTPError(413, "image too large"));
  }
  // Decoding serves only as a check: the bytes are dropped and the base64 text is what travels on.
  if (!base::DecodeBase64(image_base64)) {
    return std::unexpected(HTTPError(400, "invalid image data"));
  }
  const std::string used_prompt(prompt.empty() ? kVisionDefaultPrompt : prompt);
  // Settings are read when an error is built, not up front. A missing own-mode key replaces
  // whatever fallback the caller passes.
  auto provider_text = [&](std::string_view fallback) {
    return std::string(VisionOwnModeKeyMissing(ctx) ? kVisionOwnKeyMissingText : fallback);
  };

  if (engines_ != nullptr) {
    // The manager tries only the engines that are available: asking them here
    // first would ask a local service twice.
    base::Result<engine::RunOutput> out = engines_->Run(
        ctx, "vision", VisionInput{std::string(image_base64), used_prompt, std::string(mime)});
    if (!out && NoEngineFor(*engines_, "vision", out.error())) {
      return std::unexpected(HTTPError(502, provider_text(kVisionNoProviderText)));
    }
    // The pointer form of any_cast gives null on another type instead of throwing, so a failed run
    // and an unexpected value share one branch. The pointer looks into `out`, hence the copies in
    // the response below.
    const auto* v = out ? std::any_cast<VisionOut>(&out->value) : nullptr;
    if (v == nullptr)
      return std::unexpected(HTTPError(502, provider_text("vision provider error")));
    return VisionResponse{v->text, v->model, EngInfo("vision", out->engine), v->blocks};
  }

  // Any outcome of the local lane other than an answer falls through to the cloud provider.
  LocalVisionAnswer local = TryLocalVision(ctx, image_base64, used_prompt, local_vision_);
  if (local.answered) {
    return VisionResponse{local.text, "local: " + local.model, LocalLegacy(local.model), {}};
  }
  base::Result<VisionProvider> p = ChooseVisionProvider(StoredSettings(ctx), settings_.Registry());
  if (!p) return std::unexpected(HTTPError(502, provider_text(kVisionNoProviderText)));
  base::Result<VisionText> t = CallVision(ctx, *p, image_base64, used_prompt, mime);
  if (!t) return std::unexpected(HTTPError(502, "vision provider error"));
  return VisionResponse{std::move(t->text), p->DefaultModel(), CloudLegacy(*p),
                        std::move(t->blocks)};
}

// Failures come back inside the result as `error`, not as an HTTP error as in Vision, so the
// caller always gets something to show.
VisionProbeResult Service::ProbeVision(const base::Context& ctx) const {
  VisionProbeResult r;
  base::Result<std::string> png = ProbeImage();
  if (!png) {
    r.error = "не удалось построить контрольную картинку: " + png.error().What();
    return r;
  }
  const std::string data = base::EncodeBase64(*png);
  // Started after the picture is drawn and encoded, so latency_ms covers only the recognition.
  const auto start = std::chrono::steady_clock::now();
  auto provider_text = [&](std::string_view fallback) {
    return std::string(VisionOwnModeKeyMissing(ctx) ? kVisionOwnKeyMissingText : fallback);
  };

  if (engines_ != nullptr) {
    base::Result<engine::RunOutput> out =
        engines_->Run(ctx, "ocr", VisionInput{data, std::string(kProbePrompt), "image/png"});
    r.latency_ms = MillisSince(start);
    if (!out) {
      r.error = provider_text(NoEngineFor(*engines_, "ocr", out.error()) ? kVisionNoProviderText
                                                                         : out.error().What());
      return r;
    }
    const auto* v = std::any_cast<VisionOut>(&out->value);
    if (v == nullptr) {
      r.error = "движок вернул неожиданный результат";
      return r;
    }
    r.text = v->text;
    r.model = v->model;
    r.blocks = v->blocks;
    r.engine = EngInfo("ocr", out->engine);
  } else {
    LocalVisionAnswer local = TryLocalVision(ctx, data, kProbePrompt, local_vision_);
    if (local.answered) {
      r.latency_ms = MillisSince(start);
      r.text = local.text;
      r.model = "local: " + local.model;
      r.engine = LocalLegacy(local.model);
    } else {
      base::Result<VisionProvider> p =
          ChooseVisionProvider(StoredSettings(ctx), settings_.Registry());
      if (!p) {
        r.latency_ms = MillisSince(start);
        // Needs no provider_text: in own mode without a key ChooseVisionProvider already returns
        // the own-key text.
        r.error = p.error().What();
        return r;
      }
      base::Result<VisionText> t = CallVision(ctx, *p, data, kProbePrompt, "image/png");
      r.latency_ms = MillisSince(start);
      if (!t) {
        r.error = t.error().What();
        return r;
      }
      r.text = std::move(t->text);
      r.blocks = std::move(t->blocks);
      r.model = p->DefaultModel();
      r.engine = CloudLegacy(*p);
    }
  }
  // A misread picture is not an error: an answer of "7931" leaves ok false and `error` empty, with
  // the text there to compare.
  r.matched = ProbeMatched(r.text, kProbeExpected);
  r.ok = r.matched;
  return r;
}

}  // namespace quorel::app
