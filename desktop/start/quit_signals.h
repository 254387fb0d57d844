#pragma once
// SIGINT and SIGTERM as a request to quit: a process-wide handler that only
// writes the signal's number to a pipe, and a thread of our own that reads it
// and calls the quit function outside signal context. Whichever thread the
// kernel picks (a library's thread that left the signals unblocked
// included), the default action never ends the process. One per process.

#include <functional>
#include <memory>
#include <thread>

#include "internal/base/result.h"

namespace quorel::desktop {

class QuitSignals {
 public:
  // Installs the handlers and starts the reader. `on_quit` runs on the reader's
  // thread once, for the first signal, with the signal's number; later signals
  // are logged and otherwise ignored.
  static base::Result<std::unique_ptr<QuitSignals>> Install(std::function<void(int)> on_quit);

  // Puts the default dispositions back and ends the reader.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals(int read_fd, std::function<void(int)> on_quit);
  void Read();

  const int read_fd_;
  std::function<void(int)> on_quit_;
  std::thread reader_;
};

}  // namespace quorel::desktop
