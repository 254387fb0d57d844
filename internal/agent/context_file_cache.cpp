#include "internal/agent/context_file_cache.h"

#include <system_error>

#include "internal/agent/context_filter.h"
#include "internal/base/file.h"

namespace quorel::agent {
namespace {
// Context files larger than this are not read (they would not fit a prompt anyway).
constexpr size_t kMaxContextFileBytes = 8 << 20;
}  // namespace

ContextFileCache::Entry* ContextFileCache::Current(const std::filesystem::path& path,
                                                   std::unique_lock<std::mutex>& lock) {
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  if (ec) {
    entries_.erase(path);
    return nullptr;
  }
  auto it = entries_.find(path);
  if (it != entries_.end() && it->second.mtime == mtime &&
      it->second.size == static_cast<int64_t>(size)) {
    return &it->second;
  }
  // The lock is not held while the file is read.
  lock.unlock();
  // The files are the program's own state: a link planted in their place
  // (to a key, say) must not carry another file's text into the prompt.
  base::Result<std::string> content =
      base::ReadFile(base::InStateFolder(path), kMaxContextFileBytes);
  lock.lock();
  if (!content) return nullptr;
  Entry& entry = entries_[path];
  entry = Entry{mtime, static_cast<int64_t>(size), std::move(*content), std::nullopt};
  return &entry;
}

std::string ContextFileCache::Read(const std::filesystem::path& path) {
  std::unique_lock lock(mu_);
  const Entry* entry = Current(path, lock);
  return entry == nullptr ? std::string() : entry->content;
}

std::optional<std::string> ContextFileCache::ReadFiltered(const std::filesystem::path& path) {
  std::unique_lock lock(mu_);
  Entry* entry = Current(path, lock);
  if (entry == nullptr || entry->content.empty()) return std::nullopt;
  if (!entry->filtered) {
    // Filtered outside the lock; another reader meanwhile may replace the
    // entry, which is then filtered again by whoever asks next.
    const std::string content = entry->content;
    const auto mtime = entry->mtime;
    const int64_t size = entry->size;
    lock.unlock();
    std::string filtered = SanitizeContextFile(content);
    lock.lock();
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.mtime == mtime && it->second.size == size &&
        it->second.content == content) {
      it->second.filtered = filtered;
    }
    return filtered;
  }
  return *entry->filtered;
}

}  // namespace quorel::agent
