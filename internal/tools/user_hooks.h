#pragma once
// User hook commands: outside commands from the per-user and (when trusted) the
// workspace hooks.json, run at five moments of the agent's work with a JSON
// description of the moment on standard input; exit code 2 blocks. A loaded
// UserHooks is read-only and may be used from several threads at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorel::tools {

enum class HookEvent { kSessionStart, kUserPromptSubmit, kPreToolUse, kPostToolUse, kStop };

// "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop".
std::string_view HookEventName(HookEvent event);
// The event of an exact name; nullopt for anything else ("pretooluse" included).
std::optional<HookEvent> ParseHookEvent(std::string_view name);

// What a command gets on standard input (as compact JSON, keys in this order;
// empty texts and a false flag are left out, "session_id", "cwd" and "event"
// never are).
struct HookPayload {
  std::string session_id;
  std::string cwd;          // the workspace folder
  std::string event;        // set by Run
  std::string tool_name;    // set by Run when a tool name is given
  std::string tool_input;   // the tool call's arguments as sent (JSON or not)
  std::string tool_result;  // redacted output and error of the call
  std::string prompt;
  bool stop_hook_active = false;
};

// The payload as JSON. tool_input goes in as the JSON value it holds, or as a
// string when it is not valid JSON. An error when the payload cannot be written.
base::Result<std::string> EncodeHookPayload(const HookPayload& payload);

// The result of one command. A failed command never fails the caller: it is
// described in `error`, which callers only log.
struct HookOutcome {
  std::string command;
  bool block = false;
  std::string reason;  // why it blocked
  std::string output;  // standard output, trimmed
  std::string error;
};

// One command to run: the text for the shell, the payload for its standard
// input, the time limit and the working folder (empty: the current one).
struct HookCommand {
  std::string command;
  std::string stdin_text;
  base::Duration limit{};
  std::filesystem::path dir;
};
// Starts a command and waits for it. An error means it could not be started.
using HookCommandRunner =
    std::function<base::Result<base::ProcessResult>(const base::Context&, const HookCommand&)>;

// The default runner: `/bin/sh -c <command>` in a process group of its own,
// the payload on standard input, the environment without the system's
// credentials, output capped; at the limit or when the context ends the
// whole group gets SIGTERM, then SIGKILL.
base::Result<base::ProcessResult> RunShellHookCommand(const base::Context& ctx,
                                                      const HookCommand& command);

// Where hook configuration is read from.
struct HookLoadOptions {
  // The per-user hooks.json; empty when no per-user folder is known.
  std::filesystem::path user_file;
  // The workspace folder: its .quorel/hooks.json and the payload's "cwd".
  std::filesystem::path workspace;
  // Whether the workspace's own configuration is trusted. Untrusted, the
  // workspace file is not read (it may have come with somebody else's
  // repository) and a "⚠" line naming it is logged.
  bool trust_workspace = false;
};

// Options for `workspace` from the environment: the per-user file in the
// per-user folder of the program (when the user's configuration folder is
// known), and trust from the switch QUOREL_TRUST_WORKSPACE_CONFIG or the
// user's stored trust in `workspace`.
HookLoadOptions HookLoadOptionsFor(const std::filesystem::path& workspace);

// Whether a value of QUOREL_TRUST_WORKSPACE_CONFIG turns trust on: 1, on, yes
// or true, trimmed, in any letter case.
bool TrustSwitchOn(std::string_view value);
// The switch as the process's environment sets it.
bool WorkspaceConfigTrusted();

// The tool-call half of the hooks, as the tool pipeline calls it.
class ToolUseHooks {
 public:
  virtual ~ToolUseHooks() = default;
  virtual bool Enabled(HookEvent event) const = 0;
  // Runs the matching PreToolUse commands one after another, all of them
  // (also after one blocked), and returns their outcomes in order.
  virtual std::vector<HookOutcome> RunPreToolUse(const base::Context& ctx,
                                                 std::string_view session_id,
                                                 std::string_view tool_name,
                                                 std::string_view tool_input) const = 0;
  // The same for PostToolUse; `tool_result` must already be redacted.
  virtual std::vector<HookOutcome> RunPostToolUse(const base::Context& ctx,
                                                  std::string_view session_id,
                                                  std::string_view tool_name,
                                                  std::string_view tool_input,
                                                  std::string_view tool_result) const = 0;
};

class UserHooks final : public ToolUseHooks {
  struct Token {};

 public:
  // Reads the per-user file, then (when trusted) the workspace file. Never
  // fails: what cannot be loaded is described in problems(), and the rest
  // still loads. `runner` replaces RunShellHookCommand (tests).
  static std::unique_ptr<UserHooks> Load(const HookLoadOptions& options,
                                         HookCommandRunner runner = nullptr);
  // Load(HookLoadOptionsFor(workspace)).
  static std::unique_ptr<UserHooks> LoadHooks(const std::filesystem::path& workspace);

  explicit UserHooks(Token) {}
  ~UserHooks() override;
  UserHooks(const UserHooks&) = delete;
  UserHooks& operator=(const UserHooks&) = delete;

  // Whether at least one command is loaded for the event.
  bool Enabled(HookEvent event) const override;
  // One text per file or entry that could not be loaded; the agent logs each
  // as "[hooks] <text>".
  const std::vector<std::string>& problems() const { return problems_; }
  // Start-up warnings (the untrusted workspace file), for the diagnostics.
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::filesystem::path& workspace() const { return workspace_; }

  // Runs the event's commands whose matcher matches `tool_name` (events
  // without a tool use ""), one after another, and returns their outcomes in
  // order. Sets the payload's event, its tool name (when given) and, when
  // empty, its cwd to the workspace.
  std::vector<HookOutcome> Run(const base::Context& ctx, HookEvent event,
                               std::string_view tool_name, HookPayload payload) const;

  std::vector<HookOutcome> RunSessionStart(const base::Context& ctx,
                                           std::string_view session_id) const;
  std::vector<HookOutcome> RunUserPromptSubmit(const base::Context& ctx,
                                               std::string_view session_id,
                                               std::string_view prompt) const;
  std::vector<HookOutcome> RunPreToolUse(const base::Context& ctx, std::string_view session_id,
                                         std::string_view tool_name,
                                         std::string_view tool_input) const override;
  std::vector<HookOutcome> RunPostToolUse(const base::Context& ctx, std::string_view session_id,
                                          std::string_view tool_name, std::string_view tool_input,
                                          std::string_view tool_result) const override;
  std::vector<HookOutcome> RunStop(const base::Context& ctx, std::string_view session_id,
                                   bool stop_hook_active) const;

 private:
  struct Entry {
    std::string matcher;
    std::string command;
    int timeout_seconds = 0;
    std::shared_ptr<const re2::RE2> re;  // null for "" and "*"
  };

  // Reads `path`, or the same file opened `beneath` a folder when given.
  void LoadFile(const std::filesystem::path& path,
                std::optional<base::FileBeneath> beneath = std::nullopt);
  HookOutcome RunOne(const base::Context& ctx, const Entry& entry,
                     const HookPayload& payload) const;

  std::vector<Entry> events_[5];
  std::vector<std::string> problems_;
  std::vector<std::string> warnings_;
  std::filesystem::path workspace_;
  HookCommandRunner runner_;
};

}  // namespace quorel::tools
