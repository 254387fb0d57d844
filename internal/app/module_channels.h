#pragma once
// The agent channels of the installed app modules, registered with the MCP
// manager at start.

#include <filesystem>
#include <memory>

namespace quorel::mcp {
class Manager;
}

namespace quorel::app {

// Registers the headless channel of every usable app module under `root`
// (deferred: started only when a tool search needs them), creating the
// manager when there is none. A root inside the workspace folder counts as
// the workspace's configuration and needs its trust, like mcp.json.
void RegisterModuleChannels(std::unique_ptr<mcp::Manager>& manager,
                            const std::filesystem::path& root,
                            const std::filesystem::path& workspace, bool trusted);

}  // namespace quorel::app
