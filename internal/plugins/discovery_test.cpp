/*
 * Runs discovery against a temporary tree with a workspace at ws and a program folder at
 * opt/quorel/bin. The fixture passes that folder and its parent as program roots, so the folders
 * of the real test executable are not searched. Tests write manifests, links or odd files into the
 * tree and then compare the ids found and the skipped and untrusted lists, whose order follows the
 * sorted folder names. The last test checks the choice of program roots from an executable path
 * alone.
 */
#include "internal/plugins/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::plugins {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Leaves the outer brace open until the end so that the tab part can be added: ("late", "", 1)
// gives {"id":"late","name":"","tab":{"position":1}}. Nothing is escaped, so id and name must be
// plain JSON string text.
std::string ManifestText(std::string_view id, std::string_view name = "",
                         std::optional<int> position = std::nullopt) {
  std::string out = fmt::format(R"({{"id":"{}","name":"{}")", id, name);
  if (position) out += fmt::format(R"(,"tab":{{"position":{}}})", *position);
  return out + "}";
}

std::vector<std::string> Ids(const std::vector<Manifest>& ms) {
  std::vector<std::string> ids;
  for (const Manifest& m : ms) ids.push_back(m.id);
  return ids;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    fs::create_directories(ws_path());
    fs::create_directories(bin());
  }
  fs::path ws_path() const { return tmp_ / "ws"; }
  fs::path bin() const { return tmp_ / "opt/quorel/bin"; }
  DiscoverOptions Options(bool trusted = true) const {
    return {.workspace_trusted = trusted, .program_roots = std::vector<fs::path>{bin(), bin().parent_path()}};
  }
  Discovery Run(bool trusted = true) const { return DiscoverAll(ws_path(), Options(trusted)); }

  TempDir tmp_;
};

TEST_F(DiscoveryTest, BadManifestsAreLeftOutAndTheOthersStillCount) {
  tmp_.Write("ws/a-no-id/plugin.json", R"({"name":"без id"})");
  tmp_.Write("ws/b-not-json/plugin.json", "{oops");
  tmp_.Write("ws/c-good/plugin.json", ManifestText("mailing.registry", "Реестр"));
  tmp_.Write("ws/d-wrong-type/plugin.json", R"({"id":"x","tab":{"position":"1"}})");
  fs::create_directories(ws_path() / "e-empty-folder");
  tmp_.Write("ws/f-file", "not a folder");
  Discovery d = Run();
  EXPECT_THAT(Ids(d.manifests), ElementsAre("mailing.registry"));
  // Only a, b and d hold a manifest that fails. The empty folder and the plain file are passed
  // over silently, and the letter prefixes fix the indexes used below.
  ASSERT_EQ(d.skipped.size(), 3u);
  EXPECT_EQ(d.skipped[0].path, ws_path() / "a-no-id/plugin.json");
  EXPECT_THAT(d.skipped[0].reason, HasSubstr("id is required"));
  EXPECT_EQ(d.skipped[1].path, ws_path() / "b-not-json/plugin.json");
  EXPECT_THAT(d.skipped[2].reason, HasSubstr("tab.position must be an integer"));

  LogCapture logs;
  LogSkipped(d);
  ASSERT_EQ(logs.Lines().size(), 3u);
  EXPECT_THAT(logs.Lines()[1], HasSubstr(fmt::format("⚠ plugin {}: пропущен: plugin.json: ",
                                                     (ws_path() / "b-not-json/plugin.json").string())));
}

