#pragma once
// The object the page calls by name: window switching, settings, version,
// workspace, the chat's round trips and replay, and (once the service is
// built) the chat and session operations. One per process. Thread-safe:
// operations arrive on the bridge's worker threads.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/bindings/bindings.h"
#include "desktop/chat/chat_events.h"
#include "desktop/chat/round_trips.h"
#include "desktop/chat/turn_bridge.h"
#include "desktop/windows/window_shell.h"
#include "desktop/start/workspace.h"

namespace quorel::desktop {

// "агент не собран": an operation that needs the service while there is none.
inline constexpr base::ErrorId kAgentNotBuilt{"агент не собран"};

class ServiceBindings;

// Writes `content` as <workspace>/.quorel/exports/<name> (the last element of
// `name` only) and gives the file's path. Errors: "filename обязателен",
// "недопустимое имя файла" (".", "..", a backslash or a zero character), or
// "save: …" from the folder or the write.
base::Result<std::filesystem::path> SaveExportText(const std::string& workspace,
                                                   std::string_view name,
                                                   std::string_view content);

class App {
 public:
  App(std::string effects, std::string lang);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Gives the windows; chat events then go to the main window through `emitter`.
  void SetWindows(WindowShell* shell, Emitter emitter);
  void SetWorkspace(const WorkspaceResolution& ws);
  void SetTrustWarnings(std::vector<std::string> warnings);
  // How the program starts itself again (RestartApp).
  void SetRestarter(std::function<base::Result<>()> restart) { restart_ = std::move(restart); }
  // The welcome settings file (tests point it elsewhere).
  void SetWelcomePath(std::filesystem::path p) { welcome_path_ = std::move(p); }
  // The service's operations, once it is built (set before the bridge starts).
  void SetService(std::unique_ptr<ServiceBindings> service);

  // Registers every operation of the page.
  void Register(Bindings& bindings);

  // Shows the main window (the tray, a second start).
  void ShowMainWindow();
  // Sets the quitting flag and ends the window loop.
  void Quit();
  bool Quitting() const;

  ChatEvents& Events() { return events_; }
  RoundTrips& Trips() { return trips_; }
  TurnBridge& Turns() { return turns_; }
  const std::string& Effects() const { return effects_; }
  const std::string& Lang() const { return lang_; }

  // Cancels the running turns and waits for their readers.
  void Close();

 private:
  WindowShell* Shell() const;

  const std::string effects_;
  const std::string lang_;
  mutable std::mutex mu_;
  WindowShell* shell_ = nullptr;
  bool quitting_ = false;
  std::vector<std::string> trust_warnings_;
  WorkspaceResolution ws_;
  std::filesystem::path welcome_path_;
  std::function<base::Result<>()> restart_;
  // Files the user chose in the image picker during this run: the viewer may
  // read them whatever their extension.
  std::set<std::string> picked_images_;

  ChatEvents events_;
  RoundTrips trips_;
  TurnBridge turns_;
  std::unique_ptr<ServiceBindings> service_;
};

// The operations that reach the application service; built where the
// service exists (service_bindings.cpp).
class ServiceBindings {
 public:
  virtual ~ServiceBindings() = default;
  virtual void Register(App& app, Bindings& bindings) = 0;
  virtual void Close() = 0;
};

}  // namespace quorel::desktop
