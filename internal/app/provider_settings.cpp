/*
 * Keeps the stored settings and the running providers in step. An update is validated, written to
 * the store and then applied to the registry, where a provider is changed in place or created and,
 * if a new key came with it, made active. Reads go the other way: stored values leave with their
 * keys masked, and model lists come from the active provider, or from the fallback when the
 * registry has none. Preferences live apart from this, in a JSON file with lenient reading.
 * Failures are returned as HTTP errors with a status.
 */
#include "internal/app/provider_settings.h"

#include <nlohmann/json.hpp>

#include "internal/app/env_providers.h"
#include "internal/app/http_error.h"
#include "internal/app/provider_defaults.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/http_headers.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/registry.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using Table = std::map<std::string, std::string>;

// The model list is asked of an outside service; the screen must not hang on it.
constexpr auto kModelsTimeout = std::chrono::seconds(30);
constexpr size_t kMaxPreferencesBytes = 1 << 20;

// Config masks the values of these keys before they leave the process. A new setting that holds a
// secret has to be added here, or it is returned in full.
constexpr std::string_view kMaskedKeys[] = {"deepseek_api_key", "bazaarlink_api_key",
                                            "openai_api_key", "anthropic_api_key",
                                            "vision_api_key"};

// Tells an absent key (null) from one present with an empty value, which Get below cannot.
// ApplyWire needs the difference to let a header be cleared. The pointer is into the table and
// lives no longer than its entry.
const std::string* Find(const Table& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it != t.end() ? &it->second : nullptr;
}

std::string Get(const Table& t, std::string_view key) {
  const std::string* v = Find(t, key);
  return v != nullptr ? *v : std::string();
}

bool NonEmpty(const Table& t, std::string_view key) { return !Get(t, key).empty(); }

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  // Rules out control characters, the space, DEL and all non-ASCII bytes; the separators are ruled
  // out next.
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Lets paths be appended with one slash: "host/v1//" becomes "host/v1".
std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

base::Error MultiProviderOff() { return HTTPError(400, "multi-provider not enabled"); }

}  // namespace

std::string MaskKey(std::string_view value) {
  if (value.empty()) return "";
  // 12 is the 8 leading plus the 4 trailing characters shown below, so the two parts never overlap
  // and a short value is not revealed. The 13 characters "abcdefghijklm" become "abcdefgh...jklm".
  if (value.size() <= 12) return "...";
  return std::string(value.substr(0, 8)) + "..." + std::string(value.substr(value.size() - 4));
}

bool IsMaskedSetting(std::string_view key) {
  for (std::string_view k : kMaskedKeys) {
    if (k == key) return true;
  }
  return false;
}

// Checks the session header and the extra headers found in the update itself, not those already
// stored. Absent and empty values pass, since an empty one clears the setting. The first violation
// is returned as a 400 that names the setting.
base::Result<> ValidateProviderHeaders(const Table& update, std::string_view prefix) {
  const std::string header_key = std::string(prefix) + "_session_header";
  if (const std::string name = Get(update, header_key); !name.empty()) {
    if (!IsToken(name)) {
      return HTTPError(
          400, fmt::format("{} {} is not a valid HTTP header name", header_key, base::Quote(name)));
    }
    // A well-formed name can still collide with a header the provider writes itself.
    if (provider::IsReservedHeader(name)) {
      return HTTPError(400, fmt::format("{} {} is set by the provider and cannot be used as the "
                                        "session header",
                                        header_key, base::Quote(name)));
    }
  }
  const std::string extra_key = std::string(prefix) + "_extra_headers";
  const std::string* extra = Find(update, extra_key);
  if (extra == nullptr || base::TrimSpace(*extra).empty()) return base::Ok();
  auto headers = ParseExtraHeaders(*extra);
  if (!headers) return HTTPError(400, fmt::format("{}: {}", extra_key, headers.error().What()));
  if (headers->size() > kMaxExtraHeaderCount) {
    return HTTPError(400, fmt::format("{}: {} headers is more than the {} allowed", extra_key,
                                      headers->size(), kMaxExtraHeaderCount));
  }
  // Names are checked before values, so the messages about a value quote a name already known to
  // be a valid token.
  for (const auto& [name, value] : *headers) {  // names in ascending order
    if (!IsToken(name)) {
      return HTTPError(
          400, fmt::format("{}: {} is not a valid HTTP header name", extra_key, base::Quote(name)));
    }
    if (provider::IsReservedHeader(name)) {
      return HTTPError(400, fmt::format("{}: {} is set by the provider and cannot be overridden",
                                        extra_key, base::Quote(name)));
    }
    if (value.size() > kMaxHeaderValueBytes) {
      return HTTPError(400, fmt::format("{}: value of {} is longer than {} bytes", extra_key,
                                        base::Quote(name), kMaxHeaderValueBytes));
    }
    // A line break would end the header line early and turn the rest of the value into further
    // header text.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return HTTPError(
          400, fmt::format("{}: value of {} contains a line break", extra_key, base::Quote(name)));
    }
  }
  return base::Ok();
}

