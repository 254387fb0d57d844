#pragma once
// Test helpers: configurations that start the scripted fake MCP server
// (testing/fake_mcp_server.py, run by python3, and a small Node one) and the
// real npm servers that
// scripts/install-test-servers.sh installs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/mcp/config.h"

namespace quorel::mcp::testing {

// A server named `name` running the fake with `flags` ("--mode", "noise", …).
Server FakeServer(std::string name, std::vector<std::string> flags = {});

// A server named `name` running the small Node fake (testing/fake_mcp_server.mjs),
// whose tool "cut" answers text cut inside an emoji; nullopt without node.
std::optional<Server> NodeFakeServer(std::string name);

// The folder holding the npm servers' node_modules.
std::filesystem::path NpmServersDir();
// The node program, or nullopt when node is not installed.
std::optional<std::string> NodeProgram();
// A server running an installed npm server's entry script with `args`
// (package "server-everything" or "server-filesystem"); nullopt when the
// package is not installed.
std::optional<Server> NpmServer(std::string name, std::string_view package,
                                std::vector<std::string> args = {});

}  // namespace quorel::mcp::testing
