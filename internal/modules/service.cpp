/*
 * Runs module windows as child processes and keeps one record per open window in windows_, under
 * mu_. A start spawns the program, waits for its port, stores the record, saves it to disk and
 * then replaces the module's headless channel in the MCP manager with a bridge to that port; a
 * close or an unexpected end undoes this. Windows started here have a waiter thread that reaps
 * them, while windows adopted from saved records are watched by probing their port. Helpers such
 * as SaveState, RestoreHeadless and the announcers take mu_ themselves, so they must be called
 * without it. Page modules get a Node, started on first use.
 */
#include "internal/modules/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/mcp/manager.h"
#include "internal/modules/channel.h"
#include "internal/modules/node.h"
#include "internal/modules/state.h"
#include "internal/modules/window.h"

extern char** environ;

namespace quorel::modules {
namespace fs = std::filesystem;

// One open window, held jointly by windows_, its waiter or watcher thread and calls in progress,
// so the pidfd is closed only when the last of them lets go. Apart from bridged, doc, exited and
// stopped, the fields are filled in before the record enters windows_ and stay fixed afterwards,
// which is why they are read without a lock.
struct Service::Window {
  int port = 0;
  int pid = 0;
  // 0 when the start time could not be read; AdoptWindows refuses a record with 0, since the pid
  // alone does not prove which process is meant.
  uint64_t started = 0;
  std::string program;  // the file its process runs (/proc/<pid>/exe)
  bool ours = false;    // started by this run (else adopted)
  int pidfd = -1;       // of a started program; -1 when the kernel has none
  // Set by the waiter thread once waitpid has reaped the child. From then on the kernel may give
  // the pid to another process, so it is checked before a plain kill. Stays false for an adopted
  // window, which is not a child and cannot be waited for here.
  std::atomic<bool> exited{false};
  bool bridged = false;  // guarded by the service's mu_, like doc and token
  std::string doc;
  std::string token;
  std::string launch;  // the mark of its start, in its environment
  // Ends an adopted window's watcher.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopped = false;

  ~Window() {
    if (pidfd >= 0) ::close(pidfd);
  }
  // The flag is set under stop_mu so that a watcher just about to sleep cannot miss it; one that
  // begins its wait later sees the flag and returns at once.
  void Stop() {
    std::lock_guard lock(stop_mu);
    stopped = true;
    stop_cv.notify_all();
  }
};

namespace {

// A pidfd keeps naming the same process even after its number is reused, so a signal through it
// cannot hit a stranger. Returns -1 on failure, also where the system call is not defined; callers
// then fall back to kill with the pid.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Starts the window program with the shell's own environment, working
// folder and output, and the mark of this start (kLaunchVariable) in its
// environment; standard input is /dev/null.
base::Result<pid_t> SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view launch_mark) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // Holds pointers into argv_store, so it is filled only once that vector is complete: a later
  // push_back could move the strings and leave the pointers dangling. envp depends on env_store in
  // the same way.
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string prefix = std::string(kLaunchVariable) + "=";
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    // A mark inherited from this process's own environment is dropped, so the child carries
    // exactly one, the mark of this start.
    if (!std::string_view(*e).starts_with(prefix)) env_store.emplace_back(*e);
  }
  env_store.push_back(prefix + std::string(launch_mark));
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two sets above take effect only through these flags. Without the mask reset the child
  // would inherit the signals blocked in the calling thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawnp looks a name without a slash up in PATH, and returns the error number instead of
  // setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(base::MakeError("start {}: {}", program, std::strerror(rc)));
  return pid;
}

// Percent-encodes one path segment: unreserved characters and the sub-
// delimiters a path may carry stay, everything else (a blank) is encoded.
std::string EscapeSegment(std::string_view seg) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  // Goes byte by byte, as unsigned char: isalnum is undefined for negative values, and a UTF-8
  // letter becomes one escape per encoded byte. A '%' is not kept either, so "50% a" gives
  // "50%25%20a"; input that is already encoded would be encoded twice.
  for (unsigned char c : seg) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Turns backslashes into slashes and encodes each segment by itself, so the separators survive:
