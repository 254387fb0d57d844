/*
 * Turns app modules on disk into server entries that an MCP manager can start. ChannelServer and
 * ChannelServers filter on the entry's kind and state, read the manifest again and hand both to
 * ServerFor, which builds the server under the module id. BridgeServer takes the same path, then
 * swaps in the arguments and environment that point the program at an open window. ChannelsAllowed
 * stands apart from them and works from two paths and a flag.
 */
#include "internal/modules/channel.h"

#include <system_error>

#include "internal/base/text.h"
#include "internal/modules/modules.h"
#include "internal/modules/window.h"

namespace quorel::modules {
namespace fs = std::filesystem;
namespace {

std::optional<mcp::Server> ServerFor(const Entry& entry, const Manifest& m) {
  if (!m.channel) return std::nullopt;
  return mcp::Server{.name = entry.id,
                     .command = m.channel->command,
                     .args = ChannelArgs(m),
                     .env = m.channel->env};
}

bool Usable(const Entry& e) { return e.kind == "app" && e.state == "ok"; }

}  // namespace

std::vector<std::string> ChannelArgs(const Manifest& m) {
  if (!m.channel) return {};
  std::vector<std::string> args = m.channel->args;
  if (m.roots) {
    // Both loops share this list, so a root given twice under one flag is passed once: /data in
    // both lists with --root for both yields one pair, while --read and --write keep two.
    std::vector<std::string> seen;
    for (const std::string& r : m.roots->read) AppendRoot(args, seen, m.channel->read_flag, r);
    for (const std::string& r : m.roots->write) AppendRoot(args, seen, m.channel->write_flag, r);
  }
  return args;
}

std::optional<mcp::Server> ChannelServer(const fs::path& root, std::string_view id) {
  auto found = Find(root, id);
  if (!found || !Usable(found->entry)) return std::nullopt;
  return ServerFor(found->entry, ReadManifest(found->dir));
}

std::vector<mcp::Server> ChannelServers(const fs::path& root) {
  std::vector<mcp::Server> out;
  for (const Entry& e : List(root)) {
    if (!Usable(e)) continue;
    fs::path dir = root / e.id;
    if (auto s = ServerFor(e, ReadManifest(dir))) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<mcp::Server> BridgeServer(const fs::path& root, std::string_view id, int port,
                                        std::string_view token) {
  auto found = Find(root, id);
  if (!found || !Usable(found->entry)) return std::nullopt;
  Manifest m = ReadManifest(found->dir);
  if (!WindowCheck(m).empty()) return std::nullopt;
  // An empty WindowCheck reason implies that channel and window are both set, which this
  // dereference relies on.
  const WindowSpec& w = *m.channel->window;
  token = base::TrimSpace(token);
  if (UsesControlToken(w) && token.empty()) return std::nullopt;
  auto server = ServerFor(found->entry, m);
  if (!server) return std::nullopt;
  // The headless arguments are replaced, not extended, while the bridge environment is laid over
  // the channel's: A=1 stays and T=channel becomes the token.
  server->args = ExpandSpec(w.bridge_args, port, "", token);
  if (auto env = BridgeEnv(&w, token)) {
    for (auto& [key, value] : *env) server->env[key] = value;
  }
  return server;
}

bool ChannelsAllowed(const fs::path& root, const fs::path& workspace, bool trusted) {
  if (trusted || workspace.empty()) return true;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) r = root.lexically_normal();
  fs::path w = fs::weakly_canonical(workspace, ec);
  if (ec) w = workspace.lexically_normal();
  auto rel = r.lexically_relative(w);
  // The first component is compared whole: for workspace /w, root /w/.q/modules starts with .q and
  // is inside, while /x starts with .. and is outside.
  bool inside = !rel.empty() && *rel.begin() != "..";
  return !inside;
}

}  // namespace quorel::modules
