/*
 * Turns a tool call's JSON arguments into one sandboxed process run and its outcome into text for
 * the model. BashTool and PowerShellScriptTool decode the arguments and build an argv; RunForModel
 * then puts the time limit on the context, asks for approval where git could run repository
 * programs, and formats what RunModelCommand returns. Workspace, permission grant and sandbox
 * travel in the context, so approval has to come before the run: the context it returns is the one
 * whose sandbox level the run reads.
 */
#include "internal/tools/shell/shell_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/shell/child_env.h"
#include "internal/tools/shell/git_config.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/tool_text.h"

namespace quorel::tools {
namespace {

using std::chrono::milliseconds;

// A positive timeout in milliseconds (fraction dropped) up to the highest;
// anything else gives the default.
milliseconds TimeLimit(double timeout_ms) {
  // Written as a negated comparison so that NaN gives the default too, as do 0 (the value when no
  // timeout was given) and negative numbers.
  if (!(timeout_ms > 0)) return kDefaultShellTimeout;
  // Comparing as doubles before the cast keeps huge values and infinity out of the integer
  // conversion. Below the maximum, 2000.9 becomes 2000 ms and 0.5 becomes 0 ms, a limit that is
  // over at once.
  if (timeout_ms >= static_cast<double>(kMaxShellTimeout.count())) return kMaxShellTimeout;
  return milliseconds(static_cast<int64_t>(std::floor(timeout_ms)));
}

// A read-only command that runs git where the repository's configuration
// names programs for git to run, or where the workspace keeps repositories
// of their own, asks the user first, like any command that may do more than
// read: the context to run it with (approved when the user agreed). The
// call's own arguments are what the user sees.
base::Result<base::Context> CheckRepositoryPrograms(const base::Context& ctx, std::string_view args,
                                                   std::string_view text) {
  const std::string workspace = WorkspaceFromContext(ctx);
  // Only the read-only level asks here; a command at another level goes on with its context
  // unchanged, as does one without a workspace or without git in its text.
  if (SandboxLevelFor(ctx) != SandboxLevel::kReadOnly || workspace.empty() ||
      !CommandMentionsGit(text)) {
    return ctx;
  }
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> keys,
                          RepositoryProgramKeys(ctx, workspace, ModelCommandEnvironment()));
  if (keys.empty()) return ctx;
  const std::string why =
      fmt::format("git may run programs that the repositories name ({})", fmt::join(keys, ", "));
  // A call without a grant asks with an empty mode, and the same mode goes into the new grant
  // below.
  const CommandGrant* grant = CommandGrantFromContext(ctx);
  permissions::Request request{.tool = "bash",
                               .args = std::string(args),
                               .mode = grant != nullptr ? grant->mode : std::string()};
  const permissions::PermissionCheck* check = permissions::GetPermissionCheck(ctx);
  // With nobody to ask, the command is refused rather than run without approval.
  if (check == nullptr || !*check) {
    return base::Fail(base::kPermissionDenied, "permission: {} requires approval: {}",
                      request.tool, why);
  }
  QUOREL_ASSIGN_OR_RETURN(bool allowed, (*check)(ctx, request));
  if (!allowed) return base::Fail(base::kPermissionDenied, "the user declined the command: {}", why);
  // The approval lives only in this returned context; a caller that went on with the old one would
  // run the command as if nobody had agreed.
  return WithCommandGrant(ctx, CommandGrant{.mode = request.mode, .approved = true});
}

// The signal is looked at first because RunModelCommand sets exit_code to -1 for a run it maps to
// a signal, which would otherwise read as "Exit code: -1".
std::string ExitNote(const base::ProcessResult& run) {
  if (run.signal != 0) return fmt::format("Terminated by signal {}", run.signal);
  if (run.exit_code != 0) return fmt::format("Exit code: {}", run.exit_code);
  return "";
}

// Runs argv under the time limit and turns the outcome into the tool's result.
base::Result<std::string> RunForModel(const base::Context& ctx, std::string_view args,
                                      std::string_view text, std::vector<std::string> argv,
                                      milliseconds limit, const ShellSettings& settings) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel cancel_at_exit(cancel);
  ShellCommand command;
  command.argv = std::move(argv);
  command.dir = WorkspaceFromContext(ctx);
  QUOREL_ASSIGN_OR_RETURN(base::Context granted, CheckRepositoryPrograms(limited, args, text));
  base::Result<base::ProcessResult> run = RunModelCommand(granted, command, settings);
  if (!run) return base::Fail("command failed to start: {}", run.error().What());
  // Both endings share one message that names the limit, not the time elapsed: a call cancelled
  // early under the default limit still reports 30s. It is a normal result, not an error, and
  // standard output is left out.
  if (run->end == base::ProcessEnd::kTimedOut || run->end == base::ProcessEnd::kCancelled) {
    return fmt::format("Command timed out after {}\n{}", base::FormatDuration(limit), run->err);
  }
  std::string out = FormatShellOutput(run->out, run->err);
  // A failed command says so: without its exit code a silent failure would
  // read as success.
  std::string note = ExitNote(*run);
  // A silent `exit 1` gives just "Exit code: 1"; after output the note follows a blank line.
  if (!note.empty()) out += out.empty() ? note : "\n\n" + note;
  return out;
}

struct ShellArgs {
  std::string text;
  double timeout = 0;
};

// `text_key` is the one difference between the two tools' arguments: "command" for bash, "script"
// for powershell.
base::Result<ShellArgs> DecodeShellArgs(std::string_view args, std::string_view text_key) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  ShellArgs out;
  QUOREL_RETURN_IF_ERROR(decoder.Get(text_key, out.text));
  QUOREL_RETURN_IF_ERROR(decoder.Get("timeout", out.timeout));
  return out;
}

}  // namespace