// "my docs\index.html" becomes "my%20docs/index.html". Empty segments stay empty, and an empty
// path gives an empty string.
std::string EscapePath(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out += EscapeSegment(std::string_view(p).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Builds the name under which a module's tool is called through the manager: id "cad" and tool "
// open " give "cad_open".
std::string FullToolName(std::string_view id, std::string_view tool) {
  return std::string(id) + "_" + std::string(base::TrimSpace(tool));
}

}  // namespace

namespace {
fs::path RootOf(std::string_view root) {
  std::string_view r = base::TrimSpace(root);
  return r.empty() ? Root() : fs::path(std::string(r));
}
}  // namespace

// recent_ and choice_ are built from root_, which works because root_ is declared before them in
// the class; members are initialized in declaration order.
Service::Service(std::string_view root)
    : root_(RootOf(root)), recent_(root_), choice_(ChoicePath(root_)) {}

void Service::RecordRecentDocument(const std::string& id, const std::string& path) {
  recent_.Record(id, path);
}

// CloseAll has to come first: it kills the started programs, which lets their waiters return, and
// stops the watchers of adopted windows. Without it the joins could block for as long as a window
// stays open. Joining before the members go also matters because watchers use this object.
Service::~Service() {
  CloseAll();
  std::vector<Worker> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  // Joined without threads_mu_, on the swapped-out list.
  for (Worker& w : threads) w.thread.join();
}

// Joins the workers that have already finished, then starts a new one. A false result means fn
// will never run, so the caller must do without the thread or undo its work.
bool Service::Spawn(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  std::erase_if(threads_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  // Shared between the thread and its Worker entry, because entries move when the vector grows or
  // is pruned. It is set as the thread's last step, so joining a worker marked done hardly waits.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                // An exception leaving a thread's function would end the whole
                                // process, so it is logged here and the worker still gets marked
                                // done.
                                try {
                                  fn();
                                } catch (const std::exception& e) {
                                  base::Log("modules", "thread ended: {}", e.what());
                                }
                                done->store(true);
                              }),
                              done});
  } catch (const std::system_error& e) {
    base::Log("modules", "no thread: {}", e.what());
    return false;
  }
  return true;
}

void Service::SetMCP(mcp::Manager* manager) {
  std::lock_guard lock(mu_);
  mcp_ = manager;
}
void Service::SetChannelChanged(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  changed_ = std::move(fn);
}
void Service::SetWindowGone(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  gone_ = std::move(fn);
}
// Only sets the flag, which is read at the next registration, start or adoption. Windows already
// open and channels already registered stay as they are.
void Service::SetProgramsAllowed(bool allowed) {
  std::lock_guard lock(mu_);
  programs_allowed_ = allowed;
}
bool Service::ProgramsAllowed() {
  std::lock_guard lock(mu_);
  return programs_allowed_;
}

// Read once by AdoptWindows and handed to each watcher, so it must be set before that call. Zero
// or a negative value selects kAdoptedPollInterval.
void Service::SetAdoptedPoll(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  adopted_poll_ = every;
}
void Service::SetWindowStartLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  start_limit_ = limit;
}

mcp::Manager* Service::Manager() {
  std::lock_guard lock(mu_);
  return mcp_;
}

// The callback is copied under the lock and run after it is released. mu_ is not recursive, so a
// callback that calls back into the service would otherwise deadlock.
void Service::AnnounceChange(const std::string& id) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = changed_;
  }
  if (fn) fn(id);
}

void Service::AnnounceGone(const std::string& id) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = gone_;
  }
  if (fn) fn(id);
}

// Replaces whatever the manager holds for this id with the headless channel. If programs are not
// allowed or ChannelServer yields nothing, the id is left unregistered. The change is announced in
// every case, even with no manager set.
void Service::RestoreHeadless(const std::string& id) {
  if (mcp::Manager* mgr = Manager()) {
    auto server = ProgramsAllowed() ? ChannelServer(root_, id) : std::nullopt;
    mgr->Unregister(id);
    if (server) {
      mgr->Register(std::move(*server));
      mgr->SetHot(id, false);
    }
  }
  AnnounceChange(id);
}

