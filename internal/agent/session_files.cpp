#include "internal/agent/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/beneath.h"
#include "internal/base/file.h"
#include "internal/base/temp_file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIDBytes = 200;
constexpr size_t kSummaryTextRunes = 200;
constexpr size_t kSummaryLookback = 9;
constexpr std::string_view kLogSeparator = "\n---\n";
// Largest session log read back; a bigger one is started afresh.
constexpr size_t kMaxSessionLogBytes = 8 << 20;

// One lock for the whole process: audit lines never interleave.
std::mutex& AuditMu() {
  static std::mutex* mu = new std::mutex();  // lives as long as the process
  return *mu;
}

// The session log is read, trimmed and rewritten as one step.
std::mutex& SummaryMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The folder `relative` (below ".quorel") of the workspace, made when missing
// and opened beneath the workspace, no link followed below ".quorel".
base::Result<base::UniqueFd> OpenStateFolder(const fs::path& workspace, std::string_view relative) {
  const base::FileBeneath folder = base::WorkspaceEntry(workspace, relative);
  QUOREL_RETURN_IF_ERROR(base::MakeFolders(folder));
  return base::OpenFile(folder, O_RDONLY | O_DIRECTORY);
}

std::string SummaryText(std::string_view text) {
  const std::string masked = redact::Redact(text);
  if (base::CountRunes(masked) <= kSummaryTextRunes) return masked;
  return base::TruncateRunes(masked, kSummaryTextRunes) + "...";
}

// Writes `content` to a fresh temporary file beside `path` and moves it over
// `path` (a link at `path` is replaced, never followed): readers see the old
// file or the whole new one, never a part. Not
// synced to disk: a spill file is a copy of what the history already has in
// short, and syncing each one would hold up every tool call of a step.
bool WriteWhole(int dir, const std::string& name, std::string_view content) {
  // What a killed writer left in this folder goes first.
  base::SweepTempFiles(dir);
  base::Result<base::TempFile> temp = base::CreateTempFile(dir, name, 0644);
  if (!temp) return false;
  const int fd = temp->fd.get();
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Renamed while still open (and locked against sweeps).
  if (ok && ::renameat(dir, temp->name.c_str(), dir, name.c_str()) == 0) return true;
  ::unlinkat(dir, temp->name.c_str(), 0);
  return false;
}

size_t CountSeparators(std::string_view log) {
  size_t n = 0;
  for (size_t at = log.find(kLogSeparator); at != std::string_view::npos;
       at = log.find(kLogSeparator, at + kLogSeparator.size())) {
    ++n;
  }
  return n;
}

}  // namespace

bool ValidFileNameID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes || id.front() == '.') return false;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

SessionFiles::SessionFiles(fs::path workspace, fs::path machine_dir, base::Clock& clock)
    : workspace_(std::move(workspace)), machine_dir_(std::move(machine_dir)), clock_(clock) {}

std::string SessionFiles::WriteSessionIO(std::string_view session_id, std::string_view call_id,
                                         std::string_view content) const {
  if (!ValidFileNameID(session_id) || !ValidFileNameID(call_id)) return {};
  const fs::path folder = fs::path(".quorel") / "session-io" / std::string(session_id);
  const std::string name = std::string(call_id) + ".txt";
  // The folder is opened beneath the workspace without following links; the
  // name is a plain file name, and WriteWhole never follows a link at it.
  base::Result<base::UniqueFd> dir = OpenStateFolder(workspace_, folder.string());
  if (!dir) return {};
  if (!WriteWhole(dir->get(), name, content)) return {};
  return (folder / name).string();
}

