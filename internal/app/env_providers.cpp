/*
 * Builds the model providers of start-up from config entries, environment variables and settings
 * saved in the store. BuildProviders turns config entries into a list, BuildEnvProvider chooses a
 * single provider together with its model, and RegisterEnvProviders fills a registry around a
 * ready-made primary and sets the active one. In the first two, a given value beats the
 * environment, which beats a saved or built-in one. Missing values travel as empty strings, so an
 * empty setting counts as not set.
 */
#include "internal/app/env_providers.h"

#include <nlohmann/json.hpp>

#include "internal/app/env.h"
#include "internal/app/provider_defaults.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/registry.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using provider::Provider;

// Removes all of them, not just one, so that "host/v1//" becomes "host/v1".
std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The order of the arguments is the order of precedence. They are all evaluated before the call,
// so a costly lookup such as a store read is better done separately, as the callers here do.
std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// The match is exact and case-sensitive; any other name sends BuildEnvProvider down its DeepSeek
// path.
bool IsOpenAIKind(std::string_view name) {
  for (std::string_view kind : {"groq", "local", "ollama", "openai", "openrouter"}) {
    if (name == kind) return true;
  }
  return false;
}

// An absent key and a saved empty value look the same to the caller.
std::string Saved(const std::map<std::string, std::string>& saved, std::string_view key) {
  auto it = saved.find(std::string(key));
  return it != saved.end() ? it->second : std::string();
}

}  // namespace

// Only the name "deepseek", compared without case or outer spaces, is special. All other entries,
// unnamed ones included, become OpenAI-compatible providers.
std::shared_ptr<Provider> BuildConfigProvider(const ProviderConfig& entry) {
  const std::string name = base::ToLowerAscii(base::TrimSpace(entry.name));
  if (name == "deepseek") {
    const std::string key = FirstNonEmpty({entry.api_key, Getenv("DEEPSEEK_API_KEY")});
    // DeepSeek is not built without a key. The branch below has no such check, so an
    // OpenAI-compatible entry may go without one.
    if (key.empty()) return nullptr;
    const std::string base_url = FirstNonEmpty({entry.base_url, Getenv("DEEPSEEK_BASE_URL")});
    std::vector<provider::DeepSeekOption> options;
    if (!base_url.empty()) options.push_back(provider::WithBaseURL(base_url));
    return provider::NewDeepSeek(key, std::move(options));
  }
  return provider::NewOpenAICompat(FirstNonEmpty({entry.api_key, Getenv("OPENAI_API_KEY")}),
                                   FirstNonEmpty({entry.base_url, Getenv("OPENAI_BASE_URL")}),
                                   FirstNonEmpty({entry.model, Getenv("OPENAI_MODEL"),
                                                  std::string(provider::kOpenAIDefaultModel)}));
}

// Keeps the order of the config but leaves out entries that gave null, so the result can be
// shorter than cfg.providers and its indexes need not match.
std::vector<std::shared_ptr<Provider>> BuildProviders(const AppConfig& cfg) {
  std::vector<std::shared_ptr<Provider>> out;
  for (const ProviderConfig& entry : cfg.providers) {
    if (auto p = BuildConfigProvider(entry)) out.push_back(std::move(p));
  }
  return out;
}

// "budget:2048" gives 2048. "budget:0", "budget:-5" and "budget:x" fail, as does a spec without
// the prefix.
base::Result<int64_t> ParseThinkingBudgetSpec(std::string_view spec) {
  constexpr std::string_view kPrefix = "budget:";
  if (!spec.starts_with(kPrefix)) return base::Fail(base::kInvalidArgument, "not a budget spec");
  auto n = base::ParseDecimalInt64(spec.substr(kPrefix.size()));
  if (!n || *n <= 0) {
    return base::Fail(base::kInvalidArgument, "invalid budget in {}", base::Quote(spec));
  }
  return *n;
}

// The saved address is read only when neither the argument nor the environment has one. An empty
// result means that no address was set anywhere, which BuildEnvProvider relies on.
std::string DeepSeekBaseURL(const base::Context& ctx, session::SqliteSessionStore* store,
                            std::string_view given) {
  std::string url = FirstNonEmpty({std::string(given), Getenv("DEEPSEEK_BASE_URL")});
  if (url.empty()) url = SavedSecret(ctx, store, "deepseek_base_url");
  return TrimTrailingSlashes(std::move(url));
}