void Service::SwapToBridge(const std::string& id, int port) {
  mcp::Manager* mgr = Manager();
  if (mgr == nullptr) {
    base::LogLine(fmt::format(
        "▲ модуль {}: окно поднято, но канал агенту не отдан (менеджер MCP не привязан)", id));
    return;
  }
  std::string token;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it != windows_.end()) token = it->second->token;
  }
  // Built before the old channel is removed, so a failure here leaves the agent with the channel
  // it had.
  auto server = BridgeServer(root_, id, port, token);
  if (!server) {
    base::LogLine(fmt::format(
        "▲ модуль {}: окно поднято на порту {}, но мост не собран — канал оставлен прежним", id,
        port));
    return;
  }
  mgr->Unregister(id);
  mgr->Register(std::move(*server));
  mgr->SetHot(id, true);
  {
    std::lock_guard lock(mu_);
    // Looked up again because the window may have been closed while the lock was free.
    auto it = windows_.find(id);
    if (it != windows_.end()) it->second->bridged = true;
  }
  SaveState();
  base::LogLine(fmt::format(
      "▲ модуль {}: окно на 127.0.0.1:{}, канал агента переведён в окно (headless снят)", id,
      port));
  AnnounceChange(id);
}

// Rewrites the saved state from windows_ as it stands, so a window missing from the map loses its
// record. The records are copied under the lock and written after it is released.
void Service::SaveState() {
  std::vector<WindowRecord> records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : windows_) {
      records.push_back(WindowRecord{.id = id,
                                     .port = w->port,
                                     .pid = w->pid,
                                     .started = w->started,
                                     .exe = w->program,
                                     .document = w->doc,
                                     .token = w->token,
                                     .launch = w->launch});
    }
  }
  SaveWindowState(root_, std::move(records));
}

// Returns the window, or null if there is none. A started program that has exited is retired here,
// on the next lookup, not by its waiter thread; so even plain queries such as List can restore the
// headless channel and fire callbacks.
std::shared_ptr<Service::Window> Service::LiveWindow(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return nullptr;
    // Adopted windows are returned without an exit check, since WatchAdopted is what retires them.
    if (!it->second->ours || !it->second->exited.load()) return it->second;
    windows_.erase(it);
  }
  // The program ended by itself: retire it.
  SaveState();
  RestoreHeadless(id);
  AnnounceGone(id);
  return nullptr;
}

WindowState Service::StateOf(std::string_view id) {
  // Called before the lock is taken, because LiveWindow locks mu_ itself.
  auto w = LiveWindow(std::string(id));
  if (!w) return {};
  std::lock_guard lock(mu_);
  return WindowState{.open = true, .port = w->port, .bridged = w->bridged, .document = w->doc};
}

std::vector<Entry> Service::List() {
  std::vector<Entry> list = modules::List(root_);
  for (Entry& e : list) {
    std::vector<std::string> own = recent_.Documents(e.id);
    WindowState st = StateOf(e.id);
    if (st.open) {
      if (!e.window) e.window = EntryWindow{};
      e.window->open = true;
      e.window->port = st.port;
      e.window->bridged = st.bridged;
      e.window->document = st.document;
    }
    // Only a window that can show documents gets the system's recent files merged in; other
    // modules list just their own.
    e.recent = e.window && e.window->can_show ? MergeRecent(own, e.formats, recent_.OSFiles())
                                              : std::move(own);
  }
  return list;
}

