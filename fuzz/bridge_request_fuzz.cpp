// The loopback bridge's requests: any bytes a local program sends reach the
// server over a real socket, and the server answers or closes without a crash.
// "@HOST@" in the input becomes the server's own host ("127.0.0.1:<port>"),
// "@ORIGIN@" its origin and "@TOKEN@" its token, so that seeds pass the checks
// and reach calls, event sockets and the page's files.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/bridge/bridge_server.h"
#include "internal/base/context.h"

namespace {

constexpr std::string_view kToken = "fuzz-token-0123456789abcdef";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

quorel::desktop::BridgeServer& Server() {
  static std::unique_ptr<quorel::desktop::BridgeServer> server = [] {
    quorel::desktop::BridgeServer::Options options;
    options.token = std::string(kToken);
    options.max_body = size_t{1} << 20;
    // A call answers with a small record of what it got, as an operation would.
    options.call = [](const quorel::base::Context&, std::string_view op, const nlohmann::json& args,
                      const std::optional<quorel::desktop::BridgeServer::Bytes>&)
        -> quorel::base::Result<nlohmann::json> {
      if (op == "Fail") return quorel::base::Fail(quorel::base::kInvalidArgument, "failed");
      return nlohmann::json{{"op", std::string(op)}, {"type", args.type_name()},
                            {"size", args.size()}};
    };
    auto started = quorel::desktop::BridgeServer::Start(std::move(options));
    if (!started) std::abort();
    return std::move(*started);
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorel::desktop::BridgeServer& server = Server();
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  std::string request(reinterpret_cast<const char*>(data), size);
  ReplaceAll(request, "@HOST@", host);
  ReplaceAll(request, "@ORIGIN@", server.Origin());
  ReplaceAll(request, "@TOKEN@", kToken);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No time limit on connecting: on a loaded machine a full accept queue
  // makes the kernel retry the handshake for seconds, while a server that
  // stopped listening refuses at once, which is the fault looked for here.
  // A signal (libFuzzer's timer for -timeout) that breaks into a slow
  // handshake leaves it going on: connecting again waits for its end.
  int connected;
  while ((connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
         (errno == EINTR || errno == EALREADY)) {
  }
  if (connected != 0 && errno != EISCONN) {
    std::perror("fuzz_bridge_request: connect");
    std::abort();
  }
  timeval wait{.tv_sec = 3, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading (refused, or answered early)
    rest.remove_prefix(size_t(n));
  }
  shutdown(fd, SHUT_WR);
  // Read the answer until the server closes; a server that neither answers
  // nor closes runs into the harness's own timeout.
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return 0;
}