// No store, a failed read and an absent key all give "", so callers treat a store error like a
// setting never made.
std::string SavedSecret(const base::Context& ctx, session::SqliteSessionStore* store,
                        std::string_view key) {
  if (store == nullptr) return "";
  auto cfg = store->GetConfig(ctx);
  if (!cfg) return "";
  return Saved(*cfg, key);
}

// Returns a provider and the model to use with it. An OpenAI-type name leads to that server, with
// deepseek-* models routed separately when possible; otherwise it is DeepSeek, or a local Ollama
// model when there is no key and no explicit choice.
ProviderChoice BuildEnvProvider(const base::Context& ctx, const EnvProviderPrefs& prefs,
                                session::SqliteSessionStore* store) {
  if (IsOpenAIKind(prefs.name)) {
    const std::string base_url = FirstNonEmpty({prefs.openai_url, Getenv("OPENAI_BASE_URL")});
    const std::string key = FirstNonEmpty({prefs.openai_key, Getenv("OPENAI_API_KEY")});
    const std::string model = FirstNonEmpty(
        {prefs.openai_model, Getenv("OPENAI_MODEL"), std::string(provider::kOpenAIDefaultModel)});
    std::string router = TrimTrailingSlashes(
        FirstNonEmpty({prefs.deepseek_openai_url, Getenv("DEEPSEEK_OPENAI_URL")}));
    // The public router would take the DeepSeek key past the host the user
    // pointed DeepSeek at.
    const std::string ds_url = DeepSeekBaseURL(ctx, store, prefs.deepseek_url);
    const bool own_deepseek = !ds_url.empty() && !provider::IsOfficialDeepSeekEndpoint(ds_url);
    // A router that was set explicitly is kept even when DeepSeek has its own host. With no
    // router, an empty or official DeepSeek address takes the default one, while a private host
    // leaves the router empty and so turns routing off below.
    if (router.empty() && !own_deepseek) router = std::string(kDeepSeekOpenAIURL);
    std::string ds_key = FirstNonEmpty({prefs.api_key, Getenv("DEEPSEEK_API_KEY")});
    if (ds_key.empty()) ds_key = SavedSecret(ctx, store, "deepseek_api_key");
    const bool omit = provider::OmitTemperatureFromEnv();
    std::vector<provider::OpenAIOption> options;
    // Routing needs both a key and a router. The other two branches differ only in the logged
    // reason: first the key is there but the router is not, then the key itself is missing.
    if (!ds_key.empty() && !router.empty()) {
      options.push_back(provider::WithOpenAIDeepSeekRouter(router, ds_key));
      options.push_back(provider::WithOpenAIOmitTemperature(omit));
      base::LogLine(fmt::format(
          "▲ провайдер: OpenAI-совместимый сервер {} (модель {}, модели deepseek-* идут на {})",
          base_url, model, router));
    } else if (!ds_key.empty()) {
      options.push_back(provider::WithOpenAIOmitTemperature(omit));
      base::LogLine(fmt::format(
          "▲ провайдер: OpenAI-совместимый сервер {} (модель {}; у DeepSeek здесь свой адрес, "
          "поэтому модели deepseek-* идут туда же — задайте DEEPSEEK_OPENAI_URL, чтобы они шли в "
          "DeepSeek)",
          base_url, model));
    } else {
      options.push_back(provider::WithOpenAIOmitTemperature(omit));
      base::LogLine(fmt::format(
          "▲ провайдер: OpenAI-совместимый сервер {} (модель {}; без ключа DeepSeek модели "
          "deepseek-* идут туда же — задайте DEEPSEEK_API_KEY, чтобы они шли в DeepSeek)",
          base_url, model));
    }
    if (omit) base::LogLine("▲ температура в запросах не передаётся (OPENAI_OMIT_TEMPERATURE)");
    return {provider::NewOpenAICompat(key, base_url, model, std::move(options)), model};
  }

  std::string key = FirstNonEmpty({prefs.api_key, Getenv("DEEPSEEK_API_KEY")});
  if (key.empty()) key = SavedSecret(ctx, store, "deepseek_api_key");
  // Ollama is looked for only as a last resort: a DeepSeek key from any source or an explicitly
  // named provider rules it out.
  if (key.empty() && !prefs.explicit_name) {
    const std::string local = provider::DetectOllamaChatModel(ctx, prefs.ollama);
    if (!local.empty()) {
      base::LogLine(fmt::format(
          "▲ ключа DeepSeek нет, провайдер не выбран — найдена локальная модель Ollama: {}",
          local));
      return {provider::NewOpenAICompat(std::string(provider::kOllamaPlaceholderKey), "", local),
              local};
    }
  }
  std::vector<provider::DeepSeekOption> options;
  const std::string base_url = DeepSeekBaseURL(ctx, store, prefs.deepseek_url);
  if (!base_url.empty()) options.push_back(provider::WithBaseURL(base_url));
  // Values below 1 mean that no budget was asked for, so no option is added.
  if (prefs.thinking_budget >= 1)
    options.push_back(provider::WithThinkingBudget(prefs.thinking_budget));
  const std::string spec = base::ToLowerAscii(base::TrimSpace(prefs.thinking_spec));
  if (spec.empty() || spec == "auto") {
    // the provider decides
  } else if (spec == "off" || spec == "disabled") {
    options.push_back(provider::WithThinkingOff());
    base::LogLine("▲ расширенное мышление DeepSeek выключено");
  } else if (auto budget = ParseThinkingBudgetSpec(prefs.thinking_spec)) {
    options.push_back(provider::WithThinkingBudget(*budget));
    base::LogLine(fmt::format("▲ расширенное мышление DeepSeek: бюджет {} токенов", *budget));
  } else {
    base::LogLine(fmt::format("⚠ thinking {}: ожидается auto | off | budget:N — использую auto",
                              base::Quote(prefs.thinking_spec)));
  }
  // Built even with an empty key, so that start-up can finish and the user can enter the key
  // afterwards, as the message below tells them.
  auto ds = provider::NewDeepSeek(key, std::move(options));
  if (key.empty()) {
    base::LogLine(
        "⚠️ API-ключ не задан. Введите его в карточке приветствия или в Настройках, либо "
        "задайте DEEPSEEK_API_KEY (или OPENAI_API_KEY вместе с OPENAI_BASE_URL)");
  }
  // NewDeepSeek gets no model; the choice goes back to the caller beside the provider.
  const std::string model =
      FirstNonEmpty({Getenv("QUOREL_MODEL"), std::string(provider::kDeepSeekFlashModel)});
  base::LogLine(fmt::format("▲ провайдер: DeepSeek (модель {})", model));
  return {std::move(ds), model};
}

