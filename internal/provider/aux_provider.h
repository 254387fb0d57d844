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

// Where the local auxiliary model is served: an OpenAI-compatible server.
struct LocalAuxSettings {
  std::string key{};    // empty: none (the local Ollama server takes none)
  std::string url{};    // empty: the local Ollama server
  std::string model{};  // empty: "llama3.2"
};

// What the auxiliary provider is built from.
struct AuxSettings {
  // "local", "active" or anything else (DeepSeek); trimmed, any case.
  std::string mode{};
  std::string deepseek_key{};
  std::string deepseek_url{};  // empty: DeepSeek's public address
  LocalAuxSettings local{};
};

// By the mode: "local" gives the local auxiliary provider; "active" gives
// none (the caller uses the active provider); any other mode gives the
// DeepSeek client at the settings' address forced to kAuxDeepSeekModel, or
// the local provider when there is no DeepSeek key.
std::shared_ptr<Provider> BuildAuxProvider(const AuxSettings& settings);

// An OpenAI-compatible client for the local settings, forced to their model.
std::shared_ptr<Provider> NewLocalAux(const LocalAuxSettings& local);

}  // namespace quorel::provider
