#pragma once
// The page's side of self-update: the manual and the automatic check, the
// installation on a thread of its own with its progress as window event
// "update", and opening the release notes' address in the browser. One per
// process. Thread-safe.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bindings/bindings.h"
#include "desktop/update/updater.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::desktop {

struct UpdateOptions {
  std::string version_text;            // empty: this build's
  std::optional<std::string> release;  // nullopt: this build's ("" for a development build)
  std::string platform;                // empty: this build's
  std::filesystem::path current;       // the program file; empty: this process's
  std::vector<std::string> args;       // the program's arguments for the relaunch
  // Sends window event "update" to the main window (none: dropped).
  std::function<void(const nlohmann::json&)> emit;
  // Ends the program after a successful relaunch.
  std::function<void()> quit;
  // Opens an address in the user's browser; none: "приложение ещё не поднято".
  std::function<base::Result<>(const std::string&)> open_url;
  std::chrono::milliseconds restart_pause{800};
  RenameFunc rename;  // tests make a rename fail
};

class UpdateService {
 public:
  explicit UpdateService(UpdateOptions options);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  nlohmann::json CheckForUpdates(const base::Context& ctx);
  // Starts the installation of the release the request names, which must be
  // the one this program's own manifest offers; progress and failures come
  // as "update" events.
  base::Result<> InstallUpdate(const base::Context& ctx, const nlohmann::json& request);
  base::Result<> OpenUpdateURL(std::string_view raw);
  // Once per process: tidies the files of an earlier update after 2 s and,
  // in a release build, offers a newer release after 6 s.
  void MaybeAutoCheck();
  // Waits for the installation and the checks (tests, shutdown).
  void Wait();

  void Register(Bindings& bindings);

 private:
  void Install(UpdateManifest manifest);
  void Emit(const nlohmann::json& event);
  void Error(const base::Error& e);
  std::optional<UpdateManifest> Fetched();

  UpdateOptions opt_;
  std::mutex mu_;  // guards fetched_ and threads_
  std::optional<UpdateManifest> fetched_;
  std::vector<std::thread> threads_;
  std::atomic<bool> installing_{false};
  std::once_flag auto_once_;
  // Ends the downloads and fetches of the threads when the service goes.
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_life_;
};

// "пустой адрес", "адрес не разобран: …", "адрес не http(s): …", "в адресе
// нет хоста"; else the address in its normal form.
base::Result<std::string> ValidateOpenURL(std::string_view raw);

}  // namespace quorel::desktop
