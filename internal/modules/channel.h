#pragma once
// The agent's channel of an app module as a server of the MCP manager, under
// the module id: the headless form (the channel program with its own roots)
// and the bridge form (the same program pointed at the open window). Pure;
// every call reads the module folders afresh.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/mcp/config.h"
#include "internal/modules/manifest.h"

namespace quorel::modules {

// The channel's own arguments, then the read and write roots with their flags.
std::vector<std::string> ChannelArgs(const Manifest& manifest);
// The headless form of one usable app module.
std::optional<mcp::Server> ChannelServer(const std::filesystem::path& root, std::string_view id);
// The headless forms of every usable app module, by id.
std::vector<mcp::Server> ChannelServers(const std::filesystem::path& root);
// The form pointed at the module's window on `port`; nothing when the window
// declaration fails its check or needs a token and none is given.
std::optional<mcp::Server> BridgeServer(const std::filesystem::path& root, std::string_view id,
                                        int port, std::string_view token);

// Whether the module channels of `root` may be started for a workspace whose
// configuration is `trusted`: a root inside the workspace folder is the
// workspace's own configuration and needs its trust; any other root does not.
bool ChannelsAllowed(const std::filesystem::path& root, const std::filesystem::path& workspace,
                     bool trusted);

}  // namespace quorel::modules
