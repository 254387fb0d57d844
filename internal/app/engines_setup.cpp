/*
 * Creates the engine manager, registers the model functions with their candidate engines, and then
 * loads the saved modes.
 */
#include "internal/app/engines_setup.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace quorel::app {
namespace {

// Maps the app's candidates to the engine module's type, keeping their order and sharing each
// provider.
std::vector<engine::Candidate> Candidates(const std::vector<EngineCandidate>& from) {
  std::vector<engine::Candidate> out;
  for (const EngineCandidate& c : from) {
    out.push_back(
        {.engine = {.id = c.info.id, .name = c.info.name, .kind = c.info.kind, .free = c.info.free},
         .provider = c.provider});
  }
  return out;
}

}  // namespace

std::unique_ptr<engine::Manager> NewEngineManager(
    const std::filesystem::path& config_path, const std::shared_ptr<provider::Provider>& primary,
    const DocKeys& doc_keys) {
  // An empty config path stays empty; joining it would give a bare "engines.json" in the current
  // directory.
  auto m = std::make_unique<engine::Manager>(
      config_path.empty() ? std::filesystem::path() : config_path.parent_path() / "engines.json");
  m->RegisterFunction({"translate", "Перевод", Candidates(ProviderChainCandidates(primary))});
  const std::vector<engine::Candidate> doc = Candidates(DocEngineCandidates(doc_keys));
  m->RegisterFunction({"correct_text", "Коррекция текста", doc});
  m->RegisterFunction({"suggest_title", "Подбор имени документа", doc});
  m->RegisterFunction({"table_merge", "Сведение таблиц", doc});
  // A failed load is not fatal: the manager is still returned with the functions registered above.
  if (base::Result<> loaded = m->Load(); !loaded) {
    base::LogLine(fmt::format("⚠ engines.json: {}", loaded.error().What()));
  }
  return m;
}

}  // namespace quorel::app
