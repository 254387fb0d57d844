#pragma once
// The page's origin from start to start: the web view and the browser keep
// the page's stored settings per origin (scheme, host and port), so the
// bridge listens on the port it had last time whenever that port is free. The
// port is kept in a small file of the per-user folder.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "desktop/bridge/bridge_server.h"
#include "internal/base/result.h"

namespace quorel::desktop {

// <user folder>/page-port, or empty when the per-user folder is unknown.
std::filesystem::path PagePortPath();

// The port kept in `path`; 0 when there is none or it is not a port number.
uint16_t RememberedPagePort(const std::filesystem::path& path);

// Starts the bridge on the remembered port, or on a random free one when
// that is taken (or none is remembered), and keeps the port it got for the
// next start. A failure to keep it is logged; the bridge runs regardless.
base::Result<std::unique_ptr<BridgeServer>> StartBridgeOnStablePort(
    BridgeServer::Options options, const std::filesystem::path& port_path);

}  // namespace quorel::desktop
