#pragma once
// Providers for side tasks, chosen from the stored keys and the environment:
// the auxiliary provider (tool-output summaries, recaps), the document
// provider, and the engine candidates of the document functions. Building
// never blocks and never fails.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/provider/provider.h"

namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

// Explicit start-up values (the desktop shell leaves them empty).
struct AuxSources {
  std::string mode{};
  std::string deepseek_key{};
  std::string deepseek_url{};
  std::string local_key{};
  std::string local_url{};
  std::string local_model{};
};

struct DocKeys {
  std::string deepseek{};
  std::string deepseek_url{};  // empty: DeepSeek's public address
  std::string local_key{};
  std::string local_url{};
  std::string local_model{};
};

// How an engine presents itself to the engine manager.
struct EngineInfo {
  std::string id{};
  std::string name{};
  std::string kind{};  // "api" or "local"
  bool free = false;
};

struct EngineCandidate {
  EngineInfo info;
  std::shared_ptr<provider::Provider> provider;
};

DocKeys ResolveDocKeys(const base::Context& ctx, session::SqliteSessionStore* store,
                       const AuxSources& sources);

struct AuxChoice {
  std::shared_ptr<provider::Provider> provider;  // null: helpers follow the active provider
  std::string mode;
};
AuxChoice ResolveAuxProvider(const base::Context& ctx, session::SqliteSessionStore* store,
                             const AuxSources& sources);

// DeepSeek at the user's address forced to "deepseek-v4-flash" (when there is
// a key), then the local model; two members make a fallback chain.
std::shared_ptr<provider::Provider> BuildDocProvider(const DocKeys& keys);

// The candidates of a function served by `p`: its members when it is a
// chain, else itself; none for null.
std::vector<EngineCandidate> ProviderChainCandidates(const std::shared_ptr<provider::Provider>& p);
// The candidates of a document function: DeepSeek (with a key), then local.
std::vector<EngineCandidate> DocEngineCandidates(const DocKeys& keys);

EngineInfo ClassifyProvider(const provider::Provider& p);

}  // namespace quorel::app
