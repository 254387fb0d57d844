/*
 * Connects the manager of outside MCP servers to the agent's tool registry and decides which of
 * the outside tools a session sees. Tools reach the registry through RegisterTools, called by the
 * one-time discovery, by a refresh and by a search; a later call of such a tool goes from the
 * registry's handler back to the manager. A search also records the names it found for its
 * session, and VisibleTools uses that list to let deferred tools through. One mutex guards the
 * discovery state and the session lists, and it is not held during calls to the manager or the
 * registry.
 */
#include "internal/mcp/agent_bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::mcp {
namespace {

constexpr size_t kDescriptionCut = 160;

// White space collapsed to single spaces; longer than 160 characters: the
// first 159 followed by "…".
std::string ShortDescription(std::string_view text) {
  // A run of white space is only remembered and is written as one space before the next character,
  // so "a \t\n b" becomes "a b" and no blank is left at the end.
  std::string collapsed;
  bool space = false;
  for (char c : base::TrimSpace(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
  }
  // Counted in characters, not bytes, so text outside ASCII is not cut early or in the middle of a
  // character. 200 letters become 159 and the ellipsis, 160 in all.
  if (base::CountRunes(collapsed) > kDescriptionCut) {
    return base::TruncateRunes(collapsed, kDescriptionCut - 1) + "…";
  }
  return collapsed;
}

// A rough measure for the budget in VisibleTools: a third of the bytes, plus one so that no
// definition counts as zero. 300 bytes in all give 101.
size_t EstimatedSize(const provider::ToolDef& def) {
  return (def.name.size() + def.description.size() + def.input_schema.size()) / 3 + 1;
}

}  // namespace

AgentBridge::AgentBridge(tools::Registry& registry, Manager* manager)
    : registry_(registry), manager_(manager) {}

std::vector<std::string> AgentBridge::RegisterTools(const std::vector<Tool>& found) {
  std::vector<std::string> names;
  for (const Tool& tool : found) {
    tools::Tool record;
    record.name = tool.full_name;
    record.description = tool.description;
    // A tool that came without a schema gets one that accepts any object, so the record always has
    // a schema.
    record.input_schema = tool.input_schema.empty() ? R"({"type":"object"})" : tool.input_schema;
    record.risk = std::string(tools::kRiskMedium);
    record.side_effect =
        fmt::format("calls external MCP server tool {}.{}", tool.server, tool.name);
    record.external = true;
    record.server = tool.server;
    // The handler keeps copies of the pointer and the name, because `tool` belongs to the caller's
    // list and may be gone when the model calls. The manager itself is not owned and must outlive
    // these calls.
    Manager* manager = manager_;
    std::string full_name = tool.full_name;
    record.handler = [manager, full_name](const base::Context& ctx,
                                          std::string_view args) -> tools::ToolOutput {
      if (manager == nullptr) return base::Error("mcp: no manager");
      return manager->Execute(ctx, full_name, args);
    };
    auto name = registry_.RegisterExternal(std::move(record));
    // A tool the registry refuses is left out without a mark, so the result can be shorter than
    // the input and must not be matched to it by index.
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

void AgentBridge::DiscoverOnce(const base::Context& ctx) {
  if (manager_ == nullptr) return;
  {
    std::unique_lock lock(mu_);
    if (discovery_ == Discovery::kDone) return;
    if (discovery_ == Discovery::kRunning) {
      // A session starting while another discovers must see the same tools:
      // wait for that discovery rather than go on without them. It is itself
      // bounded by kDiscoverTimeout; our own ctx may end the wait sooner.
      while (discovery_ != Discovery::kDone && !ctx.Done()) {
        discovery_done_.wait_for(lock, std::chrono::milliseconds(100));
      }
      return;
    }
    // The state is set under the lock, but the discovery runs without it. It can take up to 90
    // seconds, and the session methods need the same mutex.
    discovery_ = Discovery::kRunning;
  }
  // Marked done on every way out, so no waiter is left behind.
  struct MarkDone {
    AgentBridge& bridge;
    ~MarkDone() {
      {
        std::lock_guard lock(bridge.mu_);
        bridge.discovery_ = Discovery::kDone;
      }
      bridge.discovery_done_.notify_all();
    }
  } mark_done{*this};
  // `mark_done` was declared earlier and so is destroyed last: waiters are released only after
  // RegisterTools has filled the registry.
  auto [bounded, cancel] = base::WithTimeout(ctx, kDiscoverTimeout);
  base::ScopedCancel release(cancel);
  RegisterTools(manager_->Discover(bounded));
}

void AgentBridge::Refresh(const base::Context& ctx, std::string_view server) {
  if (manager_ == nullptr) return;
  auto [bounded, cancel] = base::WithTimeout(ctx, kDiscoverTimeout);
  base::ScopedCancel release(cancel);
  std::vector<Tool> found = manager_->DiscoverOne(bounded, server);
  if (found.empty()) {
    // An empty answer means the server offers nothing now, whether its list is empty or the
    // listing failed. Its old records must go, or the model would still be offered them.
    registry_.RemoveServer(server);
    return;
  }
  RegisterTools(found);
}

std::vector<provider::ToolDef> AgentBridge::VisibleTools(
    std::string_view session_id, const std::vector<provider::ToolDef>& defs) const {
  if (manager_ == nullptr) return defs;
  std::vector<bool> keep(defs.size(), false);
  // The keys are views into the names in `defs`, which outlives the map.
  std::map<std::string_view, size_t> hidden;  // name -> index in defs
  for (size_t i = 0; i < defs.size(); ++i) {
    std::optional<tools::Tool> tool = registry_.Get(defs[i].name);
    // Built-in tools, names the registry does not know, and tools of servers that are hot or not
    // deferred pass at once and use none of the budget.
    if (!tool || !tool->external || !manager_->IsDeferred(tool->server) ||
        manager_->IsHot(tool->server)) {
      keep[i] = true;
    } else {
      hidden.emplace(defs[i].name, i);
    }
  }
  // Works on a copy taken under the lock, so another thread may search or touch tools meanwhile.
  std::vector<std::string> found = SessionTools(session_id);
  size_t budget = 0;
  // Walks from the newest name to the oldest, so recent finds get the budget first. A total of
  // exactly 20000 still fits.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto h = hidden.find(*it);
    if (h == hidden.end() || keep[h->second]) continue;
    size_t size = EstimatedSize(defs[h->second]);
    // A tool too large for what is left is passed over; older, smaller ones may still fit.
    if (budget + size > kDeferredBudget) continue;
    budget += size;
    keep[h->second] = true;
  }
  // The result keeps the order of `defs`, not the order in which tools were found.
  std::vector<provider::ToolDef> out;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (keep[i]) out.push_back(defs[i]);
  }
  return out;
}

std::vector<std::string> AgentBridge::SessionTools(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  // The map's transparent comparison allows a lookup by string_view without building a string. An
  // unknown session gives an empty list and no new entry.
  auto it = session_tools_.find(session_id);
  return it == session_tools_.end() ? std::vector<std::string>{} : it->second;
}

void AgentBridge::TouchTool(std::string_view session_id, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = session_tools_.find(session_id);
  if (it == session_tools_.end() || it->second.empty()) return;
  std::vector<std::string>& set = it->second;
  if (set.back() == name) return;
  auto found = std::find(set.begin(), set.end(), name);
  if (found == set.end()) return;
  // Moves the name to the end and shifts the later ones down by one: touching a in [a, b, c] gives
  // [b, c, a].
  std::rotate(found, found + 1, set.end());
}

void AgentBridge::KeepTools(std::string_view session_id, const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::vector<std::string>& set = session_tools_[std::string(session_id)];
  for (const std::string& name : names) {
    // A name found again is removed first, so it stays unique in the list and becomes the newest.
    std::erase(set, name);
    set.push_back(name);
  }
  // Drops the oldest names from the front: with 10 kept and 5 new ones, the first 3 of 15 go.
  if (set.size() > kSessionToolSet) set.erase(set.begin(), set.end() - kSessionToolSet);
}

// Searches, registers the hits, records them for the session and describes them to the model. A
// blank query is answered before the manager is looked at, so that text appears even when no
// manager exists. The caller passes no context, so only the search timeout bounds the work.
base::Result<std::string> AgentBridge::ToolSearch(std::string_view session_id,
                                                  std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) {
    return std::string(
        "tool_search needs a query: describe the work in plain words, e.g. \"make a pdf from a "
        "document\"");
  }
  if (manager_ == nullptr) {
    return std::string("tool_search unavailable: no module channels are configured");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSearchTimeout);
  base::ScopedCancel release(cancel);
  std::vector<Tool> hits = manager_->SearchTools(ctx, q, kSearchLimit);
  if (hits.empty()) {
    return fmt::format(
        "No tools matched {}. Installed applications offer nothing for this; tell the person "
        "instead of doing the work by other means.",
        base::Quote(q));
  }
  // Only the hits that got their name in the registry are offered: a name
  // already taken (a built-in tool's, say) would call that other tool.
  std::vector<std::string> names;
  // Runs parallel to `names`: both grow together, so index i means the same tool in each. The
  // pointers refer into `hits`, which must stay unchanged until the text is built.
  std::vector<const Tool*> offered;
  for (const Tool& tool : hits) {
    // Registered one at a time, because the result of a larger call would not tell which tool was
    // refused.
    std::vector<std::string> registered = RegisterTools({tool});
    if (registered.empty()) continue;
    names.push_back(std::move(registered.front()));
    offered.push_back(&tool);
  }
  if (offered.empty()) {
    return fmt::format(
        "No tools matched {}. Installed applications offer nothing for this; tell the person "
        "instead of doing the work by other means.",
        base::Quote(q));
  }
  // Must come after registration: VisibleTools can only let through names that appear among the
  // registry's definitions.
  KeepTools(session_id, names);
  std::string text =
      fmt::format("Found {} tool(s) for {}. They are callable in this session now:\n",
                  offered.size(), base::Quote(q));
  for (size_t i = 0; i < offered.size(); ++i) {
    text += fmt::format("- {} — {}\n", names[i], ShortDescription(offered[i]->description));
  }
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string RenderSlashMCP(const Manager* manager) {
  // No manager and a manager without servers give the same message.
  std::vector<ServerStatus> all = manager ? manager->Status() : std::vector<ServerStatus>{};
  if (all.empty()) return "MCP: серверы не сконфигурированы.";
  std::string text = "## MCP-серверы\n\n";
  for (const ServerStatus& st : all) {
    // The failure is tested first, so a server marked as failed shows its reason whatever its
    // running flag says.
    std::string state = st.tombstoned ? "× отключён после сбоя: " + st.reason
                        : st.running  ? std::string("● в работе")
                                      : std::string("○ не запущен (запустится при первом вызове)");
    text += fmt::format("- **{}** — {}, инструментов: {}\n", st.name, state, st.tools);
  }
  text.pop_back();
  return text;
}

std::string DebugStatusLine(const Manager& manager) {
  std::vector<ServerStatus> all = manager.Status();
  // A server that is neither running nor tombstoned appears only in the total.
  size_t running = std::ranges::count_if(all, &ServerStatus::running);
  size_t tombstoned = std::ranges::count_if(all, &ServerStatus::tombstoned);
  return fmt::format("- MCP: {} servers ({} running, {} tombstoned)\n", all.size(), running,
                     tombstoned);
}

}  // namespace quorel::mcp
