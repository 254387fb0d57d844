#include "internal/agent/context_file_cache.h"

#include <system_error>

#include "internal/base/file.h"

namespace quorel::agent {
namespace {
// Context files larger than this are not read (they would not fit a prompt anyway).
constexpr size_t kMaxContextFileBytes = 8 << 20;
}  // namespace

std::string ContextFileCache::Read(const std::filesystem::path& path) {
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  if (ec) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
    return {};
  }
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.mtime == mtime &&
        it->second.size == static_cast<int64_t>(size)) {
      return it->second.content;
    }
  }
  // The files are the program's own state: a link planted in their place
  // (to a key, say) must not carry another file's text into the prompt.
  base::Result<std::string> content = base::ReadFile(base::InStateFolder(path), kMaxContextFileBytes);
  if (!content) return {};
  std::lock_guard lock(mu_);
  entries_[path] = Entry{mtime, static_cast<int64_t>(size), *content};
  return std::move(*content);
}

}  // namespace quorel::agent
