#pragma once
// The engine manager of start-up: engines.json beside config.json, and the
// model functions "translate", "correct_text", "suggest_title" and
// "table_merge" with their candidates. The recognition functions are added
// by the service once it exists.

#include <filesystem>
#include <memory>

#include "internal/app/side_providers.h"
#include "internal/engine/manager.h"

namespace quorel::app {

// "translate" over the members of `primary` (itself when it is no chain);
// the document functions over DeepSeek (with a key) and the local model.
// The saved modes are loaded; a broken file is logged and leaves "auto".
std::unique_ptr<engine::Manager> NewEngineManager(
    const std::filesystem::path& config_path, const std::shared_ptr<provider::Provider>& primary,
    const DocKeys& doc_keys);

// Where the PDF module's local layout engine expects the llama.cpp server
// program when LLAMA_CPP_BINARY names none: in the per-machine folder.
std::filesystem::path DefaultLlamaServerPath();
// Whether the "surya" engine can run: LLAMA_CPP_BINARY is non-empty (its value
// is not examined), or anything exists at DefaultLlamaServerPath(). Asked
// anew on every call.
bool SuryaAvailable();

}  // namespace quorel::app
