#include "internal/diag/client_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorel::diag {

base::Result<std::string> LoadOrCreateClientID(const std::filesystem::path& path) {
  if (base::Result<std::string> held = base::ReadFile(path, 4096);
      held && held->size() >= kClientIDLen) {
    return held->substr(0, kClientIDLen);
  }
  const std::string id = base::RandomHex(kClientIDLen / 2);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("open {}: {}", tmp, std::strerror(errno));
  const bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return base::Fail("write {}: {}", tmp, std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rerr = errno;
    ::unlink(tmp.c_str());
    return base::Fail("rename {}: {}", path.string(), std::strerror(rerr));
  }
  return id;
}

namespace {
std::once_flag g_once;
std::atomic<bool> g_done{false};
std::optional<base::Result<std::string>> g_kept;  // written once, before g_done
}  // namespace

base::Result<std::string> ClientID(const std::filesystem::path& state_dir) {
  std::call_once(g_once, [&] {
    g_kept = LoadOrCreateClientID(state_dir / "client_id");
    g_done = true;
  });
  return *g_kept;
}

std::optional<std::string> PeekClientID(const std::filesystem::path& state_dir) {
  if (g_done) {
    if (*g_kept) return **g_kept;
    return std::nullopt;
  }
  base::Result<std::string> held = base::ReadFile(state_dir / "client_id", 4096);
  if (!held || held->size() < kClientIDLen) return std::nullopt;
  return held->substr(0, kClientIDLen);
}

}  // namespace quorel::diag
