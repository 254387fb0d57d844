/*
 * Tests the text helpers on literal strings, and listing and loading on real files. The fixture
 * gives each test two temporary folders, one as the workspace and one as the user configuration
 * folder, which the code finds through XDG_CONFIG_HOME. Tests write SKILL.md files into either one
 * and compare what List, Load and Store return, error texts included. The environment variable
 * belongs to the whole process, so these tests must not run side by side in threads.
 */
#include "internal/skills/skills.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A workspace and a per-user configuration folder of its own for each test.
class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer from getenv.
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is not the same as an empty one, so it is unset again rather than set to
    // "".
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Returns the path of the written file, to compare with Skill::path.
  fs::path Workspace(std::string_view skill, std::string_view content) {
    return workspace_.Write(".quorel/skills/" + std::string(skill) + "/SKILL.md", content);
  }
  fs::path Personal(std::string_view skill, std::string_view content) {
    return config_.Write("quorel/skills/" + std::string(skill) + "/SKILL.md", content);
  }
  const fs::path& root() const { return workspace_.path(); }

  base::testing::TempDir workspace_;
  base::testing::TempDir config_;
  std::optional<std::string> saved_;
};

// Keeps the order of the list, so ElementsAre checks the sorting too.
std::vector<std::string> Names(const std::vector<Skill>& skills) {
  std::vector<std::string> names;
  for (const Skill& s : skills) names.push_back(s.name);
  return names;
}

TEST(SplitFrontMatterTest, Forms) {
  struct Case {
    std::string_view text;
    std::map<std::string, std::string> keys;
    std::string_view body;
  };
  // The long case packs several rules together: the second "name" wins, ": v" has no key and "k:"
  // no value, a line without a colon is passed over, and "---tail" still closes the block. "--- "
  // with a trailing space does not open one, so that text stays whole.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nName: \"Docs Writer\"\ndescription: 'Writes docs'\n---\nbody",
       {{"name", "Docs Writer"}, {"description", "Writes docs"}},
       "body"},
      {"---\r\nname: x\r\n---\r\nbody\r\n", {{"name", "x"}}, "body\r\n"},
      {"---\nname: never closed\nbody", {}, "---\nname: never closed\nbody"},
      {"\xEF\xBB\xBF---\n---\nbody", {}, "body"},
      {"--- \nname: x\n---\nb", {}, "--- \nname: x\n---\nb"},
      {"---\nname: a\nname: b\n: v\nk:\nno colon\nurl: http://x\n---tail\nrest",
       {{"name", "b"}, {"url", "http://x"}},
       "tail\nrest"},
      {"plain text", {}, "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FrontMatter fm = SplitFrontMatter(c.text);
    EXPECT_EQ(fm.keys, c.keys);
    EXPECT_EQ(fm.body, c.body);
  }
}

TEST(OneLineTest, CollapsesSpaceAndCuts) {
  // A limit of 0 means no cut.
  EXPECT_EQ(OneLine("  a \n\t b  c ", 0), "a b c");
  EXPECT_EQ(OneLine("abc def", 4), "abc…");
  // These letters take two bytes each, so a limit counted in bytes would cut earlier.
  EXPECT_EQ(OneLine("жжж жжж", 5), "жжж ж…");
  EXPECT_EQ(OneLine("short", 10), "short");
}

TEST_F(SkillsTest, AFolderWithoutFrontMatterIsNamedAfterItself) {
  const std::string text = "# Deploy\n\n  Ship it carefully.  \nMore.\n";
  const fs::path path = Workspace("deploy", text);
  const std::vector<Skill> skills = List(root());
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(
      skills[0],
      (Skill{
          .name = "deploy", .description = "Ship it carefully.", .dir = "deploy", .path = path}));
  // Without front matter the body is the entire file, heading and spaces included.
  EXPECT_EQ(*Load(root(), " DEPLOY "), text);
}

TEST_F(SkillsTest, FrontMatterNamesAndTheFolderNameBothLoad) {
  Workspace("pdf-tools", "---\nNAME: \"PDF Maker\"\ndescription: Makes PDFs\n---\nUse pandoc.\n");
  Workspace("unclosed", "---\nname: ghost\nBody line\n");
  const std::vector<Skill> skills = List(root());
  EXPECT_THAT(Names(skills), ElementsAre("PDF Maker", "unclosed"));
  EXPECT_EQ(skills[0].description, "Makes PDFs");
  // The block never closes, so the whole text is the body and its first plain line is the "---"
  // itself. For the same reason "ghost" is not taken as the name.
  EXPECT_EQ(skills[1].description, "---");
  EXPECT_EQ(*Load(root(), "pdf maker"), "Use pandoc.\n");
  EXPECT_EQ(*Load(root(), "PDF-TOOLS"), "Use pandoc.\n");
  EXPECT_EQ(*Load(root(), "unclosed"), "---\nname: ghost\nBody line\n");
}