// Starts the program and records the window without touching the agent's channel; OpenWindow does
// that next. For a window already live it returns the current state, so a repeated call starts
// nothing new.
base::Result<WindowState> Service::StartWindow(const std::string& id) {
  auto found = Find(root_, id);
  if (!found) return std::unexpected(base::Error(kErrNoModule));
  if (found->entry.kind != "app") return std::unexpected(base::Error(kErrNoWindow));
  Manifest m = ReadManifest(found->dir);
  if (std::string why = WindowCheck(m); !why.empty()) {
    return std::unexpected(
        base::Error(kErrNoWindow, fmt::format("{}: {}", kErrNoWindow.text, why)));
  }
  if (LiveWindow(id)) return StateOf(id);
  if (!ProgramsAllowed()) {
    return std::unexpected(base::Error(
        kErrNoWindow, fmt::format("{}: the modules folder lies in a workspace whose configuration "
                                  "is not trusted",
                                  kErrNoWindow.text)));
  }
  auto fail = [](std::string_view detail) {
    return std::unexpected(
        base::Error(kErrWindowStart, fmt::format("{}: {}", kErrWindowStart.text, detail)));
  };
  auto port = FreeLoopbackPort();
  if (!port) return fail(port.error().What());
  std::string token = UsesControlToken(*m.channel->window) ? NewControlToken() : std::string();
  std::vector<std::string> args = WindowArgs(m, *port, "", token);
  // Made for every start, unlike the control token, which stays empty unless the manifest's window
  // uses one. The child gets it as part of its environment mark and the saved record keeps it, so
  // a later run can match the two.
  const std::string launch = NewControlToken();
  auto pid =
      SpawnProgram(std::string(base::TrimSpace(m.channel->gui)), args, LaunchMark(id, launch));
  if (!pid) return fail(pid.error().What());
  auto w = std::make_shared<Window>();
  w->port = *port;
  w->pid = *pid;
  w->ours = true;
  // The pidfd and the start time are taken before the waiter thread exists. Until someone reaps
  // the child its pid cannot be reused, so both surely belong to the program just started.
  w->pidfd = PidfdOpen(*pid);
  w->started = ProcessStartTime(*pid).value_or(0);
  w->token = token;
  w->launch = launch;
  const bool waited = Spawn([w] {
    int status = 0;
    while (::waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
    w->exited.store(true);
  });
  if (!waited) {
    // Without its waiter the window's end would go unnoticed: not started.
    if (w->pidfd >= 0) {
      PidfdSignal(w->pidfd, SIGKILL);
    } else {
      ::kill(w->pid, SIGKILL);
    }
    // No waiter thread will reap the killed child, so it is reaped here; otherwise it would remain
    // a zombie.
    while (::waitpid(w->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("no thread to watch the program");
  }
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mu_);
    limit = start_limit_;
  }
  auto up = WaitForPort(*port, limit);
  // Listening, the program has long replaced the starter: what it runs now
  // is what a later run compares against.
  if (up) w->program = ProcessExecutable(*pid).value_or("");
  // The window is not in windows_ yet, so there is no record to take back. Killing the program is
  // enough: the waiter thread reaps it and releases the last reference.
  if (!up) {
    if (w->pidfd >= 0) {
      PidfdSignal(w->pidfd, SIGKILL);
    } else if (!w->exited.load()) {
      ::kill(w->pid, SIGKILL);
    }
    return fail(up.error().What());
  }
  {
    std::lock_guard lock(mu_);
    windows_[id] = w;
  }
  SaveState();
  return WindowState{.open = true, .port = *port, .bridged = false, .document = {}};
}

base::Result<WindowState> Service::OpenWindow(std::string_view id_in) {
  std::string id(id_in);
  // Asked before StartWindow, whose result looks alike for a new and an already open window. Only
  // a new one is bridged.
  bool was_live = LiveWindow(id) != nullptr;
  QUOREL_ASSIGN_OR_RETURN(WindowState st, StartWindow(id));
  if (was_live) return st;
  SwapToBridge(id, st.port);
  return StateOf(id);
}

// Removes the record first and ends the process afterwards, so the saved state no longer names the
// window by the time it is killed. Neither restores the headless channel nor announces anything;
// that is left to the caller.
void Service::CloseWindowRecord(const std::string& id) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    w = it->second;
    windows_.erase(it);
  }
  // Wakes an adopted window's watcher so that it returns without reporting the window as gone. Has
  // no effect on a started window, whose waiter ends when the program does.
  w->Stop();
  SaveState();
  if (w->ours) {
    if (w->pidfd >= 0) {
      PidfdSignal(w->pidfd, SIGKILL);
    } else if (!w->exited.load()) {
      ::kill(w->pid, SIGKILL);
    }
    return;
  }
  // An adopted window is ended only when its id still names the process that
  // was recorded, running the module's program, started by this program for
  // this window: a process id can be reused by an unrelated program.
  if (w->pid <= 0) return;
  auto same = [&] {
    return SameProcess(w->pid, w->started) && RunsProgram(w->pid, w->program) &&
           StartedAs(w->pid, id, w->launch);
  };
  // Opened before the checks on purpose. If same() then holds, the recorded process was still
  // alive after the open, so the descriptor refers to it and not to a later process with the same
  // number.
  int fd = PidfdOpen(w->pid);
  if (fd >= 0) {
    if (same()) PidfdSignal(fd, SIGKILL);
    ::close(fd);
  } else if (same()) {
    ::kill(w->pid, SIGKILL);
  }
}

