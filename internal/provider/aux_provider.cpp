/*
 * Chooses the provider for side calls and wraps its client in a ModelMapper that forces one model.
 */
#include "internal/provider/aux_provider.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/model_mapper.h"
#include "internal/provider/openai_compat.h"

namespace quorel::provider {

std::shared_ptr<Provider> NewLocalAux(const LocalAuxSettings& local) {
  // Resolved once, so the client's default and the forced model are the same.
  std::string model(local.model.empty() ? kOpenAIDefaultModel : local.model);
  std::shared_ptr<Provider> client = NewOpenAICompat(local.key, local.url, model);
  return std::make_shared<ModelMapper>(std::move(client), std::move(model));
}

std::shared_ptr<Provider> BuildAuxProvider(const AuxSettings& settings) {
  // Normalised first: "  Local " selects "local".
  const std::string m = base::ToLowerAscii(base::TrimSpace(settings.mode));
  if (m == "local") return NewLocalAux(settings.local);
  if (m == "active") return nullptr;
  // Tested after "active", which therefore gives null with or without a key.
  if (settings.deepseek_key.empty()) return NewLocalAux(settings.local);
  std::shared_ptr<Provider> client =
      NewDeepSeek(settings.deepseek_key, {WithBaseURL(settings.deepseek_url)});
  return std::make_shared<ModelMapper>(std::move(client), std::string(kAuxDeepSeekModel));
}

}  // namespace quorel::provider