// Looked up on each call. /bin/sh is returned unchecked, so its absence would show only when the
// run fails to start.
std::string ShellProgram() {
  if (::access("/bin/bash", X_OK) == 0) return "/bin/bash";
  return "/bin/sh";
}

std::string FindPowerShell() {
  for (std::string_view name : {"pwsh", "powershell"}) {
    if (base::Result<std::string> found = base::LookPath(name)) return *found;
  }
  return "";
}

// Only the file name counts, in any letter case: "/opt/pwsh/powershell" gets the 5.1 text,
// "PWSH.EXE" the 7+ one.
std::string PowerShellEditionGuide(std::string_view path) {
  std::string base_name = base::ToLowerAscii(std::filesystem::path(path).filename().string());
  if (!path.empty() && base_name.find("pwsh") != std::string::npos) {
    return "pwsh (PowerShell 7+): поддерживает &&, ||, тернарники, конвейеры как в bash. Скрипт "
           "выполняется через -Command.";
  }
  return "powershell 5.1: операторы &&, || и тернарники НЕ поддерживаются. Для цепочек используй "
         "';' и проверяй 'if ($?) { ... }'. Одна команда на строку.";
}

// Trimming comes before the emptiness tests, so a stream of mere whitespace gets no block.
std::string FormatShellOutput(std::string_view out, std::string_view err) {
  out = base::TrimSpace(out);
  err = base::TrimSpace(err);
  std::string text;
  if (!out.empty()) text += "Output:\n" + FencedBlock(out);
  if (!err.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "Stderr:\n" + FencedBlock(err);
  }
  return text;
}

base::Result<base::ProcessResult> RunModelCommand(const base::Context& ctx,
                                                  const ShellCommand& command,
                                                  const ShellSettings& settings) {
  base::ProcessOptions options;
  options.argv = command.argv;
  options.env = ModelCommandEnvironment();
  options.dir = command.dir;
  options.stdin_data = command.input;
  options.stdout_cap = kMaxToolOutput;
  options.stderr_cap = kMaxToolOutput;
  options.kill_grace = settings.kill_grace;
  options.wait_delay = settings.wait_delay;
  const SandboxLevel level = SandboxLevelFor(ctx);
  const std::string workspace = WorkspaceFromContext(ctx);
  if (level == SandboxLevel::kReadOnly) {
    // Git reads neither the system's nor the user's configuration here.
    for (std::string_view entry : GitIsolationEnvironment()) {
      // Splits at the first '=' only, so a value may hold more of them: "A=b=c" sets A to "b=c".
      size_t eq = entry.find('=');
      options.env = base::EnvSet(std::move(*options.env), entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // Must be listed before the run: afterwards a file the command created could not be told from
  // one that was already there, and only the former may be removed.
  const std::vector<std::filesystem::path> missing =
      level == SandboxLevel::kWritable && !workspace.empty()
          ? MissingProtectedFiles(workspace)
          : std::vector<std::filesystem::path>();
  const Sandbox& sandbox = SandboxFromContext(ctx);
  base::Result<base::ProcessResult> run = sandbox.Run(ctx, std::move(options), level, workspace);
  // The clean-up runs even when the run itself returned an error; the note needs a result to be
  // attached to. It goes to standard error, on a line of its own, so the model learns why its file
  // is gone.
  if (!missing.empty()) {
    std::vector<std::filesystem::path> removed = RemoveCreatedProtectedFiles(missing);
    if (run && !removed.empty()) {
      std::vector<std::string> names;
      for (const std::filesystem::path& path : removed) names.push_back(path.string());
      if (!run->err.empty() && run->err.back() != '\n') run->err += '\n';
      run->err += fmt::format(
          "removed {}: commands may not create the files that make the program or git run "
          "programs\n",
          fmt::join(names, ", "));
    }
  }
  // For example 143 becomes signal 15, while 128 and 193 stay ordinary exit codes.
  if (run && sandbox.mechanism() == SandboxMechanism::kBubblewrap && run->signal == 0 &&
      run->exit_code > 128 && run->exit_code <= 128 + 64) {
    // bwrap reports a command ended by a signal as 128 + the signal, like a shell.
    run->signal = run->exit_code - 128;
    run->exit_code = -1;
  }
  return run;
}

base::Result<std::string> BashTool(const base::Context& ctx, std::string_view args,
                                   const ShellSettings& settings) {
  QUOREL_ASSIGN_OR_RETURN(ShellArgs decoded, DecodeShellArgs(args, "command"));
  // The whole text is a single argv element, so it needs no quoting here; the shell alone parses
  // it.
  return RunForModel(ctx, args, decoded.text, {ShellProgram(), "-c", decoded.text},
                     TimeLimit(decoded.timeout), settings);
}

base::Result<std::string> PowerShellScriptTool(const base::Context& ctx, std::string_view args,
                                               const ShellSettings& settings) {
  QUOREL_ASSIGN_OR_RETURN(ShellArgs decoded, DecodeShellArgs(args, "script"));
  // Checked before the program is looked up, so a blank script gives this error whether or not
  // PowerShell is installed.
  if (base::TrimSpace(decoded.text).empty()) return base::Fail("powershell requires script");
  std::string program = FindPowerShell();
  if (program.empty()) {
    return base::Fail("command failed to start: PowerShell not found: install PowerShell 7 (pwsh)");
  }
  // The prelude goes into the argv only; the git check gets the script as the model wrote it.
  return RunForModel(
      ctx, args, decoded.text,
      {program, "-NoProfile", "-Command", std::string(kPowerShellPrelude) + decoded.text},
      TimeLimit(decoded.timeout), settings);
}

}  // namespace quorel::tools
