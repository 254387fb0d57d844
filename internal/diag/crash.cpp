#include "internal/diag/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

namespace quorel::diag {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What the handlers read. Written only while no handler points at them
// (before the first install), then only the descriptor changes, atomically.
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_reported{false};
char g_version[128] = "dev";
bool g_handlers_set = false;  // guarded by the gate's lock
std::terminate_handler g_previous_terminate = nullptr;

// Async-signal-safe writes.
void Put(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void PutStr(int fd, const char* s) { Put(fd, s, std::strlen(s)); }

void PutInt(int fd, long v) {
  char buf[24];
  size_t i = sizeof(buf);
  const bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0 && i > 1);
  if (neg) buf[--i] = '-';
  Put(fd, buf + i, sizeof(buf) - i);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// ---- The other threads' stacks ----
//
// The crashing thread asks each other thread of the process, one at a time,
// to write its own stack: it names the thread in g_dump_target and sends it
// the dump signal; that thread's handler writes "thread <tid> "<name>":" and
// its backtrace to standard error and the crash file, then answers through
// g_dump_done. A thread that does not answer in time (it blocks the signal)
// is named without a stack. Everything here is async-signal-safe.

std::atomic<int> g_dump_signal{0};
std::atomic<pid_t> g_dump_target{0};
std::atomic<pid_t> g_dump_done{0};
constexpr long kDumpWaitMs = 500;
// The wait for all threads together: a crash report never holds the
// process for long, however many threads stay silent.
constexpr long kDumpBudgetMs = 2000;
constexpr int kDumpSignalOffset = 6;

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Opens /proc/self/task/<tid>/<leaf> to read; -1 when it cannot.
int OpenTaskFile(pid_t tid, const char* leaf) {
  char path[64] = "/proc/self/task/";
  char num[24];
  char rev[24];
  size_t k = 0;
  unsigned long v = static_cast<unsigned long>(tid);
  do {
    rev[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < k; ++i) num[i] = rev[k - 1 - i];
  num[k] = '\0';
  std::strcat(path, num);
  std::strcat(path, "/");
  std::strcat(path, leaf);
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// The thread's name from /proc, without its line end; "?" when unreadable.
void ThreadName(pid_t tid, char* out, size_t size) {
  std::strcpy(out, "?");
  const int fd = OpenTaskFile(tid, "comm");
  if (fd < 0) return;
  const ssize_t n = ::read(fd, out, size - 1);
  ::close(fd);
  if (n <= 0) {
    std::strcpy(out, "?");
    return;
  }
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\0')) --len;
  out[len] = '\0';
}

// Whether the thread blocks `sig` now, from the "SigBlk:" line of its
// status (hexadecimal mask, bit sig-1). False when that cannot be read.
bool BlocksSignal(pid_t tid, int sig) {
  const int fd = OpenTaskFile(tid, "status");
  if (fd < 0) return false;
  char buf[4096];
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof(buf) - 1) break;
  }
  ::close(fd);
  buf[got] = '\0';
  const char* line = std::strstr(buf, "\nSigBlk:");
  if (line == nullptr) return false;
  const char* p = line + std::strlen("\nSigBlk:");
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) ++p;
  // The mask's last hex digit holds signals 1-4, the one before 5-8, ...
  const long digit = static_cast<long>(p - start) - 1 - (sig - 1) / 4;
  if (digit < 0) return false;
  const char c = start[digit];
  const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  return (value >> ((sig - 1) % 4) & 1) != 0;
}

void PutThreadLine(int fd, pid_t tid, const char* name, const char* note) {
  PutStr(fd, "\nthread ");
  PutInt(fd, static_cast<long>(tid));
  PutStr(fd, " \"");
  PutStr(fd, name);
  PutStr(fd, "\"");
  PutStr(fd, note);
  PutStr(fd, "\n");
}

// Writes the calling thread's line and stack to standard error and the crash file.
void WriteThreadStack(const char* note) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  const pid_t tid = ThreadId();
  char name[32];
  ThreadName(tid, name, sizeof(name));
  const int crash_fd = g_crash_fd.load();
  for (int fd : {STDERR_FILENO, crash_fd}) {
    if (fd < 0) continue;
    PutThreadLine(fd, tid, name, note);
    PutStr(fd, "backtrace:\n");
    backtrace_symbols_fd(frames, n, fd);
  }
}

void OnDumpSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  const pid_t self = ThreadId();
  if (g_dump_target.load() == self) {
    WriteThreadStack(":");
    g_dump_done.store(self);
  }
  errno = saved;
}

// The head, version and backtrace to one descriptor.
void WriteReport(int fd, const char* head, const char* detail, void* const* frames, int n) {
  PutStr(fd, head);
  if (detail != nullptr && detail[0] != '\0') {
    PutStr(fd, ": ");
    PutStr(fd, detail);
  }
  PutStr(fd, "\nversion: ");
  PutStr(fd, g_version);
  PutStr(fd, "\npid: ");
  PutInt(fd, static_cast<long>(::getpid()));
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  char name[32];
  ThreadName(tid, name, sizeof(name));
  PutThreadLine(fd, tid, name, " (crashed):");
  PutStr(fd, "backtrace:\n");
  backtrace_symbols_fd(frames, n, fd);
}

// Asks every other thread for its stack, one after another.
void DumpOtherThreads() {
  const int sig = g_dump_signal.load();
  if (sig == 0) return;
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = ThreadId();
  const pid_t pid = ::getpid();
  long budget = kDumpBudgetMs;
  alignas(8) char buf[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof(reclen));
      const char* entry = buf + off + 19;
      off += reclen;
      if (entry[0] < '0' || entry[0] > '9') continue;
      pid_t tid = 0;
      for (const char* c = entry; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      const char* why = nullptr;
      if (BlocksSignal(tid, sig)) {
        why = ": no stack (the thread blocks signals)";
      } else if (budget <= 0) {
        why = ": no stack (no time left to ask)";
      } else {
        g_dump_done.store(0);
        g_dump_target.store(tid);
        if (::syscall(SYS_tgkill, pid, tid, sig) != 0) continue;
        long waited = 0;
        const long limit = std::min(kDumpWaitMs, budget);
        const struct timespec ms = {0, 1000000};
        while (g_dump_done.load() != tid && waited < limit) {
          ::nanosleep(&ms, nullptr);
          ++waited;
        }
        budget -= waited;
        if (g_dump_done.load() != tid) why = ": no stack (the thread did not answer in time)";
      }
      if (why != nullptr) {
        char name[32];
        ThreadName(tid, name, sizeof(name));
        const int crash_fd = g_crash_fd.load();
        for (int fd : {STDERR_FILENO, crash_fd}) {
          if (fd >= 0) PutThreadLine(fd, tid, name, why);
        }
      }
    }
  }
  g_dump_target.store(0);
  ::close(dir);
}

void Report(const char* head, const char* detail) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  WriteReport(STDERR_FILENO, head, detail, frames, n);
  const int fd = g_crash_fd.load();
  if (fd >= 0) WriteReport(fd, head, detail, frames, n);
  DumpOtherThreads();
  if (fd >= 0) ::fsync(fd);
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  if (!g_reported.exchange(true)) {
    char head[64] = "fatal error: ";
    std::strcat(head, SignalName(sig));
    std::strcat(head, " (signal ");
    char num[8];
    int k = 0;
    int v = sig;
    char rev[8];
    do {
      rev[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = 0; i < k; ++i) num[i] = rev[k - 1 - i];
    num[k] = '\0';
    std::strcat(head, num);
    std::strcat(head, ")");
    Report(head, nullptr);
  }
  // Die by the same signal, as if no handler had been there.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void OnTerminate() {
  if (!g_reported.exchange(true)) {
    const char* what = "no active exception";
    std::string text;
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        text = std::string("uncaught exception: ") + ex.what();
      } catch (...) {
        text = "uncaught exception of unknown type";
      }
      what = text.c_str();
    }
    Report("fatal error: std::terminate", what);
  }
  std::abort();
}

void SetHandlers() {
  // Room to run on when the fault is a stack overflow.
  static std::array<char, 64 * 1024> alt_stack;
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  // backtrace loads its unwinder on first use; do that now, outside a handler.
  void* warm[2];
  backtrace(warm, 2);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  g_previous_terminate = std::set_terminate(OnTerminate);
  // A real-time signal the process uses for nothing else asks a thread for
  // its stack.
  struct sigaction dump {};
  dump.sa_sigaction = OnDumpSignal;
  dump.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  const int sig = SIGRTMIN + kDumpSignalOffset;
  if (sig <= SIGRTMAX && ::sigaction(sig, &dump, nullptr) == 0) g_dump_signal.store(sig);
}

