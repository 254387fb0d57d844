/*
 * Tracks which artifact files still await delivery, using a second folder of mark files. An
 * artifact is pending while it is recent enough and has no mark; marking it sent, stale or broken
 * takes it off the list without deleting it. PruneMarks and RemoveExpired do the deleting. The
 * mutex covers the cooldown, the last time per code and the counters, and it is not held during
 * file work.
 */
#include "internal/diag/outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/diag/settings.h"

namespace quorel::diag {
namespace fs = std::filesystem;

namespace {

// The regular files of the folder (links and other entries left out); empty
// when it is missing, a link or unreadable.
std::vector<base::FolderEntry> Files(const base::FileBeneath& folder) {
  base::Result<std::vector<base::FolderEntry>> entries = base::ListEntries(folder);
  if (!entries) {
    // Only a folder that leads outside is logged; other failures, such as a folder not yet
    // created, just give an empty list.
    if (entries.error().Is(base::kLeadsOutside)) {
      base::Log("diag-outbox", "{}", entries.error().What());
    }
    return {};
  }
  std::vector<base::FolderEntry> out;
  for (base::FolderEntry& e : *entries) {
    if (S_ISREG(e.st.st_mode)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Outbox::Outbox(fs::path artifacts, fs::path marks, base::Clock* clock)
    : artifacts_(std::move(artifacts)),
      marks_(std::move(marks)),
      artifacts_dir_(base::InStateFolder(artifacts_)),
      marks_dir_(base::InStateFolder(marks_)),
      clock_(clock != nullptr ? *clock : base::SystemClock::Get()),
      cooldown_(kDefaultCooldown) {}

void Outbox::SetCooldown(base::Duration d) {
  // A zero or negative duration is ignored and the current cooldown stays.
  if (d <= base::Duration{}) return;
  std::lock_guard lock(mu_);
  cooldown_ = d;
}

bool Outbox::Allow(const std::string& code, base::WallTime now) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(code);
  // This only reads; the wait starts with Record. With a cooldown of 10 minutes and a record at
  // 12:00, the code is refused at 12:09 and allowed at 12:10.
  return it == last_.end() || now - it->second >= cooldown_;
}

void Outbox::Record(const std::string& code, base::WallTime at) {
  std::lock_guard lock(mu_);
  last_[code] = at;
}

std::vector<Pending> Outbox::PendingArtifacts(base::WallTime now, size_t limit) {
  std::vector<Pending> out;
  for (const base::FolderEntry& e : Files(artifacts_dir_)) {
    const std::string& name = e.name;
    if (!name.ends_with(".json") || HasMark(name)) continue;
    const base::WallTime mod = base::ModTime(e);
    if (now - mod > kArtifactMaxAge) {
      // An artifact that is too old is left out of this list even if its mark cannot be written;
      // without a mark, the next call tries again.
      Retire(name, "возраст: " + base::FormatRfc3339(mod, base::TimeZone::kLocal) +
                       " старше предела " + base::FormatDuration(kArtifactMaxAge));
      continue;
    }
    out.push_back({.name = name,
                   .path = artifacts_ / name,
                   .file = base::StateChild(artifacts_dir_, name),
                   .mod = mod});
  }
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    return a.mod != b.mod ? a.mod < b.mod : a.name < b.name;
  });
  // The cut comes after the sort, so the oldest artifacts are the ones kept.
  if (out.size() > limit) out.resize(limit);
  return out;
}

void Outbox::Retire(const std::string& name, const std::string& reason) {
  // The mark is written before the lock is taken, and a failed one is logged and not counted as
  // retired.
  if (base::Result<> r = MarkStale(name, reason); !r) {
    base::Log("diag-outbox", "{}: пометка «снят по возрасту» не поставлена: {}", name,
              r.error().What());
    return;
  }
  std::lock_guard lock(mu_);
  ++stats_.retired;
}

base::Result<> Outbox::MarkBroken(const std::string& name, const std::string& reason) {
  // A broken artifact gets the same "stale" status as one retired by age; the reason text and the
  // separate counter tell them apart.
  QUOREL_RETURN_IF_ERROR(MarkStale(name, reason));
  std::lock_guard lock(mu_);
  ++stats_.broken;
  return base::Ok();
}

base::Result<> Outbox::MarkSent(const std::string& name, int64_t bytes) {
  return Mark(name, "sent", "", bytes);
}

base::Result<> Outbox::MarkStale(const std::string& name, const std::string& reason) {
  return Mark(name, "stale", reason, 0);
}

base::Result<> Outbox::Mark(const std::string& name, std::string_view status,
                            std::string_view reason, int64_t bytes) {
  QUOREL_RETURN_IF_ERROR(base::MakeFolders(marks_dir_));
  base::JsonWriter w({.indent = "  "});
  w.BeginObject().Field("status", status);
  if (!reason.empty()) w.Field("reason", reason);
  w.Field("ts", base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()),
                                    base::TimeZone::kLocal));
  if (bytes != 0) w.Field("bytes", bytes);
  w.EndObject();
  // The mark keeps the artifact's full name, so "a.json" gets "a.json.mark". PruneMarks relies on
  // this when it strips five characters to find the artifact.
  return base::WriteFileAtomic(base::StateChild(marks_dir_, name + ".mark"), w.Take(), 0644);
}

bool Outbox::HasMark(const std::string& name) const {
  // The mark's presence alone decides; its status is not read.
  return base::Exists(base::StateChild(marks_dir_, name + ".mark"));
}

int Outbox::PruneMarks() {
  int n = 0;
  for (const base::FolderEntry& e : Files(marks_dir_)) {
    const std::string& name = e.name;
    if (!name.ends_with(".mark")) continue;
    const std::string artifact = name.substr(0, name.size() - 5);
    if (base::Exists(base::StateChild(artifacts_dir_, artifact))) continue;
    if (base::RemoveFile(base::StateChild(marks_dir_, name))) ++n;
  }
  if (n > 0) {
    std::lock_guard lock(mu_);
    stats_.pruned += n;
  }
  return n;
}

Outbox::Stats Outbox::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

int Outbox::RemoveExpired(base::WallTime now) {
  int n = 0;
  for (const base::FileBeneath* dir : {&artifacts_dir_, &marks_dir_}) {
    for (const base::FolderEntry& e : Files(*dir)) {
      const std::string& name = e.name;
      if (!name.ends_with(".json") && !name.ends_with(".mark")) continue;
      // Each file is judged by its own modification time, marked or not, and one exactly at the
      // limit stays, as in PendingArtifacts. A mark written later than its artifact can therefore
      // outlast it, until PruneMarks or a later pass removes it.
      if (now - base::ModTime(e) <= kArtifactMaxAge) continue;
      if (base::RemoveFile(base::StateChild(*dir, name))) ++n;
    }
  }
  return n;
}

}  // namespace quorel::diag
