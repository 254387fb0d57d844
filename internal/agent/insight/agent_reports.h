#pragma once
// The three Markdown reports on the agent's own state: the self-diagnosis the
// model asks for, the debug snapshot and the context view the user asks for.
// Pure formatting over a gathered set of facts; the caller redacts.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/loop_state_info.h"

namespace quorel::agent {

struct ReportFacts {
  std::optional<LoopStateInfo> loop{};  // nullopt or !active: no running loop
  int64_t window = 0;                   // context window (already defaulted)
  int64_t max_tokens = 0;
  std::string effort{};
  std::string workspace{};
  std::optional<std::pair<std::string, std::string>> provider{};  // name, default model
  std::optional<std::pair<double, double>> budget{};              // spent today, limit
  bool has_registry = false;
  std::vector<std::string> catalog{};    // all tool names, sorted
  std::vector<std::string> available{};  // tools in the loop's mode
  struct Mcp {
    int total = 0;
    int running = 0;
    int tombstoned = 0;
  };
  std::optional<Mcp> mcp{};
  bool trace_enabled = false;
  std::string known_issues{};
  // The context view's session line.
  bool has_store = false;
  std::string session_error{};  // not empty: the session could not be loaded
  int64_t session_messages = 0;
  int64_t session_tokens = 0;
};

// Scope "all" (or "") writes every section; "loop", "context", "cache",
// "issues", "tools" one; anything else gives "".
std::string SelfDiagnoseText(const ReportFacts& facts, std::string_view scope);
std::string DebugSnapshotText(const ReportFacts& facts);
std::string ContextVizText(const ReportFacts& facts);

}  // namespace quorel::agent
