#pragma once
// SessionFiles: the plain files the agent writes besides the session
// database: the whole output of a tool call whose result the model got
// shortened (".quorel/session-io/<session>/<call>.txt", readable with the
// read tool), the append-only tool audit ("tool-audit.jsonl", one receipt per
// line) and the context notes of the last finished turn
// (".quorel/context/latest-session.md" and the rolling "session-log.md").
// Every failure is silent: a file that cannot be written is skipped. Paths in
// the workspace are confined to it. Thread-safe; audit lines from every
// thread of the process are serialised by one process-wide lock.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/session/session.h"

namespace quorel::agent {

// Entries kept in the session log.
inline constexpr size_t kSessionLogEntries = 50;

// Whether `id` may name a file or folder: not empty, at most 200 bytes, not
// "." or "..", no leading dot, no '/', '\\', NUL or other control character.
bool ValidFileNameID(std::string_view id);

class SessionFiles {
 public:
  // `workspace` is absolute; `machine_dir` may be empty (the audit then lies
  // in the workspace's ".quorel" folder). `clock` is borrowed.
  SessionFiles(std::filesystem::path workspace, std::filesystem::path machine_dir,
               base::Clock& clock);

  // Writes the whole `content` for the call and returns its path relative to
  // the workspace (".quorel/session-io/<session>/<call>.txt"), or "" when an
  // id is not a valid file name or the file cannot be written.
  std::string WriteSessionIO(std::string_view session_id, std::string_view call_id,
                             std::string_view content) const;

  // Names of the sessions with a folder under ".quorel/session-io" (folders
  // only, valid ids only; none when the folder is missing or leads out).
  std::vector<std::string> SessionIOFolders() const;
  // Removes the session's folder under ".quorel/session-io" with everything in
  // it, following no link; an invalid id or a missing folder does nothing.
  base::Result<> RemoveSessionIO(std::string_view session_id) const;

  // The audit file.
  std::filesystem::path AuditPath() const;
  // Appends the receipt as one JSON line; nothing for a receipt without a name.
  void WriteToolAudit(const ToolReceiptStatus& receipt) const;

  // Replaces "latest-session.md" with the session's summary and appends the
  // summary to "session-log.md" (keeping the newest 50 entries). The user and
  // assistant texts are redacted before they are written.
  void WriteSessionSummary(const session::Session& session) const;

  // The summary text, as written (exposed for tests).
  std::string Summary(const session::Session& session) const;

 private:
  std::filesystem::path workspace_;
  std::filesystem::path machine_dir_;
  base::Clock& clock_;
};

}  // namespace quorel::agent
