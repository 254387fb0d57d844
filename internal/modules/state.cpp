/*
 * Keeps the list of open module windows as a JSON file in the modules root and answers questions
 * about a recorded process from /proc. A save replaces the whole list, and a load yields either
 * every record of the file or none. The process checks build on the readers: SameProcess compares
 * start times, RunsProgram compares resolved program paths, and StartedAs compares the launch mark
 * in the process's environment. These three answer false when the fact cannot be read, so false
 * means "not proven" rather than "disproved".
 */
#include "internal/modules/state.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::modules {
namespace fs = std::filesystem;

namespace {
// Largest environment block read: the kernel's own limit on arguments and
// environment together is a quarter of the stack limit, 2 MiB by default.
constexpr size_t kMaxEnvironment = 8 << 20;
}  // namespace

fs::path StatePath(const fs::path& root) { return root / ".windows.json"; }

// The vector is taken by value, so sorting leaves the caller's order alone, and the same set of
// windows gives the same text whatever order it came in.
void SaveWindowState(const fs::path& root, std::vector<WindowRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const WindowRecord& a, const WindowRecord& b) { return a.id < b.id; });
  fs::path path = StatePath(root);
  // LoadWindowState reads a missing file as no records, so removing it is the empty list.
  if (records.empty()) {
    if (base::Result<> removed = base::RemoveFile(base::InStateFolder(path)); !removed) {
      base::LogLine(
          fmt::format("▲ модули: состояние окон не очищено ({})", removed.error().What()));
    }
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WindowRecord& r : records) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["port"] = r.port;
    // From here on zero and empty values are left out; the loader fills the same defaults back in,
    // so a record survives the round trip. The id and port are written regardless.
    if (r.pid != 0) j["pid"] = r.pid;
    if (r.started != 0) j["started"] = r.started;
    if (!r.exe.empty()) j["exe"] = r.exe;
    if (!r.document.empty()) j["document"] = r.document;
    if (!r.token.empty()) j["token"] = r.token;
    if (!r.launch.empty()) j["launch"] = r.launch;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["windows"] = std::move(list);
  // With the default handler, dump throws on bytes that are not UTF-8, which a document path may
  // hold. Here they become the replacement character, so such a path reads back changed but the
  // other records are still saved.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The file carries the windows' control tokens: the user's alone.
  // Beneath its folder: a link planted at the name is replaced, not written through.
  auto written = base::WriteFileAtomic(base::InStateFolder(path), text, 0600);
  if (!written) {
    base::LogLine(fmt::format("▲ модули: состояние окон не записано ({})", written.error().What()));
  }
}

std::vector<WindowRecord> LoadWindowState(const fs::path& root) {
  auto text = base::ReadFile(base::InStateFolder(StatePath(root)), 1 << 20);
  if (!text) return {};
  std::vector<WindowRecord> out;
  try {
    nlohmann::json doc = nlohmann::json::parse(*text);
    const nlohmann::json& list = doc.at("windows");
    // A null list counts as empty without a log line, while a missing "windows" key makes at()
    // throw and ends in the handler below.
    if (list.is_null()) return {};
    for (const nlohmann::json& j : list) {
      WindowRecord r;
      // Missing and null both give an empty string; a value of another type, such as a number,
      // throws in get and refuses the file.
      auto str = [&](const char* key) {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
      };
      // A whole number in [0, max]; anything else (1e300, -1, 2.5) refuses
      // the file instead of converting out of range.
      auto num = [&](const char* key, uint64_t max) -> uint64_t {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return 0;
        // The type test comes first, so get never converts a negative or a fraction. A port of
        // 70000 passes it and then fails against 65535.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > max) {
          throw std::runtime_error(
              fmt::format("\"{}\" is not a whole number from 0 to {}: {}", key, max, it->dump()));
        }
        return it->get<uint64_t>();
      };
      r.id = str("id");
      // The limits passed to num keep both casts to int within range.
      r.port = static_cast<int>(num("port", 65535));
      r.pid = static_cast<int>(num("pid", std::numeric_limits<int>::max()));
      r.started = num("started", std::numeric_limits<uint64_t>::max());
      r.exe = str("exe");
      r.document = str("document");
      r.token = str("token");
      r.launch = str("launch");
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    base::LogLine(fmt::format("▲ модули: состояние окон не прочитано ({})", e.what()));
    // Records already parsed into out are dropped too: one bad entry discards the whole list.
    return {};
  }
  return out;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ")" are plain: state is field 3, starttime field 22.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Counting starts at 2 because the command name is field 2 and the loop increments before
  // testing. For "12 (a b) S 1" the rest is " S 1", so "S" becomes field 3.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      auto v = base::ParseDecimalInt64(rest.substr(pos, end - pos));
      if (!v || *v < 0) return std::nullopt;
      return static_cast<uint64_t>(*v);
    }
    pos = end;
  }
  return std::nullopt;
}