// What is read of a crash file to fit its report: far more than any report
// of the program's own threads takes.
constexpr size_t kCrashReadBytes = size_t{2} << 20;

// The report in the open crash file: its text fitted to 16,384 bytes, its
// size and its time; nullopt when it is empty or unreadable.
std::optional<CrashReport> ReadCrashFile(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  std::string head(std::min(kCrashReadBytes, static_cast<size_t>(st.st_size)) + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::nullopt;
  head.resize(got);
  CrashReport r;
  r.file = path.string();
  r.bytes = static_cast<int64_t>(st.st_size);
  r.text = FitCrashText(head);
  r.at = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return r;
}

// The crash file, opened beneath the state folder: a link planted at its name
// (a symbolic link, or a hard link: a file with another name) is removed (the
// name only) instead of being opened, so the file elsewhere is neither read
// as a report, emptied nor written. Anything but a regular file is refused.
base::Result<base::UniqueFd> OpenCrashFile(const std::filesystem::path& folder) {
  const base::FileBeneath file = base::StateEntry(folder, std::string(kCrashFileName));
  constexpr int kFlags = O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK;
  base::Result<base::UniqueFd> fd = base::OpenFile(file, kFlags, 0600);
  if (!fd && fd.error().Is(base::kLeadsOutside)) {
    QUOREL_RETURN_IF_ERROR(base::RemoveFile(file));
    fd = base::OpenFile(file, kFlags | O_EXCL, 0600);
  }
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("{}: not a regular file", file.Path().string());
  }
  return fd;
}

}  // namespace

std::string CutCrashText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

namespace {

// One thread's section of a report: its line, then its frames.
struct ThreadSection {
  std::string_view line;  // "\nthread …" up to its line end, included
  std::string_view rest;  // what follows the frames' list (none or "backtrace:\n")
  std::vector<std::string_view> frames;
  size_t counted = 0;  // frames an earlier fit left out and counted
  bool crashed = false;
  size_t Frames() const { return frames.size() + counted; }
};

std::string SectionText(const ThreadSection& t, size_t keep) {
  std::string out(t.line);
  out += t.rest;
  const size_t n = std::min(keep, t.frames.size());
  for (size_t i = 0; i < n; ++i) out += t.frames[i];
  if (const size_t left = t.Frames() - n; left > 0) {
    out += fmt::format("({} more frames left out)\n", left);
  }
  return out;
}

// A thread other than the crashed one on one line: its line with the count
// of its frames in place of the list.
std::string OneLine(const ThreadSection& t) {
  if (t.Frames() == 0) return std::string(t.line);
  std::string_view line = t.line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  return fmt::format("{} ({} frames left out)\n", line, t.Frames());
}

// The frames left out by an earlier fit, from its line "(N more frames left
// out)"; nullopt for any other line.
std::optional<size_t> CountedFrames(std::string_view line) {
  constexpr std::string_view kTail = " more frames left out)";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.starts_with('(') || !line.ends_with(kTail)) return std::nullopt;
  const std::string_view digits = line.substr(1, line.size() - 1 - kTail.size());
  size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return n;
}

// Whether the line holds nothing but white space (a blank line is no frame).
bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// When even a line, "backtrace:" and a count per thread do not fit: the
// others go on one line each, in their order, as many as fit beside the head
// and the crashed thread's whole stack, and the rest are counted at the end.
// Cut as CutCrashText only when the head and the crashed stack alone are too
// much.
std::string FitThreadLines(std::string_view head, const std::vector<ThreadSection>& threads,
                           size_t max, std::string_view text) {
  std::vector<std::string> lines;
  size_t all = head.size();
  for (const ThreadSection& t : threads) {
    lines.push_back(t.crashed ? SectionText(t, t.frames.size()) : OneLine(t));
    all += lines.back().size();
  }
  if (all <= max) {
    std::string out(head);
    for (const std::string& line : lines) out += line;
    return out;
  }
  auto count_line = [](size_t n) { return fmt::format("\n({} more threads left out)\n", n); };
  size_t budget = head.size() + count_line(threads.size()).size();
  for (size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].crashed) budget += lines[i].size();
  }
  if (budget > max) return CutCrashText(text, max);
  std::string out(head);
  size_t left_out = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].crashed) {
      out += lines[i];
    } else if (left_out == 0 && budget + lines[i].size() <= max) {
      out += lines[i];
      budget += lines[i].size();
    } else {
      ++left_out;
    }
  }
  return out + count_line(left_out);
}

}  // namespace

