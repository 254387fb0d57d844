/*
 * Checks the workspace decision, the migration, the welcome settings and the start-up settings,
 * mostly against real files in a temporary folder. The ResolveTest cases share one folder layout
 * in which only the launch folder varies, and they chain several starts by feeding one result or
 * stored record into the next. The environment is passed in as a lookup function where the code
 * allows it; the Documents test changes the process environment and puts it back.
 */
#include "desktop/start/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/start/start_settings.h"
#include "desktop/start/welcome_settings.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(WorkspaceTest, DecisionTable) {
  using A = WorkspaceAction;
  struct Case {
    std::string stored;
    bool chosen, is_install, has_work;
    A want;
  };
  // Columns are stored, chosen, is_install and has_work. The first two rows show that a real
  // choice wins whatever the launch folder is, the "  " row that a blank path voids the choice,
  // and the rest that an unchosen path is ignored.
  const Case cases[] = {
      {"/w", true, true, true, A::kUseChoice},  {"/w", true, false, false, A::kUseChoice},
      {"  ", true, false, true, A::kUseLaunch}, {"/w", false, true, true, A::kMigrateInstall},
      {"", false, true, false, A::kFresh},      {"/w", false, false, true, A::kUseLaunch},
      {"/w", false, false, false, A::kFresh},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since every row shares one EXPECT line.
    SCOPED_TRACE(c.stored + (c.chosen ? " chosen" : "") + (c.is_install ? " install" : "") +
                 (c.has_work ? " work" : ""));
    EXPECT_EQ(DecideWorkspace(c.stored, c.chosen, c.is_install, c.has_work), c.want);
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  // Only a launch folder of tmp_/install counts as the program's own. The cfg folder is not
  // created here, so a successful write of the settings also shows that the parent folder gets
  // made.
  WorkspaceFolders Folders(const fs::path& launch) {
    return {.launch = launch,
            .install = tmp_ / "install",
            .default_dir = tmp_ / "docs/quorel",
            .welcome = tmp_ / "cfg/welcome.json"};
  }
  TempDir tmp_;
};

TEST_F(ResolveTest, ALaunchFolderWithWorkIsUsedUnlessAChoiceWasMade) {
  // Writing a file below .quorel creates that folder, which is what marks the launch folder as
  // holding work.
  tmp_.Write("project/.quorel/config.json", "{}");
  // Stored but not chosen: the launch folder wins and is written back.
  WelcomeConfig config;
  config.workspace = (tmp_ / "elsewhere").string();
  WorkspaceResolution r = ResolveWorkspace(config, Folders(tmp_ / "project"));
  EXPECT_EQ(r.source, "launch");
  EXPECT_EQ(r.path, (tmp_ / "project").string());
  EXPECT_EQ(LoadWelcomeConfig(tmp_ / "cfg/welcome.json").workspace, r.path);

  // Only the flag and the notice change; the launch folder still holds work, so this shows the
  // choice beating it. The elsewhere folder didn't exist before, and the call has to create it.
  config.workspace_chosen = true;
  config.workspace_moved_from = "/old";
  r = ResolveWorkspace(config, Folders(tmp_ / "project"));
  EXPECT_EQ(r.source, "chosen");
  EXPECT_EQ(r.path, (tmp_ / "elsewhere").string());
  EXPECT_EQ(r.moved_from, "/old");
  EXPECT_TRUE(fs::is_directory(tmp_ / "elsewhere"));

  // With an empty record and a launch folder without work, the default folder is used and created.
  r = ResolveWorkspace({}, Folders(tmp_ / "empty"));
  EXPECT_EQ(r.source, "default");
  EXPECT_EQ(r.path, (tmp_ / "docs/quorel").string());
  EXPECT_TRUE(fs::is_directory(tmp_ / "docs/quorel"));
}

