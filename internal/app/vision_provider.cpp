/*
 * Picks the cloud client that reads images and sends it one image. ChooseVisionProvider goes from
 * the most specific source to the least: the separate recognition provider, the registry's
 * connected clients, then clients built from stored settings. The resulting VisionProvider wraps a
 * general provider pointer and finds the concrete client by dynamic_cast at each use. CallVision
 * then reads through it and splits the answer into text and blocks.
 */
#include "internal/app/vision_provider.h"

#include <utility>

#include "internal/app/env_providers.h"
#include "internal/app/provider_defaults.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/registry.h"

namespace quorel::app {
namespace {

// A missing key and an empty value look the same to callers, so with Or() a setting stored as ""
// also takes the fallback.
std::string Setting(const std::map<std::string, std::string>& s, std::string_view key) {
  auto it = s.find(std::string(key));
  return it == s.end() ? std::string() : it->second;
}

std::string Or(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

// The two types here must match the casts in BaseURL() and Read(); a new kind of client has to be
// added in all three places.
bool VisionProvider::Supports(const provider::Provider& p) {
  return dynamic_cast<const provider::OpenAICompat*>(&p) != nullptr ||
         dynamic_cast<const provider::AnthropicCompat*>(&p) != nullptr;
}

std::string VisionProvider::BaseURL() const {
  // dynamic_cast of a null pointer gives null, so an empty p_ passes both casts and ends with "".
  if (auto* o = dynamic_cast<provider::OpenAICompat*>(p_.get())) return o->BaseURL();
  if (auto* a = dynamic_cast<provider::AnthropicCompat*>(p_.get())) return a->BaseURL();
  return "";
}

std::string VisionProvider::DefaultModel() const { return p_ ? p_->DefaultModel() : ""; }

std::string VisionProvider::Name() const { return p_ ? p_->Name() : ""; }

bool VisionProvider::IsOCRPreset() const {
  if (p_ == nullptr) return false;
  // The domain is looked for anywhere in the lowercased address. Either sign is enough, so the
  // preset reached through another address is still recognised by its model.
  if (base::ToLowerAscii(BaseURL()).find(kOCRPresetDomain) != std::string::npos) return true;
  return base::ToLowerAscii(base::TrimSpace(DefaultModel())) == kOCRPresetModel;
}

base::Result<std::string> VisionProvider::Read(const base::Context& ctx,
                                               std::string_view image_base64,
                                               std::string_view prompt,
                                               std::string_view mime) const {
  const bool preset = IsOCRPreset();
  const std::string_view used = preset ? kOCRPresetPrompt : prompt;
  if (auto* o = dynamic_cast<provider::OpenAICompat*>(p_.get())) {
    // Only this branch sends options, among them the prompt placed before the image; other
    // OpenAI-compatible providers go through the plain Vision call below.
    if (preset) {
      provider::VisionOptions opt;
      opt.temperature = 0;
      opt.skip_special_tokens = false;
      opt.max_tokens = 0;
      opt.text_before_image = true;
      return o->VisionWithOptions(ctx, image_base64, used, mime, "", opt);
    }
    return o->Vision(ctx, image_base64, used, mime, "");
  }
  if (auto* a = dynamic_cast<provider::AnthropicCompat*>(p_.get())) {
    return a->Vision(ctx, image_base64, used, mime, "");
  }
  // Reached when p_ is null or holds another type of client. Name() copes with null, so the
  // message can be formed in both cases.
  return base::Fail("provider {} cannot read images", Name());
}

base::Result<VisionProvider> ChooseVisionProvider(const std::map<std::string, std::string>& s,
                                                  const provider::Registry* registry) {
  // A missing key ends the choice with an error instead of moving on, so images do not go to a
  // provider other than the one selected. Empty address and model settings fall back to the
  // preset's constants, the same ones IsOCRPreset() looks for.
  if (Setting(s, "vision_mode") == "own") {
    const std::string key = Setting(s, "vision_api_key");
    if (key.empty()) return base::Fail("{}", kVisionOwnKeyMissingText);
    return VisionProvider(std::make_shared<provider::OpenAICompat>(
        key, Or(Setting(s, "vision_base_url"), kOCRPresetBaseURL),
        Or(Setting(s, "vision_model"), kOCRPresetModel),
        std::vector<provider::OpenAIOption>{provider::WithOpenAIName("vision")}));
  }
  if (registry != nullptr) {
    // An entry is taken only when it is of the expected client type and has a key; otherwise the
    // search goes on. The raw pointer is for the check alone, and the shared pointer is what moves
    // into the result.
    if (std::shared_ptr<provider::Provider> p = registry->Get("openai")) {
      auto* o = dynamic_cast<provider::OpenAICompat*>(p.get());
      if (o != nullptr && o->APIKeyConfigured()) return VisionProvider(std::move(p));
    }
    if (std::shared_ptr<provider::Provider> p = registry->Get("anthropic")) {
      auto* a = dynamic_cast<provider::AnthropicCompat*>(p.get());
      if (a != nullptr && a->APIKeyConfigured()) return VisionProvider(std::move(p));
    }
  }
  // The prefix forms the setting names, such as openai_api_key. With only anthropic_api_key
  // stored, the first pass is skipped and the second builds the client; with both stored, "openai"
  // wins.
  for (std::string_view prefix : {"openai", "anthropic"}) {
    const std::string key = Setting(s, fmt::format("{}_api_key", prefix));
    if (key.empty()) continue;
    const std::string header = Setting(s, fmt::format("{}_session_header", prefix));
    const std::string extra_key = fmt::format("{}_extra_headers", prefix);
    std::map<std::string, std::string> extra =
        ParseExtraHeadersLogged(extra_key, Setting(s, extra_key));
    const std::string base = Setting(s, fmt::format("{}_base_url", prefix));
    const std::string model = Setting(s, fmt::format("{}_model", prefix));
    if (prefix == "openai") {
      std::vector<provider::OpenAIOption> opts{provider::WithOpenAIName("openai")};
      if (!header.empty()) opts.push_back(provider::WithOpenAISessionHeader(header));
      if (!extra.empty()) opts.push_back(provider::WithOpenAIExtraHeaders(std::move(extra)));
      return VisionProvider(std::make_shared<provider::OpenAICompat>(
          key, Or(base, kOpenAIBaseURL), Or(model, kOpenAIDefaultModelRemote), std::move(opts)));
    }
    // Only "anthropic" gets here, as the branch above returns.
    std::vector<provider::AnthropicOption> opts{provider::WithAnthropicName("anthropic")};
    if (!header.empty()) opts.push_back(provider::WithAnthropicSessionHeader(header));
    if (!extra.empty()) opts.push_back(provider::WithAnthropicExtraHeaders(std::move(extra)));
    return VisionProvider(std::make_shared<provider::AnthropicCompat>(
        key, Or(base, provider::kAnthropicDefaultBaseURL),
        Or(model, provider::kAnthropicDefaultModel), std::move(opts)));
  }
  return base::Fail("{}", kVisionNoProviderText);
}

base::Result<VisionText> CallVision(const base::Context& ctx, const VisionProvider& p,
                                    std::string_view image_base64, std::string_view prompt,
                                    std::string_view mime) {
  QUOREL_ASSIGN_OR_RETURN(std::string answer, p.Read(ctx, image_base64, prompt, mime));
  // The answer is parsed whichever provider gave it, not just for the preset; a failed read has
  // already returned its error.
  docblocks::DetParse parsed = docblocks::ParseDetBlocks(answer);
  return VisionText{std::move(parsed.plain), std::move(parsed.blocks)};
}

}  // namespace quorel::app
