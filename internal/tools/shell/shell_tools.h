#pragma once
// The shell tools bash and powershell: a command text run for the model in the
// workspace root, inside the sandbox (sandbox.h), with a time limit, capped
// output and the system's own credentials kept out of the child's
// environment. Thread-safe.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"

namespace quorel::tools {

inline constexpr std::chrono::milliseconds kDefaultShellTimeout{30'000};
inline constexpr std::chrono::milliseconds kMaxShellTimeout{300'000};

// Prepended to every PowerShell script: UTF-8 in and out, plain-text rendering.
inline constexpr std::string_view kPowerShellPrelude =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$OutputEncoding=[Text.Encoding]::UTF8;"
    "$PSDefaultParameterValues=@{'Get-Content:Encoding'='UTF8'};"
    "try{$PSStyle.OutputRendering='PlainText'}catch{};";

struct ShellSettings {
  // How long output is still read after the shell has exited while processes
  // it left behind hold the output open; then they are ended.
  base::Duration wait_delay = std::chrono::seconds(5);
  // Between SIGTERM and SIGKILL when a run is ended.
  base::Duration kill_grace = std::chrono::seconds(2);
};

// bash {command, timeout?}: `/bin/bash -c command` (/bin/sh when bash is
// missing) in the workspace root, read-only unless the user approved it (see
// SandboxLevelFor). The result holds the formatted outputs and, for a failed
// command, its exit code (or the signal that ended it); a run past its limit gives
// "Command timed out after …" and its standard error. Errors: bad arguments,
// a shell that cannot be started ("command failed to start: …").
base::Result<std::string> BashTool(const base::Context& ctx, std::string_view args,
                                   const ShellSettings& settings = {});

// powershell {script, timeout?}: the script under PowerShell (pwsh) with the
// UTF-8 prelude, otherwise like bash.
base::Result<std::string> PowerShellScriptTool(const base::Context& ctx, std::string_view args,
                                               const ShellSettings& settings = {});

// "Output:" and "Stderr:" fenced blocks of the trimmed texts (each left out
// when empty; empty text when both are).
std::string FormatShellOutput(std::string_view out, std::string_view err);

// The shell that runs command texts: /bin/bash, or /bin/sh without bash.
std::string ShellProgram();

// The PowerShell program found on PATH ("pwsh", then "powershell"), or empty.
std::string FindPowerShell();

// The edition note appended to the powershell tool's description for the
// PowerShell found at `path` (empty: none found): PowerShell 7 when the file's
// base name contains "pwsh", else 5.1.
std::string PowerShellEditionGuide(std::string_view path);

struct ShellCommand {
  std::vector<std::string> argv;  // the program and its arguments
  std::string input;              // standard input; empty gives none
  std::filesystem::path dir;      // working folder; empty keeps the current one
};

// Runs a command for the model in the sandbox of the call's context
// (SandboxFromContext) at the level its permission decided (SandboxLevelFor):
// the environment of ModelCommandEnvironment, each output stream capped at
// 5 MiB, ended with its whole process group when `ctx` ends, output read at
// most settings.wait_delay after the program exits. Errors as
// base::RunProcess, and "sandbox: …" when the sandbox cannot be set up.
base::Result<base::ProcessResult> RunModelCommand(const base::Context& ctx,
                                                  const ShellCommand& command,
                                                  const ShellSettings& settings = {});

}  // namespace quorel::tools
