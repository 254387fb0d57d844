/*
 * Collects log lines by installing a sink that appends them to a list under a mutex, and puts the
 * earlier sink back on destruction.
 */
#include "internal/base/testing/log_capture.h"

namespace quorel::base::testing {

LogCapture::LogCapture() {
  previous_ = SetLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& line : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

bool LogCapture::Contains(std::string_view needle) const {
  // Searches the joined text, so a needle containing '\n' can match across lines.
  return Text().find(needle) != std::string::npos;
}

}  // namespace quorel::base::testing
