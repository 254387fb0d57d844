#pragma once
// The loopback HTTP server between the page and the program: it serves the
// embedded page, runs the page's calls by name on a growing worker pool, and
// pushes window events over one WebSocket per window, in emit order. Every
// request must carry the shell's own Host, once (and Origin, when the browser
// sends one); bridge requests must also carry the per-launch token; anything
// else is answered 403 (400 for a second Host) with no body, judged on the
// header alone: a body is read only for an authenticated call. Headers must
// come within `header_timeout`; at most `max_connections` stay open, the one
// idle longest giving way to a newcomer; a failing accept pauses and tries
// again. A call's body is its JSON argument array, or bytes
// ("application/octet-stream") that reach the operation unencoded, where
// they were read, after the arguments of the X-Quorel-Args header
// (percent-encoded JSON). A body is read once into memory of its announced
// length. A result object with a binary member (or, when the call asked with
// "X-Quorel-Accept: text", a valid UTF-8 text of 1 MiB or more) answers in
// two parts ("application/octet-stream"): the JSON answer with that member
// left out and named in "bytes" (or "text"), then the member as it is;
// X-Quorel-Head gives the JSON's length in bytes. Whatever a result's size,
// the headers of an answer stay a few hundred bytes. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::desktop {

class BridgeServer {
 public:
  // The body of a call that sent bytes; valid while the call runs.
  using Bytes = std::span<const std::uint8_t>;
  // `bytes` is set for a call whose body is bytes: they follow `args` as
  // the operation's last argument.
  using CallFunc = std::function<base::Result<nlohmann::json>(
      const base::Context&, std::string_view op, const nlohmann::json& args,
      const std::optional<Bytes>& bytes)>;

  struct Options {
    std::string token;  // required: the per-launch secret
    CallFunc call;      // runs one operation; on a worker thread
    size_t max_body = size_t{80} << 20;
    uint16_t port = 0;  // 0: a random free port
    size_t max_connections = 128;
    std::chrono::milliseconds header_timeout{10000};
  };

  // Listens on 127.0.0.1 and starts serving. Errors: the address cannot be
  // bound, or the token is empty.
  static base::Result<std::unique_ptr<BridgeServer>> Start(Options options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;

  // Sends {"event":<event>,"data":<data>} to every event socket of `window`
  // ("main", "welcome"). Frames of one window reach the page in the order of
  // these calls. Nothing happens while the window has no socket.
  void Emit(std::string_view window, std::string_view event, const nlohmann::json& data);
  // The same with `data` already encoded as JSON.
  void EmitRaw(std::string_view window, std::string_view event, std::string_view data_json);
  // Event sockets open for `window`.
  size_t Listeners(std::string_view window) const;

  // Page connections open now (event sockets not counted).
  size_t Connections() const;

  // Cancels running calls and waits for them and their answers, within
  // kAnswersOnClose in all, then stops listening and closes every
  // connection. Returns at once when no call runs (a connection still
  // sending a call's body is not one). A call still running at the bound
  // (one that does not heed its context) is abandoned: Close returns the
  // number of such calls, whose workers end on their own and keep what the
  // server's part of them needs until then; the caller must keep what the
  // calls use alive or end the process. Idempotent (later calls return 0).
  size_t Close();
  static constexpr std::chrono::seconds kAnswersOnClose{5};

  struct Impl;  // the server's state, private to bridge_server.cpp

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl);
  // Shared with the workers of abandoned calls (see Close).
  std::shared_ptr<Impl> impl_;
};

// "quorel-desktop": the query member env's value by which the page knows it
// runs in the program.
inline constexpr std::string_view kDesktopMarker = "quorel-desktop";

}  // namespace quorel::desktop