std::string FitCrashText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  constexpr std::string_view kMark = "\nthread ";
  constexpr std::string_view kBacktrace = "backtrace:\n";
  const size_t first = text.find(kMark);
  if (first == std::string_view::npos) return CutCrashText(text, max);
  const std::string_view head = text.substr(0, first);
  std::vector<ThreadSection> threads;
  for (size_t at = first; at < text.size();) {
    size_t next = text.find(kMark, at + 1);
    if (next == std::string_view::npos) next = text.size();
    std::string_view sec = text.substr(at, next - at);
    ThreadSection t;
    size_t eol = sec.find('\n', 1);
    eol = eol == std::string_view::npos ? sec.size() : eol + 1;
    t.line = sec.substr(0, eol);
    t.crashed = t.line.find("(crashed):") != std::string_view::npos;
    std::string_view body = sec.substr(eol);
    bool heading = true;
    while (!body.empty()) {
      size_t end = body.find('\n');
      end = end == std::string_view::npos ? body.size() : end + 1;
      const std::string_view one = body.substr(0, end);
      body.remove_prefix(end);
      // The list's heading, with whatever line end it has (or none, at the
      // end of a cut report), is no frame.
      if (heading && one.starts_with("backtrace:") && Blank(one.substr(10))) {
        t.rest = kBacktrace;
      } else if (std::optional<size_t> counted = CountedFrames(one)) {
        t.counted += *counted;
      } else if (!Blank(one)) {
        t.frames.push_back(one);
      }
      heading = false;
    }
    threads.push_back(std::move(t));
    at = next;
  }
  // The same number of top frames for every thread but the crashed one: as
  // many as fit.
  size_t most = 0;
  for (const ThreadSection& t : threads) most = std::max(most, t.frames.size());
  auto build = [&](size_t keep) {
    std::string out(head);
    for (const ThreadSection& t : threads) out += SectionText(t, t.crashed ? t.frames.size() : keep);
    return out;
  };
  size_t lo = 0;
  size_t hi = most;
  if (build(0).size() > max) return FitThreadLines(head, threads, max, text);
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (build(mid).size() <= max) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return build(lo);
}

CrashGate& CrashGate::Get() {
  static CrashGate* gate = new CrashGate();  // never destroyed: handlers may run at exit
  return *gate;
}

bool CrashGate::Install(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  if (installed_) return true;
  if (base::TrimSpace(folder.string()).empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  const std::filesystem::path path = folder / kCrashFileName;
  base::Result<base::UniqueFd> file = OpenCrashFile(folder);
  if (!file) return false;
  if (std::optional<CrashReport> r = ReadCrashFile(file->get(), path)) pending_ = std::move(r);
  if (::ftruncate(file->get(), 0) != 0) return false;
  // O_NONBLOCK only kept a planted pipe from holding the open; not for the writes.
  ::fcntl(file->get(), F_SETFL, O_APPEND);
  const int fd = file->Release();
  if (!g_handlers_set) {
    const std::string version = buildinfo::String();
    std::strncpy(g_version, version.c_str(), sizeof(g_version) - 1);
    SetHandlers();
    g_handlers_set = true;
  }
  const int old = g_crash_fd.exchange(fd);
  if (old >= 0) ::close(old);
  crash_path_ = path.string();
  installed_ = true;
  return true;
}

void CrashGate::Release() {
  std::lock_guard lock(mu_);
  if (!installed_) return;
  const int old = g_crash_fd.exchange(-1);
  if (old >= 0) ::close(old);
  installed_ = false;
  crash_path_.clear();
}

std::optional<CrashReport> CrashGate::SweepPending() {
  std::lock_guard lock(mu_);
  std::optional<CrashReport> out = std::move(pending_);
  pending_.reset();
  return out;
}

std::string CrashGate::CrashPath() const {
  std::lock_guard lock(mu_);
  return crash_path_;
}

}  // namespace quorel::diag
