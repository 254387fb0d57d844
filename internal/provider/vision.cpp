/*
 * Decides whether a model takes images, either from its name alone or by walking a provider, where
 * a group recurses into its members and the first blind one settles the answer.
 */
#include "internal/provider/vision.h"

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::provider {

bool VisionByModelName(std::string_view model) {
  const std::string name = base::ToLowerAscii(base::TrimSpace(model));
  return name.starts_with("claude") || name == "deepseek-v4-flash";
}

bool SupportsVision(const base::Context& ctx, Provider* provider, std::string_view model) {
  if (provider == nullptr || model.empty()) return false;

  if (auto* group = dynamic_cast<ProviderGroup*>(provider)) {
    bool asked = false;
    for (const std::shared_ptr<Provider>& member : group->Members()) {
      // A member that is not a ModelServer has no way to decline the model, so it is asked. A null
      // member casts to null as well and gets its false from the recursive call.
      if (auto* server = dynamic_cast<ModelServer*>(member.get());
          server != nullptr && !server->CanServeModel(model)) {
        continue;
      }
      asked = true;
      if (!SupportsVision(ctx, member.get(), model)) return false;
    }
    return asked;
  }

  base::Result<std::vector<ModelInfo>> models = provider->Models(ctx);
  if (!models) {
    base::Log("provider",
              "SupportsVision({}): Models failed: {} — считаем, что модель картинок не видит",
              model, models.error().What());
    return false;
  }
  for (const ModelInfo& info : *models) {
    // The id must match exactly, case included, unlike in the name rule.
    if (info.id == model) return info.vision;
  }
  return false;
}

}  // namespace quorel::provider
