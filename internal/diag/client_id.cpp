#include "internal/diag/client_id.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorel::diag {

base::Result<std::string> LoadOrCreateClientID(const std::filesystem::path& path) {
  // Opened beneath the state folder: a link planted at the name is neither
  // read (its target's bytes would go out as the id) nor written through.
  const base::FileBeneath file = base::InStateFolder(path);
  if (base::Result<std::string> held = base::ReadFile(file, 4096);
      held && held->size() >= kClientIDLen) {
    return held->substr(0, kClientIDLen);
  }
  const std::string id = base::RandomHex(kClientIDLen / 2);
  std::error_code ec;
  std::filesystem::create_directories(file.root, ec);
  QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(file, id, 0600));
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
  base::Result<std::string> held = base::ReadFile(base::StateEntry(state_dir, "client_id"), 4096);
  if (!held || held->size() < kClientIDLen) return std::nullopt;
  return held->substr(0, kClientIDLen);
}

}  // namespace quorel::diag
