/*
 * Turns a module's window declaration into arguments and environment values, and finds and probes
 * the loopback port the window listens on. For a start, the port and token come first, because
 * ExpandSpec, WindowArgs and BridgeEnv write them into the placeholders; WaitForPort makes sense
 * only once the program has been launched. The functions share no state, so the caller must pass
 * the same port and token to both the window and its bridge.
 */
#include "internal/modules/window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/unique_fd.h"

namespace quorel::modules {
namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder
// cannot loop. The searched text must not be empty.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
}

bool AnyContains(const std::vector<std::string>& items, std::string_view what) {
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& s) { return s.find(what) != std::string::npos; });
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool TryConnect(int port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that the poll below bounds the wait instead of the system's own connect
  // timeout.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  // Poll also reports the socket ready when the connection was refused; only SO_ERROR tells the
  // two apart.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::vector<std::string> ExpandSpec(const std::vector<std::string>& spec, int port,
                                    std::string_view control_file, std::string_view token) {
  std::vector<std::string> out;
  out.reserve(spec.size());
  std::string port_text = std::to_string(port);
  // Each argument is a copy, so the manifest's spec stays reusable. Placeholders are replaced
  // inside longer text as well: "t={token}" with token "abc" becomes "t=abc".
  for (std::string s : spec) {
    ReplaceAll(s, "{port}", port_text);
    ReplaceAll(s, "{file}", control_file);
    ReplaceAll(s, "{token}", token);
    out.push_back(std::move(s));
  }
  return out;
}

void AppendRoot(std::vector<std::string>& args, std::vector<std::string>& seen,
                std::string_view flag, std::string_view root) {
  flag = base::TrimSpace(flag);
  root = base::TrimSpace(root);
  if (flag.empty() || root.empty()) return;
  // The flag is part of the key, so a folder listed for both reading and writing is passed under
  // each flag, unless the two flags are equal. The NUL keeps flag "-a" with root "bc" apart from
  // "-ab" with "c".
  std::string key = std::string(flag) + '\0' + std::string(root);
  if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
  seen.push_back(std::move(key));
  args.emplace_back(flag);
  args.emplace_back(root);
}

std::vector<std::string> WindowArgs(const Manifest& m, int port, std::string_view control_file,
                                    std::string_view token) {
  if (!m.channel || !m.channel->window) return {};
  const WindowSpec& w = *m.channel->window;
  std::vector<std::string> args = ExpandSpec(w.control_args, port, control_file, token);
  if (m.roots) {
    std::vector<std::string> seen;
    for (const std::string& r : m.roots->read) AppendRoot(args, seen, w.read_flag, r);
    for (const std::string& r : m.roots->write) AppendRoot(args, seen, w.write_flag, r);
  }
  return args;
}

std::optional<std::map<std::string, std::string>> BridgeEnv(const WindowSpec* w,
                                                            std::string_view token) {
  // Nothing, rather than an empty map, tells the caller that the window declares no environment.
  if (w == nullptr || w->env.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  // The pair is copied, so the token never ends up in the manifest. Only {token} is replaced here;
  // {port} and {file} stay as written.
  for (auto [key, value] : w->env) {
    ReplaceAll(value, "{token}", token);
    out[key] = std::move(value);
  }
  return out;
}

// Looks in the places where the token can be filled in; a new place for it must be added here too.
bool UsesControlToken(const WindowSpec& w) {
  return AnyContains(w.control_args, "{token}") || AnyContains(w.bridge_args, "{token}") ||
         std::any_of(w.env.begin(), w.env.end(),
                     [](const auto& kv) { return kv.second.find("{token}") != std::string::npos; });
}

std::string NewControlToken() { return base::RandomHex(32); }

base::Result<int> FreeLoopbackPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::MakeError("socket: {}", std::strerror(errno)));
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in addr = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return std::unexpected(base::MakeError("listen 127.0.0.1:0: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::MakeError("getsockname: {}", std::strerror(errno)));
  }
  // The socket closes on return, which frees the port for the program that is to listen on it.
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Result<> WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested only between tries, so the wait can overrun by one try and one pause,
  // about 450 ms. A limit of zero fails without trying.
  while (std::chrono::steady_clock::now() < deadline) {
    if (TryConnect(port, std::chrono::milliseconds(300))) return {};
    // A refused connection returns at once; the pause keeps the loop from spinning until the
    // program listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::unexpected(base::MakeError("nothing answered on 127.0.0.1:{} within {}", port,
                                         base::FormatDuration(limit)));
}

}  // namespace quorel::modules
