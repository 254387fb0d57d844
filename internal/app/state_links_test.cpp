// Links planted in the workspace's state folder (a cloned or unpacked
// workspace, or an earlier model command, can leave them there): starting
// the service and what the page asks of it never open, truncate, write, list
// or delete through them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/export_request.h"
#include "internal/app/file_ops.h"
#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/folder_snapshot.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/diag/crash.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::testing::FolderSnapshot;
using base::testing::TempDir;

// Keeps the workspace and home/ side by side in dir_, so that a link in the state folder can lead
// into home/. The store's database and key file live in user_, outside the compared folder, so
// their own writes never show up as a difference. The session "s1" is seeded because the slash
// commands in the cases name it.
class AppStateLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(Context::Background(), user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
    session::Session s{.id = "s1", .name = "seeded", .model = "m", .mode = "auto"};
    ASSERT_TRUE(store_->SaveSession(Context::Background(), s).has_value());
  }
  void TearDown() override {
    // The service holds a raw pointer to the store, so it is closed first.
    if (service_) (void)service_->Close();
    (void)store_->Close();
    // The gate is shared by the whole process; a test that stopped halfway would otherwise leave
    // it installed for the next one.
    diag::CrashGate::Get().Release();
  }
  // The user's own files elsewhere: an old settings file, a log, an old
  // report in a folder of its own.
  void MakeHome() {
    // Starts from nothing, so damage done by one case cannot carry over into the next.
    fs::remove_all(home());
    // 60 * 24 hours is 60 days, old enough that a clean-up going by age could pick these files.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(60 * 24);
    fs::last_write_time(dir_.Write("home/settings.json", R"({"theme":"dark"})"), old);
    fs::last_write_time(dir_.Write("home/report.json", R"({"code":"x"})"), old);
    dir_.Write("home/notes.log", std::string(450, 'n'));
    // Set explicitly, so the mode does not depend on the umask of the test run.
    ASSERT_EQ(::chmod((home() / "notes.log").c_str(), 0640), 0);
  }
  void Start() {
    service_ = std::make_unique<Service>(
        ServiceConfig{.agent = &agent_, .sessions = store_.get(), .state_dir = state()});
  }
  // One planted link: `link` beneath the state folder names `target` beneath
  // home/ ("" for home/ itself); `run` is what the service is asked.
  struct Case {
    // Shown by SCOPED_TRACE, which tells the cases apart when a check in the shared loop fails.
    std::string_view name;
    std::string link;
    std::string target;
    std::function<void(Service&)> run;
  };
  // Each case on a fresh home and workspace, the link made by `plant(target,
  // link)`: the service starts, runs the case and closes, and home/ is as
  // it was.
  template <size_t N>
  void ExpectHomeUntouched(const Case (&cases)[N],
                           void (*plant)(const fs::path& target, const fs::path& link)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MakeHome();
      // remove_all deletes a symbolic link itself and does not follow it, so clearing the last
      // workspace leaves home/ alone.
      fs::remove_all(dir_ / "ws");
      const fs::path link = state() / c.link;
      // Needed for nested links: "context/decisions.md" wants a real context folder around it,
      // while for "errors" this makes just the state folder.
      fs::create_directories(link.parent_path());
      // Appending an empty path would add a trailing separator, so home() is used as it is.
      plant(c.target.empty() ? home() : home() / c.target, link);
      // Taken after planting, so that what the planting itself does to the target, such as a
      // higher link count, is not blamed on the service.
      const auto before = FolderSnapshot(home());
      {
        base::testing::LogCapture quiet;
        Start();
        c.run(*service_);
        (void)service_->Close();
        // The service is closed and gone before the second snapshot, so writes made while closing
        // are compared too. The reset also keeps TearDown from closing it again.
        service_.reset();
      }
      EXPECT_EQ(FolderSnapshot(home()), before);
    }
  }
  fs::path state() const { return dir_ / "ws/.quorel"; }
  fs::path home() const { return dir_ / "home"; }

  // The order matters at destruction: service_ goes first, then the store and the agent it points
  // to, then the box and the folders.
  TempDir dir_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  testing::FakeAgentPort agent_;
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(AppStateLinksTest, NothingOutsideChangesThroughALinkInTheStateFolder) {
  // Rows with an empty action test the start itself. Most others discard the result, since the
  // service may refuse or carry on as long as home/ stays the same.
  const Case cases[] = {
      {"start with a linked errors folder", "errors", "", [](Service&) {}},
      {"start with a linked marks folder", "diag-sent", "", [](Service&) {}},
      {"start with a linked findings registry", "registry.json", "settings.json", [](Service&) {}},
      {"start with a linked registry lock", "registry.lock", "notes.log", [](Service&) {}},
      {"start with a linked backlog", "backlog.json", "settings.json", [](Service&) {}},
      {"an error captured into a linked errors folder", "errors", "",
       [](Service& s) {
         // The flush follows at once, so the captured error is dealt with inside the case.
         s.DiagPush({.type = "tool error", .code = "x", .message = "boom"});
         s.DiagFlush();
       }},
      {"feedback into a linked context folder", "context", "",
       [](Service& s) { (void)s.Feedback("good", "positive"); }},
      {"feedback into a linked decisions file", "context/decisions.md", "notes.log",
       [](Service& s) { (void)s.Feedback("good", "positive"); }},
      {"preferences saved over a link", "preferences.json", "settings.json",
       [](Service& s) {
         // Reading through the link counts as well: "theme" exists only in the user's
         // settings.json, so finding it here would mean the link was followed.
         EXPECT_FALSE(s.Preferences().contains("theme"));
         (void)s.SavePreferences({{"language", "ru"}});
       }},
      {"effort saved over a link", "preferences.json", "settings.json",
       [](Service& s) { (void)s.Slash("s1", "/effort high"); }},
      {"plan cleared through a link", "plan.md", "notes.log",
       [](Service& s) {
         // notes.log is 450 letters n, so "nnnn" in the shown plan would mean its text came
         // through the link.
         auto shown = s.Slash("s1", "/plan");
         if (shown && *shown) {
           EXPECT_EQ((*shown)->text.find("nnnn"), std::string::npos);
         }
         (void)s.Slash("s1", "/plan clear");
       }},
      {"a text saved into a linked exports folder", "exports", "",
       [this](Service&) { (void)SaveText(state(), "a.txt", "text"); }},
      {"a document exported into a linked exports folder", "exports", "",
       [](Service& s) {
         (void)s.Export(Context::Background(), ExportRequest{.format = "docx", .text = "t"});
       }},
      {"a document exported into a linked sub-folder", "exports/sub", "",
       [](Service& s) {
         (void)s.Export(Context::Background(),
                        ExportRequest{.format = "docx", .text = "t", .dir = "sub"});
       }},
      {"recognised text saved into a linked ocr folder", "ocr", "",
       [](Service& s) { (void)s.OCRTextSave("scan", "text"); }},
      {"the crash file set up over a link", "panic-crash.log", "notes.log",
       [this](Service&) {
         // Installed and released within the case, so the gate no longer holds the file when the
         // snapshots are compared.
         diag::CrashGate::Get().Install(state());
         diag::CrashGate::Get().Release();
       }},
  };
  ExpectHomeUntouched(cases, [](const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
  });
}

