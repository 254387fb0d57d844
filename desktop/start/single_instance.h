#pragma once
// One running program per user: an flock on quorel.lock in the per-user
// runtime folder, held for the life of the process, and a Unix socket beside
// it on which a second start asks the running program to show its window.
// Only peers of the same user are heard. Thread-safe.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/result.h"

namespace quorel::desktop {

// Another process holds the lock.
inline constexpr base::ErrorId kInstanceRunning{"another quorel is running"};

// $XDG_RUNTIME_DIR/quorel, else /tmp/quorel-<uid>.
std::filesystem::path InstanceFolder();

class SingleInstance {
 public:
  // Takes the lock in `folder` (created 0700) and starts listening for
  // hand-overs. kInstanceRunning when another process holds it; any other
  // failure is an error with its reason.
  static base::Result<std::unique_ptr<SingleInstance>> Claim(const std::filesystem::path& folder);

  // Tells the running program to show itself; ok once it has answered.
  static base::Result<> NotifyRunning(const std::filesystem::path& folder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listener's thread for every hand-over from a second start.
  void SetOnSecondLaunch(std::function<void()> fn);

 private:
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path);
  void Listen();

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::mutex mu_;
  std::function<void()> on_second_;
  std::thread thread_;
};

}  // namespace quorel::desktop
