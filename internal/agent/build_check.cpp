/*
 * Turns the edits of one step into a build verdict that lands in the conversation. AutoDiagnose
 * matches successful edit results to their tool calls by id, keeps the Go and script paths, and
 * hands them to Run. Run groups Go files by module root, starts each check through one
 * BuildSandbox and joins the texts into one shortened output. That output goes both to the result
 * channel and into the newest edit message. The object holds only its workspace and options; the
 * failure count belongs to the caller, who passes it in again on each call.
 */
#include "internal/agent/build_check.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/build_sandbox.h"
#include "internal/agent/result_send.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/child_env.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kEditTools = {"edit", "apply_diff", "write"};
// An edit counts as successful only by how its result text begins, so these words must match what
// the edit tools write.
constexpr std::array<std::string_view, 3> kEditSuccess = {"Edited", "Applied", "Written"};
constexpr std::array<std::string_view, 3> kCheckedModes = {"auto", "edit", "bypass"};
constexpr std::string_view kSuspended =
    "\n\n[Auto-diagnose] build падает 3 раза подряд — авто-диагностика приостановлена до "
    "следующего запроса.";

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool IsEditLike(const provider::Message& m) {
  if (m.role != "tool" || !OneOf(kEditTools, m.name)) return false;
  return std::any_of(kEditSuccess.begin(), kEditSuccess.end(),
                     [&](std::string_view word) { return m.content.starts_with(word); });
}

// Returns an empty string for malformed JSON, for arguments that are not an object and for a
// "path" that is missing or not a string. With exceptions off, a parse failure gives a discarded
// value, which is_object() rejects.
std::string ExtractPath(std::string_view args) {
  nlohmann::json j = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  auto it = j.find("path");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Extension(const std::string& path) {
  return base::ToLowerAscii(fs::path(path).extension().string());
}

// Purely lexical, so both paths must be resolved beforehand. With root /ws, /ws/app gives "app"
// and is inside, while /other gives "../other" and is not. The root itself gives "." and counts as
// inside; so does a child named "..x", because only a whole ".." component leads out.
bool Within(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  return text != ".." && !text.starts_with("../");
}

StreamResult RunStatus(std::string id, std::string action, std::string_view status) {
  StreamResult r;
  r.tool_run = ToolRunStatus{.id = std::move(id),
                             .name = std::string(kBuildCheckTool),
                             .action = std::move(action),
                             .status = std::string(status)};
  return r;
}

// One toolchain run: its text for the model and whether it succeeded.
struct CheckRun {
  std::string text;
  bool ok = false;
};

// A run that could not be carried out reports its error in the same form as a failed build. An end
// other than kExited is a failure whatever the exit code says.
CheckRun Outcome(const base::Result<base::ProcessResult>& run, std::string_view label) {
  if (!run) return {fmt::format("{} FAILED:\n{}", label, run.error().What()), false};
  if (run->end == base::ProcessEnd::kExited && run->exit_code == 0) {
    return {fmt::format("{} OK", label), true};
  }
  return {fmt::format("{} FAILED:\n{}", label, run->out + run->err), false};
}

}  // namespace

std::optional<size_t> FindLastSuccessfulEdit(const std::vector<provider::Message>& messages) {
  // Counting down from size() and reading i - 1 keeps the unsigned index from wrapping, also when
  // the list is empty.
  for (size_t i = messages.size(); i > 0; --i) {
    if (IsEditLike(messages[i - 1])) return i - 1;
  }
  return std::nullopt;
}

std::vector<std::string> RelevantBuildPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const std::string ext = Extension(p);
    if (ext == ".go" || ext == ".js" || ext == ".mjs") out.push_back(p);
  }
  return out;
}

// The marker comes on top of the limit: 801 characters become the first 800 plus the marker line,
// while exactly 800 stay unchanged.
std::string TruncateBuildOutput(std::string_view output) {
  if (base::CountRunes(output) <= kMaxBuildOutputRunes) return std::string(output);
  return base::TruncateRunes(output, kMaxBuildOutputRunes) + "\n... [truncated, first errors only]";
}

BuildCheck::BuildCheck(fs::path workspace, BuildCheckOptions options)
    : workspace_(std::move(workspace)), options_(std::move(options)) {}

std::vector<std::string> BuildCheck::Env() const {
  return options_.env ? *options_.env : tools::ModelCommandEnvironment();
}

std::vector<std::string> BuildCheck::ChangedPaths(
    const std::vector<provider::Message>& messages,
    const std::vector<provider::ToolCall>& calls) const {
  std::vector<std::string> out;
  for (const provider::Message& m : messages) {
    if (!IsEditLike(m)) continue;
    for (const provider::ToolCall& call : calls) {
      // Edit results whose call is not among the given ones are skipped, which keeps edits of
      // earlier steps in the history out of this check.
      if (call.id != m.tool_call_id) continue;
      const std::string path = ExtractPath(call.function.arguments);
      if (path.empty()) continue;
      // Confinement resolves links and refuses whatever lies outside the workspace.
      base::Result<fs::path> resolved = tools::ConfinePath(workspace_.string(), path);
      if (resolved) out.push_back(resolved->string());
    }
  }
  return out;
}