TEST_F(ResolveTest, WorkMovesOutOfTheProgramFolderOnce) {
  // The entries cover the branches of the migration: two work folders, a program file, a program
  // name used as a folder, an unrelated folder, a loose file and a link.
  tmp_.Write("install/.quorel/sessions/a.json", "A");
  tmp_.Write("install/mailing/registry.json", "R");
  tmp_.Write("install/quorel", "binary");
  tmp_.Write("install/teamchat/x", "t");
  tmp_.Write("install/cache/y", "c");
  tmp_.Write("install/notes.txt", "N");
  fs::create_symlink("/etc", tmp_ / "install/link");
  // A file already in the target is never overwritten.
  tmp_.Write("docs/quorel/notes.txt", "mine");

  // Must exist before the call so that it sees the lines the migration logs.
  base::testing::LogCapture log;
  WorkspaceResolution r = ResolveWorkspace({}, Folders(tmp_ / "install"));
  EXPECT_EQ(r.source, "moved");
  EXPECT_EQ(r.path, (tmp_ / "docs/quorel").string());
  EXPECT_EQ(r.moved_from, (tmp_ / "install").string());
  // quorel and teamchat are missing here because program names are skipped silently. notes.txt is
  // missing too: a loose file whose name is taken in the target is not reported. The order is by
  // file name.
  EXPECT_EQ(r.left_behind, (std::vector<std::string>{"cache", "link"}));
  EXPECT_EQ(tmp_.Read("docs/quorel/.quorel/sessions/a.json"), "A");
  EXPECT_EQ(tmp_.Read("docs/quorel/mailing/registry.json"), "R");
  EXPECT_EQ(tmp_.Read("docs/quorel/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(tmp_ / "docs/quorel/quorel"));
  EXPECT_FALSE(fs::exists(tmp_ / "docs/quorel/teamchat"));
  EXPECT_TRUE(fs::exists(tmp_ / "install/.quorel/sessions/a.json"));  // the source stays
  EXPECT_TRUE(log.Contains("работы перенесены из"));
  WelcomeConfig stored = LoadWelcomeConfig(tmp_ / "cfg/welcome.json");
  EXPECT_EQ(stored.workspace_moved_from, (tmp_ / "install").string());

  // Started from there again: no copy, the notice stays until acknowledged.
  tmp_.Write("install/.quorel/sessions/b.json", "B");
  // The target now holds .quorel, so this start takes the early exit without copying. b.json,
  // added to the source after the first move, proves it by not turning up.
  r = ResolveWorkspace(stored, Folders(tmp_ / "install"));
  EXPECT_EQ(r.source, "moved");
  EXPECT_EQ(r.moved_from, (tmp_ / "install").string());
  EXPECT_FALSE(fs::exists(tmp_ / "docs/quorel/.quorel/sessions/b.json"));
  // Clearing changes only the file, not the stored record in memory, so the check loads it again.
  ASSERT_TRUE(ClearWorkspaceMovedFromAt(tmp_ / "cfg/welcome.json"));
  EXPECT_EQ(LoadWelcomeConfig(tmp_ / "cfg/welcome.json").workspace_moved_from, "");
}

TEST_F(ResolveTest, MigrationRefusesATargetInsideTheSource) {
  tmp_.Write("ws/.quorel/x", "1");
  auto r = MigrateWorkspaceOut(tmp_ / "ws", tmp_ / "ws/inner");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("лежит внутри рабочей"), std::string::npos);
  // The refusal has to come before the target folder is created.
  EXPECT_FALSE(fs::exists(tmp_ / "ws/inner"));
  // "ws/./" cleans to the same path as the source, which is a success with nothing to do, not a
  // target inside the source.
  auto same = MigrateWorkspaceOut(tmp_ / "ws", tmp_ / "ws/./");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_FALSE(MigrateWorkspaceOut("", tmp_ / "x"));
}

TEST(WelcomeSettingsTest, RewritesKeepForeignKeysAndMendInvalidFiles) {
  TempDir tmp;
  // zeta is a key the program doesn't know, and the keys are out of order on purpose: the rewrite
  // must keep zeta and its array while sorting the names.
  const fs::path path = tmp.Write("welcome.json", R"({"effects":"none","zeta":[1,2],"lang":"en"})");
  ASSERT_TRUE(WriteWorkspaceChoiceAt(path, "/w", "/old", true));
  EXPECT_EQ(tmp.Read("welcome.json"),
            "{\n  \"effects\": \"none\",\n  \"lang\": \"en\",\n  \"workspace\": \"/w\",\n"
            "  \"workspace_chosen\": true,\n  \"workspace_moved_from\": \"/old\",\n"
            "  \"zeta\": [\n    1,\n    2\n  ]\n}\n");
  WelcomeConfig c = LoadWelcomeConfig(path);
  EXPECT_EQ(c.effects, "none");
  EXPECT_EQ(c.lang, "en");
  EXPECT_TRUE(c.workspace_chosen);

  // Broken text loads as defaults, and the rewrite starts from an empty object, so effects, lang
  // and zeta are gone afterwards. The empty source folder leaves workspace_moved_from out.
  tmp.Write("welcome.json", "{not json");
  EXPECT_EQ(LoadWelcomeConfig(path).effects, "");
  ASSERT_TRUE(WriteWorkspaceChoiceAt(path, "/w", "", false));
  EXPECT_EQ(tmp.Read("welcome.json"),
            "{\n  \"workspace\": \"/w\",\n  \"workspace_chosen\": false\n}\n");
  EXPECT_FALSE(WriteWorkspaceChoiceAt(path, "", "", false));
  EXPECT_FALSE(WriteWorkspaceChoiceAt("", "/w", "", false));
}

TEST(WelcomeSettingsTest, DocumentsFolderFromUserDirs) {
  TempDir tmp;
  const char* old_home = std::getenv("HOME");
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied before setenv runs, because changing the environment can invalidate
  // pointers from getenv. Later the old pointers are only compared with null.
  std::string saved_home = old_home ? old_home : "", saved_cfg = old_cfg ? old_cfg : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // No user-dirs.dirs exists yet, so this is the fallback below the home folder.
  EXPECT_EQ(DocumentsDir(), tmp / "Documents");
  tmp.Write(".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(DocumentsDir(), tmp / "Dokumente");
  EXPECT_EQ(DefaultWorkspaceDir(), tmp / "Dokumente/quorel");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  if (old_cfg) ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1);
}

TEST(StartSettingsTest, EffectsAndLanguagePrecedence) {
  // The map is captured by value, so the returned lookup stays valid after env_of ends. An unset
  // variable reads as an empty string.
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  // The first argument wins, then QUOREL_FX, then the third argument, then "full". The "weird"
  // case shows that an unknown value passes through unchanged.
  EXPECT_EQ(SettleEffects("none", env_of({{"QUOREL_FX", "noAnim"}}), "full"), "none");
  EXPECT_EQ(SettleEffects("", env_of({{"QUOREL_FX", "noAnim"}}), "none"), "noAnim");
  EXPECT_EQ(SettleEffects("", env_of({}), "weird"), "weird");
  EXPECT_EQ(SettleEffects("", env_of({}), ""), "full");
  EXPECT_EQ(SettleLang("zh", env_of({{"QUOREL_LANG", "en"}}), "ru"), "zh");
  EXPECT_EQ(SettleLang("", env_of({{"QUOREL_LANG", "en"}}), "ru"), "en");
  // LANG alone doesn't override the third argument, unlike QUOREL_LANG in the line before.
  EXPECT_EQ(SettleLang("", env_of({{"LANG", "en_US.UTF-8"}}), "zh"), "zh");

  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // LANGUAGE and LC_ALL each beat LANG when both are set. German, the "C" locale and an empty
  // environment all give "ru".
  const Case cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "en_GB.UTF-8"}}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "ru"},
      {{{"LANGUAGE", "en_US:de"}, {"LANG", "zh_TW"}}, "en"},
      {{{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "en_US"}}, "zh"},
      {{{"LC_MESSAGES", "C"}}, "ru"},
      {{}, "ru"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectOsLang(env_of(c.vars)), c.want);
}

TEST(StartSettingsTest, StartupErrorLogHoldsOneLineOfThreeFields) {
  TempDir tmp;
  // The two old lines make the count below meaningful: a single newline shows that the log was
  // replaced, not appended to.
  tmp.Write("cfg/startup-error.log", "old\nold\n");
  fs::path log = WriteStartupErrorLog(tmp / "cfg", "bootstrap: broken");
  ASSERT_EQ(log, tmp / "cfg/startup-error.log");
  std::string text = tmp.Read("cfg/startup-error.log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Two tabs separate three fields, with the message last.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\t'), 2);
  EXPECT_TRUE(text.ends_with("\tbootstrap: broken\n"));
  EXPECT_EQ(WriteStartupErrorLog("", "x"), fs::path());
}

}  // namespace
}  // namespace quorel::desktop
