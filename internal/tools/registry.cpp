/*
 * Keeps tools in a name-sorted map and turns them into definitions, manifests and calls. MakeEntry
 * builds a record outside the lock, splitting off the handler and computing the canonical schema
 * once; the record then enters the map under the exclusive lock. Readers take the shared lock and
 * hand back copies, so their results outlive later changes to the map. Outside tools also go
 * through name sanitising and a clash check. Execute takes only a share in the handler and calls
 * it unlocked.
 */
#include "internal/tools/registry.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/tools/schema.h"

namespace quorel::tools {
namespace {

bool NameByteOk(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// 64-bit FNV-1a: stable across runs and platforms, which std::hash is not.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

// Different short names can come out the same: "a.b" and "a/b" both give "a_b". RegisterExternal
// settles such clashes.
std::string SanitizeToolName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (!NameByteOk(static_cast<unsigned char>(c))) c = '_';
  }
  if (out.empty()) return "_";
  if (out.size() > kMaxToolNameLength) {
    constexpr size_t kHashDigits = 8;
    // The hash covers the original name, so long names that differ only in replaced bytes or past
    // the cut still get different suffixes, barring a hash collision.
    const uint64_t hash = Fnv1a(name);
    // 64 - 8 - 1 leaves 55 bytes; the underscore and eight digits bring the name back to exactly
    // 64.
    out.resize(kMaxToolNameLength - kHashDigits - 1);
    // Folds the high half of the hash into the low half. Zero padding keeps the width fixed: a
    // folded value of 0x2a gives "_0000002a".
    out += fmt::format("_{:08x}", static_cast<uint32_t>(hash ^ (hash >> 32)));
  }
  return out;
}

void WriteJson(base::JsonWriter& w, const ManifestTool& tool) {
  w.BeginObject();
  w.Field("name", tool.name);
  w.Field("description", tool.description);
  w.FieldRaw("input_schema", tool.input_schema);
  w.Field("risk", tool.risk);
  if (!tool.side_effect.empty()) w.Field("side_effect", tool.side_effect);
  w.Field("idempotent", tool.idempotent);
  w.Field("recoverable", tool.recoverable);
  w.EndObject();
}

Registry::Entry Registry::MakeEntry(Tool tool) {
  Entry entry;
  entry.canonical_schema = CanonicalSchema(tool.input_schema);
  entry.handler = std::make_shared<const ToolHandler>(std::move(tool.handler));
  // A moved-from std::function is left in an unspecified state, so it is emptied explicitly before
  // the record is stored.
  tool.handler = nullptr;
  entry.tool = std::move(tool);
  return entry;
}

Tool Registry::ToolOf(const Entry& entry) {
  Tool tool = entry.tool;
  tool.handler = *entry.handler;
  return tool;
}

void Registry::Register(Tool tool) {
  Entry entry = MakeEntry(std::move(tool));
  // The key is copied out first because `entry` itself is moved into the map below.
  std::string name = entry.tool.name;
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::move(name), std::move(entry));
}

base::Result<std::string> Registry::RegisterExternal(Tool tool) {
  const std::string source = tool.name;
  const std::string name = SanitizeToolName(source);
  if (name != source) {
    base::Log("tool", "outside tool {} of server {} is offered as {}", base::Quote(source),
              tool.server, base::Quote(name));
  }
  tool.name = name;
  tool.external = true;
  Entry entry = MakeEntry(std::move(tool));
  entry.source_name = source;
  {
    // One exclusive lock spans the lookup and the write, so two threads registering the same name
    // cannot both find it free.
    std::unique_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
      tools_.emplace(name, std::move(entry));
      return name;
    }
    const Entry& old = it->second;
    // Registering "a.b" again replaces its own record, but "a/b" arriving later at the same "a_b"
    // fails and leaves the stored record as it was.
    if (old.tool.external && old.source_name == source) {
      it->second = std::move(entry);
      return name;
    }
  }
  base::Error err(kToolNameTaken,
                  fmt::format("outside tool {} not registered: the name {} is already taken",
                              base::Quote(source), base::Quote(name)));
  base::Log("tool", "{}", err.What());
  return err;
}

base::Result<> Registry::SetHandler(std::string_view name, ToolHandler handler) {
  // The new handler gets its own shared object instead of overwriting the old one, so calls
  // already in flight finish with the handler they started with.
  auto shared = std::make_shared<const ToolHandler>(std::move(handler));
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return base::Fail(base::kNotFound, "unknown tool: {}", name);
  it->second.handler = std::move(shared);
  return base::Ok();
}

size_t Registry::RemoveServer(std::string_view server) {
  if (server.empty()) return 0;
  std::unique_lock lock(mu_);
  return std::erase_if(tools_, [server](const auto& item) {
    // The `external` test keeps a tool added through Register with that flag unset, even if its
    // server text matches.
    return item.second.tool.external && item.second.tool.server == server;
  });
}

std::optional<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return ToolOf(it->second);
}

std::optional<ToolMeta> Registry::Meta(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return ToolMeta{it->second.tool.risk, it->second.tool.external};
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) out.push_back(ToolOf(entry));
  return out;
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<provider::ToolDef> Registry::Defs() const {
  std::shared_lock lock(mu_);
  std::vector<provider::ToolDef> defs;
  defs.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) {
    defs.push_back(provider::ToolDef{.type = std::string(),
                                     .name = name,
                                     .description = entry.tool.description,
                                     .input_schema = entry.canonical_schema});
  }
  return defs;
}

std::vector<ManifestTool> Registry::Manifest() const {
  std::shared_lock lock(mu_);
  std::vector<ManifestTool> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) {
    const Tool& t = entry.tool;
    out.push_back(ManifestTool{.name = name,
                               .description = t.description,
                               .input_schema = entry.canonical_schema,
                               .risk = t.risk,
                               .side_effect = t.side_effect,
                               .idempotent = t.idempotent,
                               .recoverable = t.recoverable});
  }
  return out;
}

ToolOutput Registry::Execute(const base::Context& ctx, std::string_view name,
                             std::string_view args) const {
  std::shared_ptr<const ToolHandler> handler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return base::MakeError("unknown tool: {}", name);
    // Holding a share keeps the handler alive if another thread removes or replaces the tool
    // during the call.
    handler = it->second.handler;
  }
  // Calling an empty std::function would throw bad_function_call; this check reports the cause by
  // tool name instead.
  if (!*handler) return base::MakeError(base::kInternal, "tool {} has no handler", name);
  // Handlers come from plugins and outside-server glue too; an exception must
  // end this one call, not the tool-call thread.
  try {
    return (*handler)(ctx, args);
  } catch (const std::exception& e) {
    return base::MakeError(base::kInternal, "tool {} failed: {}", name, e.what());
  } catch (...) {
    return base::MakeError(base::kInternal, "tool {} failed", name);
  }
}

}  // namespace quorel::tools
