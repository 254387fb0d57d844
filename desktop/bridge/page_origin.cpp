/*
 * Keeps the bridge's port in a file and starts the bridge on it again. The start reads the port,
 * tries it, falls back to port 0 when that fails, and writes the file only if the port obtained
 * differs from the one read.
 */
#include "desktop/bridge/page_origin.h"

#include <charconv>
#include <string>

#include "desktop/start/welcome_settings.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::desktop {

std::filesystem::path PagePortPath() {
  std::filesystem::path folder = UserFolder();
  return folder.empty() ? folder : folder / "page-port";
}

uint16_t RememberedPagePort(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(path), 64);
  if (!text) return 0;
  const std::string_view digits = base::TrimSpace(*text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole trimmed text must be the number: "4311x" stops at the x, and a value too large for
  // unsigned sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Ports below 1024 are never handed out at random: such a value is not ours.
  if (value < 1024 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

base::Result<std::unique_ptr<BridgeServer>> StartBridgeOnStablePort(
    BridgeServer::Options options, const std::filesystem::path& port_path) {
  const uint16_t remembered = RememberedPagePort(port_path);
  base::Result<std::unique_ptr<BridgeServer>> server = base::Fail("no port tried");
  if (remembered != 0) {
    options.port = remembered;
    // Options are passed as a copy here because the fallback below needs them again.
    server = BridgeServer::Start(options);
    if (!server) {
      base::Log("bridge",
                "порт {} прошлого запуска занят ({}) — страница откроется с новым адресом, её "
                "сохранённые настройки останутся на старом",
                remembered, server.error().What());
    }
  }
  if (!server) {
    options.port = 0;
    server = BridgeServer::Start(std::move(options));
    if (!server) return server;
  }
  // With port 0 the real number is known only from the running server, so it is asked for after
  // the start.
  const uint16_t port = (*server)->Port();
  if (port != remembered && !port_path.empty()) {
    std::error_code ec;
    // Taking ec keeps a failure here from throwing; the bridge is already running and must still
    // be returned.
    std::filesystem::create_directories(port_path.parent_path(), ec);
    base::Result<> kept =
        base::WriteFileAtomic(base::InStateFolder(port_path), std::to_string(port) + "\n", 0600);
    if (!kept) base::Log("bridge", "не сохранить порт страницы: {}", kept.error().What());
  }
  return server;
}

}  // namespace quorel::desktop