// A process that has exited but was not yet waited for still has its stat entry, so it still
// matches here.
bool SameProcess(pid_t pid, uint64_t started) {
  auto now = ProcessStartTime(pid);
  return now && started != 0 && *now == started;
}

std::optional<std::string> ProcessExecutable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  // Once the program file is deleted or replaced on disk, Linux adds " (deleted)" to this link's
  // target, and a comparison with the plain path then fails.
  fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

std::optional<std::string> ProgramFile(std::string_view program) {
  program = base::TrimSpace(program);
  if (program.empty()) return std::nullopt;
  // Following links here makes the result comparable with /proc/<pid>/exe, which names the final
  // file too. The regular-file test is needed because a directory can also pass X_OK.
  auto resolve = [](const fs::path& candidate) -> std::optional<std::string> {
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(real, ec) || ::access(real.c_str(), X_OK) != 0) {
      return std::nullopt;
    }
    return real.string();
  };
  // A name with a slash skips the PATH search; a relative one is resolved against the current
  // folder.
  if (program.find('/') != std::string_view::npos) return resolve(fs::path(std::string(program)));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    // An empty PATH entry means the current folder: "/a::/b" tries "/a", "." and "/b". With no
    // colon left, substr takes the whole remainder as the last entry.
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (auto found =
            resolve(fs::path(std::string(dir.empty() ? "." : dir)) / std::string(program))) {
      return found;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The paths are compared as text, so program_file must already be resolved, as ProgramFile returns
// it. For a script run by an interpreter, the file compared is the interpreter.
bool RunsProgram(pid_t pid, const std::string& program_file) {
  if (program_file.empty()) return false;
  auto exe = ProcessExecutable(pid);
  return exe && *exe == program_file;
}

// Putting the id in the mark keeps one module's mark from matching another's, even with the same
// launch value.
std::string LaunchMark(std::string_view id, std::string_view launch) {
  return fmt::format("{}/{}", id, launch);
}

std::optional<std::string> ProcessEnvironmentValue(pid_t pid, std::string_view name) {
  if (pid <= 0 || name.empty()) return std::nullopt;
  // The block the process started with: NUL-separated "NAME=value" entries.
  auto block = base::ReadFile(fmt::format("/proc/{}/environ", pid), kMaxEnvironment);
  if (!block) return std::nullopt;
  std::string_view rest(*block);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // The "=" must follow the name directly: looking for "PATH", the entry "PATHEXT=x" has "E"
    // there and is passed over. The size test keeps that index in range, and "PATH=" gives an
    // empty string, not nothing.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool StartedAs(pid_t pid, std::string_view id, std::string_view launch) {
  // Without this test an empty launch would match a process whose variable is just "viewer/".
  if (launch.empty() || id.empty()) return false;
  auto value = ProcessEnvironmentValue(pid, kLaunchVariable);
  return value && *value == LaunchMark(id, launch);
}

}  // namespace quorel::modules
