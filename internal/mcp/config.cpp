/*
 * Turns the JSON text of a server list into sorted Server records and decides at start-up whether
 * a workspace file may supply them at all. LoadWorkspaceConfig checks existence, then trust, and
 * only then reads the bytes and hands them to ParseConfig, which runs ParseServer on each entry.
 * Errors travel up as Results; the loader turns them into a warning text and a log line, so its
 * caller gets an empty server list instead of a failure.
 */
#include "internal/mcp/config.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::mcp {
namespace {

constexpr std::string_view kTrustVariable = "QUOREL_TRUST_WORKSPACE_CONFIG";

// Null reads as an empty list. One element of another type fails the whole list, so no partial
// argument list gets out.
base::Result<std::vector<std::string>> StringList(const nlohmann::json& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail("{}: not a list of strings", what);
  for (const nlohmann::json& item : v) {
    if (!item.is_string()) return base::Fail("{}: not a list of strings", what);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A null entry or a null command yields a Server with an empty command, which ParseConfig then
// drops. The args and env beside a null or blank command are still checked, so a wrong type there
// fails the file.
base::Result<Server> ParseServer(const std::string& name, const nlohmann::json& v) {
  Server server;
  server.name = name;
  if (v.is_null()) return server;
  if (!v.is_object()) return base::Fail("server {}: not an object", base::Quote(name));
  if (auto it = v.find("command"); it != v.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Fail("server {}: command is not a string", base::Quote(name));
    server.command = it->get<std::string>();
  }
  if (auto it = v.find("args"); it != v.end()) {
    QUOREL_ASSIGN_OR_RETURN(server.args,
                            StringList(*it, fmt::format("server {}: args", base::Quote(name))));
  }
  if (auto it = v.find("env"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("server {}: env is not an object", base::Quote(name));
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) {
        return base::Fail("server {}: env {} is not a string", base::Quote(name), base::Quote(key));
      }
      server.env[key] = value.get<std::string>();
    }
  }
  return server;
}

}  // namespace

base::Result<std::vector<Server>> ParseConfig(std::string_view json) {
  auto wrap = [](const base::Error& e) {
    return std::unexpected(base::Error::WithCause("parse mcp config: " + e.What(), e));
  };
  auto parsed = base::ParseJson(json);
  if (!parsed) return wrap(parsed.error());
  if (!parsed->is_object()) return wrap(base::Error("not a JSON object"));
  std::vector<Server> servers;
  auto it = parsed->find("mcpServers");
  if (it == parsed->end() || it->is_null()) return servers;
  if (!it->is_object()) return wrap(base::Error("mcpServers is not an object"));
  for (const auto& [name, value] : it->items()) {
    auto server = ParseServer(name, value);
    // One bad entry rejects the whole file, including the servers already parsed.
    if (!server) return wrap(server.error());
    if (base::TrimSpace(server->command).empty()) continue;
    servers.push_back(std::move(*server));
  }
  std::ranges::sort(servers, {}, &Server::name);
  return servers;
}

WorkspaceConfig LoadWorkspaceConfig(const std::filesystem::path& path, bool trusted) {
  WorkspaceConfig out;
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup returns false and so counts as a
  // missing file. Testing this before trust means an untrusted workspace without the file gets no
  // warning.
  if (!std::filesystem::exists(path, ec)) return out;
  if (!trusted) {
    out.warning = fmt::format(
        "MCP-серверы из {} не подключены: файл лежит в рабочей папке и мог приехать из чужого "
        "репозитория, а MCP-сервер — это процесс, который запускается на этой машине. Если это "
        "ваш файл — выставьте {}=1.",
        path.string(), kTrustVariable);
    out.diagnostic_code = "workspace-config-untrusted-mcp";
    base::LogLine(fmt::format("⚠ {}", out.warning));
    return out;
  }
  auto data = base::ReadFile(path, 4 << 20);
  // A failed read and a failed parse end in the same Result, so both take the warning branch
  // below, with diagnostic_code left empty.
  base::Result<std::vector<Server>> servers =
      data ? ParseConfig(*data) : base::Result<std::vector<Server>>(data.error());
  if (!servers) {
    out.warning =
        fmt::format("MCP-настройки {} не прочитаны: {}", path.string(), servers.error().What());
    base::LogLine(fmt::format("⚠ {}", out.warning));
    return out;
  }
  out.servers = std::move(*servers);
  if (!out.servers.empty()) {
    base::LogLine(
        fmt::format("▲ MCP-серверы подключены из {}: {}", path.string(), out.servers.size()));
  }
  return out;
}

}  // namespace quorel::mcp