// All or nothing: one value that is not a string fails the whole set. For {"A":"1","B":2} the
// error names "B" and its type, and "A" is not returned either.
base::Result<std::map<std::string, std::string>> ParseExtraHeaders(std::string_view text) {
  auto fail = [](std::string_view cause) {
    return base::Fail(base::kInvalidArgument, "expected a JSON object of string values: {}", cause);
  };
  auto parsed = base::ParseJson(text);
  if (!parsed) return fail(parsed.error().What());
  if (!parsed->is_object()) return fail(fmt::format("got {}", parsed->type_name()));
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string())
      return fail(fmt::format("value of {} is {}", base::Quote(name), value.type_name()));
    out[name] = value.get<std::string>();
  }
  return out;
}

// Blank text means no headers and is not logged, whereas ParseExtraHeaders would report it as bad
// JSON. Malformed text is logged under its setting's key and also gives an empty map, so a typing
// error does not keep the provider from being registered.
std::map<std::string, std::string> ParseExtraHeadersLogged(std::string_view key,
                                                           std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  auto parsed = ParseExtraHeaders(text);
  if (!parsed) {
    base::Log("config", "{}: {} — дополнительные заголовки не применены", key,
              parsed.error().What());
    return {};
  }
  return std::move(*parsed);
}

// Works in a fixed order: providers from the environment, a detected Ollama model, the primary,
// then those saved in the store, and at the end the saved choice of the active one.
void RegisterEnvProviders(const base::Context& ctx, provider::Registry& registry,
                          std::shared_ptr<Provider> primary, session::SqliteSessionStore* store,
                          const provider::OllamaDetectOptions& ollama) {
  // The key alone decides whether the provider is registered; address and model have defaults.
  if (const std::string key = Getenv("QWEN_API_KEY"); !key.empty()) {
    registry.Add(provider::NewOpenAICompat(
        key, FirstNonEmpty({Getenv("QWEN_BASE_URL"), std::string(kQwenBaseURL)}),
        FirstNonEmpty({Getenv("QWEN_MODEL"), std::string(kQwenDefaultModel)}),
        {provider::WithOpenAIName("qwen")}));
  }
  if (const std::string key = Getenv("OPENAI_API_KEY"); !key.empty()) {
    registry.Add(provider::NewOpenAICompat(
        key, FirstNonEmpty({Getenv("OPENAI_BASE_URL"), std::string(kOpenAIBaseURL)}),
        FirstNonEmpty({Getenv("OPENAI_MODEL"), std::string(kOpenAIDefaultModelRemote)}),
        {provider::WithOpenAIName("openai")}));
  }
  // Unlike in BuildEnvProvider, a local model is looked for whatever keys exist, because here it
  // is one more entry to choose from.
  if (const std::string local = provider::DetectOllamaChatModel(ctx, ollama); !local.empty()) {
    registry.Add(provider::NewOpenAICompat(std::string(provider::kOllamaPlaceholderKey), "", local,
                                           {provider::WithOpenAIName("ollama")}));
  }
  const std::string primary_name = primary != nullptr ? primary->Name() : "";
  // The primary is added before SetActive, which picks a provider by its registered name. A
  // failure is only logged.
  registry.Add(primary);
  if (auto r = registry.SetActive(primary_name); !r) {
    base::LogLine(fmt::format("⚠ не удалось выставить дефолтный провайдер {}: {}", primary_name,
                              r.error().What()));
  }
  // Without a store, or when its config cannot be read, the work ends here with the environment's
  // providers and the primary registered.
  if (store == nullptr) return;
  auto saved_or = store->GetConfig(ctx);
  if (!saved_or) return;
  const auto& saved = *saved_or;
  if (const std::string key = Saved(saved, "bazaarlink_api_key"); !key.empty()) {
    registry.Add(provider::NewOpenAICompat(key, std::string(kBazaarlinkBaseURL),
                                           std::string(kBazaarlinkModel),
                                           {provider::WithOpenAIName("bazaarlink")}));
  }
  // Uses the same name, "openai", as the provider built from OPENAI_API_KEY above, but takes its
  // address, model and headers from the saved settings.
  if (const std::string key = Saved(saved, "openai_api_key"); !key.empty()) {
    registry.Add(provider::NewOpenAICompat(
        key, FirstNonEmpty({Saved(saved, "openai_base_url"), std::string(kOpenAIBaseURL)}),
        FirstNonEmpty({Saved(saved, "openai_model"), std::string(kOpenAIDefaultModelRemote)}),
        {provider::WithOpenAIName("openai"),
         provider::WithOpenAISessionHeader(Saved(saved, "openai_session_header")),
         provider::WithOpenAIExtraHeaders(ParseExtraHeadersLogged(
             "openai_extra_headers", Saved(saved, "openai_extra_headers")))}));
  }
  if (const std::string key = Saved(saved, "anthropic_api_key"); !key.empty()) {
    registry.Add(provider::NewAnthropicCompat(
        key,
        FirstNonEmpty(
            {Saved(saved, "anthropic_base_url"), std::string(provider::kAnthropicDefaultBaseURL)}),
        FirstNonEmpty(
            {Saved(saved, "anthropic_model"), std::string(provider::kAnthropicDefaultModel)}),
        {provider::WithAnthropicName("anthropic"),
         provider::WithAnthropicSessionHeader(Saved(saved, "anthropic_session_header")),
         provider::WithAnthropicExtraHeaders(ParseExtraHeadersLogged(
             "anthropic_extra_headers", Saved(saved, "anthropic_extra_headers")))}));
  }
  // Must come after the saved providers are registered, or a choice of one of them would be
  // refused. A refused choice is logged and no other provider is activated in its place.
  if (const std::string choice = Saved(saved, "provider"); !choice.empty()) {
    if (registry.SetActive(choice)) {
      base::LogLine(fmt::format("▲ активный провайдер из конфига: {}", choice));
    } else {
      base::LogLine(fmt::format("⚠ сохранённый провайдер {} недоступен — использую {}",
                                base::Quote(choice), primary_name));
    }
  }
}

}  // namespace quorel::app
