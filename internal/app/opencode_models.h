#pragma once
// The model list of the OpenCode Go inference service, read for whichever of
// the two configurable wires ("openai", "anthropic") points at it, with a
// ten-minute cache per wire keyed by a fingerprint of the key (the key itself
// is never kept). Thread-safe; the cache lock is not held during a fetch.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::provider {
class HttpTransport;
}  // namespace quorel::provider
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

inline constexpr std::string_view kOpenCodeGoSessionHeader = "x-opencode-session";
inline constexpr std::string_view kOpenCodeGoDomain = "opencode.ai";
inline constexpr auto kOpenCodeGoModelsTTL = std::chrono::minutes(10);
inline constexpr auto kOpenCodeGoModelsTimeout = std::chrono::seconds(30);

// https on the service's domain or a subdomain of it.
bool IsOpenCodeGoURL(std::string_view url);
// The first 8 bytes of the key's SHA-256 as 16 lower-case hex digits.
std::string KeyFingerprint(std::string_view key);

class OpenCodeGoModelLister {
 public:
  // `store` may be null; `clock` and `transport` (null: curl) are borrowed.
  OpenCodeGoModelLister(session::SqliteSessionStore* store,
                        base::Clock& clock = base::SystemClock::Get(),
                        provider::HttpTransport* transport = nullptr);

  // {"ok", "reason", "wire", "models", "status"}; HTTPError 500 only for the
  // settings store.
  base::Result<nlohmann::json> Models(const base::Context& ctx, std::string_view wire);

 private:
  struct Entry {
    std::vector<std::string> models;
    std::string fingerprint;
    base::WallTime fetched;
  };

  session::SqliteSessionStore* store_;
  base::Clock& clock_;
  provider::HttpTransport* transport_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;  // guarded by mu_
};

}  // namespace quorel::app
