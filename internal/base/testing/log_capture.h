#pragma once
// LogCapture: collects every log line written while it lives (and restores the
// previous sink after). Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace quorel::base::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // All lines joined with '\n'.
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace quorel::base::testing