void Service::CloseWindow(std::string_view id_in) {
  std::string id(id_in);
  // The channel goes back to headless even when no window was open.
  if (LiveWindow(id)) CloseWindowRecord(id);
  RestoreHeadless(id);
}

base::Result<> Service::ShowDocument(std::string_view id_in, std::string_view path_in) {
  std::string id(id_in);
  std::string path(base::TrimSpace(path_in));
  auto fail = [](std::string_view detail) {
    return std::unexpected(base::Error(kErrNoShow, fmt::format("{}: {}", kErrNoShow.text, detail)));
  };
  if (path.empty()) return fail("no path given");
  if (!LiveWindow(id)) return fail("the window is not open");
  auto found = Find(root_, id);
  if (!found) return std::unexpected(base::Error(kErrNoModule));
  Manifest m = ReadManifest(found->dir);
  if (!m.channel || !m.channel->window || base::TrimSpace(m.channel->window->open_tool).empty()) {
    return fail("the module names no tool that opens a document (channel.window.openTool)");
  }
  mcp::Manager* mgr = Manager();
  if (mgr == nullptr) return fail("no channel is wired to the agent");
  // Bounds the tool call to kWindowCall, 60 seconds. It runs without mu_, so a slow window does
  // not hold up other calls.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWindowCall);
  nlohmann::json args = {{"path", path}};
  tools::ToolOutput out =
      mgr->Execute(ctx, FullToolName(id, m.channel->window->open_tool), args.dump());
  cancel();
  if (out.error) return fail(out.error->What());
  {
    std::lock_guard lock(mu_);
    // The window may have closed during the call; then only the recent list is updated. A failed
    // call returned earlier and leaves the shown document unchanged.
    auto it = windows_.find(id);
    if (it != windows_.end()) it->second->doc = path;
  }
  SaveState();
  RecordRecentDocument(id, path);
  return {};
}

base::Result<Preview> Service::CapturePreview(std::string_view id_in) {
  std::string id(id_in);
  auto fail = [](std::string_view detail) {
    return std::unexpected(
        base::Error(kErrNoPreview, fmt::format("{}: {}", kErrNoPreview.text, detail)));
  };
  if (!LiveWindow(id)) return fail("the window is not open");
  auto found = Find(root_, id);
  if (!found) return std::unexpected(base::Error(kErrNoModule));
  Manifest m = ReadManifest(found->dir);
  if (!m.channel || !m.channel->window ||
      base::TrimSpace(m.channel->window->preview_tool).empty()) {
    return fail("the module names no preview tool (channel.window.previewTool)");
  }
  mcp::Manager* mgr = Manager();
  if (mgr == nullptr) return fail("no channel is wired to the agent");
  std::string args = m.channel->window->preview_args_json;
  if (args.empty() || args == "{}") args = "{}";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWindowCall);
  mcp::CallContent content =
      mgr->ExecuteContent(ctx, FullToolName(id, m.channel->window->preview_tool), args);
  cancel();
  if (content.error) return fail(content.error->What());
  const mcp::ContentPart* picture = nullptr;
  std::string note;
  // If the answer has several non-empty images, the last one wins. Texts are trimmed, blank ones
  // skipped and the rest joined by newlines: "a", " " and "b" give "a\nb". The picture pointer
  // refers into content, which lives until the return.
  for (const mcp::ContentPart& part : content.parts) {
    if (part.type == "image" && !part.data.empty()) {
      picture = &part;
    } else if (part.type == "text") {
      std::string_view text = base::TrimSpace(part.text);
      if (text.empty()) continue;
      if (!note.empty()) note += '\n';
      note += text;
    }
  }
  if (picture == nullptr) return fail("the answer holds no picture");
  std::string mime(base::TrimSpace(picture->mime_type));
  return Preview{.mime = mime.empty() ? "image/png" : mime, .data = picture->data, .note = note};
}

