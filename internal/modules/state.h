#pragma once
// The file ".windows.json" in the modules root: the module windows open at
// the last change, so that a later run can take them over. Present only
// while a window is open; readable by the user alone. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::modules {

struct WindowRecord {
  std::string id{};
  int port = 0;
  int pid = 0;
  // When the process started (clock ticks since boot, /proc/<pid>/stat), so
  // that a later run can tell the same process from another that got its id.
  uint64_t started = 0;
  // The program file the process ran (/proc/<pid>/exe) when it was started,
  // so that a later run can tell the window from another program.
  std::string exe{};
  std::string document{};
  std::string token{};
  // The mark of this start (random, 32 bytes in hex): handed to the program
  // in its environment (kLaunchVariable = "<id>/<launch>"), so that a later
  // run takes over only a process this program started for this window.
  std::string launch{};
};

// The environment variable that carries a window's start mark.
inline constexpr const char* kLaunchVariable = "QUOREL_WINDOW_LAUNCH";
// The value of kLaunchVariable for the window `id` started with `launch`.
std::string LaunchMark(std::string_view id, std::string_view launch);

std::filesystem::path StatePath(const std::filesystem::path& root);
// Writes the records sorted by id, or removes the file when there are none.
// Failures are logged, never returned: the in-memory state goes on.
void SaveWindowState(const std::filesystem::path& root, std::vector<WindowRecord> records);
// The records of the file; none when it is missing or not readable JSON (logged).
std::vector<WindowRecord> LoadWindowState(const std::filesystem::path& root);

// The start time of process `pid`, or nothing when there is no such process.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// Whether `pid` is still the process that started at `started`; an unknown
// start (0) proves nothing and answers false.
bool SameProcess(pid_t pid, uint64_t started);

// The program file process `pid` runs (/proc/<pid>/exe), or nothing when it
// cannot be told.
std::optional<std::string> ProcessExecutable(pid_t pid);
// The program file a window declaration names: a name without a folder is
// searched on PATH, as when it is started; links resolved. Nothing when there
// is no such program.
std::optional<std::string> ProgramFile(std::string_view program);
// Whether `pid` runs `program_file`; an unknown file answers false.
bool RunsProgram(pid_t pid, const std::string& program_file);

// The value of the variable `name` in the environment process `pid` started
// with (/proc/<pid>/environ), or nothing when it has none or it cannot be read.
std::optional<std::string> ProcessEnvironmentValue(pid_t pid, std::string_view name);
// Whether `pid` was started for the window `id` with the start mark `launch`;
// an empty mark proves nothing and answers false.
bool StartedAs(pid_t pid, std::string_view id, std::string_view launch);

}  // namespace quorel::modules
