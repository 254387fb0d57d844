#pragma once
// The permission policy: whether a tool call may run in the session's work mode,
// must be approved by the user (through a callback the desktop shell puts into
// the turn's context) or is refused with a reason. The engine holds no mutable
// state; Check and CheckArgs are safe from any number of threads.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::permissions {

// Work modes of a session. Any other text, the empty one included, acts as "auto".
inline constexpr std::string_view kModeManual = "manual";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeEdit = "edit";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeBypass = "bypass";

// The question about one tool call.
struct Request {
  std::string tool;       // the tool's name
  std::string args;       // the call's raw JSON arguments
  std::string mode;       // the session's work mode
  bool external = false;  // an MCP server's tool
};

// {"tool":…,"args":…,"mode":…,"external":true}; "external" is left out when false.
std::string ToJson(const Request& request);

// The user's answer when arguments may be edited: an empty `edited_args`
// keeps the call's arguments.
struct Decision {
  bool allowed = false;
  std::string edited_args;
  // Whether the user was asked (a callback answered); false when the policy
  // decided alone. The sandbox gives what the user approved more room than
  // what ran unasked.
  bool asked = false;
};

// Asks the user. (false, no error) is a refusal; an error (the turn ended
// while waiting, say) is passed on unchanged.
using PermissionCheck = std::function<base::Result<bool>(const base::Context&, const Request&)>;
using PermissionCheckArgs =
    std::function<base::Result<Decision>(const base::Context&, const Request&)>;

// Stores the callback and, for callers that need no edits, a PermissionCheck
// that calls it and drops the edited text. The desktop shell does this for
// every chat turn.
base::Context WithPermissionCheckArgs(const base::Context& ctx, PermissionCheckArgs check);
// Stores a callback that never edits (tests and callers without editing).
base::Context WithPermissionCheck(const base::Context& ctx, PermissionCheck check);
// The stored callbacks; null when absent.
const PermissionCheck* GetPermissionCheck(const base::Context& ctx);
const PermissionCheckArgs* GetPermissionCheckArgs(const base::Context& ctx);

// The strict switch: every allowed call is asked instead, and ask_human is
// screened like any tool. Off unless set.
base::Context WithStrict(const base::Context& ctx, bool strict);
bool StrictFromContext(const base::Context& ctx);

// Whether a shell command that runs without asking sees every one of `paths`
// (absolute) as it lies, for the workspace `workspace`: the sandbox's answer.
using VisibleTest =
    std::function<bool(const base::Context&, const std::vector<std::filesystem::path>& paths,
                       const std::filesystem::path& workspace)>;

class Engine;
using Option = std::function<void(Engine&)>;

// The one file that may be written in plan mode (absolute; empty: none).
Option WithPlanFile(std::string path);
// The folder against which relative paths in arguments are made absolute
// (the workspace, like the tools themselves do); the process's current
// folder when not given.
Option WithWorkspaceRoot(std::string folder);
// Where a shell command would run unasked ("auto" mode) it is asked instead
// when it names a file or folder that `test` says it would not see (the home,
// /opt, a parent of the workspace: a missing file to the command), so that the
// user and the model learn why. Relative names count from the workspace
// root, "~" is $HOME. Without it, nothing is asked for this reason.
Option WithVisibleTest(VisibleTest test);

class Engine {
 public:
  Engine() = default;

  // The policy. (true) runs the call; (false, no error) is the user's refusal;
  // an error refuses with its text as the reason ("plan mode: …",
  // "permission: bash requires approval" when nobody can be asked).
  base::Result<bool> Check(const base::Context& ctx, const Request& request) const;
  // The policy, also returning the arguments the user edited when the user
  // was actually asked and allowed the call (empty otherwise), and whether
  // the user was asked.
  base::Result<Decision> CheckArgs(const base::Context& ctx, const Request& request) const;

  const std::string& plan_file() const { return plan_file_; }

 private:
  friend Option WithPlanFile(std::string path);
  friend Option WithWorkspaceRoot(std::string folder);
  friend Option WithVisibleTest(VisibleTest test);

  bool PlanWriteAllowed(std::string_view args) const;
  // Whether a shell call's commands name a place the sandbox hides from them.
  bool NamesUnseenPlace(const base::Context& ctx, std::string_view args) const;

  std::string plan_file_;
  std::string workspace_root_;
  VisibleTest visible_;
};

// An engine with the options applied in order.
Engine New(std::initializer_list<Option> options = {});

}  // namespace quorel::permissions
