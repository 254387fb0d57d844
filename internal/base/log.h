#pragma once
// The process's one plain logger: lines to standard error, each starting with
// its component tag ("[provider] …") or a start-up mark ("▲", "⚠"). Tests
// capture it with testing::LogCapture. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorel::base {

// Receives whole lines (no trailing newline). Replacing the sink returns the
// previous one so a capture can restore it.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// A pass every line goes through before it is written or handed to the
// sink: the redaction module installs one that masks secrets, so no log line
// carries a key in clear whoever wrote it. None until installed.
using LogFilter = std::string (*)(std::string_view line);
void SetLogFilter(LogFilter filter);

// Writes one line (through the filter).
void LogLine(std::string_view line);

// Log("provider", "retry {} after {}", n, d) -> "[provider] retry 2 after 1s".
template <class... Args>
void Log(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format("[{}] {}", component, fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace quorel::base