base::Result<std::string> Service::OpenLocal(std::string_view id) {
  auto found = Find(root_, id);
  if (!found) return std::unexpected(base::Error(kErrNoModule));
  if (found->entry.entry.empty()) return std::unexpected(base::Error(kErrNoPage));
  // Held while the node starts, so two calls for one module cannot start two nodes. A failed start
  // stores nothing, and the next call tries again.
  std::lock_guard lock(mu_);
  auto it = nodes_.find(found->entry.id);
  if (it == nodes_.end()) {
    QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, Node::Start(found->dir.string()));
    it = nodes_.emplace(found->entry.id, std::move(node)).first;
  }
  return it->second->URL() + "/" + EscapePath(found->entry.entry);
}

// Stops only the page node; an app window is closed by CloseWindow. The node is moved out of the
// map first so that Stop runs without the lock.
void Service::Close(std::string_view id) {
  std::unique_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(std::string(id));
    if (it == nodes_.end()) return;
    node = std::move(it->second);
    nodes_.erase(it);
  }
  node->Stop();
}

void Service::CloseAll() {
  // The ids are copied first because CloseWindowRecord takes mu_ and erases from the map. Each
  // close also drops the window's saved record, so windows closed here are not adopted by a later
  // run.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : windows_) ids.push_back(id);
  }
  for (const std::string& id : ids) CloseWindowRecord(id);
  std::map<std::string, std::unique_ptr<Node>> nodes;
  {
    std::lock_guard lock(mu_);
    nodes.swap(nodes_);
  }
  for (auto& [id, node] : nodes) node->Stop();
}

base::Result<Entry> Service::Install(const fs::path& src) {
  QUOREL_ASSIGN_OR_RETURN(Entry entry, modules::Install(root_, src));
  RestoreHeadless(entry.id);
  return entry;
}

base::Result<> Service::Uninstall(std::string_view id_in) {
  std::string id(id_in);
  if (!PlainName(id)) return std::unexpected(base::Error(kErrBadModuleName));
  if (id == "core") return std::unexpected(base::Error(kErrReservedName));
  auto found = Find(root_, id);
  if (!found) return std::unexpected(base::Error(kErrNotInstalled));
  Close(id);
  // Used instead of CloseWindow, which would register the headless channel again for a module
  // about to be removed.
  CloseWindowRecord(id);
  // The manifest is read while the module's folder still exists, so this has to come before
  // Remove.
  if (mcp::Manager* mgr = Manager(); mgr != nullptr && ReadManifest(found->dir).channel) {
    mgr->Unregister(id);
  }
  recent_.Forget(id);
  QUOREL_RETURN_IF_ERROR(modules::Remove(root_, id));
  AnnounceChange(id);
  return choice_.Forget(id);
}

