#include "desktop/start/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/log.h"

namespace quorel::desktop {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The end the handler writes to; -1 while no watcher is installed.
std::atomic<int> g_write_fd{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

}  // namespace

base::Result<std::unique_ptr<QuitSignals>> QuitSignals::Install(std::function<void(int)> on_quit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::kInternal, "signals: pipe: {}", ::strerror(errno));
  }
  // A full pipe must never block the handler: one pending byte is enough.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::kInternal, "signals: a watcher is already installed");
  }
  std::unique_ptr<QuitSignals> watcher(new QuitSignals(fds[0], std::move(on_quit)));
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : kSignals) {
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&unblock, sig);
  }
  // This thread (and the threads it starts from now on) take the signals too.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return watcher;
}

QuitSignals::QuitSignals(int read_fd, std::function<void(int)> on_quit)
    : read_fd_(read_fd), on_quit_(std::move(on_quit)) {
  reader_ = std::thread([this] { Read(); });
}

QuitSignals::~QuitSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  // A zero byte is no signal: it tells the reader to end.
  const int write_fd = g_write_fd.exchange(-1);
  const unsigned char stop = 0;
  while (::write(write_fd, &stop, 1) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();
  ::close(write_fd);
  ::close(read_fd_);
}

void QuitSignals::Read() {
  // The reader itself never runs the handler.
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  bool quitting = false;
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    const int sig = byte;
    if (quitting) {
      base::Log("startup", "{}: завершение уже идёт", SignalName(sig));
      continue;
    }
    quitting = true;
    base::Log("startup", "{}: завершение по порядку", SignalName(sig));
    try {
      on_quit_(sig);
    } catch (const std::exception& e) {
      base::Log("startup", "{}: завершение прервано ошибкой ({})", SignalName(sig), e.what());
    }
  }
}

}  // namespace quorel::desktop
