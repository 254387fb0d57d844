/*
 * Passes each line through the filter, if one is set, then hands it to the sink or, with none,
 * writes it to standard error. One mutex covers output and sink replacement; the filter is an
 * atomic pointer and runs before the lock is taken.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace quorel::base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::atomic<LogFilter>& Filter() {
  static std::atomic<LogFilter> filter{nullptr};
  return filter;
}

}  // namespace

void SetLogFilter(LogFilter filter) { Filter().store(filter); }

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  return std::exchange(Sink(), std::move(sink));
}

void LogLine(std::string_view raw) {
  LogFilter filter = Filter().load();
  std::string filtered;
  if (filter != nullptr) filtered = filter(raw);
  std::string_view line = filter != nullptr ? std::string_view(filtered) : raw;
  std::lock_guard lock(LogMutex());
  // The sink runs with the mutex held, so it must not call LogLine or SetLogSink: the mutex is not
  // recursive.
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  // One write per line keeps lines whole when other processes share stderr.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quorel::base
