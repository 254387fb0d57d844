#pragma once
// Engines: the ordered candidates that can serve one named function of the
// application ("ocr", "translate", ...), and the records the settings screen
// and the service operations report about them.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::engine {

// Where an engine runs.
// No engine of the function could be tried: none is available (or registered).
inline constexpr base::ErrorId kNoAvailableEngine{"no available engine"};

inline constexpr std::string_view kKindLocal = "local";
inline constexpr std::string_view kKindAPI = "api";

// One engine as the user sees it.
struct Engine {
  std::string id;    // unique within its function; the value a mode names
  std::string name;  // display name
  std::string kind;  // kKindLocal or kKindAPI
  bool free = false;
  std::string desc{};
  // Optional availability test; asked every time, never cached.
  std::function<bool()> available_fn{};

  bool Available() const { return !available_fn || available_fn(); }
};

// What a function's runner returns: an output and the text naming the engine
// that produced it.
struct RunOutput {
  std::any value;
  std::string engine;
};
using Runner = std::function<base::Result<RunOutput>(const base::Context&, const std::any&)>;

// One entry of a function's list. A candidate may carry a provider (functions
// run through RunLLM), a runner (functions run through Run), both or neither.
struct Candidate {
  Engine engine;
  std::shared_ptr<provider::Provider> provider{};
  Runner runner{};
};

struct Function {
  std::string id;
  std::string name;
  std::vector<Candidate> engines;  // the order of preference in "auto"
};

// The engine that served a request; JSON {"id", "name", "kind", "free"}.
struct Info {
  std::string id;
  std::string name;
  std::string kind;
  bool free = false;

  bool operator==(const Info&) const = default;
};
void to_json(nlohmann::json& j, const Info& info);

// Info plus whether the engine was available when the snapshot was taken.
struct EngineInfo {
  Info info;
  bool available = false;
};
void to_json(nlohmann::json& j, const EngineInfo& e);

struct FunctionSnapshot {
  std::string id;
  std::string name;
  std::string mode;  // "auto" when none is stored
  std::vector<EngineInfo> engines;
};
void to_json(nlohmann::json& j, const FunctionSnapshot& f);

}  // namespace quorel::engine
