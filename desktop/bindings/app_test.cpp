/*
 * Exercises the page's operations through the same by-name call the page uses, and the export
 * writer directly. The first two tests build an App, register it into a Bindings and pass JSON
 * argument arrays, so the argument reading and the error texts are checked along with the
 * behaviour. State carries over from call to call inside a test: a picked file widens what may be
 * read, and granted trust hides the warnings until it is revoked. The export tests check where a
 * file lands and which names or folders are refused.
 */
#include "desktop/bindings/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "desktop/bindings/bindings.h"
#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Windows that answer the file dialog with a chosen path.
class PickingShell final : public WindowShell {
 public:
  // Read afresh on every dialog call, so a test changes the user's choice between calls; while
  // empty it plays a dialog closed without a choice.
  std::string answer;
  std::vector<std::string> patterns;
  void EnterMain() override {}
  void EnterWelcome() override {}
  void Minimize() override {}
  void ToggleMaximise() override {}
  void HideMain() override {}
  void ShowMain() override {}
  void Quit() override {}
  void RunScript(const std::string&) override {}
  base::Result<std::string> PickFolder(const std::string&, const std::string&) override {
    return answer;
  }
  base::Result<std::string> PickFile(const std::string& title, const std::string& filter,
                                     const std::vector<std::string>& p) override {
    // The dialog's texts are checked here because the operation's result does not carry them.
    EXPECT_EQ(title, "Выберите изображение");
    EXPECT_EQ(filter, "Images");
    patterns = p;
    return answer;
  }
};

// The folder holds a picture with an upper-case extension, a text file and a directory named like
// a picture, so the listing must judge extensions without regard to case and leave directories
// out.
TEST(PickImageFileTest, ListsTheFolderAndLetsTheViewerReadThePickedFile) {
  base::testing::TempDir dir;
  dir.Write("B.PNG", "png");
  dir.Write("a.jpg", "jpg");
  dir.Write("c.txt", "text");
  dir.Write("other.txt", "secret");
  fs::create_directory(dir.path() / "sub.png");
  App app("full", "ru");
  Bindings b;
  app.Register(b);
  auto call = [&](std::string_view op, json args) {
    return b.Call(base::Context::Background(), op, std::move(args));
  };

  // Runs before SetWindows: with no shell the operation must give an error rather than use a null
  // pointer.
  base::Result<json> none = call("PickImageFile", json::array());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "нативный диалог недоступен");

  PickingShell shell;
  app.SetWindows(&shell, nullptr);
  EXPECT_EQ(call("PickImageFile", json::array()).error().What(), "файл не выбран");
  EXPECT_EQ(shell.patterns.size(), 13u);
  EXPECT_EQ(shell.patterns.front(), "*.png");

  // Picking one picture lists all pictures of its folder, with index giving the position of the
  // picked one. The expected order puts a.jpg before B.PNG, which plain byte order would reverse,
  // since 'B' sorts before 'a'.
  shell.answer = (dir.path() / "a.jpg").string();
  base::Result<json> jpg = call("PickImageFile", json::array());
  ASSERT_TRUE(jpg) << jpg.error().What();
  EXPECT_EQ((*jpg)["dir"], dir.path().string());
  EXPECT_EQ((*jpg)["files"], json::parse(fmt::format(
                                 R"([{{"name":"a.jpg","path":"{0}/a.jpg"}},{{"name":"B.PNG","path":"{0}/B.PNG"}}])",
                                 dir.path().string())));
  EXPECT_EQ((*jpg)["index"], 0);
  // The separate record appears only when the chosen file is not in the listing, as with c.txt
  // below, where index is -1.
  EXPECT_FALSE(jpg->contains("picked"));

  // Another kind of file may be chosen; the viewer may then read that file,
  // and only that one.
  EXPECT_FALSE(call("ReadImageFile", json::array({(dir.path() / "c.txt").string()})));
  shell.answer = (dir.path() / "c.txt").string();
  base::Result<json> txt = call("PickImageFile", json::array());
  ASSERT_TRUE(txt) << txt.error().What();
  EXPECT_EQ((*txt)["index"], -1);
  EXPECT_EQ((*txt)["picked"], (json{{"name", "c.txt"}, {"path", shell.answer}}));
  base::Result<json> read = call("ReadImageFile", json::array({shell.answer}));
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ((*read)["base64"], base::EncodeBase64("text"));
  EXPECT_EQ(call("ReadImageFile", json::array({(dir.path() / "other.txt").string()})).error().What(),
            "не изображение: other.txt");

  // The chosen path lies in a folder that does not exist, so the pick itself must fail.
  shell.answer = (dir.path() / "gone" / "x.png").string();
  EXPECT_FALSE(call("PickImageFile", json::array()));
}

