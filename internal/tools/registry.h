#pragma once
// Registry: every tool one agent offers to the model, keyed by name. Gives the
// model its tool definitions in one stable order and byte form, runs a tool by
// name, and answers the pipeline's questions about a tool's risk and origin.
// Thread-safe: all members may be called from any thread; handlers run outside
// the registry's lock, so a handler may itself register tools.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/provider/chat_request.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// An outside tool's name is already used by a tool it may not replace.
inline constexpr base::ErrorId kToolNameTaken{"tool name taken"};

// Longest tool name that model services accept.
inline constexpr size_t kMaxToolNameLength = 64;

// A name model services accept: every byte outside [A-Za-z0-9_-] becomes "_";
// a name longer than 64 bytes keeps its first 55 bytes followed by "_" and 8
// hex digits of a hash of the whole name (so long names stay distinct). A name
// that is already acceptable comes back unchanged.
std::string SanitizeToolName(std::string_view name);

// One tool as a manifest lists it: the canonical schema and the record's
// risk, side effect and flags.
struct ManifestTool {
  std::string name{};
  std::string description{};
  std::string input_schema{};  // canonical
  std::string risk{};
  std::string side_effect{};
  bool idempotent = false;
  bool recoverable = false;
};
// Keys name, description, input_schema (raw), risk, side_effect (omitted when
// empty), idempotent, recoverable.
void WriteJson(base::JsonWriter& w, const ManifestTool& tool);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the record under its name, replacing a record of that name whole.
  // Nothing is checked. The schema's canonical form is computed here, once.
  void Register(Tool tool);

  // Registers an outside server's tool (`external` is set on it). A name that
  // model services would reject is sanitised (SanitizeToolName) and the mapping
  // logged. Replaces an earlier external tool registered under the same source
  // name; fails with kToolNameTaken, and logs, when the final name belongs to a
  // built-in or plugin tool or to another outside tool whose own name
  // sanitised to the same text. Returns the name the model sees.
  base::Result<std::string> RegisterExternal(Tool tool);

  // Replaces the handler of a registered tool (kNotFound when there is none).
  base::Result<> SetHandler(std::string_view name, ToolHandler handler);

  // Removes every external tool of exactly this server and returns how many.
  // An empty server name removes nothing.
  size_t RemoveServer(std::string_view server);

  // A copy of the record, or nullopt.
  std::optional<Tool> Get(std::string_view name) const;
  // The risk and origin of a tool, or nullopt when it is not registered.
  std::optional<ToolMeta> Meta(std::string_view name) const;
  // Copies of all records, sorted by name.
  std::vector<Tool> List() const;
  size_t Size() const;

  // One definition per tool, sorted by name in byte order, each with the
  // canonical form of its schema; `type` is left empty.
  std::vector<provider::ToolDef> Defs() const;
  // The same tools in the same order with their risk, side effect and flags.
  std::vector<ManifestTool> Manifest() const;

  // Runs the named tool's handler with `args` exactly as given and returns what
  // it returns. An unknown name fails with "unknown tool: <name>" and runs
  // nothing. The handler is called after the registry's lock is released.
  ToolOutput Execute(const base::Context& ctx, std::string_view name, std::string_view args) const;

  // Registers the built-in tools in their fixed order, replacing earlier records
  // of the same names. "powershell" is registered only when pwsh is on PATH.
  void Defaults();

 private:
  struct Entry {
    Tool tool;  // `handler` left empty; the handler lives in `handler` below
    // Shared with calls in flight so that Execute need not copy the closure.
    std::shared_ptr<const ToolHandler> handler;
    std::string canonical_schema;
    std::string source_name;  // for external tools: the name before sanitising
  };
  static Entry MakeEntry(Tool tool);
  static Tool ToolOf(const Entry& entry);

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> tools_;  // byte order of names
};

}  // namespace quorel::tools
