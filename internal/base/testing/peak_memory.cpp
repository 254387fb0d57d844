/*
 * Measures how far a call raises resident memory by running it in a forked child, so the parent's
 * own figures play no part. The child resets its peak, notes its current size, runs the call and
 * sends the growth back through a pipe; the parent reads it, reaps the child and turns failures
 * into errors.
 */
#include "internal/base/testing/peak_memory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorel::base::testing {
namespace {

// A field of /proc/self/status in kB ("VmRSS:   1234 kB"); -1 when missing.
int64_t StatusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The colon makes the whole name match, not just its beginning. strtoll then skips the blanks
    // and stops before "kB".
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::strtoll(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

}  // namespace

Result<size_t> PeakMemoryGrowth(const std::function<void()>& call) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    int64_t growth = -1;
    // "5" resets the high-water mark of the resident memory to what is resident now.
    const int refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (refs >= 0 && ::write(refs, "5", 1) == 1) {
      const int64_t before = StatusKb("VmRSS");
      call();
      const int64_t peak = StatusKb("VmHWM");
      // The figures are in kB: 5000 before and a peak of 7000 give 2048000 bytes.
      if (before >= 0 && peak >= 0) growth = (peak > before ? peak - before : 0) * 1024;
    }
    if (refs >= 0) ::close(refs);
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t growth = -1;
  ssize_t got;
  do {
    got = ::read(fds[0], &growth, sizeof growth);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that dies before writing closes the pipe, so the read returns 0 bytes.
  if (got != sizeof growth) return Fail("the measuring child died (status {})", status);
  if (growth < 0) return Fail("the child could not read its memory figures");
  return static_cast<size_t>(growth);
}

}  // namespace quorel::base::testing
