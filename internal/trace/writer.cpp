#include "internal/trace/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace quorel::trace {
namespace {

namespace fs = std::filesystem;

// Handles of sessions whose files are closed are forgotten beyond this many,
// the longest unused first (their counters start again when reopened).
constexpr size_t kMaxTrackedSessions = 1024;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The trace folder, private to the user: traces hold the conversation. It and
// the files in it are opened beneath its parent, never through a link.
bool EnsureFolder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  return base::MakeFolders(base::InStateFolder(dir), 0700).has_value();
}

}  // namespace

std::string ToJsonLine(const Event& event) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("session_id", event.session_id)
      .Field("ts", base::FormatRfc3339(event.ts, base::TimeZone::kLocal))
      .Field("type", event.type);
  if (!event.data.is_null() && !event.data.empty()) w.Field("data", event.data);
  w.EndObject();
  return w.Take();
}

bool ValidSessionId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

fs::path DefaultDir() { return apppaths::MachineDir({"traces"}); }

Writer::Writer(WriterOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock::Get()) {}

Writer::~Writer() { Close(); }

fs::path Writer::FileOf(std::string_view session_id) const {
  return options_.dir / (std::string(session_id) + ".jsonl");
}

void Writer::Append(Event event) {
  if (event.ts == base::kZeroTime) event.ts = clock_.Now();
  const base::SteadyTime now = clock_.Steady();
  std::string line = ToJsonLine(event);
  Held held{.session_id = std::move(event.session_id),
            .ts = event.ts,
            .type = std::move(event.type),
            .line = std::move(line)};
  std::lock_guard lock(mu_);
  ring_.push_back(std::move(held));
  while (ring_.size() > options_.max_events) ring_.pop_front();
  AppendToFile(ring_.back(), now);
}

void Writer::AppendToFile(const Held& event, base::SteadyTime now) {
  if (options_.dir.empty() || closed_) return;
  if (now - last_sweep_ >= options_.idle_close / 4) CloseIdle(now);
  if (!ValidSessionId(event.session_id)) return;

  auto it = files_.find(event.session_id);
  if (it == files_.end()) it = files_.emplace(event.session_id, Handle{}).first;
  Handle& handle = it->second;
  handle.last_used = now;
  if (handle.dead) return;
  if (handle.fd < 0 && !OpenHandle(event.session_id, handle)) return;

  std::string line = event.line;
  line.push_back('\n');
  if (!WriteAll(handle.fd, line)) return;
  handle.bytes += line.size();
  handle.events += 1;
  if (handle.bytes > options_.max_bytes) RewriteTail(event.session_id, handle);
}

bool Writer::OpenHandle(const std::string& session_id, Handle& handle) {
  if (!EnsureFolder(options_.dir)) return false;
  if (CountOpenLocked() >= options_.max_open_files) {
    // Close the longest unused file to make room.
    Handle* oldest = nullptr;
    for (auto& [id, h] : files_) {
      if (h.fd >= 0 && (oldest == nullptr || h.last_used < oldest->last_used)) oldest = &h;
    }
    if (oldest != nullptr) {
      ::close(oldest->fd);
      oldest->fd = -1;
    }
  }
  base::Result<base::UniqueFd> fd =
      base::OpenFile(base::InStateFolder(FileOf(session_id)), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return false;
  handle.fd = fd->Release();
  return true;
}

void Writer::RewriteTail(const std::string& session_id, Handle& handle) {
  ::close(handle.fd);
  handle.fd = -1;

  // The newest events of the session that the ring still holds, as many as
  // fit in half the cap, not every one of them: the ring (2000 events) can
  // hold more than a cap's worth of one session, and a file rewritten to all
  // of them would pass the cap again at the next event, rewriting the whole
  // file on every append. Half a cap leaves half a cap of new events before
  // the next rewrite. Since the file had passed the cap, events did leave it,
  // so the marker that counts them is written whenever fewer are kept than
  // the file held (a single event larger than the cap is kept alone).
  std::vector<std::string> lines;
  size_t size = 0;
  for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
    if (it->session_id != session_id) continue;
    std::string line = it->line;
    line.push_back('\n');
    if (!lines.empty() && size + line.size() > options_.max_bytes / 2) break;
    size += line.size();
    lines.push_back(std::move(line));
  }
  const size_t kept = lines.size();
  std::string content;
  if (handle.events > kept) {
    Event marker;
    marker.session_id = session_id;
    marker.ts = clock_.Now();
    marker.type = "trace_pruned";
    marker.data = {{"hidden_events", handle.events - kept},
                   {"max_bytes", options_.max_bytes},
                   {"reason", "file_limit"}};
    content += ToJsonLine(marker);
    content.push_back('\n');
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) content += *it;
  // Replaced whole, so a crash mid-way leaves the old file rather than a torn one.
  fs::path path = FileOf(session_id);
  if (!base::WriteFileAtomic(base::InStateFolder(path), content, 0600)) {
    handle.dead = true;
    return;
  }
  handle.bytes = content.size();
  handle.events = kept;
  if (!OpenHandle(session_id, handle)) handle.dead = true;
}

void Writer::CloseIdle(base::SteadyTime now) {
  last_sweep_ = now;
  for (auto& [id, handle] : files_) {
    if (handle.fd >= 0 && now - handle.last_used >= options_.idle_close) {
      ::close(handle.fd);
      handle.fd = -1;
    }
  }
  if (files_.size() <= kMaxTrackedSessions) return;
  std::vector<std::pair<base::SteadyTime, std::string>> closed;
  for (const auto& [id, handle] : files_) {
    if (handle.fd < 0) closed.emplace_back(handle.last_used, id);
  }
  std::sort(closed.begin(), closed.end());
  for (size_t i = 0; i < closed.size() && files_.size() > kMaxTrackedSessions; ++i) {
    files_.erase(closed[i].second);
  }
}

size_t Writer::OpenFiles() const {
  std::lock_guard lock(mu_);
  return CountOpenLocked();
}

size_t Writer::CountOpenLocked() const {
  size_t n = 0;
  for (const auto& [id, handle] : files_) n += handle.fd >= 0 ? 1 : 0;
  return n;
}

std::vector<Event> Writer::Recent(std::string_view session_id, int limit) const {
  const size_t want = limit <= 0 ? 20 : static_cast<size_t>(limit);
  std::vector<Event> out;
  std::lock_guard lock(mu_);
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < want; ++it) {
    if (!session_id.empty() && it->session_id != session_id) continue;
    Event& e = out.emplace_back();
    e.session_id = it->session_id;
    e.ts = it->ts;
    e.type = it->type;
    nlohmann::json line = nlohmann::json::parse(it->line, nullptr, false);
    if (line.is_object() && line.contains("data")) e.data = std::move(line["data"]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Writer::Release(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = files_.find(session_id);
  if (it == files_.end() || it->second.fd < 0) return;
  ::close(it->second.fd);
  it->second.fd = -1;
}

void Writer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, handle] : files_) {
    if (handle.fd >= 0) ::close(handle.fd);
  }
  files_.clear();
}

}  // namespace quorel::trace
