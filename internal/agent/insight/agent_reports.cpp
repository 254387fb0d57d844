/*
 * Turns one ReportFacts value into the Markdown of three reports without touching the agent, its
 * files or its locks, so equal facts give equal text. The self-diagnosis is joined from section
 * functions picked by scope, while the debug snapshot and the context view write their lines
 * directly. They share two helpers, one telling whether a loop is running and one finding the last
 * cache diagnosis, and these guard the optional loop state before it is read. An absent optional
 * fact drops its line or is replaced by a line that says so.
 */
#include "internal/agent/insight/agent_reports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorel::agent {
namespace {

std::string Join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Both halves matter: the state may be absent, or present but of a loop that is not running. Code
// that dereferences f.loop relies on this check first.
bool Active(const ReportFacts& f) { return f.loop && f.loop->active; }

std::string LoopSection(const ReportFacts& f) {
  std::string out = "## Loop\n";
  out += fmt::format("- active: {}\n", Bool(Active(f)));
  // Returning here keeps the reference below from binding to an empty optional.
  if (!Active(f)) return out;
  const LoopStateInfo& l = *f.loop;
  out += fmt::format("- mode: {}, model: {}, turn: {}\n", l.mode, l.model, l.turn);
  out += fmt::format("- effort: {}\n", f.effort);
  out += fmt::format("- auto-diagnose streak: {}, reasoning-only streak: {}\n", l.diag_fail_streak,
                     l.reasoning_only_streak);
  if (!l.last_tool.empty()) {
    out += fmt::format("- last tool: {} (repeat streak {})\n", l.last_tool, l.streak);
  }
  if (!l.doom_obs.empty()) {
    out += fmt::format("- doom window: {} obs (repeated/noop/oscillation)\n", l.doom_obs.size());
  }
  return out;
}

// The pointer leads into f and is valid only as long as f is. It does not ask for an active loop,
// so the cache section can still show the diagnosis held in the state of a stopped one.
const CacheDiag* LastDiag(const ReportFacts& f) {
  return f.loop && f.loop->last_cache_diag ? &*f.loop->last_cache_diag : nullptr;
}

std::string ContextSection(const ReportFacts& f) {
  std::string out = "## Context\n";
  if (Active(f)) {
    // context_pct is a fraction of the window, hence the factor 100: 0.125 prints as 12.5%.
    out +=
        fmt::format("- fill: {:.1f}% (of {} token window)\n", 100 * f.loop->context_pct, f.window);
  } else {
    out += fmt::format("- window: {} tokens (loop inactive — fill unknown)\n", f.window);
  }
  if (const CacheDiag* d = LastDiag(f)) out += fmt::format("- compaction: {}\n", d->compaction);
  return out;
}

std::string CacheSection(const ReportFacts& f) {
  std::string out = "## Prefix cache\n";
  const CacheDiag* d = LastDiag(f);
  if (d == nullptr) return out + "- no cache_diag yet\n";
  out += fmt::format("- miss cause: {}\n", d->miss_cause);
  out += fmt::format("- hit ratio: {:.2f}\n", d->hit_ratio);
  if (!d->changed.empty()) out += fmt::format("- changed blocks: {}\n", Join(d->changed));
  return out;
}

std::string IssuesSection(const ReportFacts& f) {
  // known_issues goes in unchanged and has to end with its own newline, because the next section's
  // heading follows directly.
  return "## Known issues\n" +
         (f.known_issues.empty() ? std::string("- none open\n") : f.known_issues);
}

std::string ToolsSection(const ReportFacts& f) {
  std::string out = "## Tools\n";
  // Without a registry the empty catalog would read as "0 tools", so the section says that the
  // catalog is unavailable and stops.
  if (!f.has_registry) return out + "- catalog: unavailable (no tool registry)\n";
  out += fmt::format("- catalog: {} tools ({})\n", f.catalog.size(), Join(f.catalog));
  if (Active(f)) {
    out += fmt::format("- available in mode {}: {} ({})\n", f.loop->mode, f.available.size(),
                       Join(f.available));
  } else {
    out += "- mode: unknown (no active loop)\n";
  }
  return out;
}

}  // namespace

