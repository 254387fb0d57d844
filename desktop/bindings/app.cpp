/*
 * Answers the page's calls by name: App::Register binds each operation to a handler that reads
 * positional arguments, uses App's own state or passes the call to the window shell, trips_,
 * turns_, events_ or the service, and returns JSON or an error. The workspace, shell pointer,
 * trust warnings, quitting flag and picked images are guarded by mu_; handlers copy what they need
 * under it and do file work and dialogs after releasing it. SetService has to come before
 * Register, which lets the service add its operations last.
 */
#include "desktop/bindings/app.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/bindings/media_bindings.h"
#include "internal/app/http_error.h"
#include "internal/apppaths/workspace_trust.h"
#include "internal/base/base64.h"
#include "internal/base/errno_error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// Operations of the service that answer "агент не собран" until it is built.
constexpr std::string_view kServiceOperations[] = {
    "ChatStream",
    "ListSessions",
    "CreateSession",
    "GetSession",
    "PatchSession",
    "DeleteSession",
    "UndeleteSession",
    "UndeleteAllSessions",
    "ArchiveSession",
    "UnarchiveSession",
    "DeleteAllSessions",
    "Steer",
    "SkipStep",
    "SessionCheckpoints",
    "RestoreSession",
    "ForkSession",
    "Config",
    "UpdateConfig",
    "Providers",
    "Models",
    "RandomSessionName",
    "Preferences",
    "SavePreferences",
    "Budget",
    "SlashCommand",
    "Tools",
    "Stats",
    "EnginesList",
    "EngineSetMode",
    "Vision",
    "ProbeVision",
    "Translate",
    "SuggestTitle",
    "OCR",
    "OCRTextSave",
    "PDFExtract",
    "PDFToDocx",
    "RevealInExplorer",
    "Export",
    "CorrectText",
    "DocxToHTML",
    "DocxOpen",
    "DocxSave",
    "DocxDiscard",
    "TableMerge",
    "OCR",
    "OCRTextSave",
    "PDFExtract",
    "PDFToDocx",
    "StorageState",
    "SmtpGet",
    "SmtpUpdate",
    "SmtpTest",
    "SendMail",
    "RegistryList",
    "RegistryUpsert",
    "RegistryUpdate",
    "BacklogList",
    "BacklogUpsert",
    "BacklogUpdate",
    "ContactsList",
    "ContactsUpsert",
    "ContactsState",
    "ReportIssue",
    "DiagPush",
    "DiagConfigStatus",
    "DiagConfigExport",
    "DiagConfigImport",
    "DiagProbe",
};

// A successful call with nothing to tell: the page gets JSON null, which is distinct from an
// error.
Result<json> Null() { return json(nullptr); }

}  // namespace

