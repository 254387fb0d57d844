/*
 * Builds Server configurations for tests without starting them. Each builder fills in a name, a
 * program and its arguments, with the script path first and any arguments for the script after it.
 * The node-based builders take the program from NodeProgram and answer nullopt when it finds none,
 * so the caller decides whether to skip or fail.
 */
#include "internal/mcp/testing/fake_server.h"

#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"

namespace quorel::mcp::testing {

Server FakeServer(std::string name, std::vector<std::string> flags) {
  Server server;
  server.name = std::move(name);
  // The plain interpreter starts faster than version-manager shims.
  std::error_code ec;
  // The overload with ec doesn't throw: a failed check counts as not found and falls back to the
  // bare name.
  server.command = std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
  server.args.push_back(QUOREL_MCP_FAKE_SERVER);
  server.args.insert(server.args.end(), flags.begin(), flags.end());
  return server;
}

std::optional<Server> NodeFakeServer(std::string name) {
  std::optional<std::string> node = NodeProgram();
  if (!node) return std::nullopt;
  Server server;
  server.name = std::move(name);
  server.command = *node;
  server.args.push_back(QUOREL_MCP_FAKE_NODE_SERVER);
  return server;
}

std::filesystem::path NpmServersDir() { return QUOREL_MCP_NPM_SERVERS; }

std::optional<std::string> NodeProgram() {
  auto path = base::LookPath("node");
  if (!path) return std::nullopt;
  return *path;
}

std::optional<Server> NpmServer(std::string name, std::string_view package,
                                std::vector<std::string> args) {
  std::filesystem::path dir = NpmServersDir() / "node_modules" / "@modelcontextprotocol" / package;
  auto manifest = base::ReadFile(dir / "package.json", 1 << 20);
  if (!manifest) return std::nullopt;
  auto json = base::ParseJson(*manifest);
  if (!json || !json->is_object()) return std::nullopt;
  std::string entry;
  auto bin = json->find("bin");
  if (bin != json->end() && bin->is_string()) entry = bin->get<std::string>();
  // npm allows bin to be a single path or an object of command names to paths; from an object the
  // first entry is used.
  if (bin != json->end() && bin->is_object() && !bin->empty() && bin->begin()->is_string()) {
    entry = bin->begin()->get<std::string>();
  }
  if (entry.empty()) return std::nullopt;
  // A missing node and a missing package both give nullopt, so a caller that must tell them apart
  // asks NodeProgram first.
  auto node = NodeProgram();
  if (!node) return std::nullopt;
  Server server;
  server.name = std::move(name);
  server.command = *node;
  server.args.push_back((dir / entry).lexically_normal().string());
  server.args.insert(server.args.end(), args.begin(), args.end());
  return server;
}

}  // namespace quorel::mcp::testing