// The store and the registry are kept as plain pointers and must outlive this object. Either may
// be null, which the public methods answer with an error or with the fallback.
ProviderSettings::ProviderSettings(session::SqliteSessionStore* store, provider::Registry* registry,
                                   FallbackProvider fallback, std::string deepseek_url)
    : store_(store),
      registry_(registry),
      fallback_(std::move(fallback)),
      deepseek_url_(std::move(deepseek_url)) {}

// The fallback also serves when a registry exists but has no active provider. The result may be
// null. The shared pointer keeps the provider alive for the caller even if another one becomes
// active meanwhile.
std::shared_ptr<provider::Provider> ProviderSettings::ActiveProvider() const {
  if (registry_ != nullptr) {
    if (auto p = registry_->Active()) return p;
  }
  return fallback_ ? fallback_() : nullptr;
}

base::Result<nlohmann::json> ProviderSettings::Config(const base::Context& ctx) const {
  if (store_ == nullptr) return HTTPError(500, "config store not available");
  auto cfg = store_->GetConfig(ctx);
  if (!cfg) return HTTPError(500, cfg.error().What());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : *cfg) {
    out[key] = IsMaskedSetting(key) ? MaskKey(value) : value;
  }
  // Set after the copy loop, so the computed flag wins over a stored entry of the same name. It is
  // also true for a key that never went through the store, as long as the provider reports it.
  out["has_api_key"] = APIKeyConfigured(ctx);
  return out;
}

// A non-empty key in the store settles the question. If there is none, or the store cannot be
// read, the active provider is asked.
bool ProviderSettings::APIKeyConfigured(const base::Context& ctx) const {
  if (store_ != nullptr) {
    if (auto cfg = store_->GetConfig(ctx)) {
      for (std::string_view k :
           {"deepseek_api_key", "bazaarlink_api_key", "openai_api_key", "anthropic_api_key"}) {
        if (NonEmpty(*cfg, k)) return true;
      }
      // The vision key counts only in "own" mode, the mode in which it is put to use.
      if (Get(*cfg, "vision_mode") == "own" && NonEmpty(*cfg, "vision_api_key")) return true;
    }
  }
  auto p = ActiveProvider();
  if (p == nullptr) return registry_ != nullptr || static_cast<bool>(fallback_);
  if (const auto* k = dynamic_cast<const provider::APIKeyConfigurer*>(p.get())) {
    return k->APIKeyConfigured();
  }
  // A provider that does not implement the key interface is taken to need no key.
  return true;
}

// Callers must have checked that both the registry and the store are set. The registry goes first:
// a name it refuses is answered with 400 and is not stored as the choice for the next start.
base::Result<> ProviderSettings::SwitchTo(const base::Context& ctx, std::string_view name) {
  if (auto r = registry_->SetActive(name); !r) return HTTPError(400, r.error().What());
  if (auto r = store_->SetConfig(ctx, "provider", name); !r)
    return HTTPError(500, r.error().What());
  return base::Ok();
}

