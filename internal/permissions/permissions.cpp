#include "internal/permissions/permissions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/permissions/command_screen.h"

namespace quorel::permissions {
namespace {

namespace fs = std::filesystem;

const base::ContextKey<PermissionCheck> kPermKey;
const base::ContextKey<PermissionCheckArgs> kPermArgsKey;
const base::ContextKey<bool> kStrictKey;

constexpr std::string_view kAskHuman = "ask_human";
constexpr std::array<std::string_view, 5> kEditModeTools = {"read", "write", "edit", "glob",
                                                            "grep"};
constexpr std::array<std::string_view, 5> kPlanModeTools = {"glob", "grep", "read", "repo_map",
                                                            "web_search"};
// Shell tools whose commands are screened in "auto" mode.
constexpr std::array<std::string_view, 2> kShellTools = {"bash", "powershell"};

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The "path" argument of a write call, trimmed; empty when absent or unreadable.
std::string ExtractWritePath(std::string_view args) {
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder) return {};
  std::string path;
  if (!decoder->Get("path", path)) return {};
  return std::string(base::TrimSpace(path));
}

bool ShellNeedsApproval(std::string_view args) {
  for (const std::string& command : ShellCommandsOf(args)) {
    if (CommandNeedsApproval(command)) return true;
  }
  return false;
}

// Hands the question to the user, or refuses when nobody can be asked.
base::Result<bool> Ask(const base::Context& ctx, const Request& request) {
  if (request.mode == kModeBypass) return true;
  if (const PermissionCheck* check = GetPermissionCheck(ctx); check != nullptr && *check) {
    return (*check)(ctx, request);
  }
  return base::Fail(base::kPermissionDenied, "permission: {} requires approval", request.tool);
}

}  // namespace

std::string ToJson(const Request& request) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("tool", request.tool)
      .Field("args", request.args)
      .Field("mode", request.mode);
  if (request.external) w.Field("external", true);
  w.EndObject();
  return w.Take();
}

base::Context WithPermissionCheckArgs(const base::Context& ctx, PermissionCheckArgs check) {
  PermissionCheck plain = [check](const base::Context& c, const Request& r) -> base::Result<bool> {
    QUOREL_ASSIGN_OR_RETURN(Decision decision, check(c, r));
    return decision.allowed;
  };
  base::Context with_args = base::WithValue(ctx, kPermArgsKey, std::move(check));
  return base::WithValue(with_args, kPermKey, std::move(plain));
}

base::Context WithPermissionCheck(const base::Context& ctx, PermissionCheck check) {
  return base::WithValue(ctx, kPermKey, std::move(check));
}

const PermissionCheck* GetPermissionCheck(const base::Context& ctx) {
  const PermissionCheck* check = ctx.Value(kPermKey);
  return check != nullptr && *check ? check : nullptr;
}

const PermissionCheckArgs* GetPermissionCheckArgs(const base::Context& ctx) {
  const PermissionCheckArgs* check = ctx.Value(kPermArgsKey);
  return check != nullptr && *check ? check : nullptr;
}

base::Context WithStrict(const base::Context& ctx, bool strict) {
  return base::WithValue(ctx, kStrictKey, strict);
}

bool StrictFromContext(const base::Context& ctx) {
  const bool* strict = ctx.Value(kStrictKey);
  return strict != nullptr && *strict;
}

Option WithPlanFile(std::string path) {
  return [path = std::move(path)](Engine& e) { e.plan_file_ = path; };
}

Option WithWorkspaceRoot(std::string folder) {
  return [folder = std::move(folder)](Engine& e) { e.workspace_root_ = folder; };
}

Option WithVisibleTest(VisibleTest test) {
  return [test = std::move(test)](Engine& e) { e.visible_ = test; };
}

Engine New(std::initializer_list<Option> options) {
  Engine engine;
  for (const Option& option : options) {
    if (option) option(engine);
  }
  return engine;
}

bool Engine::PlanWriteAllowed(std::string_view args) const {
  if (plan_file_.empty()) return false;
  std::string path = ExtractWritePath(args);
  if (path.empty()) return false;
  fs::path absolute(path);
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path base = workspace_root_.empty() ? fs::current_path(ec) : fs::path(workspace_root_);
    if (ec) return false;
    absolute = base / absolute;
  }
  auto clean = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string plan = clean(fs::path(plan_file_));
  if (clean(absolute) != plan) return false;
  // The plan file and its folder are compared as text: a link there (one a
  // repository brings along, say .quorel/plan.md -> ../src/x.c) would let the
  // write land elsewhere. The write tool refuses links in plan mode as well.
  std::error_code ec;
  fs::path file(plan);
  return !fs::is_symlink(file, ec) && !fs::is_symlink(file.parent_path(), ec);
}

