// The agent's side of the self-diagnosis, debug snapshot and context view:
// gathering the facts from the owners' locked accessors, then redaction.

#include <algorithm>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/context_filter.h"
#include "internal/agent/insight/agent_reports.h"
#include "internal/agent/insight/agent_self_diagnoser.h"
#include "internal/base/file.h"
#include "internal/mcp/manager.h"
#include "internal/provider/provider.h"
#include "internal/redact/redact.h"
#include "internal/session/session_store.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

// Reported when the configured window is below 1, so a setting of 0 shows as 1000000 tokens and
// the percentages have a divisor above zero.
constexpr int64_t kDefaultReportWindow = 1000000;
// The size limit handed to ReadFile for the registry: 8 << 20 is 8388608 bytes.
constexpr size_t kMaxRegistryReadBytes = 8 << 20;

}  // namespace

// Each source is optional: a missing provider, budget, tool registry or MCP manager leaves its
// field at the default, and the formatters then drop or reword the line. with_session is set for
// the context view alone, since it loads the whole stored session.
ReportFacts Agent::GatherReportFacts(std::string_view session_id, bool with_session) const {
  ReportFacts f;
  f.loop = LoopState(session_id);
  f.window = cfg_.context_window >= 1 ? cfg_.context_window : kDefaultReportWindow;
  f.max_tokens = cfg_.max_tokens;
  f.effort = Prefs().effort;
  f.workspace = workspace_;
  // The shared pointer is held through the block, so the name and the default model come from the
  // same provider object.
  if (std::shared_ptr<provider::Provider> p = Provider()) {
    f.provider.emplace(p->Name(), p->DefaultModel());
  }
  if (std::optional<BudgetState> b = DailyBudget()) f.budget.emplace(b->spent, b->limit);
  if (tools_ != nullptr) {
    f.has_registry = true;
    for (const tools::Tool& t : tools_->List()) f.catalog.push_back(t.name);
    std::sort(f.catalog.begin(), f.catalog.end());
    // Which tools are available depends on the loop's mode, so the list stays empty unless a loop
    // is active; the formatters read it under the same condition.
    if (f.loop && f.loop->active) f.available = AvailableToolNames(f.loop->mode, "");
  }
  if (cfg_.mcp != nullptr) {
    ReportFacts::Mcp m;
    for (const mcp::ServerStatus& s : cfg_.mcp->Status()) {
      ++m.total;
      // Tombstoned is tested first, so a server with both flags is counted once. One with neither
      // flag adds to the total only, which is why running and tombstoned need not sum to it.
      if (s.tombstoned) {
        ++m.tombstoned;
      } else if (s.running) {
        ++m.running;
      }
    }
    f.mcp = m;
  }
  f.trace_enabled = trace_ != nullptr;
  base::Result<std::string> registry = base::ReadFile(
      base::InStateFolder(std::filesystem::path(workspace_) / ".quorel" / "registry.json"),
      kMaxRegistryReadBytes);
  // A failed read is not reported as an error: known_issues stays empty and the report takes its
  // "none open" line.
  if (registry) f.known_issues = CompactKnownIssues(*registry);
  if (with_session && cfg_.session_store != nullptr) {
    f.has_store = true;
    base::Result<session::Session> s =
        cfg_.session_store->GetSession(base::Context::Background(), std::string(session_id));
    if (!s) {
      f.session_error = s.error().What();
      // The context view reads an empty session_error as a loaded session, so an error without a
      // message needs some text here.
      if (f.session_error.empty()) f.session_error = "error";
    } else {
      f.session_messages = static_cast<int64_t>(s->messages.size());
      for (provider::Message& m : s->messages) f.session_tokens += m.EstimatedTokens();
    }
  }
  return f;
}

base::Result<std::string> Agent::SelfDiagnose(std::string_view session_id,
                                              std::string_view scope) const {
  // Redaction runs over the finished text, so names, paths and issue texts pass through it
  // whichever section they came from.
  return redact::Redact(SelfDiagnoseText(GatherReportFacts(session_id, false), scope));
}

std::string Agent::DebugSnapshot(std::string_view session_id) const {
  return redact::Redact(DebugSnapshotText(GatherReportFacts(session_id, false)));
}

std::string Agent::ContextViz(std::string_view session_id) const {
  return redact::Redact(ContextVizText(GatherReportFacts(session_id, true)));
}

base::Result<std::string> AgentSelfDiagnoser::SelfDiagnose(std::string_view session_id,
                                                           std::string_view scope) {
  return agent_.SelfDiagnose(session_id, scope);
}

}  // namespace quorel::agent