std::vector<std::string> BuildCheck::GoModuleRoots(const std::vector<std::string>& go_files) const {
  // The walk below compares paths lexically, and ChangedPaths delivers resolved ones. If the
  // workspace were reached through a link and left unresolved, Within would fail and the walk
  // would stop at the file's own folder.
  base::Result<fs::path> resolved_ws = tools::ResolvePath(workspace_);
  const fs::path ws = resolved_ws ? *resolved_ws : workspace_;
  // The set gives the sorted order and folds several files of one module into one build.
  std::set<std::string> roots;
  for (const std::string& file : go_files) {
    const fs::path own = fs::path(file).parent_path();
    fs::path root = own;
    // For /ws/app/cmd/main.go with a go.mod in /ws/app, the walk tries /ws/app/cmd, then stops at
    // /ws/app. With no go.mod up to /ws, root keeps its starting value /ws/app/cmd.
    for (fs::path dir = own;;) {
      std::error_code ec;
      if (fs::is_regular_file(dir / "go.mod", ec)) {
        root = dir;
        break;
      }
      // The workspace is the highest folder looked at; a module above it is not ours.
      if (dir == ws || !Within(ws, dir) || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
    roots.insert(root.string());
  }
  return {roots.begin(), roots.end()};
}

BuildCheckResult BuildCheck::Run(const base::Context& ctx,
                                 const std::vector<std::string>& paths) const {
  std::vector<std::string> go_files;
  std::vector<std::string> scripts;
  for (const std::string& p : paths) {
    const std::string ext = Extension(p);
    if (ext == ".go") go_files.push_back(p);
    if (ext == ".js" || ext == ".mjs") scripts.push_back(p);
  }
  const std::vector<std::string> env = Env();
  // The placeholder error means a language without files is never looked up, and it is handled
  // below like a command that was not found.
  base::Result<std::string> go = base::Fail("no Go file");
  if (!go_files.empty()) go = base::LookPath("go", env);
  base::Result<std::string> node = base::Fail("no script");
  if (!scripts.empty()) node = base::LookPath("node", env);
  if (!go) go_files.clear();
  if (!node) scripts.clear();
  const std::vector<std::string> roots = GoModuleRoots(go_files);
  // Past this point a non-empty roots implies that go was found, and a non-empty scripts that node
  // was, so dereferencing them below is valid.
  if (roots.empty() && scripts.empty()) return {};

  BuildCheckResult result;
  result.ran = true;
  result.ok = true;
  std::vector<std::string> parts;
  auto record = [&](const base::Result<base::ProcessResult>& run, std::string_view label) {
    CheckRun check = Outcome(run, label);
    parts.push_back(std::move(check.text));
    result.ok = result.ok && check.ok;
  };
  base::Result<BuildSandbox> box = BuildSandbox::Make(
      workspace_, env,
      {.cache_dir = options_.cache_dir,
       .module_cache = options_.module_cache,
       .user = tools::SandboxFromContext(ctx).ReadOnlyUser(workspace_)});
  // When the sandbox cannot be made, every planned check is recorded as failed with this error, so
  // the result still has ran set and ok false.
  auto failed = [&]() -> base::Result<base::ProcessResult> {
    return base::Error::WithCause("build check: " + box.error().What(), box.error());
  };
  // UseGo comes before the first RunGoBuild and is called once for all module roots.
  if (box && !roots.empty()) box->UseGo(ctx, *go);
  for (const std::string& root : roots) {
    record(box ? box->RunGoBuild(ctx, root, options_.go_timeout) : failed(), "[go build]");
  }
  for (const std::string& script : scripts) {
    record(box ? box->RunNodeCheck(ctx, *node, script, options_.node_timeout) : failed(),
           fmt::format("[node --check {}]", fs::path(script).filename().string()));
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += parts[i];
  }
  // The limit covers all checks together, so a long Go error can push the script results out of
  // the text.
  result.output = TruncateBuildOutput(joined);
  return result;
}

void BuildCheck::AutoDiagnose(const base::Context& ctx, std::vector<provider::Message>& messages,
                              const std::vector<provider::ToolCall>& calls, std::string_view mode,
                              int* fail_streak, ResultChan& out) const {
  if (fail_streak == nullptr || *fail_streak >= kBuildCheckMaxFailures) return;
  if (!OneOf(kCheckedModes, mode)) return;
  const std::optional<size_t> edit = FindLastSuccessfulEdit(messages);
  if (!edit) return;
  // The paths come from all successful edits of the step, while the outcome is attached to the
  // newest one, which may concern a different file.
  const std::vector<std::string> paths = RelevantBuildPaths(ChangedPaths(messages, calls));
  if (paths.empty()) return;
  const std::string id = "auto_diag_" + messages[*edit].tool_call_id;

  SafeSend(out, ctx, RunStatus(id, "Auto-diagnose", kToolRunning));
  BuildCheckResult result = Run(ctx, paths);
  std::string output = std::move(result.output);
  // When no toolchain was found, the messages and the streak stay untouched, but the run announced
  // above is still closed with an empty output and a done status.
  if (result.ran) {
    if (result.ok) {
      *fail_streak = 0;
    } else {
      ++*fail_streak;
      // With a streak of 2, a third failure makes it 3 and adds the notice; the next call then
      // returns at the first check. The notice is added after truncation, so it is never cut off.
      if (*fail_streak > kBuildCheckMaxFailures - 1) output += kSuspended;
    }
    messages[*edit].content += "\n\n[Auto-diagnose] " + output;
  }
  StreamResult shown;
  shown.tool_out =
      ToolOutputStatus{.id = id, .name = std::string(kBuildCheckTool), .output = output};
  SafeSend(out, ctx, std::move(shown));
  SafeSend(out, ctx, RunStatus(id, "", kToolDone));
}

}  // namespace quorel::agent