std::string SelfDiagnoseText(const ReportFacts& facts, std::string_view scope) {
  // Every section ends in a newline, so plain concatenation gives a well-formed report.
  if (scope.empty() || scope == "all") {
    return LoopSection(facts) + ContextSection(facts) + CacheSection(facts) + IssuesSection(facts) +
           ToolsSection(facts);
  }
  if (scope == "loop") return LoopSection(facts);
  if (scope == "context") return ContextSection(facts);
  if (scope == "cache") return CacheSection(facts);
  if (scope == "issues") return IssuesSection(facts);
  if (scope == "tools") return ToolsSection(facts);
  // An unknown scope is no error at this level; the caller gets an empty text.
  return "";
}

std::string DebugSnapshotText(const ReportFacts& f) {
  std::string out = "## quorel /debug\n";
  if (f.provider)
    out += fmt::format("- provider: {} ({})\n", f.provider->first, f.provider->second);
  out += fmt::format("- workspace: {}\n", f.workspace);
  out += fmt::format("- max tokens/turn: {}, effort: {}\n", f.max_tokens, f.effort);
  if (f.budget)
    out += fmt::format("- budget: ${:.2f} / ${:.2f}\n", f.budget->first, f.budget->second);
  if (f.has_registry) out += fmt::format("- tools registered: {}\n", f.catalog.size());
  if (f.mcp) {
    out += fmt::format("- MCP: {} servers ({} running, {} tombstoned)\n", f.mcp->total,
                       f.mcp->running, f.mcp->tombstoned);
  }
  out += fmt::format("- loop active: {}\n", Bool(Active(f)));
  if (Active(f)) {
    const LoopStateInfo& l = *f.loop;
    // This line needs two things at once: a registry for the total and a running loop for the mode
    // and its tools.
    if (f.has_registry) {
      out += fmt::format("- tools: {} total, {} available in mode {}\n", f.catalog.size(),
                         f.available.size(), l.mode);
    }
    out += fmt::format("- mode: {}, turn: {}, auto-diagnose streak: {}\n", l.mode, l.turn,
                       l.diag_fail_streak);
    if (!l.doom_obs.empty()) out += fmt::format("- doom window: {} obs\n", l.doom_obs.size());
    if (const CacheDiag* d = LastDiag(f)) {
      out += fmt::format("- cache: miss={} hit={:.2f}\n", d->miss_cause, d->hit_ratio);
    }
  } else if (f.trace_enabled) {
    // The trace line is written only while no loop is active; a running loop shows its own state
    // instead.
    out += "- trace: enabled\n";
  }
  return out;
}

std::string ContextVizText(const ReportFacts& f) {
  std::string out = fmt::format("## Context (window {} tokens)\n", f.window);
  if (Active(f)) {
    out += fmt::format("- fill: {:.1f}%\n", 100 * f.loop->context_pct);
    if (const CacheDiag* d = LastDiag(f)) out += fmt::format("- compaction: {}\n", d->compaction);
  }
  // The early returns append to what is already written, so the window and fill lines survive when
  // the session cannot be shown. The store is checked first because without one no session was
  // looked up.
  if (!f.has_store) return out + "- session store: unavailable\n";
  if (!f.session_error.empty()) return out + fmt::format("- session: {}\n", f.session_error);
  // Facts filled in by hand may leave the window at 0, so the division is guarded. With 50000
  // session tokens in a window of 200000 the share is 25.0%.
  const double pct =
      f.window > 0 ? 100.0 * static_cast<double>(f.session_tokens) / static_cast<double>(f.window)
                   : 0;
  out += fmt::format("- messages: {}, ~{} tokens ({:.1f}% of window)\n", f.session_messages,
                     f.session_tokens, pct);
  return out;
}

}  // namespace quorel::agent
