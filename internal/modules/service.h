#pragma once
// The module service: lists the modules with their live windows, serves page
// modules on loopback nodes, opens and closes the windows of app modules,
// moves each app module's agent channel between its headless form and the
// open window, shows documents in and takes pictures of a window through the
// module's own tools, installs and uninstalls modules, and takes over the
// windows an earlier run left open. Thread-safe; the lock guards only the
// service's own maps and is never held across a program start, a port
// probe, a tool call, a file write or a callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/modules/choice.h"
#include "internal/modules/modules.h"
#include "internal/modules/recent.h"

namespace quorel::mcp {
class Manager;
}

namespace quorel::modules {

class Node;

inline constexpr base::ErrorId kErrNoModule{"modules: no such module"};
inline constexpr base::ErrorId kErrNoPage{"modules: module has no page"};
inline constexpr base::ErrorId kErrNoShow{"modules: cannot show a document in the window"};
inline constexpr base::ErrorId kErrNoPreview{"modules: cannot take a picture of the window"};
inline constexpr base::ErrorId kErrNoWindow{"modules: this module declares no window"};
inline constexpr base::ErrorId kErrWindowStart{"modules: the window did not come up"};

inline constexpr std::chrono::seconds kWindowStartLimit{20};
inline constexpr std::chrono::milliseconds kAdoptProbeLimit{400};
inline constexpr std::chrono::seconds kAdoptedPollInterval{3};
inline constexpr std::chrono::seconds kWindowCall{60};

struct WindowState {
  bool open = false;
  int port = 0;
  bool bridged = false;
  std::string document;
};

struct Preview {
  std::string mime;
  std::string data;  // base64
  std::string note;
};

struct AdoptedWindow {
  std::string id;
  int port = 0;
};

class Service {
 public:
  // `root` blank: the default modules root.
  explicit Service(std::string_view root);
  // Closes every window and node and waits for the service's threads.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The manager (borrowed; it must outlive the service or be detached with
  // nullptr) and the two callbacks; each may be absent and set again.
  void SetMCP(mcp::Manager* manager);
  void SetChannelChanged(std::function<void(const std::string&)> fn);
  void SetWindowGone(std::function<void(const std::string&)> fn);
  // Whether the modules' programs may run at all: false for a modules root
  // inside a workspace whose configuration is not trusted. Then no channel
  // is registered, no window is opened and none is taken over.
  void SetProgramsAllowed(bool allowed);
  // How often an adopted window is probed (for tests).
  void SetAdoptedPoll(std::chrono::milliseconds every);
  // How long a started window's port is awaited (for tests).
  void SetWindowStartLimit(std::chrono::milliseconds limit);

  std::vector<Entry> List();
  base::Result<WindowState> OpenWindow(std::string_view id);
  void CloseWindow(std::string_view id);
  WindowState StateOf(std::string_view id);
  base::Result<> ShowDocument(std::string_view id, std::string_view path);
  base::Result<Preview> CapturePreview(std::string_view id);
  // The address of a page module's page on its own node.
  base::Result<std::string> OpenLocal(std::string_view id);
  void Close(std::string_view id);
  void CloseAll();
  base::Result<Entry> Install(const std::filesystem::path& src);
  base::Result<> Uninstall(std::string_view id);
  std::vector<AdoptedWindow> AdoptWindows();
  void RecordRecentDocument(const std::string& id, const std::string& path);

  struct Window;

 private:
  mcp::Manager* Manager();
  void AnnounceChange(const std::string& id);
  void AnnounceGone(const std::string& id);
  void RestoreHeadless(const std::string& id);
  void SwapToBridge(const std::string& id, int port);
  void SaveState();
  std::shared_ptr<Window> LiveWindow(const std::string& id);
  base::Result<WindowState> StartWindow(const std::string& id);
  void CloseWindowRecord(const std::string& id);
  void WatchAdopted(std::string id, std::shared_ptr<Window> w, std::chrono::milliseconds every);
  // Runs `fn` on a thread of the service; false (logged) when none starts.
  bool Spawn(std::function<void()> fn);
  bool ProgramsAllowed();

  std::filesystem::path root_;
  RecentStore recent_;
  Choice choice_;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  mcp::Manager* mcp_ = nullptr;
  std::function<void(const std::string&)> changed_;
  std::function<void(const std::string&)> gone_;
  std::chrono::milliseconds adopted_poll_{kAdoptedPollInterval};
  std::chrono::milliseconds start_limit_{kWindowStartLimit};
  bool programs_allowed_ = true;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;  // waiters and watchers; ended ones are joined at the next start
};

}  // namespace quorel::modules