// Writes content to .quorel/exports in the workspace under the last element of name and returns
// the full path. Bad input is refused before anything is created on disk.
Result<std::filesystem::path> SaveExportText(const std::string& workspace, std::string_view name,
                                             std::string_view content) {
  if (workspace.empty()) return base::Fail(base::kUnavailable, "save: рабочая папка не задана");
  // Only the last element of what the page sends; nothing that leads elsewhere.
  std::string_view last = name;
  // "a/b/report.json" becomes "report.json", while "a/" leaves nothing and is refused below.
  if (size_t slash = last.find_last_of('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  // Looks at the whole name, so a blank one is reported as missing; "a/" passes here and is then
  // reported as an invalid name.
  if (base::TrimSpace(name).empty())
    return base::Fail(base::kInvalidArgument, "filename обязателен");
  // "." and ".." name folders, not files, and a zero byte would end the path early in the system
  // calls.
  if (last.empty() || last == "." || last == ".." || last.find('\\') != std::string_view::npos ||
      last.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "недопустимое имя файла");
  }
  const std::filesystem::path folder = std::filesystem::path(".quorel") / "exports";
  // No link below the state folder is followed.
  const base::FileBeneath dir = base::WorkspaceEntry(workspace, folder);
  const base::FileBeneath file = base::WorkspaceEntry(workspace, folder / std::string(last));
  // made keeps the first failure: the file is written only once its folder exists, and the checks
  // below serve both steps.
  Result<> made = base::MakeFolders(dir);
  if (made) made = base::WriteFileAtomic(file, content, 0644);
  // A full disk gets its own status and message, so it has to be tested before the general
  // wrapping below.
  if (!made && made.error().Is(base::kNoSpace)) {
    return app::HTTPError(base::kNoSpaceStatus, base::NoSpaceMessage(last));
  }
  if (!made) return base::Error::WithCause("save: " + made.error().What(), made.error());
  return file.Path();
}

// Members are built in the order the class declares them, not the order written here, so events_
// must stay declared ahead of trips_, and both ahead of turns_.
App::App(std::string effects, std::string lang)
    : effects_(std::move(effects)),
      lang_(std::move(lang)),
      trips_(events_),
      turns_(events_, trips_) {}

App::~App() { Close(); }

// Turns are closed before the service. The destructor calls this again after an explicit Close, so
// both steps have to bear a second call.
void App::Close() {
  turns_.Close();
  if (service_) service_->Close();
}

// The shell is kept as a plain pointer that App never deletes, so it has to stay alive for as long
// as calls can arrive.
void App::SetWindows(WindowShell* shell, Emitter emitter) {
  std::lock_guard lock(mu_);
  shell_ = shell;
  events_.SetEmitter(std::move(emitter));
}

void App::SetWorkspace(const WorkspaceResolution& ws) {
  std::lock_guard lock(mu_);
  ws_ = ws;
}

void App::SetTrustWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mu_);
  trust_warnings_ = std::move(warnings);
}

// Takes ownership. A service set after Register does not get its operations bound, because
// Register asks for them only once.
void App::SetService(std::unique_ptr<ServiceBindings> service) { service_ = std::move(service); }

// Hands out the pointer and releases mu_, so window calls run without the lock and may lead back
// into App. The result is null until SetWindows has run.
WindowShell* App::Shell() const {
  std::lock_guard lock(mu_);
  return shell_;
}

void App::ShowMainWindow() {
  if (WindowShell* shell = Shell()) shell->ShowMain();
}

// The flag is set before the shell is told, so code that runs during the shutdown already sees
// Quitting() as true. The inner block frees mu_ because Shell() takes it again.
void App::Quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  if (WindowShell* shell = Shell()) shell->Quit();
}

bool App::Quitting() const {
  std::lock_guard lock(mu_);
  return quitting_;
}

