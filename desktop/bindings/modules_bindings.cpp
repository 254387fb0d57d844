/*
 * Answers the page's module calls by handing them to the module service, and keeps two things in
 * step with the module windows: where the chat window is docked, and a text file that tells the
 * agent which windows are open. A handler reads its request object, checks the id where one is
 * required, calls the service and turns the result into JSON. A failed service call normally
 * returns at once, before the sidecar or the file is touched. The file is rebuilt from the
 * service's current list, so it has to be written after the call that changed the state.
 */
#include "desktop/bindings/modules_bindings.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/beneath.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/modules/service.h"

namespace quorel::desktop {
namespace fs = std::filesystem;
using base::Result;
using nlohmann::json;

namespace {

constexpr std::string_view kNoModule = "modules: не указан модуль";

// Gives an empty string both for a missing key and for a value of another type, so {"id": 5} is
// handled like {}. The callers' check for an empty string therefore covers both, and
// get<std::string>() never meets a value it would throw on.
std::string Member(const json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json StateJson(const modules::WindowState& st) {
  return json{
      {"open", st.open}, {"port", st.port}, {"bridged", st.bridged}, {"document", st.document}};
}

}  // namespace

std::string ModulesContextText(const std::vector<modules::Entry>& entries) {
  std::string lines;
  for (const modules::Entry& e : entries) {
    // A module may have no window record at all, or a record of a window that is not open; neither
    // gets a line.
    if (!e.window || !e.window->open) continue;
    // Quoting sets the title apart from the sentence around it: Editor "Pro" is written as "Editor
    // \"Pro\"".
    lines += fmt::format("- {} (module id {}) is open in its own window, control port {}.\n",
                         base::Quote(e.title), e.id, e.window->port);
    if (e.window->bridged) {
      lines += fmt::format(
          "  Its tools ({}_*) act inside that window; the person sees the result on screen.\n",
          e.id);
    } else {
      lines += "  The agent's channel is not bridged into that window.\n";
    }
    if (!e.window->document.empty()) lines += fmt::format("  Document: {}\n", e.window->document);
  }
  // Without this the heading would stand alone. WriteModulesContext takes the empty result as the
  // sign to remove the file.
  if (lines.empty()) return {};
  return "Open module windows (live):\n" + lines;
}

ModulesBindings::ModulesBindings(
    modules::Service& service, ChatSidecar& sidecar, fs::path workspace,
    std::function<base::Result<std::string>(const std::string&)> pick_folder)
    : svc_(service),
      sidecar_(sidecar),
      workspace_(std::move(workspace)),
      pick_folder_(std::move(pick_folder)) {}

// Best effort: failures are dropped, so a window operation that already succeeded is not reported
// as failed because its note to the agent could not be written. Without a workspace it does
// nothing.
void ModulesBindings::WriteModulesContext() {
  if (workspace_.empty()) return;
  // The workspace may come from anyone: nothing on the way may lead out of it.
  const std::string text = ModulesContextText(svc_.List());
  // With no window open the file is removed, otherwise the agent would go on reading about windows
  // that have closed.
  if (text.empty()) {
    if (base::Result<base::UniqueFd> ws = base::OpenFolder(workspace_)) {
      (void)base::RemoveTreeBeneath(ws->get(), ".quorel/modules-active.md",
                                    base::BeneathLinks::kBelowFirstNone);
    }
    return;
  }
  // The folder has to exist before the file can be written into it; if it cannot be made, the
  // write is skipped.
  if (!base::MakeFolders(base::FileBeneath{workspace_, ".quorel"})) return;
  (void)base::WriteFileAtomic(base::WorkspaceEntry(workspace_, ".quorel/modules-active.md"), text);
}

// The text is rebuilt from the service's list, so the service must already count the window as
// closed when this is called, or the file would still name it.
void ModulesBindings::WindowGone(const std::string& id) {
  sidecar_.Leave(id);
  WriteModulesContext();
}

// The handlers capture `this`, so this object must outlive every call made through `b`.
void ModulesBindings::Register(Bindings& b) {
  // The handlers take this lambda by copy, since a reference to it would dangle once Register
  // returns.
  auto request = [](const CallArgs& args) -> Result<json> { return args.Object(0); };
  b.Add("ModulesList", [this](const base::Context&, const CallArgs&) -> Result<json> {
    json list = json::array();
    for (const modules::Entry& e : svc_.List()) list.push_back(modules::EntryJson(e));
    return json{{"modules", list}};
  });
  b.Add("ModulesOpen", [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(json req, request(args));
    std::string id = Member(req, "id");
    if (id.empty()) return base::Fail("{}", kNoModule);
    auto url = svc_.OpenLocal(id);
    if (!url) {
      // The error is recognised by the address of its identity, not by its text. Only an unknown
      // module gets the page's own wording; other errors pass through unchanged.
      if (url.error().Id() == &modules::kErrNoModule)
        return base::Fail("modules: модуль не найден");
      return std::unexpected(url.error());
    }
    return json{{"url", *url}, {"isolated", true}};
  });
  b.Add("ModulesClose",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          // Unlike its neighbours, this operation accepts a missing id: there is nothing to close,
          // and the answer is still null.
          if (!id.empty()) svc_.Close(id);
          return json(nullptr);
        });
  b.Add("ModulesWindow",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          if (id.empty()) return base::Fail("{}", kNoModule);
          // A request with "sidecar" only docks or undocks the chat: it opens no window and does
          // not rewrite the context file. Only the boolean true docks; false, null or the string
          // "true" all undock.
          if (req.contains("sidecar")) {
            const json& v = req["sidecar"];
            if (v.is_boolean() && v.get<bool>()) {
              sidecar_.Enter(id);
            } else {
              sidecar_.Leave(id);
            }
            return StateJson(svc_.StateOf(id));
          }
          // The window is opened before the chat is docked, so a failed open leaves the chat where
          // it was.
          QUOREL_ASSIGN_OR_RETURN(modules::WindowState st, svc_.OpenWindow(id));
          sidecar_.Enter(id);
          json answer = StateJson(st);
          if (std::string path = Member(req, "path"); !path.empty()) {
            // The window is already open here, so a document that cannot be shown does not fail
            // the call: the page gets "shown": false with the reason in "note".
            if (auto shown = svc_.ShowDocument(id, path); shown) {
              answer["shown"] = true;
              answer["document"] = path;
            } else {
              answer["shown"] = false;
              answer["note"] = shown.error().What();
            }
          }
          // Written last, so the list it reads comes after the attempt to show the document.
          WriteModulesContext();
          return answer;
        });
  b.Add("ModulesWindowClose",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          if (id.empty()) return base::Fail("{}", kNoModule);
          // Closing comes first: the context file is built from the service's list and would
          // otherwise still describe this window.
          svc_.CloseWindow(id);
          sidecar_.Leave(id);
          WriteModulesContext();
          return json(nullptr);
        });
  b.Add("ModulesWindowShow",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          if (id.empty()) return base::Fail("{}", kNoModule);
          // Here a document that cannot be shown fails the call and the context file stays as it
          // is, unlike in ModulesWindow. A missing path reaches the service as an empty string.
          QUOREL_RETURN_IF_ERROR(svc_.ShowDocument(id, Member(req, "path")));
          WriteModulesContext();
          return json(nullptr);
        });
  b.Add("ModulesWindowPreview",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          if (id.empty()) return base::Fail("{}", kNoModule);
          QUOREL_ASSIGN_OR_RETURN(modules::Preview p, svc_.CapturePreview(id));
          return json{{"mime", p.mime}, {"data", p.data}, {"note", p.note}};
        });
  b.Add("ModulesInstall",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          // Trimmed before the check, so a path of blanks counts as missing.
          std::string path(base::TrimSpace(Member(req, "path")));
          if (path.empty()) return base::Fail("modules: не указан путь к папке модуля");
          QUOREL_ASSIGN_OR_RETURN(modules::Entry e, svc_.Install(path));
          return modules::EntryJson(e);
        });
  b.Add("ModulesUninstall",
        [this, request](const base::Context&, const CallArgs& args) -> Result<json> {
          QUOREL_ASSIGN_OR_RETURN(json req, request(args));
          std::string id = Member(req, "id");
          if (id.empty()) return base::Fail("{}", kNoModule);
          // A refused uninstall returns here, leaving the chat docked and the context file
          // unchanged.
          QUOREL_RETURN_IF_ERROR(svc_.Uninstall(id));
          sidecar_.Leave(id);
          WriteModulesContext();
          return json(nullptr);
        });
  b.Add("PickModuleFolder", [this](const base::Context&, const CallArgs&) -> Result<json> {
    // Calling an empty std::function would throw, so a missing dialog is answered with an error.
    if (!pick_folder_) return base::Fail("нативный диалог недоступен");
    QUOREL_ASSIGN_OR_RETURN(std::string path, pick_folder_("Выберите папку модуля"));
    return json(path);
  });
}

}  // namespace quorel::desktop
