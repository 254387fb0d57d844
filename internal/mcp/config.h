#pragma once
// MCP server configuration: one Server per outside tool server, read from the
// workspace's mcp.json ("mcpServers": name -> command, args, env).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::mcp {

// How to start one server. Arguments are passed as they are, without a shell;
// `env` holds the variables declared for this server.
struct Server {
  std::string name{};
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
};

// Parses the bytes of mcp.json. Entries whose command is blank are skipped;
// a file without "mcpServers" gives no servers. Not a JSON object of this
// shape: "parse mcp config: <cause>". Servers come out sorted by name.
base::Result<std::vector<Server>> ParseConfig(std::string_view json);

// What the workspace's mcp.json contributes at start-up.
struct WorkspaceConfig {
  std::vector<Server> servers{};
  // Set when the file exists but was not loaded (untrusted, or bad JSON).
  std::string warning{};
  // "workspace-config-untrusted-mcp" when the file was refused as untrusted.
  std::string diagnostic_code{};
};

// Reads `path` (the workspace's .quorel/mcp.json) only when workspace
// configuration is trusted; otherwise a file that exists is left unread and
// the warning tells the user how to trust it. A missing file gives nothing.
// Logs the start-up note ("▲ MCP enabled: …") or the warning ("⚠ …").
WorkspaceConfig LoadWorkspaceConfig(const std::filesystem::path& path, bool trusted);

}  // namespace quorel::mcp
