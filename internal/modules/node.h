#pragma once
// The node: a small read-only HTTP file server for one page module's folder,
// on a loopback port of its own (and so an origin of its own). GET and HEAD
// only; the Host must be a loopback name; paths are opened beneath the
// folder, so no link leads out of it. Connections are served asynchronously
// on two threads: headers must come within `header_timeout`, at most
// `max_connections` stay open (the longest idle one gives way to a newcomer),
// and a failing accept pauses and tries again. Thread-safe; Stop may be
// called from any thread and more than once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace quorel::modules {

class Node {
 public:
  struct Limits {
    size_t max_connections = 64;
    std::chrono::milliseconds header_timeout{10000};
    // For each part of an answer to be taken by the client.
    std::chrono::milliseconds write_timeout{60000};
  };

  // Listens on 127.0.0.1 on a port the system picks and serves `dir` on
  // threads of its own. Errors: "modules: listen: ..." (or the folder's
  // open, or no thread to serve on).
  static base::Result<std::unique_ptr<Node>> Start(const std::string& dir, Limits limits);
  static base::Result<std::unique_ptr<Node>> Start(const std::string& dir) {
    return Start(dir, Limits{});
  }
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  const std::string& URL() const;
  int Port() const;
  // Connections open now.
  size_t Connections() const;
  // Closes the listener and every open connection at once; waits for the
  // serving threads.
  void Stop();

  struct State;

 private:
  explicit Node(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorel::modules
