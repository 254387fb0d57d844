#include "desktop/windows/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace quorel::desktop {
namespace {

// Run by /bin/sh with the daemon's path as $0. The daemon writes its address
// to the pipe our end reads, and nothing else holds that pipe, so a daemon
// that fails ends the read. The shell then waits on its standard input, a
// pipe that only this program holds open: when the program ends, however it
// ends, the read returns and the shell ends its process group, the daemon
// and the services the daemon started with it.
constexpr const char* kWatchScript =
    "exec 3>&1 >/dev/null\n"
    "\"$0\" --session --nofork --nopidfile --print-address=3 </dev/null &\n"
    "exec 3>&-\n"
    "read -r line\n"
    "kill 0\n";

constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

bool HasSessionBus(const EnvLookup& env) {
  if (!env("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  struct stat st{};
  return ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::getuid();
}

base::Result<std::unique_ptr<OwnSessionBus>> OwnSessionBus::Start(std::vector<std::string> env) {
  base::Result<std::string> daemon = base::LookPath("dbus-daemon", env);
  if (!daemon) return daemon.error();
  base::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", kWatchScript, *daemon};
  options.env = std::move(env);
  options.stderr_cap = 16 << 10;
  options.kill_grace = std::chrono::seconds(2);
  base::Result<std::unique_ptr<base::ChildProcess>> child = base::ChildProcess::Start(options);
  if (!child) return child.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStartLimit);
  base::ScopedCancel done(cancel);
  base::Result<std::string> address = (*child)->ReadLine(ctx, 4096);
  if (!address || address->empty()) {
    const std::string why = address ? "no address" : address.error().What();
    return base::Fail(base::kUnavailable, "session bus: {}: {}", why, (*child)->StderrTail());
  }
  return std::make_unique<OwnSessionBus>(std::move(*child), std::move(*address));
}

OwnSessionBus::OwnSessionBus(std::unique_ptr<base::ChildProcess> daemon, std::string address)
    : daemon_(std::move(daemon)), address_(std::move(address)) {}

int OwnSessionBus::Pid() const { return daemon_->pid(); }

OwnSessionBus::~OwnSessionBus() { daemon_->Terminate(std::chrono::seconds(2)); }

}  // namespace quorel::desktop