base::Result<> ProviderSettings::UpdateConfig(const base::Context& ctx, const Table& update) {
  // Both wires are validated before anything is switched or written, so a refused header leaves
  // the store and the registry as they were.
  QUOREL_RETURN_IF_ERROR(ValidateProviderHeaders(update, "openai"));
  QUOREL_RETURN_IF_ERROR(ValidateProviderHeaders(update, "anthropic"));
  if (store_ == nullptr) return HTTPError(500, "config store not available");

  // Precedes the store writes, so an unknown provider name is rejected before the table is
  // touched.
  if (const std::string name = Get(update, "provider"); !name.empty()) {
    if (registry_ == nullptr) return MultiProviderOff();
    if (auto r = registry_->SetActive(name); !r) return HTTPError(400, r.error().What());
    base::Log("config", "provider switched to {}", base::Quote(name));
  }

  // Empty values are written too, which is how a setting is cleared. This has to precede
  // ApplyWire, which reads the table back from the store.
  for (const auto& [key, value] : update) {
    if (auto r = store_->SetConfig(ctx, key, value); !r) return HTTPError(500, r.error().What());
  }

  // A missing DeepSeek provider is created with the new key. One already registered is just made
  // active here; its key is replaced at the end of the method, through the active provider.
  if (const std::string key = Get(update, "deepseek_api_key"); !key.empty()) {
    if (registry_ == nullptr) return MultiProviderOff();
    if (registry_->Get("deepseek") == nullptr) {
      registry_->Add(provider::NewDeepSeek(
          key, {provider::WithBaseURL(DeepSeekBaseURL(ctx, store_, deepseek_url_))}));
    }
    QUOREL_RETURN_IF_ERROR(SwitchTo(ctx, "deepseek"));
  }

  if (const std::string key = Get(update, "bazaarlink_api_key"); !key.empty()) {
    if (registry_ == nullptr) return MultiProviderOff();
    auto existing = registry_->Get("bazaarlink");
    if (existing == nullptr) {
      // The service has a fixed address and default model, so the key is all an update has to
      // supply.
      registry_->Add(provider::NewOpenAICompat(key, std::string(kBazaarlinkBaseURL),
                                               std::string(kBazaarlinkModel),
                                               {provider::WithOpenAIName("bazaarlink")}));
    } else if (auto* oa = dynamic_cast<provider::OpenAICompat*>(existing.get())) {
      oa->UpdateAPIKey(key);
    }
    QUOREL_RETURN_IF_ERROR(SwitchTo(ctx, "bazaarlink"));
    if (auto r = store_->SetConfig(ctx, "bazaarlink_api_key", key); !r) {
      return HTTPError(500, r.error().What());
    }
  }

  // Each block with a new key makes its provider active, so the last one wins: DeepSeek, then
  // bazaarlink, openai, anthropic. An update with "provider" set to "deepseek" and an
  // anthropic_api_key ends with anthropic active.
  QUOREL_RETURN_IF_ERROR(ApplyWire(ctx, update, "openai"));
  QUOREL_RETURN_IF_ERROR(ApplyWire(ctx, update, "anthropic"));

  const std::string ds_key = Get(update, "deepseek_api_key");
  const std::string ds_url = Get(update, "deepseek_base_url");
  if (!ds_key.empty() || !ds_url.empty()) {
    auto active = ActiveProvider();
    // Works on the active provider, not on the one registered as "deepseek". A new base URL sent
    // while another provider is active is therefore stored but changes no running provider here.
    if (auto* ds = dynamic_cast<provider::DeepSeek*>(active.get())) {
      if (!ds_key.empty()) {
        ds->UpdateAPIKey(ds_key);
        base::Log("config", "DeepSeek API key updated");
      }
      if (!ds_url.empty()) {
        ds->UpdateBaseURL(TrimTrailingSlashes(ds_url));
        base::Log("config", "DeepSeek base URL updated");
      }
    }
  }
  return base::Ok();
}

