// quorel-sandbox-init: the first process of a model command's sandbox (PID 1
// of its PID namespace: it reaps what is left to it, and its end ends them all).
//
//   quorel-sandbox-init <linger ms> -- <command> [args...]
//
// It runs the command and, once the command has exited, keeps the sandbox's
// PID namespace up while another process of it still holds the command's
// output open (the late output of a background job), for at most <linger ms>;
// then it exits with the command's status (128 + the signal for a command a
// signal ended). When nothing else of the namespace is left, the common case,
// it exits at once.
//
// A few hundred microseconds of every sandboxed command go to starting this
// program, so it is linked statically and uses the C library alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr long kRoundMs = 50;
constexpr int kExecFailed = 127;
constexpr int kNotExecutable = 126;

// Pipe inode numbers, 0 for none.
struct Pipes {
  unsigned long out = 0;
  unsigned long err = 0;
};

bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The inode of the pipe the link `name` in the folder `dir` names
// ("pipe:[123]"), 0 when it names none.
unsigned long PipeOf(int dir, const char* name) {
  char target[64];
  const ssize_t n = ::readlinkat(dir, name, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  constexpr char kPrefix[] = "pipe:[";
  if (std::strncmp(target, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  return std::strtoul(target + sizeof kPrefix - 1, nullptr, 10);
}

// Whether a process of the namespace other than its first one and this one
// exists; with `pipes`, only one that holds one of them open.
bool OthersLeft(const Pipes* pipes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = ::getpid();
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!IsPid(entry->d_name)) continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid == 1 || pid == self) continue;
    if (pipes == nullptr) {
      found = true;
      break;
    }
    char fd_dir[64];
    std::snprintf(fd_dir, sizeof fd_dir, "/proc/%ld/fd", pid);
    DIR* fds = ::opendir(fd_dir);
    if (fds == nullptr) continue;  // gone, or not ours to read
    while (const dirent* fd = ::readdir(fds)) {
      if (!IsPid(fd->d_name)) continue;
      const unsigned long inode = PipeOf(::dirfd(fds), fd->d_name);
      if (inode != 0 && (inode == pipes->out || inode == pipes->err)) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

void Sleep(long ms) {
  timespec wait{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int Usage() {
  std::fputs("usage: quorel-sandbox-init <linger ms> -- <command> [args...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Started through a descriptor of the program that ran bubblewrap: the
  // command gets no copy of it.
  constexpr char kOwnFd[] = "/proc/self/fd/";
  if (argc > 0 && std::strncmp(argv[0], kOwnFd, sizeof kOwnFd - 1) == 0) {
    ::fcntl(std::atoi(argv[0] + sizeof kOwnFd - 1), F_SETFD, FD_CLOEXEC);
  }
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) return Usage();
  char* end = nullptr;
  const long linger_ms = std::strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || linger_ms < 0) return Usage();
  char** command = argv + 3;

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "quorel-sandbox-init: fork: %s\n", std::strerror(errno));
    return kExecFailed;
  }
  if (child == 0) {
    ::execvp(command[0], command);
    const int err = errno;
    std::fprintf(stderr, "%s: %s\n", command[0], std::strerror(err));
    ::_exit(err == ENOENT ? kExecFailed : kNotExecutable);
  }
  // Orphans of the namespace are this process's to reap, the command among them.
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return kExecFailed;
  }
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (!OthersLeft(nullptr)) return rc;

  // Something of the command runs on. Only the output it holds matters:
  // this process lets go of its own copies and waits while another holds them.
  const Pipes pipes{.out = PipeOf(AT_FDCWD, "/proc/self/fd/1"),
                    .err = PipeOf(AT_FDCWD, "/proc/self/fd/2")};
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  if (pipes.out == 0 && pipes.err == 0) return rc;
  for (long round = 0; round < linger_ms / kRoundMs && OthersLeft(&pipes); ++round) {
    Sleep(kRoundMs);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  return rc;
}
