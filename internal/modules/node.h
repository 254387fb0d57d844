#pragma once
// The node: a small read-only HTTP file server for one page module's folder,
// on a loopback port of its own (and so an origin of its own). GET and HEAD
// only; the Host must be a loopback name; paths are opened beneath the
// folder, so no link leads out of it. Thread-safe; Stop may be called from
// any thread and more than once.

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace quorel::modules {

class Node {
 public:
  // Listens on 127.0.0.1 on a port the system picks and serves `dir` on
  // threads of its own. Errors: "modules: listen: ..." (or the folder's open).
  static base::Result<std::unique_ptr<Node>> Start(const std::string& dir);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  const std::string& URL() const;
  int Port() const;
  // Closes the listener and every open connection at once; waits for the
  // serving threads.
  void Stop();

  struct State;

 private:
  explicit Node(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorel::modules