// Brings one provider in line with the update. `prefix` is both the start of its setting names and
// its name in the registry. UpdateConfig has already checked that the store is set.
base::Result<> ProviderSettings::ApplyWire(const base::Context& ctx, const Table& update,
                                           std::string_view prefix) {
  const std::string p(prefix);
  // An empty key, address or model counts as not sent, but a header setting counts by its mere
  // presence: sending it empty must reach the running provider and remove the header there.
  const bool touched = NonEmpty(update, p + "_api_key") || NonEmpty(update, p + "_base_url") ||
                       NonEmpty(update, p + "_model") || Find(update, p + "_session_header") ||
                       Find(update, p + "_extra_headers");
  if (!touched) return base::Ok();
  if (registry_ == nullptr) return MultiProviderOff();
  auto stored_or = store_->GetConfig(ctx);
  if (!stored_or) return HTTPError(500, stored_or.error().What());
  const Table& stored = *stored_or;
  // For settings that cannot be empty: an empty value gives way to the stored one, and if that is
  // empty too, the defaults below apply.
  auto pick = [&](const std::string& key) {
    const std::string v = Get(update, key);
    return v.empty() ? Get(stored, key) : v;
  };
  // For settings that may be empty: a value in the update is taken even when it is "", so a header
  // can be removed.
  auto present_or_stored = [&](const std::string& key) {
    const std::string* v = Find(update, key);
    return v != nullptr ? *v : Get(stored, key);
  };
  const bool anthropic = prefix == "anthropic";
  // Taken from the update alone. Without a new key a running provider keeps its own, no provider
  // is created, and the active one stays as it is.
  const std::string key = Get(update, p + "_api_key");
  std::string base_url = pick(p + "_base_url");
  if (base_url.empty()) {
    base_url =
        anthropic ? std::string(provider::kAnthropicDefaultBaseURL) : std::string(kOpenAIBaseURL);
  }
  base_url = TrimTrailingSlashes(base_url);
  std::string model = pick(p + "_model");
  if (model.empty()) {
    model = anthropic ? std::string(provider::kAnthropicDefaultModel)
                      : std::string(kOpenAIDefaultModelRemote);
  }
  const std::string header = present_or_stored(p + "_session_header");
  const auto extra =
      ParseExtraHeadersLogged(p + "_extra_headers", present_or_stored(p + "_extra_headers"));

  // The pointer in `existing` must stay in scope, as the casts below yield raw pointers into the
  // same object. At most one of the two is set, and both are null when the name is unregistered or
  // held by a provider of another type.
  auto existing = registry_->Get(p);
  auto* oa = anthropic ? nullptr : dynamic_cast<provider::OpenAICompat*>(existing.get());
  auto* an = anthropic ? dynamic_cast<provider::AnthropicCompat*>(existing.get()) : nullptr;
  if (oa != nullptr) {
    if (!key.empty()) oa->UpdateAPIKey(key);
    // Address, model and headers are all set again, whether or not they changed; the values not
    // sent were filled in from the store above.
    oa->UpdateBaseURL(base_url);
    oa->UpdateModel(model);
    oa->UpdateSessionHeader(header);
    oa->UpdateExtraHeaders(extra);
  } else if (an != nullptr) {
    if (!key.empty()) an->UpdateAPIKey(key);
    an->UpdateBaseURL(base_url);
    an->UpdateModel(model);
    an->UpdateSessionHeader(header);
    an->UpdateExtraHeaders(extra);
  } else if (!key.empty()) {
    if (anthropic) {
      std::vector<provider::AnthropicOption> options{provider::WithAnthropicName(p)};
      if (!header.empty()) options.push_back(provider::WithAnthropicSessionHeader(header));
      if (!extra.empty()) options.push_back(provider::WithAnthropicExtraHeaders(extra));
      registry_->Add(provider::NewAnthropicCompat(key, base_url, model, std::move(options)));
    } else {
      std::vector<provider::OpenAIOption> options{provider::WithOpenAIName(p)};
      if (!header.empty()) options.push_back(provider::WithOpenAISessionHeader(header));
      if (!extra.empty()) options.push_back(provider::WithOpenAIExtraHeaders(extra));
      registry_->Add(provider::NewOpenAICompat(key, base_url, model, std::move(options)));
    }
  }
  // Comes after the provider has been added, since the registry must know the name to make it
  // active. Editing just the model, address or headers does not switch providers.
  if (!key.empty()) QUOREL_RETURN_IF_ERROR(SwitchTo(ctx, p));
  return base::Ok();
}

