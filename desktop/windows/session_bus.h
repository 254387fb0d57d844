#pragma once
// A session bus of the program's own, for a display that has none. Without
// one, the window libraries would start a bus themselves (dbus-launch), and
// that bus, with the accessibility services started on it, would outlive the
// program by as long as the display lives.

#include <memory>
#include <string>
#include <vector>

#include "desktop/start/start_settings.h"
#include "internal/base/result.h"

namespace quorel::base {
class ChildProcess;
}

namespace quorel::desktop {

// Whether a session bus is there to use: DBUS_SESSION_BUS_ADDRESS is set,
// or the runtime folder holds the bus socket "bus" (where GLib looks next,
// before it starts a bus of its own).
bool HasSessionBus(const EnvLookup& env);

// A dbus-daemon for the session, in a process group of its own with the
// services it starts. Ending the object ends the whole group and waits for
// it; should the program end without that (a crash, a kill), the group ends
// itself once the program's end closes the pipe it watches.
class OwnSessionBus {
 public:
  // Starts the bus with the environment `env`; kNotFound without dbus-daemon.
  static base::Result<std::unique_ptr<OwnSessionBus>> Start(std::vector<std::string> env);

  explicit OwnSessionBus(std::unique_ptr<base::ChildProcess> daemon, std::string address);
  ~OwnSessionBus();
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;

  // The address to give as DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  // The process that leads the bus's group (the daemon is its child).
  int Pid() const;

 private:
  std::unique_ptr<base::ChildProcess> daemon_;
  std::string address_;
};

}  // namespace quorel::desktop