// The order counts: placeholders for the service's operations first, App's own handlers next, the
// service's last. Many handlers capture this, so the App has to outlive the bindings' calls.
void App::Register(Bindings& b) {
  for (std::string_view name : kServiceOperations) {
    b.Add(std::string(name), [](const base::Context&, const CallArgs&) -> Result<json> {
      return base::Error(kAgentNotBuilt);
    });
  }
  // Without the service there are no plugins to list; this call never fails.
  b.Add("PluginsList",
        [](const base::Context&, const CallArgs&) -> Result<json> { return json::array(); });
  b.Add("UndoWindowSeconds",
        [](const base::Context&, const CallArgs&) -> Result<json> { return json(0); });

  // Windows. The page's names and the shell's older names both work.
  auto window_op = [this](void (WindowShell::*fn)()) {
    // The shell is looked up on each call, not at registration, so binding may come before
    // SetWindows. Without a shell the call does nothing and still succeeds.
    return [this, fn](const base::Context&, const CallArgs&) -> Result<json> {
      if (WindowShell* shell = Shell()) (shell->*fn)();
      return Null();
    };
  };
  b.Add("EnterMain", window_op(&WindowShell::EnterMain));
  b.Add("EnterAuth", window_op(&WindowShell::EnterWelcome));
  b.Add("EnterWelcome", window_op(&WindowShell::EnterWelcome));
  b.Add("Minimize", window_op(&WindowShell::Minimize));
  b.Add("WindowMinimise", window_op(&WindowShell::Minimize));
  b.Add("ToggleMaximise", window_op(&WindowShell::ToggleMaximise));
  b.Add("WindowToggleMaximise", window_op(&WindowShell::ToggleMaximise));
  b.Add("HideToTray", [this](const base::Context&, const CallArgs&) -> Result<json> {
    if (WindowShell* shell = Shell()) shell->HideMain();
    return json(true);
  });
  b.Add("ShowMainWindow", [this](const base::Context&, const CallArgs&) -> Result<json> {
    ShowMainWindow();
    return json(true);
  });
  b.Add("Quit", [this](const base::Context&, const CallArgs&) -> Result<json> {
    // Answer the page first; the windows go away right after.
    std::thread([this] { Quit(); }).detach();
    return Null();
  });

  b.Add("GetSettings", [this](const base::Context&, const CallArgs&) -> Result<json> {
    return json{{"effects", effects_}, {"lang", lang_}};
  });
  b.Add("AppVersion", [](const base::Context&, const CallArgs&) -> Result<json> {
    return json{{"version", buildinfo::String()}, {"release", buildinfo::Release()}};
  });
  // Writes only when QUOREL_DRIVER_LOG names a file. Otherwise, or for an empty line, it succeeds
  // without effect, so the page need not know whether the log is on.
  b.Add("DriverLog", [](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string line, args.String(0));
    const char* log = std::getenv("QUOREL_DRIVER_LOG");
    if (log == nullptr || *log == '\0' || line.empty()) return Null();
    // One line per call: a line break inside would forge a second record.
    std::replace(line.begin(), line.end(), '\n', ' ');
    Result<> r = base::AppendLine(log, line, 0644);
    if (!r) return base::Error::WithCause("driver log: " + r.error().What(), r.error());
    return Null();
  });

  // Workspace.
  b.Add("WorkspaceInfo", [this](const base::Context&, const CallArgs&) -> Result<json> {
    std::lock_guard lock(mu_);
    // With nothing left behind the page gets null, not an empty value.
    json left = ws_.left_behind.empty() ? json(nullptr) : json(ws_.left_behind);
    return json{{"path", ws_.path},
                {"source", ws_.source},
                {"movedFrom", ws_.moved_from},
                {"leftBehind", left},
                {"leftBehindFrom", ws_.left_behind_from}};
  });
  // Drops the notice of a move from memory, then from the record at welcome_path_. has_path is
  // taken under the lock so that the file is touched after its release; with no workspace the file
  // is left alone.
  b.Add("AckWorkspaceMove", [this](const base::Context&, const CallArgs&) -> Result<json> {
    bool has_path;
    {
      std::lock_guard lock(mu_);
      ws_.moved_from.clear();
      ws_.left_behind.clear();
      ws_.left_behind_from.clear();
      has_path = !ws_.path.empty();
    }
    if (has_path) QUOREL_RETURN_IF_ERROR(ClearWorkspaceMovedFromAt(welcome_path_));
    return Null();
  });
  // The folder from the dialog, or, where there is no dialog (the page in a
  // browser), the full path the user typed: {"path": "/…"}.
  b.Add("ChooseWorkspace", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, args.Object(0));
    // A missing path, or one that is not a string, counts as empty and leads to the dialog.
    const std::string typed =
        req.contains("path") && req["path"].is_string() ? req["path"].get<std::string>() : "";
    std::string current;
    {
      std::lock_guard lock(mu_);
      current = ws_.path;
    }
    std::string picked;
    if (!base::TrimSpace(typed).empty()) {
      picked = std::string(base::TrimSpace(typed));
      // A relative path would depend on the folder the process happened to start in.
      if (!std::filesystem::path(picked).is_absolute()) {
        return base::Fail(base::kInvalidArgument, "укажите полный путь к папке (от /)");
      }
      std::error_code ec;
      // With the error code a failed check does not throw; an unreadable path is answered like a
      // missing folder.
      if (!std::filesystem::is_directory(picked, ec)) {
        return base::Fail(base::kNotFound, "папки {} нет", base::Quote(picked));
      }
    } else {
      WindowShell* shell = Shell();
      if (shell == nullptr) return base::Fail(base::kUnavailable, "нативный диалог недоступен");
      QUOREL_ASSIGN_OR_RETURN(picked, shell->PickFolder("Выберите рабочую папку quorel", current));
    }
    // An empty pick is no error: the page is told that the current folder stays.
    if (base::TrimSpace(picked).empty()) return json{{"path", current}, {"changed", false}};
    const std::string chosen = AbsClean(picked).string();
    // The same folder again must not start a migration onto itself.
    if (SamePath(chosen, current)) return json{{"path", current}, {"changed", false}};
    // Migration comes first, then the stored choice, then ws_. Either failure returns early, so a
    // folder whose migration failed is never recorded as chosen, and ws_ changes only when both
    // steps have succeeded.
    QUOREL_RETURN_IF_ERROR(MigrateWorkspaceOut(current, chosen));
    QUOREL_RETURN_IF_ERROR(WriteWorkspaceChoiceAt(welcome_path_, chosen, "", true));
    {
      std::lock_guard lock(mu_);
      ws_.path = chosen;
      ws_.source = "chosen";
      ws_.moved_from.clear();
    }
    return json{{"path", chosen}, {"changed", true}};
  });
  // A text file made for the user (a session exported as JSON, say), written
  // into the workspace's exports folder; answers its path.
  b.Add("SaveTextFile", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string name, args.String(0));
    QUOREL_ASSIGN_OR_RETURN(std::string content, args.String(1));
    // Copied out so that the write to disk does not hold up other calls waiting for mu_.
    std::string workspace;
    {
      std::lock_guard lock(mu_);
      workspace = ws_.path;
    }
    QUOREL_ASSIGN_OR_RETURN(std::filesystem::path path, SaveExportText(workspace, name, content));
    return json(path.string());
  });
  // The viewer's open button: the native picker, then the pictures beside
  // the chosen file.
  b.Add("PickImageFile", [this](const base::Context&, const CallArgs&) -> Result<json> {
    WindowShell* shell = Shell();
    if (shell == nullptr) return base::Fail(base::kUnavailable, "нативный диалог недоступен");
    QUOREL_ASSIGN_OR_RETURN(std::string chosen, shell->PickFile(kPickImageTitle, kPickImageFilter,
                                                                ImagePickerPatterns()));
    // Unlike ChooseWorkspace, an empty pick here is an error of the cancelled kind, since there is
    // no earlier listing to return.
    if (chosen.empty()) return base::Fail(base::kCancelled, "файл не выбран");
    // Listing comes before remembering, so a file whose folder can't be listed is not added to the
    // picked ones.
    QUOREL_ASSIGN_OR_RETURN(json listing, ListFolderImages(chosen));
    {
      std::lock_guard lock(mu_);
      picked_images_.insert(chosen);
    }
    return listing;
  });
  // A picture for the viewer, whole, as base64 with its type.
  b.Add("ReadImageFile", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string path, args.String(0));
    bool picked = false;
    {
      std::lock_guard lock(mu_);
      // Matches the exact string the picker returned; another spelling of the same file does not
      // count as picked. The set lives in memory only, so picks do not survive a restart.
      picked = picked_images_.contains(path);
    }
    return ReadImageFile(path, picked);
  });
  b.Add("RestartApp", [this](const base::Context&, const CallArgs&) -> Result<json> {
    if (!restart_)
      return base::Fail(base::kUnavailable, "перезапустить quorel не удалось: нет способа");
    // The restart is set going before this instance quits; if that fails, the program stays open
    // and the page gets the reason.
    Result<> r = restart_();
    if (!r)
      return base::Error::WithCause("перезапустить quorel не удалось: " + r.error().What(),
                                    r.error());
    // The wait runs on its own thread, so the answer goes out at once and the page has 800 ms to
    // receive it before the windows close.
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      Quit();
    }).detach();
    return Null();
  });
  // The start's trust warnings, while the workspace is not trusted: once the
  // user trusts it they no longer hold.
  b.Add("TrustWarnings", [this](const base::Context&, const CallArgs&) -> Result<json> {
    std::vector<std::string> warnings;
    std::string path;
    {
      std::lock_guard lock(mu_);
      warnings = trust_warnings_;
      path = ws_.path;
    }
    // Trust is looked up on each call, after mu_ is released, and only the copy is emptied. The
    // stored warnings remain, so they show again if trust is revoked while the program runs.
    if (!warnings.empty() && !path.empty() && apppaths::UserTrustsWorkspace(path)) {
      warnings.clear();
    }
    return json(warnings);
  });
  // Trust in this workspace's own configuration, given from the page and
  // kept in the user's own settings; listed and taken back in Settings.
  b.Add("TrustWorkspace", [this](const base::Context&, const CallArgs&) -> Result<json> {
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = ws_.path;
    }
    if (path.empty()) return base::Fail(base::kUnavailable, "рабочая папка не выбрана");
    // The answer and the log line carry the path TrustWorkspace returned, which may be spelled
    // differently from the one in ws_.
    QUOREL_ASSIGN_OR_RETURN(std::string real, apppaths::TrustWorkspace(path));
    base::Log("trust", "рабочая папка {} отмечена доверенной", real);
    return json{{"path", real}};
  });
  b.Add("TrustedWorkspaces", [this](const base::Context&, const CallArgs&) -> Result<json> {
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = ws_.path;
    }
    QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> list, apppaths::TrustedWorkspaces());
    std::error_code ec;
    // Resolves links for the page's "current" entry. If that fails, for instance because the
    // folder is gone, the stored path is sent instead; with no workspace ec stays clear and the
    // entry is "".
    const std::filesystem::path real =
        path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, ec);
    return json{{"workspaces", list}, {"current", ec ? path : real.string()}};
  });
  b.Add("RevokeWorkspaceTrust", [](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string path, args.String(0));
    // Only the check ignores surrounding spaces; the path itself is passed on exactly as the page
    // sent it.
    if (base::TrimSpace(path).empty()) {
      return base::Fail(base::kInvalidArgument, "не указана папка");
    }
    QUOREL_RETURN_IF_ERROR(apppaths::RevokeWorkspaceTrust(path));
    base::Log("trust", "доверие к папке {} отозвано", path);
    return Null();
  });

  // The chat's round trips and replay.
  b.Add("ResolvePermission", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    // The page sends id, approved, modified and text in this order. All four are read before
    // trips_ is called, so a malformed call leaves the pending request untouched.
    QUOREL_ASSIGN_OR_RETURN(std::string id, args.String(0));
    QUOREL_ASSIGN_OR_RETURN(bool approved, args.Bool(1));
    QUOREL_ASSIGN_OR_RETURN(bool modified, args.Bool(2));
    QUOREL_ASSIGN_OR_RETURN(std::string text, args.String(3));
    QUOREL_RETURN_IF_ERROR(trips_.ResolvePermission(id, approved, modified, std::move(text)));
    return Null();
  });
  // Here the text comes before the flag, the other way round from ResolvePermission.
  b.Add("ResolveQuestion", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string id, args.String(0));
    QUOREL_ASSIGN_OR_RETURN(std::string text, args.String(1));
    QUOREL_ASSIGN_OR_RETURN(bool declined, args.Bool(2));
    QUOREL_RETURN_IF_ERROR(trips_.ResolveQuestion(id, std::move(text), declined));
    return Null();
  });
  b.Add("ResumeTurn", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string sid, args.String(0));
    // Replay is served by events_; turns_ is not involved, so resuming does not start a turn.
    return json(events_.ResumeTurn(sid));
  });
  b.Add("KillSession", [this](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string sid, args.String(0));
    turns_.Cancel(sid);
    return json(false);
  });

  // Comes after the placeholders because it covers operations bound above. Without a service they
  // keep answering with kAgentNotBuilt.
  if (service_) service_->Register(*this, b);
}

}  // namespace quorel::desktop
