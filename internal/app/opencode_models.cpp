/*
 * Answers which models the OpenCode Go service offers for a stored key. Models() reads the
 * settings, picks the first wire whose session header, base URL and key all fit, and answers from
 * the cache or by a fetch bounded in time. An overridden endpoint has to pass a host test, because
 * the stored key is sent there. Failures of the service come back as an ordinary answer with ok
 * false, while trouble with the settings store is an error. The mutex guards the cache alone, so
 * parallel callers that miss may each fetch.
 */
#include "internal/app/opencode_models.h"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/app/env.h"
#include "internal/app/http_error.h"
#include "internal/base/digest.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/opencode_models.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Scheme (lower-cased) and host (lower-cased, without port or brackets).
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  url = base::TrimSpace(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = base::ToLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal has colons of its own, so it is cut at the bracket and not at the first colon:
  // "[::1]:8080" gives "::1".
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return {std::move(scheme), base::ToLowerAscii(host)};
}

bool IsLoopbackURL(std::string_view url) {
  auto [scheme, host] = SchemeAndHost(url);
  if (host.empty()) return false;
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string ModelsEndpoint() {
  const std::string override_url(base::TrimSpace(Getenv("QUOREL_OPENCODE_MODELS_URL")));
  if (override_url.empty()) return std::string(provider::kOpenCodeGoModelsURL);
  if (IsOpenCodeGoURL(override_url) || IsLoopbackURL(override_url)) return override_url;
  base::Log("opencode-go",
            "QUOREL_OPENCODE_MODELS_URL ignored: its host is neither {} nor local, and the stored "
            "key must not go to a third party",
            kOpenCodeGoDomain);
  return std::string(provider::kOpenCodeGoModelsURL);
}

nlohmann::json Answer(bool ok, std::string_view reason, std::string_view wire,
                      const std::vector<std::string>& models, int status) {
  return {{"ok", ok}, {"reason", reason}, {"wire", wire}, {"models", models}, {"status", status}};
}

}  // namespace

// The dot put before the domain makes the suffix match start at a label: "api.opencode.ai" passes,
// "notopencode.ai" does not.
bool IsOpenCodeGoURL(std::string_view url) {
  auto [scheme, host] = SchemeAndHost(url);
  if (scheme != "https" || host.empty()) return false;
  return host == kOpenCodeGoDomain || host.ends_with("." + std::string(kOpenCodeGoDomain));
}

std::string KeyFingerprint(std::string_view key) { return base::Sha256Hex(key).substr(0, 16); }

OpenCodeGoModelLister::OpenCodeGoModelLister(session::SqliteSessionStore* store, base::Clock& clock,
                                             provider::HttpTransport* transport)
    : store_(store), clock_(clock), transport_(transport) {}

base::Result<nlohmann::json> OpenCodeGoModelLister::Models(const base::Context& ctx,
                                                           std::string_view wire_in) {
  if (store_ == nullptr) return HTTPError(500, "config store not available");
  std::string wire(wire_in);
  // An unknown wire counts as none given, so both are tried, openai first.
  if (wire != "openai" && wire != "anthropic") wire.clear();
  auto cfg = store_->GetConfig(ctx);
  if (!cfg) return HTTPError(500, cfg.error().What());
  auto get = [&](const std::string& k) {
    auto it = cfg->find(k);
    return it != cfg->end() ? it->second : std::string();
  };
  std::vector<std::string> tries = wire.empty() ? std::vector<std::string>{"openai", "anthropic"}
                                                : std::vector<std::string>{wire};
  std::string key;
  for (const std::string& w : tries) {
    const std::string k(base::TrimSpace(get(w + "_api_key")));
    if (base::TrimSpace(get(w + "_session_header")) == kOpenCodeGoSessionHeader &&
        IsOpenCodeGoURL(get(w + "_base_url")) && !k.empty()) {
      wire = w;
      key = k;
      break;
    }
  }
  // Here wire is still empty if the caller named none and neither one fits.
  if (key.empty()) return Answer(false, "no_key", wire, {}, 0);
  const std::string fingerprint = KeyFingerprint(key);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(wire);
    // A changed key misses at once through its fingerprint, and an entry exactly ten minutes old
    // is already too old.
    if (it != cache_.end() && it->second.fingerprint == fingerprint &&
        clock_.Now() - it->second.fetched < kOpenCodeGoModelsTTL) {
      return Answer(true, "ok", wire, it->second.models, 200);
    }
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kOpenCodeGoModelsTimeout);
  base::ScopedCancel release(cancel);
  auto result = provider::FetchOpenCodeGoModels(bounded, key, ModelsEndpoint(), transport_);
  switch (result.kind) {
    case provider::OpenCodeGoModelsKind::kOk: {
      std::lock_guard lock(mu_);
      // Only a success is stored; a failed fetch leaves the cache as it was.
      cache_[wire] = Entry{result.models, fingerprint, clock_.Now()};
      return Answer(true, "ok", wire, result.models, result.status);
    }
    case provider::OpenCodeGoModelsKind::kNetworkError:
      base::Log("opencode-go", "models: network error wire={}: {}", wire, result.err);
      return Answer(false, "network_error", wire, {}, 0);
    default:
      base::Log("opencode-go", "models: upstream error wire={} HTTP {}", wire, result.status);
      return Answer(false, "upstream_error", wire, {}, result.status);
  }
}

}  // namespace quorel::app
