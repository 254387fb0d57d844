/*
 * Tests the context text, the docking of the chat window, and the page's module operations run
 * over a real module service. The fixture lays out two modules in a temporary folder: "viewer",
 * whose window is run by a Python script, and "page", which is a single index.html. Operations are
 * called by name through Bindings, while a fake native window and a list of events show what the
 * sidecar did. Opening the viewer's window needs python3 on the machine.
 */
#include "desktop/bindings/modules_bindings.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/testing/fake_native_window.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/modules/service.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using nlohmann::json;

TEST(ModulesContextTest, LinesForOpenWindowsOnly) {
  modules::Entry a{.id = "ed", .title = "Editor \"Pro\""};
  a.window =
      modules::EntryWindow{.open = true, .port = 4100, .bridged = true, .document = "/d.docx"};
  modules::Entry b{.id = "pdf", .title = "PDF"};
  b.window = modules::EntryWindow{.open = true, .port = 4200};
  modules::Entry c{.id = "closed", .title = "C"};
  // This module has a window record whose `open` is left false, so it checks that a record alone
  // does not earn a line.
  c.window = modules::EntryWindow{};
  EXPECT_EQ(
      ModulesContextText({a, b, c}),
      "Open module windows (live):\n"
      "- \"Editor \\\"Pro\\\"\" (module id ed) is open in its own window, control port 4100.\n"
      "  Its tools (ed_*) act inside that window; the person sees the result on screen.\n"
      "  Document: /d.docx\n"
      "- \"PDF\" (module id pdf) is open in its own window, control port 4200.\n"
      "  The agent's channel is not bridged into that window.\n");
  EXPECT_EQ(ModulesContextText({c}), "");
}

TEST(ChatSidecarTest, DocksAtTheRightEdgeAndComesBack) {
  // The dock is 440 wide at the right edge: x = 1920 - 440 = 1480, and the height is 1080 - 8 =
  // 1072.
  EXPECT_EQ(SidecarBounds({0, 0, 1920, 1080}), (Rect{1480, 0, 440, 1072}));
  // An area narrower than 440 is used at its full width of 300, so x stays at 10; the height is
  // 700 - 8 = 692.
  EXPECT_EQ(SidecarBounds({10, 30, 300, 700}), (Rect{10, 30, 300, 692}));

  testing::FakeNativeWindow win;
  win.maximised = true;
  std::vector<json> events;
  ChatSidecar sidecar([&](const json& e) { events.push_back(e); });
  sidecar.Leave("x");  // no window yet
  sidecar.SetWindow(&win);
  sidecar.Leave("x");  // not docked: nothing
  EXPECT_TRUE(events.empty());
  sidecar.Enter("ed");
  // The second Enter must not remember the docked place as the one to return to, or Leave would
  // bring the window back to x = 1480. It sends no second event either.
  sidecar.Enter("ed");
  EXPECT_EQ(win.Bounds(), (Rect{1480, 0, 440, 1072}));
  EXPECT_TRUE(win.keep_above);
  EXPECT_FALSE(win.maximised);
  // Leaving with another module's id undocks all the same, and the event carries the id given to
  // Leave, not the docked one.
  sidecar.Leave("pdf");
  // These are the fake window's starting bounds; the maximised state it had before docking returns
  // with them.
  EXPECT_EQ(win.Bounds(), (Rect{100, 100, 1200, 800}));
  EXPECT_TRUE(win.maximised);
  EXPECT_FALSE(win.keep_above);
  EXPECT_EQ(events, (std::vector<json>{{{"on", true}, {"module", "ed"}},
                                       {{"on", false}, {"module", "pdf"}}}));
}

class ModulesBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string viewer = QUOREL_MODULES_TESTDATA "/viewer.py";
    json manifest = {
        {"kind", "app"},
        {"unconfined", true},
        {"channel",
         {{"command", "python3"},
          {"args", {viewer, "channel"}},
          {"gui", "python3"},
          {"window",
           {{"controlArgs",
             {viewer, "window", "--port", "{port}", "--log", (root_ / "window.log").string()}},
            {"bridgeArgs", {viewer, "channel", "--port", "{port}"}},
            {"openTool", "open"},
            {"unconfined", true}}}}}};
    root_.Write("mods/viewer/module.json", manifest.dump());
    root_.Write("mods/page/index.html", "<p>");
    svc_ = std::make_unique<modules::Service>((root_ / "mods").string());
    sidecar_.SetWindow(&win_);
    std::filesystem::create_directories(root_ / "ws");
    // The null folder picker is what makes PickModuleFolder answer that the dialog is unavailable.
    mb_ = std::make_unique<ModulesBindings>(*svc_, sidecar_, root_ / "ws", nullptr);
    mb_->Register(b_);
  }
  // The request is wrapped in an array because the handlers read it as argument 0; called without
  // one, they get an empty object.
  base::Result<json> Call(std::string_view op, json req = json::object()) {
    return b_.Call(base::Context::Background(), op, json::array({req}));
  }

  // Members are destroyed in reverse order, so the bindings object goes before the service and
  // sidecar it refers to, the event list outlives the sidecar that appends to it, and the
  // temporary folder goes last.
  TempDir root_;
  std::unique_ptr<modules::Service> svc_;
  testing::FakeNativeWindow win_;
  std::vector<json> events_;
  ChatSidecar sidecar_{[this](const json& e) { events_.push_back(e); }};
  Bindings b_;
  std::unique_ptr<ModulesBindings> mb_;
};

TEST_F(ModulesBindingsTest, WindowOpenDockContextAndClose) {
  auto list = Call("ModulesList");
  ASSERT_TRUE(list);
  // The folder without a module.json counts too: an index.html is enough to be listed.
  EXPECT_EQ((*list)["modules"].size(), 2u);
  EXPECT_EQ(Call("ModulesOpen", {{"id", "gone"}}).error().What(), "modules: модуль не найден");
  EXPECT_EQ(Call("ModulesWindow").error().What(), "modules: не указан модуль");
  // Closing without an id succeeds, unlike the window operation just above.
  EXPECT_TRUE(Call("ModulesClose"));

  // No MCP manager: the window opens unbridged and the document cannot be shown.
  auto st = Call("ModulesWindow", {{"id", "viewer"}, {"path", "/a.docx"}});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE((*st)["open"].get<bool>());
  EXPECT_FALSE((*st)["bridged"].get<bool>());
  EXPECT_FALSE((*st)["shown"].get<bool>());
  EXPECT_EQ((*st)["note"],
            "modules: cannot show a document in the window: no channel is wired to the agent");
  EXPECT_EQ(win_.Bounds(), (Rect{1480, 0, 440, 1072}));
  std::string context = root_.Read("ws/.quorel/modules-active.md");
  EXPECT_NE(context.find("(module id viewer) is open in its own window"), std::string::npos);
  EXPECT_NE(context.find("not bridged"), std::string::npos);

  // Asking for the sidecar again while docked changes nothing.
  ASSERT_TRUE(Call("ModulesWindow", {{"id", "viewer"}, {"sidecar", true}}));
  // The single event is the one from opening the window.
  EXPECT_EQ(events_.size(), 1u);

  ASSERT_TRUE(Call("ModulesWindowClose", {{"id", "viewer"}}));
  EXPECT_EQ(win_.Bounds(), (Rect{100, 100, 1200, 800}));
  EXPECT_EQ(events_.size(), 2u);
  // It was the only open window, so the file is removed, not left with a bare heading.
  EXPECT_FALSE(fs::exists(root_ / "ws/.quorel/modules-active.md"));

  // A workspace whose .quorel leads out of it gets no context file written through it.
  fs::remove_all(root_ / "ws/.quorel");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", root_ / "ws/.quorel");
  // The call still succeeds, because a context file that cannot be written does not fail the
  // window operation.
  ASSERT_TRUE(Call("ModulesWindow", {{"id", "viewer"}}));
  EXPECT_FALSE(fs::exists(root_ / "outside/modules-active.md"));
  ASSERT_TRUE(Call("ModulesWindowClose", {{"id", "viewer"}}));

  auto page = Call("ModulesOpen", {{"id", "page"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE((*page)["url"].get<std::string>().ends_with("/index.html"));
  EXPECT_EQ(Call("PickModuleFolder").error().What(), "нативный диалог недоступен");
  EXPECT_EQ(Call("ModulesInstall", {{"path", "  "}}).error().What(),
            "modules: не указан путь к папке модуля");
}

}  // namespace
}  // namespace quorel::desktop