nlohmann::json ProviderSettings::Providers() const {
  nlohmann::json list = nlohmann::json::array();
  // With a registry the list comes from it alone, even when it is empty; the fallback is consulted
  // only when there is no registry at all.
  if (registry_ != nullptr) {
    for (const auto& p : registry_->List()) {
      list.push_back({{"name", p->Name()}, {"default_model", p->DefaultModel()}});
    }
    return {{"active", registry_->ActiveName()}, {"providers", std::move(list)}};
  }
  auto p = fallback_ ? fallback_() : nullptr;
  if (p == nullptr) return {{"active", ""}, {"providers", std::move(list)}};
  list.push_back({{"name", p->Name()}, {"default_model", p->DefaultModel()}});
  return {{"active", p->Name()}, {"providers", std::move(list)}};
}

base::Result<nlohmann::json> ProviderSettings::Models(const base::Context& ctx) const {
  auto p = ActiveProvider();
  if (p == nullptr) return HTTPError(503, "provider unavailable");
  auto [bounded, cancel] = base::WithTimeout(ctx, kModelsTimeout);
  // Releases the timeout's resources on all the return paths, including an early answer.
  base::ScopedCancel release(cancel);
  auto models = p->Models(bounded);
  if (!models) return HTTPError(500, models.error().What());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : *models) {
    list.push_back({{"id", m.id},
                    {"name", m.name},
                    {"provider", m.provider},
                    {"tier", m.tier},
                    {"vision", m.vision}});
  }
  nlohmann::json out = {
      {"provider", p->Name()}, {"default_model", p->DefaultModel()}, {"models", list}};
  // An empty list is answered as a success with a notice to show, and the name and model are
  // blanked so that the screen does not present a provider as ready for use.
  if (list.empty()) {
    out["provider"] = "";
    out["default_model"] = "";
    out["notice"] = "Модели недоступны: не задан API-ключ провайдера";
  }
  return out;
}

// Does not fail: an unreadable, empty or malformed file, or JSON that is not an object, gives the
// defaults. Members it does not know are passed through unchanged.
nlohmann::json Preferences(const std::filesystem::path& path) {
  const nlohmann::json fallback = {{"language", "auto"}, {"session_naming", "auto"}};
  // Beneath the state folder: a link planted at the name is not read.
  auto data = base::ReadFile(base::InStateFolder(path), kMaxPreferencesBytes);
  if (!data || data->empty()) return fallback;
  auto parsed = base::ParseJson(*data);
  if (!parsed || !parsed->is_object()) return fallback;
  nlohmann::json prefs = std::move(*parsed);
  if (!prefs.contains("session_naming")) prefs["session_naming"] = "auto";
  // Only a language that is present is corrected; a missing one stays missing. {"language":"de"}
  // comes back as "auto" for both members, while {} gains just session_naming.
  if (auto it = prefs.find("language"); it != prefs.end()) {
    const bool allowed =
        it->is_string() && (*it == "auto" || *it == "ru" || *it == "en" || *it == "zh");
    if (!allowed) *it = "auto";
  }
  return prefs;
}

// Corrects a copy, so the caller's object stays as it was. An unknown language is stored as
// "auto", the same rule that Preferences applies on reading; other members are written unchecked.
base::Result<> SavePreferences(const std::filesystem::path& path, const nlohmann::json& prefs) {
  nlohmann::json out = prefs;
  if (out.is_object()) {
    if (auto it = out.find("language"); it != out.end()) {
      const bool allowed =
          it->is_string() && (*it == "auto" || *it == "ru" || *it == "en" || *it == "zh");
      if (!allowed) *it = "auto";
    }
  }
  std::error_code ec;
  // A folder that already exists is not an error, so this also serves later saves.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return HTTPError(500, fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  const std::string text =
      base::ToJson(out, base::JsonOptions{.escape_html = false, .prefix = "", .indent = "  "});
  // A link planted at the name is replaced, never written through.
  if (auto r = base::WriteFileAtomic(base::InStateFolder(path), text); !r) {
    return HTTPError(500, r.error().What());
  }
  return base::Ok();
}

}  // namespace quorel::app