bool Engine::NamesUnseenPlace(const base::Context& ctx, std::string_view args) const {
  if (!visible_) return false;
  std::error_code ec;
  fs::path base = workspace_root_.empty() ? fs::current_path(ec) : fs::path(workspace_root_);
  if (ec) return false;
  // A command runs in the workspace's real folder (a workspace opened through
  // a link, /home -> /var/home say): its relative names start there.
  if (fs::path real = fs::weakly_canonical(base, ec); !ec) base = std::move(real);
  const char* home = std::getenv("HOME");
  // The folder the command runs in counts too: where the sandbox cannot run
  // read-only commands at all (a workspace its user cannot read), every
  // command is asked.
  std::vector<fs::path> paths = {base};
  // Variables as the command's shell will expand them: the working folder
  // for PWD, else the value the program has (a command gets no variable the
  // program lacks).
  const VariableLookup variables = [&](std::string_view name) -> std::string {
    if (name == "PWD") return base.string();
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? value : "";
  };
  for (const std::string& command : ShellCommandsOf(args)) {
    for (std::string word : CommandOperands(command, variables)) {
      // A walk through a process's folder of /proc leads where that process
      // is: the command's own working folder and root, as the command sees
      // them. Another process's, or one of its descriptors, is not known here.
      if (word.starts_with("/proc/")) {
        std::vector<std::string> parts;  // "/", "proc", the process, its entry, the rest
        for (const fs::path& part : fs::path(word)) {
          if (!part.empty()) parts.push_back(part.string());
        }
        const std::string process = parts.size() > 2 ? parts[2] : "";
        const bool own = process == "self" || process == "thread-self";
        const bool numbered =
            !process.empty() && process.find_first_not_of("0123456789") == std::string::npos;
        const std::string entry = parts.size() > 3 ? parts[3] : "";
        if ((own || numbered) && (entry == "cwd" || entry == "root")) {
          if (!own) return true;
          fs::path reached = entry == "cwd" ? base : fs::path("/");
          for (size_t i = 4; i < parts.size(); ++i) reached /= parts[i];
          paths.push_back(std::move(reached));
          continue;
        }
        if ((own || numbered) && (entry == "fd" || entry == "map_files") && parts.size() > 5) {
          return true;
        }
      }
      if (word.starts_with("~")) {
        // "~user" is another user's home, which nothing unasked sees.
        if (word.size() > 1 && word[1] != '/') return true;
        if (home == nullptr || home[0] != '/') return true;
        paths.push_back(fs::path(home) / word.substr(std::min<size_t>(word.size(), 2)));
      } else if (word.starts_with("/")) {
        paths.emplace_back(word);
      } else {
        paths.push_back(base / word);
      }
    }
  }
  return !visible_(ctx, paths, base);
}

base::Result<bool> Engine::Check(const base::Context& ctx, const Request& request) const {
  const bool strict = StrictFromContext(ctx);
  const std::string& tool = request.tool;
  if (!strict && tool == kAskHuman) return true;

  const std::string& mode = request.mode;
  if (mode == kModeBypass) return true;
  if (mode == kModeManual) return Ask(ctx, request);
  if (mode == kModeEdit) {
    if (OneOf(tool, kEditModeTools) && !strict) return true;
    return Ask(ctx, request);
  }
  if (mode == kModePlan) {
    if (OneOf(tool, kPlanModeTools)) return strict ? Ask(ctx, request) : base::Result<bool>(true);
    if (tool == "write") {
      if (PlanWriteAllowed(request.args)) {
        return strict ? Ask(ctx, request) : base::Result<bool>(true);
      }
      return base::Fail(base::kPermissionDenied,
                        "plan mode: write denied — only the plan file is writable (got path {}, "
                        "allowed: {})",
                        base::Quote(ExtractWritePath(request.args)), plan_file_);
    }
    return base::Fail(base::kPermissionDenied,
                      "plan mode: {} denied — read-only режим; писать можно только в {}", tool,
                      plan_file_);
  }
  // "auto" and every unknown mode.
  if (strict || request.external) return Ask(ctx, request);
  if (OneOf(tool, kShellTools) &&
      (ShellNeedsApproval(request.args) || NamesUnseenPlace(ctx, request.args))) {
    return Ask(ctx, request);
  }
  return true;
}

base::Result<Decision> Engine::CheckArgs(const base::Context& ctx, const Request& request) const {
  const PermissionCheckArgs* with_args = GetPermissionCheckArgs(ctx);
  const PermissionCheck* plain = GetPermissionCheck(ctx);
  // What the user said, if the policy asked; private to this call.
  struct Asked {
    std::mutex mu;
    bool asked = false;
    std::string edited;
  };
  auto asked = std::make_shared<Asked>();
  PermissionCheck recording;
  if (with_args != nullptr) {
    recording = [asked, check = *with_args](const base::Context& c,
                                            const Request& r) -> base::Result<bool> {
      {
        std::lock_guard lock(asked->mu);
        asked->asked = true;
      }
      QUOREL_ASSIGN_OR_RETURN(Decision decision, check(c, r));
      if (decision.allowed) {
        std::lock_guard lock(asked->mu);
        asked->edited = std::move(decision.edited_args);
      }
      return decision.allowed;
    };
  } else if (plain != nullptr) {
    recording = [asked, check = *plain](const base::Context& c,
                                        const Request& r) -> base::Result<bool> {
      {
        std::lock_guard lock(asked->mu);
        asked->asked = true;
      }
      return check(c, r);
    };
  }
  base::Context checked = recording ? WithPermissionCheck(ctx, std::move(recording)) : ctx;
  QUOREL_ASSIGN_OR_RETURN(bool allowed, Check(checked, request));
  std::lock_guard lock(asked->mu);
  return Decision{allowed, asked->asked ? asked->edited : std::string(), asked->asked};
}

}  // namespace quorel::permissions
