#include "internal/tools/shell/first_process.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// The sandbox's first process runs the command inside its PID namespace,
// whose processes all end when that first one does: after the command exits,
// it keeps the namespace up while another process of it still holds the output
// open (late output of a background job), for at most `wait`, then exits with
// the command's status. quorel-sandbox-init does this; where it cannot be
// opened, the shell script below does the same. When nothing but the
// namespace's first process and the script is left (the common case), the
// script ends at once, without starting a single program.
constexpr std::string_view kLingerScript = R"(
exec 3>&2 2>/dev/null 4<&0
"$@" 2>&3 3>&- <&4 4<&- &
wait $!
rc=$?
exec 2>&3 3>&- 4<&-
left=
for p in /proc/[0-9]*; do
  case ${p#/proc/} in 1|$$) ;; *) left=1; break ;; esac
done
[ -n "$left" ] || exit $rc
o=$(readlink /proc/$$/fd/1 2>/dev/null | tr -cd 0-9)
e=$(readlink /proc/$$/fd/2 2>/dev/null | tr -cd 0-9)
exec >/dev/null 2>&1 </dev/null
[ -n "$o$e" ] || exit $rc
n=0
while held=$(find /proc/[0-9]*/fd \( -path /proc/1/fd -o -path "/proc/$$/fd" \) -prune -o \
    \( -lname "pipe:?${o:-x}?" -o -lname "pipe:?${e:-x}?" \) -print -quit 2>/dev/null) &&
    [ -n "$held" ] && [ $n -lt ROUNDS ]; do
  n=$((n + 1))
  sleep 0.05
done
exit $rc
)";

}  // namespace

std::vector<std::string> LingerCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds wait, int init) {
  std::vector<std::string> out;
  if (init >= 0) {
    out = {fmt::format("/proc/self/fd/{}", init), std::to_string(wait.count()), "--"};
  } else {
    std::string script(kLingerScript);
    const std::string mark = "ROUNDS";
    script.replace(script.find(mark), mark.size(), std::to_string(wait.count() / 50));
    out = {"/bin/sh", "-c", std::move(script), "sh"};
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::UniqueFd OpenInit(const std::optional<fs::path>& chosen) {
  std::vector<fs::path> candidates;
  if (chosen) {
    candidates.push_back(*chosen);
  } else {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path() / "quorel-sandbox-init");
#ifdef QUOREL_SANDBOX_INIT_FILE
    candidates.emplace_back(QUOREL_SANDBOX_INIT_FILE);
#endif
  }
  for (const fs::path& path : candidates) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0) {
      return fd;
    }
  }
  return {};
}

}  // namespace quorel::tools