TEST_F(DiscoveryTest, WorkspaceWinsOverTheProgramsFolderAndPositionsOrderTheList) {
  tmp_.Write("ws/mine/plugin.json", ManifestText("team-chat", "из рабочей папки", 2));
  tmp_.Write("opt/quorel/bin/teamchat/plugin.json", ManifestText("team-chat", "программы", 2));
  tmp_.Write("opt/quorel/bin/zz/plugin.json", ManifestText("late", "", 1));
  tmp_.Write("opt/quorel/extra/plugin.json", ManifestText("no-tab"));
  tmp_.Write("opt/quorel/tie-a/plugin.json", ManifestText("tie-a", "", 2));
  // Found in the order team-chat (2), late (1), no-tab, tie-a (2); the program's own team-chat is
  // dropped as a duplicate. Sorting gives 0, 1, 2, 2, with team-chat still ahead of tie-a.
  Discovery d = Run();
  // No tab sorts as 0; equal positions keep the order of discovery.
  EXPECT_THAT(Ids(d.manifests), ElementsAre("no-tab", "late", "team-chat", "tie-a"));
  EXPECT_EQ(d.manifests[2].name, "из рабочей папки");
  EXPECT_THAT(d.skipped, IsEmpty());
}

// Covers the edges of the search depth: a manifest directly in a root, one two levels down and one
// above the program's parent folder are all out of reach, as are the two reserved folder names.
TEST_F(DiscoveryTest, ManifestsOutsidePluginFoldersAreNotFound) {
  tmp_.Write("ws/plugin.json", ManifestText("at-root"));
  tmp_.Write("ws/.quorel/plugin.json", ManifestText("in-state"));
  tmp_.Write("ws/.git/plugin.json", ManifestText("in-git"));
  tmp_.Write("ws/deep/er/plugin.json", ManifestText("too-deep"));
  tmp_.Write("opt/plugin.json", ManifestText("above-the-parent"));
  Discovery d = Run();
  EXPECT_THAT(d.manifests, IsEmpty());
  EXPECT_THAT(d.skipped, IsEmpty());
}

TEST_F(DiscoveryTest, LinksNeverLeadToAManifest) {
  // A plugin folder elsewhere, reached by a link to the folder and by a link
  // to its manifest.
  tmp_.Write("elsewhere/evil/plugin.json", ManifestText("mailing.registry", "чужой"));
  fs::create_directory_symlink(tmp_ / "elsewhere/evil", ws_path() / "linked-folder");
  fs::create_directories(ws_path() / "linked-file");
  fs::create_symlink(tmp_ / "elsewhere/evil/plugin.json", ws_path() / "linked-file/plugin.json");
  // A link to a folder without a manifest is no news.
  fs::create_directory_symlink(tmp_ / "elsewhere", ws_path() / "plain-link");
  Discovery d = Run();
  EXPECT_THAT(d.manifests, IsEmpty());
  ASSERT_EQ(d.skipped.size(), 2u);
  // "linked-file" sorts before "linked-folder". Both entries carry the path inside the workspace,
  // not the place the link leads to.
  EXPECT_EQ(d.skipped[0].path, ws_path() / "linked-file/plugin.json");
  EXPECT_EQ(d.skipped[0].reason, "plugin.json — символическая ссылка");
  EXPECT_EQ(d.skipped[1].path, ws_path() / "linked-folder/plugin.json");
  EXPECT_THAT(d.skipped[1].reason, HasSubstr("символическая ссылка"));
}

