/*
 * Picks the providers for auxiliary calls, such as summaries of tool output, and for document
 * work. Keys, addresses and models are gathered first, with explicit sources ahead of environment
 * variables, and the builders then work from that one DocKeys value. Document work can be served
 * by one provider that tries DeepSeek and then the local server, or by a list of separate engine
 * candidates in the same order. ClassifyProvider turns a built provider back into the id, name and
 * kind shown for it.
 */
#include "internal/app/side_providers.h"

#include "internal/app/env.h"
#include "internal/app/env_providers.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/aux_provider.h"
#include "internal/provider/chain.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/model_mapper.h"
#include "internal/provider/openai_compat.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Both arguments are evaluated before the call, so a Getenv passed as the fallback runs even when
// the first value wins.
std::string Or(std::string a, std::string b) { return a.empty() ? b : a; }

// Null means no key, and callers use that to leave DeepSeek out. The mapper is given the flash
// model.
std::shared_ptr<provider::Provider> DocDeepSeek(const DocKeys& keys) {
  if (keys.deepseek.empty()) return nullptr;
  return std::make_shared<provider::ModelMapper>(
      provider::NewDeepSeek(keys.deepseek, {provider::WithBaseURL(keys.deepseek_url)}),
      std::string(provider::kDeepSeekFlashModel));
}

std::string LocalModel(const DocKeys& keys) {
  return Or(keys.local_model, std::string(provider::kOpenAIDefaultModel));
}

EngineInfo DeepSeekInfo() {
  return {.id = "deepseek", .name = "DeepSeek", .kind = "api", .free = false};
}

EngineInfo LocalInfo(const std::string& model) {
  return {.id = "local", .name = "Локальная (" + model + ")", .kind = "local", .free = true};
}

// Has no key check, unlike DocDeepSeek, so a local provider is built even when no local key is
// set.
std::shared_ptr<provider::Provider> DocLocal(const DocKeys& keys) {
  return provider::NewLocalAux(
      {.key = keys.local_key, .url = keys.local_url, .model = LocalModel(keys)});
}

}  // namespace

DocKeys ResolveDocKeys(const base::Context& ctx, session::SqliteSessionStore* store,
                       const AuxSources& sources) {
  DocKeys keys;
  keys.deepseek = Or(sources.deepseek_key, Getenv("DEEPSEEK_API_KEY"));
  // The saved secret is read only after both the explicit source and the environment came up
  // empty. The local values below have no such third step.
  if (keys.deepseek.empty()) keys.deepseek = SavedSecret(ctx, store, "deepseek_api_key");
  keys.deepseek_url = DeepSeekBaseURL(ctx, store, sources.deepseek_url);
  keys.local_key = Or(sources.local_key, Getenv("OPENAI_API_KEY"));
  keys.local_url = Or(sources.local_url, Getenv("OPENAI_BASE_URL"));
  keys.local_model = Or(sources.local_model, Getenv("OPENAI_MODEL"));
  return keys;
}

