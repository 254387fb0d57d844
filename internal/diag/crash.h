#pragma once
// The crash report of the previous run. Install empties "panic-crash.log" in
// the given folder after keeping its text as the pending report, and makes it
// the process's crash output: fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) and std::terminate write the cause, the build version and the
// crashing thread's backtrace there and to standard error, then signal every
// other thread (SIGRTMIN+6), one at a time, to write its name and backtrace
// to the same pre-opened file, using only async-signal-safe calls, and die by
// the same signal. A thread that blocks the signal is named with why, without
// waiting for it; the wait for all threads together is about two seconds.
// The next start's Install finds that text.
// Thread-safe; one process-wide gate (CrashGate::Get()).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"

namespace quorel::diag {

inline constexpr std::string_view kCrashFileName = "panic-crash.log";
inline constexpr size_t kMaxCrashReportBytes = 16384;

struct CrashReport {
  std::string file;             // the crash file's full path
  std::string text;             // at most 16,384 bytes, as FitCrashText leaves it
  int64_t bytes = 0;            // the whole file's size
  base::WallTime at{};          // its modification time; zero when unknown
};

class CrashGate {
 public:
  static CrashGate& Get();

  // Whether the crash output now points at the crash file in `folder` (or
  // already pointed at one). Never fails loudly: false when it could not be
  // set up; a report read before the failure stays pending.
  bool Install(const std::filesystem::path& folder);
  // Stops writing crash reports to the file.
  void Release();
  // The pending report once; nullopt when there is none.
  std::optional<CrashReport> SweepPending();

  // The crash output's path; empty when not installed.
  std::string CrashPath() const;

 private:
  CrashGate() = default;
  mutable std::mutex mu_;
  bool installed_ = false;
  std::string crash_path_;
  std::optional<CrashReport> pending_;
};

// The report text cut to `max` bytes, never inside a UTF-8 character.
std::string CutCrashText(std::string_view text, size_t max = kMaxCrashReportBytes);

// The report made to fit `max` bytes without losing a thread: the head and
// the crashed thread's stack stay whole, and every other thread keeps its
// line and as many of its top frames as fit for all of them alike, the rest
// counted in a line "(N more frames left out)". When even that is too much,
// every other thread goes on one line ("thread … "name": (N frames left
// out)"), and the threads that still do not fit are counted in a last line
// "(N more threads left out)". Cut as CutCrashText only when the head and the
// crashed thread's stack alone do not fit, or the text has no threads.
std::string FitCrashText(std::string_view text, size_t max = kMaxCrashReportBytes);

}  // namespace quorel::diag
