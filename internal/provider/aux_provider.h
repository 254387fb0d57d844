#pragma once
// The auxiliary provider: the cheap or local model the agent uses for side
// calls (summaries of tool outputs, recaps) instead of the active provider.
// Building it does not block and never fails.

#include <memory>
#include <string>
#include <string_view>

#include "internal/provider/provider.h"

namespace quorel::provider {

// The model the DeepSeek auxiliary provider is forced to.
inline constexpr std::string_view kAuxDeepSeekModel = "deepseek-v4-flash";

// By `mode` (trimmed, any case): "local" gives the local auxiliary provider;
// "active" gives none (the caller uses the active provider); any other mode
// gives the DeepSeek client at `ds_url` (empty: the public address) forced to
// kAuxDeepSeekModel, or the local provider when `ds_key` is empty.
std::shared_ptr<Provider> BuildAuxProvider(std::string_view mode, std::string_view ds_key,
                                           std::string_view ds_url, std::string_view local_key,
                                           std::string_view local_url,
                                           std::string_view local_model);

// An OpenAI-compatible client for `local_url` with `local_key` (empty: the
// local Ollama server, no key) forced to `local_model` ("llama3.2" when empty).
std::shared_ptr<Provider> NewLocalAux(std::string_view local_key, std::string_view local_url,
                                      std::string_view local_model);

}  // namespace quorel::provider
