#include "internal/diag/outbox.h"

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

base::WallTime ModTime(const fs::path& p, std::error_code& ec) {
  const fs::file_time_type t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<base::WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

Outbox::Outbox(fs::path artifacts, fs::path marks, base::Clock* clock)
    : artifacts_(std::move(artifacts)),
      marks_(std::move(marks)),
      clock_(clock != nullptr ? *clock : base::SystemClock::Get()),
      cooldown_(kDefaultCooldown) {}

void Outbox::SetCooldown(base::Duration d) {
  if (d <= base::Duration{}) return;
  std::lock_guard lock(mu_);
  cooldown_ = d;
}

bool Outbox::Allow(const std::string& code, base::WallTime now) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(code);
  return it == last_.end() || now - it->second >= cooldown_;
}

void Outbox::Record(const std::string& code, base::WallTime at) {
  std::lock_guard lock(mu_);
  last_[code] = at;
}

std::vector<Pending> Outbox::PendingArtifacts(base::WallTime now, size_t limit) {
  std::vector<Pending> out;
  std::error_code ec;
  fs::directory_iterator it(artifacts_, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    std::error_code fec;
    if (e.is_directory(fec) || !name.ends_with(".json") || HasMark(name)) continue;
    const base::WallTime mod = ModTime(e.path(), fec);
    if (fec) continue;
    if (now - mod > kArtifactMaxAge) {
      Retire(name, "возраст: " + base::FormatRfc3339(mod, base::TimeZone::kLocal) +
                       " старше предела " + base::FormatDuration(kArtifactMaxAge));
      continue;
    }
    out.push_back({.name = name, .path = e.path(), .mod = mod});
  }
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    return a.mod != b.mod ? a.mod < b.mod : a.name < b.name;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

void Outbox::Retire(const std::string& name, const std::string& reason) {
  if (base::Result<> r = MarkStale(name, reason); !r) {
    base::Log("diag-outbox", "{}: пометка «снят по возрасту» не поставлена: {}", name,
              r.error().What());
    return;
  }
  std::lock_guard lock(mu_);
  ++stats_.retired;
}

base::Result<> Outbox::MarkBroken(const std::string& name, const std::string& reason) {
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
  std::error_code ec;
  fs::create_directories(marks_, ec);
  if (ec) return base::Fail("mkdir {}: {}", marks_.string(), ec.message());
  base::JsonWriter w({.indent = "  "});
  w.BeginObject().Field("status", status);
  if (!reason.empty()) w.Field("reason", reason);
  w.Field("ts", base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()),
                                    base::TimeZone::kLocal));
  if (bytes != 0) w.Field("bytes", bytes);
  w.EndObject();
  return base::WriteFileAtomic(marks_ / (name + ".mark"), w.Take(), 0644);
}

bool Outbox::HasMark(const std::string& name) const {
  std::error_code ec;
  return fs::exists(marks_ / (name + ".mark"), ec);
}

int Outbox::PruneMarks() {
  int n = 0;
  std::error_code ec;
  fs::directory_iterator it(marks_, ec);
  if (ec) return 0;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    std::error_code fec;
    if (e.is_directory(fec) || !name.ends_with(".mark")) continue;
    const std::string artifact = name.substr(0, name.size() - 5);
    if (fs::exists(artifacts_ / artifact, fec) || fec) continue;
    if (fs::remove(e.path(), fec) && !fec) ++n;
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
  for (const fs::path& dir : {artifacts_, marks_}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_entry& e : it) {
      std::error_code fec;
      if (!e.is_regular_file(fec)) continue;
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".json") && !name.ends_with(".mark")) continue;
      const base::WallTime mod = ModTime(e.path(), fec);
      if (fec || now - mod <= kArtifactMaxAge) continue;
      if (fs::remove(e.path(), fec) && !fec) ++n;
    }
  }
  return n;
}

}  // namespace quorel::diag