std::vector<AdoptedWindow> Service::AdoptWindows() {
  std::vector<WindowRecord> records = LoadWindowState(root_);
  std::vector<AdoptedWindow> adopted;
  // With programs not allowed it returns before the SaveState at the end, so the records stay on
  // disk for a later call.
  if (records.empty() || !ProgramsAllowed()) return adopted;
  std::chrono::milliseconds every;
  {
    std::lock_guard lock(mu_);
    every = adopted_poll_ > std::chrono::milliseconds::zero()
                ? adopted_poll_
                : std::chrono::milliseconds(kAdoptedPollInterval);
  }
  // Works on the list loaded above: SwapToBridge rewrites the saved state during the loop, and by
  // then the file no longer holds the records still to be checked.
  for (const WindowRecord& r : records) {
    if (r.id.empty() || r.port == 0) continue;
    if (LiveWindow(r.id)) {
      adopted.push_back({r.id, r.port});
      continue;
    }
    auto found = Find(root_, r.id);
    if (!found || found->entry.kind != "app") continue;
    // Only a window provably started by this program for this module is
    // taken over (bridged, and later ended): the recorded process, by its id
    // and start time (an id can be reused by another program), running the
    // module's program, with the mark of that start in its environment
    // (another instance of the same program, whoever started it, has not).
    // Anything else is left alone: whatever answers the port is not ours.
    const int pid = r.pid;
    auto refuse = [&](std::string_view why) {
      base::LogLine(fmt::format(
          "▲ модуль {}: запись об окне на порту {} есть, но {} — запись снята", r.id, r.port, why));
    };
    if (pid <= 0 || r.started == 0 || r.launch.empty()) {
      refuse("она не говорит, какой процесс запустила программа");
      continue;
    }
    if (!SameProcess(pid, r.started)) {
      refuse(fmt::format("процесс {} уже не тот", pid));
      continue;
    }
    // The program the window ran as recorded at its start; for an older
    // record, the program the module declares.
    std::string program = r.exe;
    if (program.empty()) {
      Manifest m = ReadManifest(found->dir);
      program = m.channel ? ProgramFile(m.channel->gui).value_or("") : "";
    }
    if (!RunsProgram(pid, program)) {
      refuse(fmt::format("процесс {} запускает другую программу", pid));
      continue;
    }
    if (!StartedAs(pid, r.id, r.launch)) {
      refuse(fmt::format("процесс {} запущен не этой программой для этого окна", pid));
      continue;
    }
    if (!WaitForPort(r.port, kAdoptProbeLimit)) {
      base::LogLine(fmt::format(
          "▲ модуль {}: запись об окне на порту {} есть, программа не отвечает — запись снята",
          r.id, r.port));
      continue;
    }
    auto w = std::make_shared<Window>();
    w->port = r.port;
    w->pid = pid;
    w->started = r.started;
    w->program = program;
    w->doc = r.document;
    w->token = r.token;
    w->launch = r.launch;
    {
      std::lock_guard lock(mu_);
      // Another call may have opened a window for this id while the checks ran without the lock;
      // that window is kept.
      if (windows_.contains(r.id)) continue;
      windows_[r.id] = w;
    }
    SwapToBridge(r.id, r.port);
    if (!Spawn([this, id = r.id, w, every] { WatchAdopted(id, w, every); })) {
      base::LogLine(
          fmt::format("▲ модуль {}: окно подхвачено, но не наблюдается (нет потока)", r.id));
    }
    adopted.push_back({r.id, r.port});
    base::LogLine(fmt::format("▲ модуль {}: окно с прошлого запуска подхвачено на 127.0.0.1:{}",
                              r.id, r.port));
  }
  // Saves only what is in windows_, which drops every refused or unanswered record.
  SaveState();
  return adopted;
}

// Probes an adopted window until it is closed here or stops answering. It takes two failed probes,
// 500 ms apart, to count as gone, so one missed answer does not retire it. With the default times
// that is noticed after about 4.3 s at most: 3 s, 0.4 s, 0.5 s and 0.4 s.
void Service::WatchAdopted(std::string id, std::shared_ptr<Window> w,
                           std::chrono::milliseconds every) {
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(w->stop_mu);
    return w->stop_cv.wait_for(lock, d, [&] { return w->stopped; });
  };
  for (;;) {
    if (wait(every)) return;
    if (WaitForPort(w->port, kAdoptProbeLimit)) continue;
    if (wait(std::chrono::milliseconds(500))) return;
    if (WaitForPort(w->port, kAdoptProbeLimit)) continue;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(id);
      // Compares the window itself, not just the id: it may have been closed and another opened
      // under the same id, which must not be retired by this old watcher.
      if (it != windows_.end() && it->second == w) {
        windows_.erase(it);
        mine = true;
      }
    }
    if (mine) {
      SaveState();
      RestoreHeadless(id);
      AnnounceGone(id);
    }
    return;
  }
}

}  // namespace quorel::modules
