#include "internal/provider/aux_provider.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/model_mapper.h"
#include "internal/provider/openai_compat.h"

namespace quorel::provider {

std::shared_ptr<Provider> NewLocalAux(std::string_view local_key, std::string_view local_url,
                                      std::string_view local_model) {
  std::string model(local_model.empty() ? kOpenAIDefaultModel : local_model);
  std::shared_ptr<Provider> client =
      NewOpenAICompat(std::string(local_key), std::string(local_url), model);
  return std::make_shared<ModelMapper>(std::move(client), std::move(model));
}

std::shared_ptr<Provider> BuildAuxProvider(std::string_view mode, std::string_view ds_key,
                                           std::string_view ds_url, std::string_view local_key,
                                           std::string_view local_url,
                                           std::string_view local_model) {
  const std::string m = base::ToLowerAscii(base::TrimSpace(mode));
  if (m == "local") return NewLocalAux(local_key, local_url, local_model);
  if (m == "active") return nullptr;
  if (ds_key.empty()) return NewLocalAux(local_key, local_url, local_model);
  std::shared_ptr<Provider> client =
      NewDeepSeek(std::string(ds_key), {WithBaseURL(std::string(ds_url))});
  return std::make_shared<ModelMapper>(std::move(client), std::string(kAuxDeepSeekModel));
}

}  // namespace quorel::provider
