#pragma once
// Finding a chat model on the local Ollama server: the QUOREL_LOCAL_MODEL
// override, else the server's list of installed models, asked with a short
// bound. Never fails (no server means no model); blocks for at most the bound.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace quorel::provider {

// The local Ollama server's list of installed models.
inline constexpr std::string_view kOllamaTagsURL = "http://localhost:11434/api/tags";
// The bound on the whole exchange with the server.
inline constexpr base::Duration kOllamaDetectTimeout = std::chrono::seconds(2);

struct OllamaDetectOptions {
  std::string tags_url{kOllamaTagsURL};
  base::Duration timeout = kOllamaDetectTimeout;
};

// One installed model as the server lists it.
struct OllamaModel {
  std::string name{};
  std::vector<std::string> capabilities{};
};

struct OllamaDetection {
  std::string choice{};              // the chat model chosen; "" when none
  std::vector<std::string> names{};  // every model name found, in the server's order
};

// The chat model among `models` (names trimmed, unnamed ones skipped): the
// first with "completion" and without "vision", else the first with
// "completion", else the first; "" when there is none.
std::string ChooseOllamaChatModel(const std::vector<OllamaModel>& models);

// QUOREL_LOCAL_MODEL (trimmed) when set, without asking the server; else the
// server's models and the choice among them. A server that cannot be reached,
// answers another status than 200 or a body that does not decode within the
// bound gives nothing.
OllamaDetection DetectOllama(const base::Context& ctx, const OllamaDetectOptions& options = {});

// The server's installed models as listed, within the bound. Whatever the
// status, a body that decodes as a model list is taken; nullopt when the
// server cannot be reached in time or answers anything else.
std::optional<std::vector<OllamaModel>> ListOllamaModels(const base::Context& ctx,
                                                         const OllamaDetectOptions& options = {});

// The choice of DetectOllama.
std::string DetectOllamaChatModel(const base::Context& ctx,
                                  const OllamaDetectOptions& options = {});

}  // namespace quorel::provider