AuxChoice ResolveAuxProvider(const base::Context& ctx, session::SqliteSessionStore* store,
                             const AuxSources& sources) {
  std::string mode(base::TrimSpace(sources.mode));
  // The mode comes from the first non-blank of the caller's source, the environment and the stored
  // setting, each trimmed, so "  " counts as unset.
  if (mode.empty()) mode = base::TrimSpace(Getenv("QUOREL_AUX_PROVIDER"));
  if (mode.empty() && store != nullptr) {
    // A failed read is treated like a missing setting and leads to the default mode.
    if (auto cfg = store->GetConfig(ctx)) {
      if (auto it = cfg->find("aux_provider"); it != cfg->end()) mode = base::TrimSpace(it->second);
    }
  }
  if (mode.empty()) mode = "deepseek";
  const DocKeys keys = ResolveDocKeys(ctx, store, sources);
  // Only warns. The mode stays "deepseek", and BuildAuxProvider gets the local settings to fall
  // back on.
  if (mode == "deepseek" && keys.deepseek.empty()) {
    base::LogLine(fmt::format(
        "⚠ вспомогательный провайдер: режим {}, но ключ DeepSeek не задан — вспомогательные "
        "вызовы (сводки вывода инструментов, краткие пересказы) пойдут на локальный сервер. "
        "Введите ключ DeepSeek в Настройках (или DEEPSEEK_API_KEY), либо выберите режим "
        "переменной QUOREL_AUX_PROVIDER=local|active или настройкой aux_provider",
        base::Quote(mode)));
  }
  // The local model is passed as found, possibly empty; the default from LocalModel is applied
  // only for documents.
  auto p = provider::BuildAuxProvider(
      {.mode = mode,
       .deepseek_key = keys.deepseek,
       .deepseek_url = keys.deepseek_url,
       .local = {.key = keys.local_key, .url = keys.local_url, .model = keys.local_model}});
  // Null is a valid outcome and means that auxiliary calls use the active provider.
  if (p != nullptr) {
    base::LogLine(fmt::format(
        "▲ вспомогательный провайдер (сводки вывода инструментов, пересказы): {} (режим {})",
        p->Name(), base::Quote(mode)));
  } else {
    base::LogLine(fmt::format(
        "▲ вспомогательный провайдер не задан (режим {}) — вспомогательные вызовы идут к "
        "активному провайдеру",
        base::Quote(mode)));
  }
  return {std::move(p), mode};
}

std::shared_ptr<provider::Provider> BuildDocProvider(const DocKeys& keys) {
  auto local = DocLocal(keys);
  auto ds = DocDeepSeek(keys);
  if (ds == nullptr) return local;
  // The order is the order of trying, and the local server comes last.
  return std::make_shared<provider::Chain>(
      std::vector<std::shared_ptr<provider::Provider>>{std::move(ds), std::move(local)});
}

std::vector<EngineCandidate> ProviderChainCandidates(const std::shared_ptr<provider::Provider>& p) {
  std::vector<EngineCandidate> out;
  if (p == nullptr) return out;
  std::vector<std::shared_ptr<provider::Provider>> members{p};
  // A chain is replaced by its members, one level deep; any other provider stays a list of one.
  if (const auto* chain = dynamic_cast<const provider::Chain*>(p.get())) members = chain->Members();
  // The candidate keeps the member itself, mapper included, even though its info describes the
  // provider inside.
  for (auto& m : members) out.push_back({ClassifyProvider(*m), m});
  return out;
}

std::vector<EngineCandidate> DocEngineCandidates(const DocKeys& keys) {
  std::vector<EngineCandidate> out;
  if (auto ds = DocDeepSeek(keys)) {
    // The reference is used only within this block, because the next emplace_back may move the
    // elements and leave it dangling.
    EngineCandidate& c = out.emplace_back();
    c.info = DeepSeekInfo();
    c.provider = std::move(ds);
  }
  // Added without a condition, so the list is never empty.
  EngineCandidate& local = out.emplace_back();
  local.info = LocalInfo(LocalModel(keys));
  local.provider = DocLocal(keys);
  return out;
}

EngineInfo ClassifyProvider(const provider::Provider& p) {
  if (dynamic_cast<const provider::DeepSeek*>(&p) != nullptr) return DeepSeekInfo();
  if (const auto* oa = dynamic_cast<const provider::OpenAICompat*>(&p)) {
    const std::string model = oa->DefaultModel();
    // The address decides, not the type: the same OpenAI-compatible class counts as local and free
    // at a local URL, and as a paid API elsewhere, where model "m" gets the id "openai-m".
    if (provider::IsLocalBaseURL(oa->BaseURL())) return LocalInfo(model);
    return {.id = "openai-" + model, .name = model, .kind = "api", .free = false};
  }
  if (const auto* mapper = dynamic_cast<const provider::ModelMapper*>(&p)) {
    // Looks through the wrapper, so a mapped DeepSeek is still reported as DeepSeek; nested
    // mappers are unwrapped one by one.
    return ClassifyProvider(*mapper->Inner());
  }
  return {.id = p.Name(), .name = p.Name(), .kind = "api", .free = false};
}

}  // namespace quorel::app
