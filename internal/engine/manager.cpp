/*
 * Chooses which engines serve a function and calls them in order until one succeeds. Registered
 * functions and stored modes live in two separate tables, so a mode may be loaded before its
 * function is registered, or name an engine that is gone; the mismatch surfaces only when Resolve
 * is asked. RunLLM and Run both start from Resolve's copied candidates and so call engines without
 * holding the table lock. SetMode changes memory first and then saves, and Save takes its own lock
 * before the table lock.
 */
#include "internal/engine/manager.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/http_error.h"
#include "internal/provider/provider.h"

namespace quorel::engine {
namespace {

constexpr std::string_view kAuto = "auto";
constexpr std::string_view kLocal = "local";
// engines.json is a handful of short keys; anything far larger is not ours.
constexpr size_t kMaxEnginesFile = 1 << 20;

Info InfoOf(const Engine& e) { return Info{e.id, e.name, e.kind, e.free}; }

}  // namespace

Manager::Manager(std::filesystem::path path) : path_(std::move(path)) {}

void Manager::RegisterFunction(Function function) {
  std::unique_lock lock(mu_);
  // The key is copied out first because the function, its id included, is moved into the map in
  // the same call.
  std::string id = function.id;
  functions_.insert_or_assign(std::move(id), std::move(function));
}

base::Result<> Manager::Load() {
  if (path_.empty()) return {};
  // Beside the configuration, in the state folder: a link at the name is
  // neither read nor written through.
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(path_), kMaxEnginesFile);
  if (!text) {
    // Returning here leaves the modes already in memory as they are, unlike a file without
    // "modes", which clears them.
    if (text.error().Is(base::kNotFound)) return {};
    return std::unexpected(text.error());
  }
  base::Result<nlohmann::json> parsed = base::ParseJson(*text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail("engines file {}: not a JSON object", path_.string());
  }
  // Filled aside and swapped in only at the end, so a bad entry halfway through leaves the current
  // modes whole.
  std::map<std::string, std::string, std::less<>> modes;
  if (auto it = parsed->find("modes"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail("engines file {}: modes is not an object", path_.string());
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) {
        return base::Fail("engines file {}: mode of {} is not a text", path_.string(),
                          base::Quote(key));
      }
      // Neither the function nor the engine id is checked here; an unknown engine is reported
      // later by Resolve.
      modes.emplace(key, value.get<std::string>());
    }
  }
  std::unique_lock lock(mu_);
  modes_ = std::move(modes);
  return {};
}

base::Result<> Manager::Save() {
  if (path_.empty()) return {};
  // One writer at a time; the snapshot is taken inside, so the file always
  // ends with the newest modes whichever save finishes last.
  std::lock_guard save_lock(save_mu_);
  nlohmann::json modes = nlohmann::json::object();
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, mode] : modes_) modes[id] = mode;
  }
  const std::string text = nlohmann::json{{"modes", modes}}.dump(2);
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would be an error.
  if (const std::filesystem::path dir = path_.parent_path(); !dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail("mkdir {}: {}", dir.string(), ec.message());
  }
  return base::WriteFileAtomic(base::InStateFolder(path_), text, 0644);
}

base::Result<> Manager::SetMode(std::string_view function_id, std::string_view mode) {
  {
    std::unique_lock lock(mu_);
    auto fn = functions_.find(function_id);
    if (fn == functions_.end()) return base::Fail("unknown function {}", base::Quote(function_id));
    // "local" is accepted even when the function has no local engine; Resolve then fails instead
    // of this call.
    bool known = mode == kAuto || mode == kLocal;
    for (const Candidate& c : fn->second.engines) known = known || c.engine.id == mode;
    // The empty test matters on its own: a candidate with an empty id would otherwise make an
    // empty mode count as known.
    if (!known || mode.empty()) {
      return base::Fail("unknown engine {} for {}", base::Quote(mode), base::Quote(function_id));
    }
    modes_.insert_or_assign(std::string(function_id), std::string(mode));
  }
  // Called after the block has released the table lock, because Save locks the same non-recursive
  // mutex and would deadlock under it.
  return Save();
}

std::string Manager::Mode(std::string_view function_id) const {
  std::shared_lock lock(mu_);
  auto it = modes_.find(function_id);
  // A file may hold an empty text as a mode; it counts as unset.
  if (it == modes_.end() || it->second.empty()) return std::string(kAuto);
  return it->second;
}