TEST_F(DiscoveryTest, OddFilesAreRefusedWithoutWaitingOrReadingThemWhole) {
  fs::create_directories(ws_path() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that opened it
  // could hang here.
  ASSERT_EQ(::mkfifo((ws_path() / "fifo/plugin.json").c_str(), 0600), 0);
  fs::create_directories(ws_path() / "folder/plugin.json");
  // Trailing spaces are valid JSON, so the text would decode; only its size, kMaxManifestBytes
  // plus the manifest itself, gets it refused.
  tmp_.Write("ws/huge/plugin.json",
             ManifestText("huge") + std::string(kMaxManifestBytes, ' '));
  Discovery d = Run();
  EXPECT_THAT(d.manifests, IsEmpty());
  ASSERT_EQ(d.skipped.size(), 3u);
  EXPECT_EQ(d.skipped[0].reason, "plugin.json — не обычный файл");
  EXPECT_EQ(d.skipped[1].reason, "plugin.json — не обычный файл");
  EXPECT_EQ(d.skipped[2].path, ws_path() / "huge/plugin.json");
}

TEST_F(DiscoveryTest, AnUntrustedWorkspaceCountsOnlyTheProgramsFolders) {
  tmp_.Write("ws/mailing/plugin.json", ManifestText("mailing.registry"));
  tmp_.Write("ws/broken/plugin.json", "{");
  tmp_.Write("opt/quorel/bin/teamchat/plugin.json", ManifestText("team-chat", "", 2));
  Discovery d = Run(/*trusted=*/false);
  EXPECT_THAT(Ids(d.manifests), ElementsAre("team-chat"));
  // The broken manifest is listed here and not in skipped, because an untrusted one is set aside
  // before it is read.
  EXPECT_THAT(d.untrusted, ElementsAre(ws_path() / "broken/plugin.json",
                                       ws_path() / "mailing/plugin.json"));
  EXPECT_THAT(d.skipped, IsEmpty());
  const std::string warning = UntrustedWarning(d, "QUOREL_TRUST_WORKSPACE_CONFIG");
  EXPECT_THAT(warning, HasSubstr((ws_path() / "mailing/plugin.json").string()));
  EXPECT_THAT(warning, HasSubstr("QUOREL_TRUST_WORKSPACE_CONFIG=1"));
  EXPECT_EQ(UntrustedWarning(Run(true), "X"), "");
}

TEST_F(DiscoveryTest, EmptyOrUnreadableRootsGiveNothingOrArePassedOver) {
  tmp_.Write("opt/quorel/bin/teamchat/plugin.json", ManifestText("team-chat"));
  // An empty root ends the search before the program's folders, though team-chat is there to be
  // found; a missing root is merely passed over.
  EXPECT_THAT(Discover("", Options()), IsEmpty());
  EXPECT_THAT(Ids(Discover(tmp_ / "missing", Options())), ElementsAre("team-chat"));
  // The superuser is not held back by permission bits, so the check would prove nothing there.
  if (::geteuid() != 0) {
    tmp_.Write("ws/locked/plugin.json", ManifestText("locked"));
    fs::permissions(ws_path(), fs::perms::none);
    EXPECT_THAT(Ids(Discover(ws_path(), Options())), ElementsAre("team-chat"));
    // Gives access back so that the tree can be cleaned up afterwards.
    fs::permissions(ws_path(), fs::perms::owner_all);
  }
}

TEST(ProgramRootsTest, SharedSystemFoldersAreReplacedByTheSharedDataFolder) {
  struct Case {
    std::string_view exe;
    std::vector<fs::path> want;
  };
  // The parent is added in the first two cases and replaced by the shared data folder in the next
  // three. "/quorel" gives "/" once, since the parent of "/" is itself, and an empty path gives no
  // roots.
  const Case cases[] = {
      {"/opt/quorel/bin/quorel", {"/opt/quorel/bin", "/opt/quorel"}},
      {"/home/u/quorel/quorel", {"/home/u/quorel", "/home/u"}},
      {"/usr/bin/quorel", {"/usr/bin", "/usr/share/quorel"}},
      {"/usr/local/bin/quorel", {"/usr/local/bin", "/usr/local/share/quorel"}},
      {"/bin/quorel", {"/bin", "/usr/share/quorel"}},
      {"/quorel", {"/"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(ProgramRootsFor(c.exe), c.want);
  }
  // The running program: this test's own folder comes first.
  std::vector<fs::path> self = ProgramRoots();
  ASSERT_FALSE(self.empty());
  // Relies on the test executable being named quorel_plugins_test.
  EXPECT_TRUE(fs::exists(self[0] / "quorel_plugins_test"));
}

}  // namespace
}  // namespace quorel::plugins
