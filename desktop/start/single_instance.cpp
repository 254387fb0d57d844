/*
 * Lets one process per folder hold a non-blocking flock, and gives a later start a Unix socket to
 * reach it. Claim checks the folder, takes the lock, replaces the socket and only then starts a
 * thread in Listen. A caller that gets kInstanceRunning can pass the same folder to NotifyRunning,
 * which sends "show" and waits for a reply. The callback is shared between threads under mu_, and
 * the eventfd carries the destructor's stop request into the poll.
 */
#include "desktop/start/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;

std::string Errno() { return std::strerror(errno); }

base::Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // sun_path must also hold the terminating zero: with its 108 bytes on Linux, a path of 107 bytes
  // fits and one of 108 is refused.
  if (s.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::kInvalidArgument, "single instance: socket path too long: {}", s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Makes the folder (0700) and refuses one that another user owns or others may write.
base::Result<> PrepareFolder(const fs::path& folder) {
  // EEXIST goes on to the checks below, so a folder from an earlier run is reused only if it
  // passes them. A missing parent is an error, as mkdir makes one level.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail("single instance: create {}: {}", folder.string(), Errno());
  }
  struct stat st {};
  // lstat does not follow a link, so a symlink at this name fails the S_ISDIR test even when it
  // points to a good folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    return base::Fail("single instance: {}: {}", folder.string(), Errno());
  }
  // Group and other bits must all be clear, read included: 0755 & 0077 is 0055 and is refused,
  // 0700 gives 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return base::Fail(base::kPermissionDenied,
                      "single instance: {} is not a private folder of this user", folder.string());
  }
  return base::Ok();
}

}  // namespace

fs::path InstanceFolder() {
  // An unset, empty or relative value falls through to /tmp; for uid 1000 that gives
  // /tmp/quorel-1000.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    return fs::path(run) / "quorel";
  }
  return fs::path("/tmp") / ("quorel-" + std::to_string(::getuid()));
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const fs::path& folder) {
  QUOREL_RETURN_IF_ERROR(PrepareFolder(folder));
  const fs::path lock_path = folder / "quorel.lock";
  // O_NOFOLLOW: a link planted at the lock's name is not opened.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Fail("single instance: open {}: {}", lock_path.string(), Errno());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return base::Error(kInstanceRunning);
    return base::Fail("single instance: lock {}: {}", lock_path.string(), std::strerror(err));
  }
  // The lock is ours: a socket left by a holder that died is stale.
  const fs::path socket_path = folder / "quorel.sock";
  ::unlink(socket_path.c_str());
  auto addr = SocketAddress(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return addr.error();
  }
  // bind fails while the name exists, hence the unlink above. It has to follow the flock, or a
  // start that loses the race would remove the live holder's socket.
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    std::string why = Errno();
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return base::Fail("single instance: listen on {}: {}", socket_path.string(), why);
  }
  ::chmod(socket_path.c_str(), 0600);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  auto self =
      std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, stop_fd, socket_path));
  // Started once the object is complete. The raw pointer stays valid because the destructor joins
  // the thread before the members go.
  self->thread_ = std::thread([raw = self.get()] { raw->Listen(); });
  return self;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd, fs::path socket_path)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      socket_path_(std::move(socket_path)) {}

// The thread is woken and joined before the descriptors it polls are closed. The socket name goes
// while the lock is still held, so a new holder's socket can't be removed by mistake. The join
// waits for a running callback, so the callback must not destroy this object.
SingleInstance::~SingleInstance() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);  // releases the lock
}

void SingleInstance::SetOnSecondLaunch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Listen may already have copied the old function, so that one can still run after this returns;
  // what it captures must live on.
  on_second_ = std::move(fn);
}

void SingleInstance::Listen() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::Log("single-instance", "второй запуск больше не принимается ({})", Errno());
      return;
    }
    // Looked at first: when a stop and a connection are both ready, the stop wins.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies these credentials; the client does not send them.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      base::Log("single-instance", "второй запуск от другого пользователя отклонён");
      ::close(fd);
      continue;
    }
    // Clients are served one at a time, so a silent one would otherwise hold up the next and the
    // destructor's join.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A closed peer gives 0 and a timeout -1; both skip the reply. The prefix test accepts the
    // newline in "show\n".
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("show")) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        // Copied so that the call runs without mu_; the callback may then call SetOnSecondLaunch
        // without deadlock.
        fn = on_second_;
      }
      if (fn) {
        fn();
      } else {
        // The reply still follows, so the second start succeeds with no callback set.
        base::Log("single-instance", "второй запуск: окна ещё нет — поднимать нечего");
      }
      (void)!::write(fd, "ok\n", 3);
    }
    ::close(fd);
  }
}

base::Result<> SingleInstance::NotifyRunning(const fs::path& folder) {
  QUOREL_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress(folder / "quorel.sock"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("single instance: socket: {}", Errno());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string why = Errno();
    ::close(fd);
    return base::Fail(base::kUnavailable, "single instance: reach the running quorel: {}", why);
  }
  // The peer must be this user's program, not a socket someone else put there.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return base::Fail(base::kPermissionDenied,
                      "single instance: the socket's owner is another user");
  }
  // The answer comes only after the callback returns, so one that runs longer than five seconds
  // ends here as kUnavailable.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::write(fd, "show\n", 5) != 5) {
    std::string why = Errno();
    ::close(fd);
    return base::Fail(base::kUnavailable, "single instance: hand over: {}", why);
  }
  char buf[8];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  // Zero is a close without a reply, negative a timeout or error. The reply's text is not
  // compared.
  if (n <= 0)
    return base::Fail(base::kUnavailable, "single instance: the running quorel did not answer");
  return base::Ok();
}

}  // namespace quorel::desktop
