/*
 * Settles what start-up needs from the build configuration, the environment variables and the
 * workspace configuration file, and returns it as one Startup. The file is loaded first because
 * the limits and the routing both read it. Its providers become the primary unless the trust rule
 * refuses them; with no primary from there, one is built from the environment. The registry is
 * filled last, since it is given that primary. A file that fails to load is logged and a refused
 * routing also leaves a warning, so neither stops start-up.
 */
#include "internal/app/startup.h"

#include "internal/app/env.h"
#include "internal/app/env_providers.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/chain.h"
#include "internal/provider/registry.h"

namespace quorel::app {
namespace {

// The zero value of T means "not given", so an explicit 0 cannot override a variable: Or(0, 4096)
// gives 4096, while Or(-1, 4096) keeps -1.
template <class T>
T Or(T given, std::optional<T> env) {
  if (given != T{}) return given;
  return env.value_or(T{});
}

}  // namespace

void LogTrustWarning(const TrustWarning& w) { base::LogLine("⚠ " + w.text); }

Startup SettleStartup(const base::Context& ctx, const BuildConfig& cfg,
                      const std::filesystem::path& workspace, session::SqliteSessionStore* store) {
  Startup s;
  s.workspace = workspace;

  std::string name = base::ToLowerAscii(cfg.provider_name);
  if (name.empty()) name = base::ToLowerAscii(Getenv("QUOREL_PROVIDER"));
  // Must be read before the default is filled in, or "deepseek" by default would look like the
  // user's own choice.
  const bool explicit_name = !name.empty();
  if (name.empty()) name = "deepseek";

  s.config_path = ResolveConfigPath(cfg.config_path, workspace.string());
  if (!s.config_path.empty()) {
    auto loaded = LoadAppConfig(s.config_path);
    if (loaded) {
      s.file = std::move(*loaded);
    } else {
      base::LogLine(fmt::format("⚠ {}: {} — конфиг проигнорирован", s.config_path.string(),
                                loaded.error().What()));
    }
  }
  // An absent file becomes default values here, so the limits need no check. s.file itself stays
  // empty, which the routing step below relies on.
  const AppConfig file = s.file.value_or(AppConfig{});

  // A configured value of zero or less counts as not given, and a variable that does not parse is
  // passed as 0.
  std::tie(s.max_tokens, s.limits.max_tokens) =
      MaxTokensLimit(cfg.max_tokens > 0, cfg.max_tokens, EnvAtoi("QUOREL_MAX_TOKENS").value_or(0),
                     file.max_tokens);
  std::tie(s.turn_timeout, s.limits.turn_timeout) =
      TurnTimeoutLimit(cfg.turn_timeout > 0, cfg.turn_timeout,
                       EnvParseFloat("QUOREL_TURN_TIMEOUT").value_or(0), file.turn_timeout);
  std::tie(s.request_timeout, s.limits.request_timeout) = RequestTimeoutLimit(
      cfg.request_timeout > 0, cfg.request_timeout,
      EnvParseFloat("QUOREL_REQUEST_TIMEOUT").value_or(0), file.request_timeout);
  s.limits.daily_budget =
      PickLimit(kLimitDailyBudget, cfg.daily_budget,
                EnvParseFloat("QUOREL_DAILY_BUDGET").value_or(0), file.daily_budget);
  s.limits.spend_limit =
      PickLimit(kLimitSpendLimit, cfg.spend_limit, EnvParseFloat("QUOREL_SPEND_LIMIT").value_or(0),
                file.spend_limit);
  // The count travels as a double, which is exact for whole numbers up to 2^53.
  s.limits.session_token_limit = PickLimit(
      kLimitSessionTokenLimit, double(cfg.session_token_limit),
      double(EnvAtoi("QUOREL_SESSION_TOKEN_LIMIT").value_or(0)), double(file.session_token_limit));
  s.limits.session_cost_limit =
      PickLimit(kLimitSessionCostLimit, cfg.session_cost_limit,
                EnvParseFloat("QUOREL_SESSION_COST_LIMIT").value_or(0), file.session_cost_limit);

  s.numbers.thinking_budget = Or(cfg.thinking_budget, EnvAtoi("QUOREL_THINKING_BUDGET"));
  s.numbers.tool_output_len = Or(cfg.tool_output_len, EnvAtoi("QUOREL_TOOL_OUTPUT_LEN"));
  s.numbers.context_window = Or(cfg.context_window, EnvAtoi("QUOREL_CONTEXT_WINDOW"));
  s.numbers.fold_budget = Or(cfg.fold_budget, EnvAtoi("QUOREL_FOLD_BUDGET"));
  // Or would keep a negative setting; here -5 with a variable of 8000 gives 8000.
  s.numbers.hard_context_cap_tokens = cfg.hard_context_cap_tokens >= 1
                                          ? cfg.hard_context_cap_tokens
                                          : EnvAtoi("QUOREL_HARD_CONTEXT_CAP").value_or(0);
  // A negative variable ends as 0, so the cap is either 0 or positive.
  if (s.numbers.hard_context_cap_tokens < 1) s.numbers.hard_context_cap_tokens = 0;
  s.numbers.local_lane_model =
      cfg.local_lane_model.empty() ? Getenv("QUOREL_LOCAL_LANE_MODEL") : cfg.local_lane_model;

  // Routing from the configuration file, under the trust rule.
  if (!s.config_path.empty() && s.file && !s.file->providers.empty()) {
    // One refused address drops the whole chain, local entries included; the limits taken from the
    // file above stay.
    const auto refused = UntrustedRemoteBaseURLs(!cfg.config_path.empty(), s.file->providers);
    if (!refused.empty()) {
      s.warnings.push_back(RoutingWarning(s.config_path, refused));
      LogTrustWarning(s.warnings.back());
    } else {
      auto built = BuildProviders(*s.file);
      if (!built.empty()) {
        // A single provider is used bare, so its name is its own and not "chain(...)".
        s.primary =
            built.size() == 1 ? built.front() : std::make_shared<provider::Chain>(std::move(built));
        s.default_model = s.file->providers.front().model;
        if (s.default_model.empty()) s.default_model = s.primary->DefaultModel();
        base::LogLine(fmt::format("▲ цепочка провайдеров из {}: {} (модель {})",
                                  s.config_path.string(), s.primary->Name(), s.default_model));
      }
    }
  }

  // Shared by the environment provider and the registry, so both get the same tags address.
  provider::OllamaDetectOptions ollama;
  if (!cfg.ollama_tags_url.empty()) ollama.tags_url = cfg.ollama_tags_url;
  if (s.primary == nullptr) {
    EnvProviderPrefs prefs{.name = name,
                           .explicit_name = explicit_name,
                           .openai_url = cfg.openai_url,
                           .openai_key = cfg.openai_key,
                           .openai_model = cfg.openai_model,
                           .deepseek_openai_url = cfg.deepseek_openai_url,
                           .deepseek_url = cfg.deepseek_url,
                           .api_key = cfg.api_key,
                           .thinking_budget = s.numbers.thinking_budget,
                           .thinking_spec = Getenv("QUOREL_THINKING"),
                           .ollama = ollama};
    ProviderChoice choice = BuildEnvProvider(ctx, prefs, store);
    s.primary = std::move(choice.provider);
    s.default_model = std::move(choice.model);
  }

  s.registry = std::make_shared<provider::Registry>();
  // The active provider in the registry may differ from s.primary, for example when a saved choice
  // names another registered one.
  RegisterEnvProviders(ctx, *s.registry, s.primary, store, ollama);
  return s;
}

}  // namespace quorel::app