// The strip's button trusts this workspace in the user's own settings; the
// start's warnings then stop showing, and Settings lists and revokes it.
TEST(WorkspaceTrustBindingsTest, TrustFromThePageIsListedAndRevocable) {
  base::testing::TempDir dir;
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the setenv below may invalidate the pointer getenv gave; nullopt
  // keeps "was not set" apart from "set to empty".
  const std::optional<std::string> saved =
      old_xdg != nullptr ? std::optional<std::string>(old_xdg) : std::nullopt;
  // Points the settings at the temporary folder before any operation runs, so the trust list is
  // written there and not into the user's own configuration.
  setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  fs::create_directories(dir / "ws");
  // Operations report the workspace by its resolved path, which differs from the given one when
  // the temporary folder is reached through a link.
  const std::string real = fs::canonical(dir / "ws").string();
  App app("full", "ru");
  app.SetWorkspace({.path = (dir / "ws").string(), .source = "test"});
  app.SetTrustWarnings({"MCP-серверы из … не подключены"});
  Bindings b;
  app.Register(b);
  auto call = [&](std::string_view op, json args) {
    return b.Call(base::Context::Background(), op, std::move(args));
  };

  EXPECT_EQ(call("TrustWarnings", json::array()).value().size(), 1u);
  EXPECT_EQ(call("TrustedWorkspaces", json::array()).value(),
            (json{{"workspaces", json::array()}, {"current", real}}));

  base::Result<json> trusted = call("TrustWorkspace", json::array());
  ASSERT_TRUE(trusted) << trusted.error().What();
  EXPECT_EQ((*trusted)["path"], real);
  EXPECT_TRUE(call("TrustWarnings", json::array()).value().empty());
  EXPECT_EQ(call("TrustedWorkspaces", json::array()).value()["workspaces"], json::array({real}));
  EXPECT_TRUE(fs::exists(dir / "cfg" / "quorel" / "trusted-workspaces.json"));

  // An empty path is an error and does not fall back to the current workspace.
  base::Result<json> blank = call("RevokeWorkspaceTrust", json::array({""}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().What(), "не указана папка");
  ASSERT_TRUE(call("RevokeWorkspaceTrust", json::array({real})));
  EXPECT_EQ(call("TrustedWorkspaces", json::array()).value()["workspaces"], json::array());
  // The warning given at the start is back, so trust hides the warnings and does not erase them.
  EXPECT_EQ(call("TrustWarnings", json::array()).value().size(), 1u);

  if (saved) {
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// Each name is reduced to its last element before it is checked, so "/etc/passwd" becomes "passwd"
// and is accepted, while "a/.." leaves ".." and "dir/" leaves nothing usable.
TEST(SaveExportTextTest, WritesIntoTheExportsFolderOnly) {
  base::testing::TempDir ws;
  struct Case {
    std::string name;
    std::string want_file;  // below .quorel/exports; empty: refused
    std::string want_error;
  };
  // The last case gives its length, 3, because a string built from the bare literal would end at
  // the zero character and become the valid name "a".
  const Case cases[] = {
      {"quorel-Отчёт.json", "quorel-Отчёт.json", ""},
      {"../../outside.json", "outside.json", ""},
      {"/etc/passwd", "passwd", ""},
      {"", "", "filename обязателен"},
      {"   ", "", "filename обязателен"},
      {"a/..", "", "недопустимое имя файла"},
      {"dir/", "", "недопустимое имя файла"},
      {"a\\b.json", "", "недопустимое имя файла"},
      {std::string("a\0b", 3), "", "недопустимое имя файла"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = SaveExportText(ws.path().string(), c.name, "{\"id\":\"s1\"}");
    if (c.want_file.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().What(), c.want_error);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().What();
    EXPECT_EQ(*saved, ws.path() / ".quorel" / "exports" / c.want_file);
    EXPECT_EQ(ws.Read(".quorel/exports/" + c.want_file), "{\"id\":\"s1\"}");
  }
  // Taken literally, "../../outside.json" would climb from .quorel/exports to exactly this path.
  EXPECT_FALSE(fs::exists(ws.path() / "outside.json"));
  // Without a workspace there is no folder to write under, so even a good name is refused.
  EXPECT_FALSE(SaveExportText("", "a.json", "x"));
}

// A valid name is not enough: the exports folder here is a link out of the workspace, and
// following it would put the file elsewhere. The second check makes sure nothing was left behind
// before the refusal.
TEST(SaveExportTextTest, AnExportsFolderLinkedOutsideIsRefused) {
  base::testing::TempDir ws;
  base::testing::TempDir outside;
  fs::create_directories(ws.path() / ".quorel");
  fs::create_directory_symlink(outside.path(), ws.path() / ".quorel" / "exports");
  EXPECT_FALSE(SaveExportText(ws.path().string(), "a.json", "x"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace quorel::desktop
