#pragma once
// Manager: routes a named function to its ordered engines and keeps, per
// function, the user's mode ("auto", "local" or one engine id) in the file
// engines.json. Thread-safe: one read-write lock guards the tables; providers
// and runners are called without it, and saves are serialised by a lock of
// their own so two saves never interleave.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/engine/engine.h"
#include "internal/provider/chat_request.h"

namespace quorel::engine {

class Manager {
 public:
  // `path` of engines.json; empty: modes are kept in memory only.
  explicit Manager(std::filesystem::path path);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Stores the function under its id, replacing an earlier one; the stored
  // mode is kept.
  void RegisterFunction(Function function);

  // Reads engines.json. A missing file is no error; a read or JSON error is
  // returned and leaves the modes as they are.
  base::Result<> Load();
  // Writes the modes (keys sorted, two-space indent, no final newline)
  // atomically; nothing with an empty path.
  base::Result<> Save();

  // Errors: "unknown function %q"; "unknown engine %q for %q" (mode, function)
  // for anything but "auto", "local" or an engine id of the function. The mode
  // stays set in memory when the save fails.
  base::Result<> SetMode(std::string_view function_id, std::string_view mode);
  // The stored mode, or "auto".
  std::string Mode(std::string_view function_id) const;

  // The candidates the mode selects, in order. Errors: "engine: unknown
  // function %q", "engine: no local engine for %q", "engine: unknown engine
  // %q for %q". Availability is not considered.
  base::Result<std::vector<Candidate>> Resolve(std::string_view function_id) const;

  struct LLMAnswer {
    provider::ChatResponse response;
    std::string engine;  // the id of the engine that answered
  };
  // Tries the available candidates with a provider in order; an error that
  // is not retryable (an HTTP status other than 429 and 5xx) ends the walk,
  // as does the end of `ctx`. Error "engine: no available engine for %q" when
  // no candidate was called.
  base::Result<LLMAnswer> RunLLM(const base::Context& ctx, std::string_view function_id,
                                 const provider::ChatRequest& request) const;
  // Tries the available candidates with a runner in order, moving on after
  // any error; a cancelled `ctx` ends the walk. Same error when none ran.
  base::Result<RunOutput> Run(const base::Context& ctx, std::string_view function_id,
                              const std::any& input) const;

  // One per registered function, sorted by id, availability evaluated now.
  std::vector<FunctionSnapshot> Functions() const;
  // That engine of that function; nullopt when either is unknown.
  std::optional<Info> EngineInfoOf(std::string_view function_id, std::string_view engine_id) const;

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Function, std::less<>> functions_;
  std::map<std::string, std::string, std::less<>> modes_;
  std::mutex save_mu_;
};

}  // namespace quorel::engine
