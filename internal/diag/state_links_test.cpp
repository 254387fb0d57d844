// Links planted in the state folder (a cloned or unpacked workspace, or an
// earlier model command, can leave them there): nothing the diagnostics do at
// start or later opens, truncates, lists, writes or deletes through them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/folder_snapshot.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/diag/admin.h"
#include "internal/diag/capture.h"
#include "internal/diag/client_id.h"
#include "internal/diag/crash.h"
#include "internal/diag/outbox.h"
#include "internal/findings/store.h"

namespace quorel::diag {
namespace {

namespace fs = std::filesystem;
using base::testing::FolderSnapshot;
using base::testing::ScopedEnvVar;
using base::testing::TempDir;

// Each case gets a home/ whose contents must not change and, apart from it, the state folder
// ws/.quorel in which one link to home/ is planted.
class DiagStateLinksTest : public ::testing::Test {
 protected:
  // The user's own files elsewhere: a settings file two months old, a log of
  // 450 bytes, a key.
  void MakeHome() {
    // Starting over for each case keeps damage done by one case from being blamed on the next.
    fs::remove_all(home());
    fs::last_write_time(dir_.Write("home/settings.json", R"({"theme":"dark"})"),
                        fs::file_time_type::clock::now() - std::chrono::hours(60 * 24));
    // Carries the same suffix as the mark file in the cases below and is back-dated 60 days, so a
    // sweep that followed the diag-sent link would find an old mark here.
    fs::last_write_time(dir_.Write("home/old.mark", "{}"),
                        fs::file_time_type::clock::now() - std::chrono::hours(60 * 24));
    dir_.Write("home/notes.log", std::string(450, 'n'));
    dir_.Write("home/key", std::string(40, 'k'));
  }
  // Runs even when a case stops before its own Release, so the shared gate does not stay installed
  // after the test.
  void TearDown() override { CrashGate::Get().Release(); }
  fs::path state() const { return dir_ / "ws/.quorel"; }
  fs::path home() const { return dir_ / "home"; }

  TempDir dir_;
};

// Every case plants one link, runs one operation and compares home/ before and after. Most results
// are ignored on purpose: an operation may refuse the link or replace it, as long as nothing
// behind it changes.
TEST_F(DiagStateLinksTest, NothingOutsideChangesThroughALinkInTheStateFolder) {
  struct Case {
    std::string_view name;
    std::string link;    // beneath the state folder
    std::string target;  // beneath home/ ("" for home/ itself)
    std::function<void()> run;
  };
  const auto now = std::chrono::system_clock::now();
  // Builds a new Outbox on each call, so its constructor also runs with the link already in place.
  auto outbox = [&] { return Outbox(state() / "errors", state() / "diag-sent"); };
  const Case cases[] = {
      {"crash log emptied at start", "panic-crash.log", "notes.log",
       [&] {
         CrashGate::Get().Install(state());
         CrashGate::Get().Release();
       }},
      {"expired artifacts removed at start", "errors", "", [&] { outbox().RemoveExpired(now); }},
      {"expired marks removed at start", "diag-sent", "", [&] { outbox().RemoveExpired(now); }},
      {"pending artifacts listed and retired", "errors", "",
       [&] {
         Outbox box = outbox();
         box.PendingArtifacts(now, 32);
       }},
      {"marks written", "diag-sent", "", [&] { (void)outbox().MarkSent("settings.json", 10); }},
      {"a mark written over a linked mark", "diag-sent/settings.json.mark", "notes.log",
       [&] { (void)outbox().MarkSent("settings.json", 10); }},
      {"marks pruned", "diag-sent", "", [&] { outbox().PruneMarks(); }},
      {"an artifact captured", "errors", "",
       [&] {
         // The registry lives outside both home/ and the state folder, so only the artifact's own
         // path leads through the link.
         findings::Store registry({.dir = dir_ / "ws/registry"});
         registry.Load();
         CaptureStore capture({.errors_dir = state() / "errors", .registry = &registry});
         (void)capture.Capture({.type = "tool error", .code = "x", .message = "boom"});
       }},
      {"the installation id read and written", "client_id", "key",
       [&] {
         base::Result<std::string> id = LoadOrCreateClientID(state() / "client_id");
         ASSERT_TRUE(id) << id.error().What();
         // The linked key holds 40 letters k. An id made from its first 32 characters would equal
         // this string, so the check shows the key was not taken over as the id.
         EXPECT_NE(*id, std::string(32, 'k'));
       }},
      {"imported settings", "quorel-diag.json", "settings.json",
       [&] {
         // The workspace is not trusted by default, so DiagConfigWriteTarget names the file in
         // user_dir. That is the state folder here, which puts the target exactly on the planted
         // link.
         SettingsPlace place{.workspace = dir_ / "ws",
                             .embedded_b64 = "",
                             .exe_dir = dir_ / "bin",
                             .user_dir = state()};
         (void)DiagConfigImport(place, state(), R"({"url":"https://c.example/in"})", nullptr);
       }},
      {"imported settings' backup", "quorel-diag.json.bak", "settings.json",
       [&] {
         // A regular settings file must exist first, so that the import has something to back up
         // and comes to the linked .bak name.
         dir_.Write("ws/.quorel/quorel-diag.json", R"({"url":"https://old.example"})");
         SettingsPlace place{.workspace = dir_ / "ws",
                             .embedded_b64 = "",
                             .exe_dir = dir_ / "bin",
                             .user_dir = state()};
         (void)DiagConfigImport(place, state(), R"({"url":"https://c.example/in"})", nullptr);
       }},
  };
  // Keeps a collector URL set on the developer's machine from influencing the imports.
  ScopedEnvVar u("QUOREL_DIAG_URL", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeHome();
    // Removes a link left by the previous case without following it, since remove_all deletes
    // links themselves.
    fs::remove_all(state());
    fs::create_directories(state());
    const fs::path link = state() / c.link;
    // Needed for the linked mark, whose parent diag-sent must be a real folder; for the other
    // cases the parent is the state folder made just above.
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target.empty() ? home() : home() / c.target, link);
    // Taken after the link is planted and right before the operation, so any difference comes from
    // the operation alone.
    const auto before = FolderSnapshot(home());
    base::testing::LogCapture quiet;
    c.run();
    EXPECT_EQ(FolderSnapshot(home()), before);
  }
}

}  // namespace
}  // namespace quorel::diag