std::vector<std::string> SessionFiles::SessionIOFolders() const {
  std::vector<std::string> names;
  base::Result<base::UniqueFd> ws = base::OpenFolder(workspace_);
  if (!ws) return names;
  base::Result<base::UniqueFd> io =
      base::OpenBeneath(ws->get(), ".quorel/session-io", O_RDONLY | O_DIRECTORY, 0,
                        base::BeneathLinks::kBelowFirstNone);
  if (!io) return names;
  base::Result<std::vector<std::string>> listed = base::ListFolder(io->get());
  if (!listed) return names;
  for (std::string& name : *listed) {
    struct stat st {};
    if (ValidFileNameID(name) &&
        ::fstatat(io->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

base::Result<> SessionFiles::RemoveSessionIO(std::string_view session_id) const {
  if (!ValidFileNameID(session_id)) return base::Ok();
  base::Result<base::UniqueFd> ws = base::OpenFolder(workspace_);
  if (!ws) {
    if (ws.error().Is(base::kNotFound)) return base::Ok();
    return ws.error();
  }
  return base::RemoveTreeBeneath(ws->get(), ".quorel/session-io/" + std::string(session_id),
                                 base::BeneathLinks::kBelowFirstNone);
}

fs::path SessionFiles::AuditPath() const {
  if (!machine_dir_.empty()) return machine_dir_ / "tool-audit.jsonl";
  return workspace_ / ".quorel" / "tool-audit.jsonl";
}

void SessionFiles::WriteToolAudit(const ToolReceiptStatus& receipt) const {
  if (receipt.name.empty()) return;
  base::JsonWriter w;
  WriteJson(w, receipt);
  const std::string line = w.Take();
  // Opened beneath its folder: a link planted at the name gets no line.
  base::FileBeneath file = base::InStateFolder(AuditPath());
  if (machine_dir_.empty()) {
    if (!base::MakeFolders(base::FileBeneath{workspace_, ".quorel"})) return;
    file = base::WorkspaceEntry(workspace_, ".quorel/tool-audit.jsonl");
  } else {
    std::error_code ec;
    fs::create_directories(machine_dir_, ec);
  }
  std::lock_guard lock(AuditMu());
  (void)base::AppendLine(file, line, 0644);
}

std::string SessionFiles::Summary(const session::Session& session) const {
  size_t tool_results = 0;
  for (const provider::Message& m : session.messages) {
    if (m.role == "tool" && !m.name.empty()) ++tool_results;
  }
  std::string last_user;
  std::string last_assistant;
  bool found_user = false;
  bool found_assistant = false;
  size_t seen = 0;
  for (auto it = session.messages.rbegin();
       it != session.messages.rend() && seen < kSummaryLookback; ++it, ++seen) {
    if (!found_user && it->role == "user") {
      last_user = SummaryText(it->content);
      found_user = true;
    } else if (!found_assistant && it->role == "assistant") {
      last_assistant = SummaryText(it->content);
      found_assistant = true;
    }
  }
  const base::WallTime now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  return fmt::format(
      "# Session Summary\nTime: {}\nMessages: {}\nTool calls: {}\nLast user: {}\nLast assistant: "
      "{}\n",
      base::FormatRfc3339(now, base::TimeZone::kLocal), session.messages.size(), tool_results,
      last_user, last_assistant);
}

void SessionFiles::WriteSessionSummary(const session::Session& session) const {
  try {
    // Beneath the workspace, no link followed below ".quorel": a linked
    // context folder or file is neither read nor written through.
    if (!base::MakeFolders(base::WorkspaceEntry(workspace_, ".quorel/context"))) return;
    const std::string summary = Summary(session);
    std::lock_guard lock(SummaryMu());
    (void)base::WriteFileAtomic(
        base::WorkspaceEntry(workspace_, ".quorel/context/latest-session.md"), summary, 0644);

    const base::FileBeneath log_path =
        base::WorkspaceEntry(workspace_, ".quorel/context/session-log.md");
    std::string log;
    if (base::Result<std::string> old = base::ReadFile(log_path, kMaxSessionLogBytes)) {
      log = std::move(*old);
    }
    if (CountSeparators(log) >= kSessionLogEntries) {
      // Drop the oldest entry: the log then starts at the second separator.
      const size_t first = log.find(kLogSeparator);
      const size_t second = log.find(kLogSeparator, first + kLogSeparator.size());
      log.erase(0, second);
    }
    log += kLogSeparator;
    log += summary;
    (void)base::WriteFileAtomic(log_path, log, 0644);
  } catch (const std::exception& e) {
    base::Log("agent", "writeSessionSummary panic: {}", e.what());
  } catch (...) {
    base::Log("agent", "writeSessionSummary panic: unknown fault");
  }
}

}  // namespace quorel::agent
