#pragma once
// Workspace confinement of the paths that tools receive: resolution of every
// symbolic link, refusal of paths outside the workspace and of the system's own
// protected files, the workspace in the call context, and redaction of tool
// texts. All functions are pure or read the file system only; thread-safe.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::tools {

// Identity of every confinement refusal; the details travel as the error's
// PathDeniedError payload (FindPathDenied).
inline constexpr base::ErrorId kPathDenied{"path denied"};

// Reasons of a refusal.
inline constexpr std::string_view kReasonOutsideWorkspace = "outside_workspace";
inline constexpr std::string_view kReasonSensitivePath = "sensitive_path";
inline constexpr std::string_view kReasonNoWorkspace = "no_workspace";

// The details of a confinement refusal, carried as the payload of an error
// with the identity kPathDenied. The tool pipeline turns it into a denial
// record for the model and the user interface.
struct PathDeniedError {
  std::string reason;   // one of the kReason... texts
  std::string path;     // the resolved path refused (as received for no_workspace)
  std::string ws;       // the resolved workspace (empty for no_workspace)
  std::string message;  // the error's text
};

// An error with identity kPathDenied, text `message` and the details as payload.
base::Error NewPathDenied(std::string_view reason, std::string path, std::string ws,
                          std::string message);
// The refusal carried by `error` or by any error in its cause chain; null when
// it is not a confinement refusal.
const PathDeniedError* FindPathDenied(const base::Error& error);

// Resolves `workspace` and `path` and returns the resolved path when it lies in
// the workspace (the workspace itself included) and names none of the protected
// files. A relative `path` is taken relative to the workspace, never to the
// process's current folder; a relative workspace is made absolute first.
//
// Errors: kPathDenied ("no_workspace" for an empty workspace,
// "outside_workspace", "sensitive_path"), or a plain "workspace path: ..." /
// "path: ..." error when resolution fails (a loop of links, an unreadable folder).
base::Result<std::filesystem::path> ConfinePath(std::string_view workspace, std::string_view path);

// ConfinePath with the workspace taken from the call context (WithWorkspace).
// Every file tool calls it on each path argument and works on the result.
base::Result<std::filesystem::path> RequireWorkspace(const base::Context& ctx,
                                                     std::string_view path);

// A confined path held for use without a check-then-use race: the resolved
// workspace folder open, and the path relative to it as it was checked (every
// link already resolved). Opening it goes beneath the open folder and passes
// no link at all (base::BeneathLinks::kNoLinks), so a folder swapped for a
// link after the check fails the call instead of leading anywhere else.
struct ConfinedPath {
  std::filesystem::path path;  // the resolved absolute path, for messages
  std::string relative;        // relative to the workspace; "." for the workspace itself
  std::string workspace;       // the resolved workspace
  base::UniqueFd root;         // the workspace folder, open
};

// RequireWorkspace, then the workspace folder opened. Errors as
// RequireWorkspace, and "workspace path: …" when the folder cannot be opened.
base::Result<ConfinedPath> RequireConfined(const base::Context& ctx, std::string_view path);

// The error of a failed open beneath the workspace as the tools report it: a
// path that now leads elsewhere is a kPathDenied refusal ("outside_workspace",
// "path … changed while it was used … — denied"); any other error is
// "<prefix><its text>" keeping it as the cause.
base::Error ConfinedError(const ConfinedPath& path, std::string_view prefix,
                          const base::Error& cause);

// The whole file at a confined path, read beneath the workspace. Errors as
// base::ReadFile ("read <path>: …", kNotFound, base::kTooLarge), or the
// refusal of ConfinedError.
base::Result<std::string> ReadConfinedFile(const ConfinedPath& path, size_t max_bytes);

// The absolute, lexically clean form of `path` (relative to `base`, which must
// be absolute, when relative) with every symbolic link on the way resolved, also
// links whose target does not exist yet and links met again in link targets.
// Components that do not exist are kept as they are, so a file still to be
// created resolves through its nearest existing folder. Fails for a loop of
// links (more than 40 in one resolution) and for folders that cannot be read.
base::Result<std::filesystem::path> ResolvePath(const std::filesystem::path& path,
                                                const std::filesystem::path& base = "/");

// Why the workspace-relative, resolved path `relative` may not be touched by
// tools, or empty when it may. `relative` uses '/' or '\\' separators.
std::string DenySensitivePath(std::string_view relative);

// Whether the workspace-relative path names one of the system's files that
// hold secrets (saved keys, databases), as DenySensitivePath judges them.
bool HoldsSecrets(std::string_view relative);

// The workspace folder in a call context.
base::Context WithWorkspace(const base::Context& ctx, std::string folder);
// Empty when the context holds none.
std::string WorkspaceFromContext(const base::Context& ctx);

// Secrets in a tool text masked before it is logged or handed to hook commands.
std::string RedactSecrets(std::string_view text);
// The parts masked as one text, so a secret split across parts is found.
std::vector<std::string> RedactParts(const std::vector<std::string>& parts);

}  // namespace quorel::tools