base::Result<std::vector<Candidate>> Manager::Resolve(std::string_view function_id) const {
  std::vector<Candidate> all;
  std::string mode;
  {
    // Candidates and mode are read under one lock so that they belong together; the filtering
    // below works on the copy.
    std::shared_lock lock(mu_);
    auto fn = functions_.find(function_id);
    if (fn == functions_.end()) {
      return base::Fail("engine: unknown function {}", base::Quote(function_id));
    }
    all = fn->second.engines;
    if (auto it = modes_.find(function_id); it != modes_.end()) mode = it->second;
  }
  if (mode.empty() || mode == kAuto) return all;
  std::vector<Candidate> out;
  if (mode == kLocal) {
    for (Candidate& c : all) {
      if (c.engine.kind == kKindLocal) out.push_back(std::move(c));
    }
    if (out.empty()) return base::Fail("engine: no local engine for {}", base::Quote(function_id));
    return out;
  }
  // The first match wins, so a repeated id never yields two candidates.
  for (Candidate& c : all) {
    if (c.engine.id == mode) {
      out.push_back(std::move(c));
      return out;
    }
  }
  return base::Fail("engine: unknown engine {} for {}", base::Quote(mode),
                    base::Quote(function_id));
}

base::Result<Manager::LLMAnswer> Manager::RunLLM(const base::Context& ctx,
                                                 std::string_view function_id,
                                                 const provider::ChatRequest& request) const {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, Resolve(function_id));
  // Stays empty until a candidate has been called and failed, which tells "all failed" from "none
  // could be tried" after the loop.
  std::optional<base::Error> last;
  for (const Candidate& c : candidates) {
    if (c.provider == nullptr || !c.engine.Available()) continue;
    // A cancelled caller stops the walk: the next engine would only fail the
    // same way, after a needless connection.
    if (last && ctx.Done()) break;
    // A fresh copy for each candidate keeps one provider's default model from reaching the next:
    // with an empty model, the second engine gets its own default, not the first one's.
    provider::ChatRequest copy = request;
    if (copy.model.empty()) copy.model = c.provider->DefaultModel();
    base::Result<provider::ChatResponse> response = c.provider->Chat(ctx, copy);
    if (response) return LLMAnswer{std::move(*response), c.engine.id};
    // The remaining engines are not tried after such an error, even if they are available.
    if (!provider::IsRetryable(response.error())) return std::unexpected(response.error());
    last = response.error();
  }
  if (last) return std::unexpected(*last);
  // Reached only when no candidate was called; a cancelled context is then reported in preference
  // to a missing engine.
  if (ctx.Done()) return std::unexpected(ctx.Err().error());
  return base::Fail(kNoAvailableEngine, "engine: no available engine for {}",
                    base::Quote(function_id));
}

base::Result<RunOutput> Manager::Run(const base::Context& ctx, std::string_view function_id,
                                     const std::any& input) const {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, Resolve(function_id));
  std::optional<base::Error> last;
  for (const Candidate& c : candidates) {
    if (!c.runner || !c.engine.Available()) continue;
    // The first usable runner is called even with a cancelled context; the check applies only
    // after a failure, whose error is then returned.
    if (last && ctx.Done()) break;
    base::Result<RunOutput> out = c.runner(ctx, input);
    if (out) return out;
    last = out.error();
  }
  if (last) return std::unexpected(*last);
  // Unlike RunLLM, this reports a missing engine even when the context is already cancelled.
  return base::Fail(kNoAvailableEngine, "engine: no available engine for {}",
                    base::Quote(function_id));
}

std::vector<FunctionSnapshot> Manager::Functions() const {
  std::vector<FunctionSnapshot> out;
  // Availability checks may ask a service over the network: they run on a
  // copy of the engines, without the lock.
  std::vector<std::vector<Engine>> engines;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, fn] : functions_) {
      FunctionSnapshot& snap = out.emplace_back();
      snap.id = id;
      snap.name = fn.name;
      auto mode = modes_.find(id);
      snap.mode = mode == modes_.end() || mode->second.empty() ? std::string(kAuto) : mode->second;
      std::vector<Engine>& copy = engines.emplace_back();
      for (const Candidate& c : fn.engines) copy.push_back(c.engine);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    for (const Engine& e : engines[i])
      out[i].engines.push_back(EngineInfo{InfoOf(e), e.Available()});
  }
  return out;
}

std::optional<Info> Manager::EngineInfoOf(std::string_view function_id,
                                          std::string_view engine_id) const {
  // The result is a copy, so it stays valid after the lock is released and the function is
  // replaced.
  std::shared_lock lock(mu_);
  auto fn = functions_.find(function_id);
  if (fn == functions_.end()) return std::nullopt;
  for (const Candidate& c : fn->second.engines) {
    if (c.engine.id == engine_id) return InfoOf(c.engine);
  }
  return std::nullopt;
}

}  // namespace quorel::engine
