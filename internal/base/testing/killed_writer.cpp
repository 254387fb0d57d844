/*
 * Sets up two situations for tests of temporary files: a writer process killed while its file
 * exists, and a folder full of entries that only resemble such files. KillWhenTempFileAppears
 * repeats KillOnce, which forks the writer, watches the folder through inotify and reports only
 * names that were not there before. PlantForeignFiles records what it plants in a ForeignFiles,
 * along with a child that holds a file lock until KillHolder ends it.
 */
#include "internal/base/testing/killed_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "internal/base/temp_file.h"

namespace quorel::base::testing {
namespace {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty list, because the error code form of the iterator
// then starts at its end.
std::vector<std::string> TempNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (IsTempFileName(name)) out.push_back(name);
  }
  return out;
}

// One round: the child killed at the first temporary file it makes.
std::vector<std::string> KillOnce(const fs::path& dir, const std::function<void()>& write) {
  const std::vector<std::string> before = TempNames(dir);
  // The watch exists before the fork, so the child's first file cannot be missed. Non-blocking
  // reads let the loop below stop once the queue is drained.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return {};
  ::inotify_add_watch(watch, dir.c_str(), IN_CREATE);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) write();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool seen = false;
  // Events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buf[4096];
  while (!seen && std::chrono::steady_clock::now() < until) {
    // Waits at most 100 ms at a time, so that the deadline and a child that has ended are noticed
    // without any event.
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, 100);
    for (ssize_t n; !seen && (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        if (ev->len > 0 && IsTempFileName(ev->name)) seen = true;
        // Records vary in length: a fixed header, then len bytes of padded name.
        at += sizeof(inotify_event) + ev->len;
      }
    }
    // The moment it shows: killed while it is being written.
    if (seen) ::kill(child, SIGKILL);
    int status = 0;
    // This call has already reaped the child, so the function returns without sending a signal to
    // a pid that may be reused.
    if (!seen && ::waitpid(child, &status, WNOHANG) == child) {
      ::close(watch);
      return {};
    }
  }
  ::kill(child, SIGKILL);
  // Until this wait the child's pid stays taken, so a repeated SIGKILL cannot reach another
  // process. Afterwards nothing is writing any more and the folder can be listed.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(watch);
  std::vector<std::string> left;
  for (std::string& name : TempNames(dir)) {
    if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
  }
  return left;
}

}  // namespace

std::vector<std::string> KillWhenTempFileAppears(const fs::path& dir,
                                                 const std::function<void()>& write) {
  // A small write may be done before the signal lands: then again.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> left = KillOnce(dir, write);
    if (!left.empty()) return left;
  }
  return {};
}

void ForeignFiles::KillHolder() {
  // A pid of 0 or below would make kill address a group of processes. Setting -1 at the end lets
  // the destructor follow an explicit call without effect.
  if (holder_pid <= 0) return;
  ::kill(holder_pid, SIGKILL);
  int status = 0;
  ::waitpid(holder_pid, &status, 0);
  holder_pid = -1;
}

void PlantForeignFiles(const fs::path& dir, ForeignFiles& out) {
  auto plant = [&](const std::string& name) {
    std::ofstream(dir / name) << "another program's data";
    out.names.push_back(name);
  };
  // Names of other shapes: case, length, digits, the leading point.
  plant(".report.docx.tmp-ABCDEF012345");
  // The shape to miss has 12 lower-case hex digits, as in the held file below; these have 11, 13,
  // and 12 with a g among them.
  plant(".report.docx.tmp-0123456789a");
  plant(".report.docx.tmp-0123456789abc");
  plant(".report.docx.tmp-0123456789ag");
  plant("report.docx.tmp-0123456789ab");
  plant(".tmp-0123456789ab");
  plant(".report.tmp-12345");
  plant(".report.tmp-12a-3");
  plant(".docx-save-0123456789a");
  plant(".docx-save-0123456789AB");
  plant("docx-save-0123456789ab");
  plant(".quorel-0123456789abcdef.tmp2");
  plant(".quorel-0123456789abcde.tmp");
  plant("~$report.docx");
  plant(".report.docx.swp");
  // Our shape, but a link (to a file elsewhere) and a folder.
  std::ofstream(dir.parent_path() / "elsewhere.txt") << "elsewhere";
  fs::create_symlink(dir.parent_path() / "elsewhere.txt", dir / ".link.docx.tmp-0123456789ab");
  out.names.push_back(".link.docx.tmp-0123456789ab");
  fs::create_directory(dir / ".folder.tmp-0123456789ab");
  out.names.push_back(".folder.tmp-0123456789ab");
  // Our shape, being written by a live writer that holds its lock.
  const std::string held = ".held.docx.tmp-0123456789ab";
  plant(held);
  // The child writes a byte here once it has the lock. Without that wait a caller could look at
  // the file before it is locked.
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened in the child, so the parent holds no descriptor for this lock and it ends with the
    // child.
    const int fd = ::open((dir / held).c_str(), O_WRONLY | O_CLOEXEC);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  out.holder_pid = pid;
}

}  // namespace quorel::base::testing