TEST_F(SkillsTest, AWorkspaceSkillReplacesAPersonalOneOfTheSameName) {
  Personal("mine", "---\nname: Review\ndescription: personal\n---\nP");
  Personal("other", "---\nname: Alpha\n---\nA");
  const fs::path ws = Workspace("ws", "---\nname: review\ndescription: workspace\n---\nW");
  const std::vector<Skill> skills = List(root());
  // "Review" and "review" share one key, and the workspace spelling survives. Capitals sort first,
  // so "Alpha" leads.
  EXPECT_THAT(Names(skills), ElementsAre("Alpha", "review"));
  EXPECT_EQ(skills[1].description, "workspace");
  EXPECT_EQ(skills[1].path, ws);
  EXPECT_EQ(*Load(root(), "REVIEW"), "W");
}

TEST_F(SkillsTest, TheSizeLimitAppliesToLoadingOnly) {
  const std::string heading = "---\nname: big\n---\n";
  // The file is one byte over the limit although its body is 18 bytes shorter than the file, which
  // shows that the front matter counts.
  Workspace("big", heading + std::string(kMaxBodyBytes + 1 - heading.size(), 'x'));
  // Exactly at the limit, which still loads.
  Workspace("edge", std::string(kMaxBodyBytes, 'y'));
  EXPECT_THAT(Names(List(root())), ElementsAre("big", "edge"));
  base::Result<std::string> big = Load(root(), "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "skill \"big\" is 262145 bytes, over the 262144-byte limit");
  base::Result<std::string> edge = Load(root(), "edge");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size(), kMaxBodyBytes);
}

TEST_F(SkillsTest, ALongFirstLineIsCutForTheDescription) {
  std::string line;
  // The space is the 160th character, so the cut ends on it and trimming leaves 159 letters before
  // the "…".
  for (int i = 0; i < 200; ++i) line += i == 159 ? ' ' : 'w';
  Workspace("long", "#title\n\n" + line + "\n");
  EXPECT_EQ(List(root())[0].description, std::string(159, 'w') + "…");
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ш";
  // Writes the same file again; the next List must show the new text, as nothing is cached.
  Workspace("long", cyrillic);
  std::string want;
  for (int i = 0; i < 160; ++i) want += "ш";
  EXPECT_EQ(List(root())[0].description, want + "…");
}

TEST_F(SkillsTest, LoadErrorsNameWhatIsThere) {
  base::Result<std::string> none = Load(root(), "x");
  ASSERT_FALSE(none);
  // Neither folder has been created, yet both are named, the personal one first.
  EXPECT_EQ(none.error().What(), "no skills are installed (looked in " +
                                     (config_.path() / "quorel/skills").string() + ", " +
                                     (root() / ".quorel/skills").string() + ")");

  // Written in reverse order, so "a, b" in the message comes from sorting.
  Workspace("b", "B");
  Workspace("a", "A");
  base::Result<std::string> missing = Load(root(), "Zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "no skill named \"Zed\" (available: a, b)");
}

TEST_F(SkillsTest, OnlyRealFoldersAndFilesOfTheWorkspaceCount) {
  const fs::path secret = config_.Write("secret.txt", "private key material");
  workspace_.Write(".quorel/skills/stray.md", "not a folder");
  // A folder without a SKILL.md is skipped without an error.
  fs::create_directories(root() / ".quorel/skills/empty");
  fs::create_directories(root() / ".quorel/skills/linked");
  // A real folder whose SKILL.md is a link: the open itself refuses it.
  fs::create_symlink(secret, root() / ".quorel/skills/linked/SKILL.md");
  // Here the folder is the link, which ListDir drops before it opens anything.
  fs::create_directory_symlink(config_.path(), root() / ".quorel/skills/folder-link");
  Workspace("real", "R");
  EXPECT_THAT(Names(List(root())), ElementsAre("real"));

  // The user's own folder may link to files kept elsewhere.
  fs::create_directories(config_.path() / "quorel/skills/shared");
  fs::create_symlink(secret, config_.path() / "quorel/skills/shared/SKILL.md");
  EXPECT_THAT(Names(List(root())), ElementsAre("real", "shared"));
  // Load decides about links again by itself, so it is checked apart from List.
  EXPECT_EQ(*Load(root(), "shared"), "private key material");
}

TEST_F(SkillsTest, TheStoreRefusesABlankBody) {
  // The body is "  \n", blank only once trimmed.
  Workspace("blank", "---\nname: blank\n---\n  \n");
  Workspace("fine", "do it");
  Store store(root());
  base::Result<std::string> blank = store.LoadBody("blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().What(), "skill \"blank\" has an empty body");
  EXPECT_EQ(*store.LoadBody("fine"), "do it");
  // The blank skill is still listed; only loading it through the store fails.
  EXPECT_EQ(store.List().size(), 2u);
}

}  // namespace
}  // namespace quorel::skills