// A hard link passes every check for symbolic links: the state file is the
// user's file itself. Nothing the service does at start or later changes it.
TEST_F(AppStateLinksTest, NothingOutsideChangesThroughAHardLinkInTheStateFolder) {
  // Only files are linked here, as file systems generally do not allow hard links to folders.
  const Case cases[] = {
      {"start with a hard-linked findings registry", "registry.json", "settings.json",
       [](Service&) {}},
      {"start with a hard-linked registry lock", "registry.lock", "notes.log", [](Service&) {}},
      {"start with a hard-linked backlog", "backlog.json", "settings.json", [](Service&) {}},
      {"feedback into a hard-linked decisions file", "context/decisions.md", "notes.log",
       [](Service& s) {
         // This case must fail openly and name the cause. A failed ASSERT leaves just this lambda,
         // so the service is still closed and home/ still compared.
         base::Result<> r = s.Feedback("good", "positive");
         ASSERT_FALSE(r.has_value());
         EXPECT_THAT(r.error().What(), ::testing::HasSubstr("hard link"));
       }},
      {"preferences saved over a hard link", "preferences.json", "settings.json",
       [](Service& s) {
         (void)s.SavePreferences({{"language", "ru"}});
       }},
      {"plan cleared over a hard link", "plan.md", "notes.log",
       [](Service& s) { (void)s.Slash("s1", "/plan clear"); }},
      {"the crash file set up over a hard link", "panic-crash.log", "notes.log",
       [this](Service&) {
         // The gate must install even so, and the user's text already in the linked file must not
         // be taken for a crash waiting to be swept.
         ASSERT_TRUE(diag::CrashGate::Get().Install(state()));
         EXPECT_FALSE(diag::CrashGate::Get().SweepPending());
         diag::CrashGate::Get().Release();
       }},
  };
  // A hard link needs an existing target on the same file system; home/ and the workspace share
  // dir_, and MakeHome has run by then.
  ExpectHomeUntouched(cases, [](const fs::path& target, const fs::path& link) {
    fs::create_hard_link(target, link);
  });
}

}  // namespace
}  // namespace quorel::app
