#pragma once
// The cloud side of image recognition: which provider reads images, chosen
// from the stored settings and the provider registry, and one call to it with
// the rules of the cloud OCR preset. Providers built here are made anew for
// each call; providers from the registry are shared (and thread-safe).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/docblocks/det_blocks.h"

namespace quorel::provider {
class Provider;
class Registry;
}  // namespace quorel::provider

namespace quorel::app {

// The cloud OCR preset: its default address, the domain that marks it and
// its model.
inline constexpr std::string_view kOCRPresetBaseURL = "https://immers.cloud/v1/endpoints/generate";
inline constexpr std::string_view kOCRPresetDomain = "immers.cloud";
inline constexpr std::string_view kOCRPresetModel = "unlimited-ocr";
// The prompt the preset is sent instead of the caller's.
inline constexpr std::string_view kOCRPresetPrompt = "<image>document parsing.";

inline constexpr std::string_view kVisionOwnKeyMissingText =
    "выбран отдельный провайдер распознавания — введите его ключ (Настройки → Распознавание)";
inline constexpr std::string_view kVisionNoProviderText =
    "для распознавания нужен мультимодальный провайдер (ключ OpenAI-совместимого или Claude в "
    "настройках) или локальная VLM";

// A provider that can read images: an OpenAI-compatible or an Anthropic-wire
// client.
class VisionProvider {
 public:
  explicit VisionProvider(std::shared_ptr<provider::Provider> p) : p_(std::move(p)) {}
  // Whether `p` can read images at all.
  static bool Supports(const provider::Provider& p);

  std::string BaseURL() const;
  std::string DefaultModel() const;
  std::string Name() const;
  // Whether it is the cloud OCR preset: its address holds the preset's
  // domain, or its model is "unlimited-ocr" (trimmed, any case).
  bool IsOCRPreset() const;
  // One image read with `prompt`; the preset gets its own prompt (and, for
  // the OpenAI-compatible client, its options) instead.
  base::Result<std::string> Read(const base::Context& ctx, std::string_view image_base64,
                                 std::string_view prompt, std::string_view mime) const;

 private:
  std::shared_ptr<provider::Provider> p_;
};

// The cloud provider for recognition: the separate one of vision_mode "own"
// (and only it), else the registry's connected "openai" then "anthropic"
// entry, else one built from the openai_ then the anthropic_ settings.
// Errors carry kVisionOwnKeyMissingText or kVisionNoProviderText.
base::Result<VisionProvider> ChooseVisionProvider(
    const std::map<std::string, std::string>& settings, const provider::Registry* registry);

struct VisionText {
  std::string text;
  std::vector<docblocks::DetBlock> blocks;
};
// One cloud read; grounded answers are split into plain text and blocks.
base::Result<VisionText> CallVision(const base::Context& ctx, const VisionProvider& p,
                                    std::string_view image_base64, std::string_view prompt,
                                    std::string_view mime);

}  // namespace quorel::app
