/*
 * Exercises the recent lists, and at the end the file of handler choices, on real files in
 * temporary folders. The tests of a module's own list name an absent desktop file, so the list of
 * whoever runs them stays out of it. A store reads its file only once, which is why a second store
 * on the same root is opened to see what was saved or changed on disk.
 */
#include "internal/modules/recent.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/modules/choice.h"

namespace quorel::modules {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using Paths = std::vector<std::string>;

TEST(RecentTest, OwnListKeepsTenNewestFirstAndIsSaved) {
  TempDir root;
  RecentStore store(root.path(), root / "none.xbel");
  store.Record("ed", "/a.docx");
  store.Record("ed", "/A.docx");
  store.Record("ed", "/a.docx");
  // Recording "/a.docx" again moved it to the front, while "/A.docx" stays an entry of its own.
  EXPECT_EQ(store.Documents("ed"), (Paths{"/a.docx", "/A.docx"}));
  // Eleven new paths, "/0" to "/10", for ten places: "/0" and both documents above fall out.
  for (int i = 0; i < 11; ++i) store.Record("ed", "/" + std::to_string(i));
  Paths list = store.Documents("ed");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front(), "/10");
  EXPECT_EQ(list.back(), "/1");
  EXPECT_TRUE(root.Read(".recent.json").starts_with("{\n  \"modules\": {\n    \"ed\": [\n"));

  RecentStore again(root.path(), root / "none.xbel");
  EXPECT_EQ(again.Documents("ed"), list);
  again.Forget("ed");
  // "ed" was the only module, so forgetting it removes the file itself.
  EXPECT_FALSE(fs::exists(root / ".recent.json"));
}

TEST(RecentTest, LoadingCutsLongLists) {
  TempDir root;
  std::string many;
  for (int i = 0; i < 15; ++i)
    many += (i ? "," : "") + std::string("\"/p") + std::to_string(i) + "\"";
  root.Write(".recent.json", R"({"modules":{"ed":[)" + many + "]}}");
  RecentStore store(root.path(), root / "none.xbel");
  EXPECT_EQ(store.Documents("ed").size(), 10u);
  root.Write(".recent.json", "[broken");
  // `store` has loaded already and would not notice the broken text.
  RecentStore broken(root.path(), root / "none.xbel");
  EXPECT_TRUE(broken.Documents("ed").empty());
}

TEST(RecentTest, DesktopRecentFilesMergeByFormat) {
  TempDir dir;
  fs::path report = dir.Write("docs/Report one.docx", "x");
  fs::path notes = dir.Write("docs/notes.txt", "x");
  fs::path gone = dir / "docs/gone.docx";
  std::string xbel = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0">
  <bookmark href="file://)" +
                     dir.path().string() +
                     R"(/docs/Report%20one.docx" modified="2099-01-02T10:00:00Z"/>
  <bookmark href="file://)" +
                     notes.string() + R"(" modified="2099-01-03T10:00:00Z"/>
  <bookmark href="file://)" +
                     gone.string() + R"(" modified="2099-01-04T10:00:00Z"/>
  <bookmark href="file://)" +
                     (dir / "docs").string() + R"(" modified="2099-01-05T10:00:00Z"/>
  <bookmark href="https://example.org/a.docx"/>
  <bookmark href="file://otherhost/x.docx"/>
</xbel>)";
  // Five bookmarks point at something unusable or are told apart by date: the missing file, the
  // folder, the web address and the foreign host drop out, leaving two. Dates in 2099 lie beyond
  // the files' real times, so the attributes decide the order and the notes of 3 January precede
  // the report of 2 January.
  std::vector<OSRecentFile> files = ParseXbel(xbel);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, notes.string());
  EXPECT_EQ(files[1].path, report.string());
  EXPECT_EQ(files[1].ext, ".docx");
  EXPECT_TRUE(ParseXbel("<not xml").empty());

  // Formats are compared in lower case but with their dot, so ".DOCX" finds the report and "docx"
  // finds nothing.
  EXPECT_EQ(MergeRecent({"/own.docx"}, {".DOCX"}, files), (Paths{"/own.docx", report.string()}));
  EXPECT_EQ(MergeRecent({"/own.docx"}, {"docx"}, files), (Paths{"/own.docx"}));
  EXPECT_EQ(MergeRecent({report.string()}, {".docx"}, files), (Paths{report.string()}));
  EXPECT_EQ(MergeRecent({"/a.docx", "/A.docx", ""}, {".docx"}, {}), (Paths{"/a.docx"}));
  // Without formats even entries that differ only in case both stay.
  EXPECT_EQ(MergeRecent({"/a", "/A"}, {}, files), (Paths{"/a", "/A"}));

  fs::path xbel_file = dir.Write("recently-used.xbel", xbel);
  // The "mods" folder is never created; OSFiles does not touch the root.
  RecentStore store(dir / "mods", xbel_file);
  EXPECT_EQ(store.OSFiles().size(), 2u);
}

TEST(ChoiceTest, ForgetRemovesTheModulesChoicesAndRefusesABrokenFile) {
  TempDir dir;
  dir.Write("handlers.json", R"({".docx":"ed",".pdf":"viewer",".odt":"ed"})");
  Choice choice(dir / "handlers.json");
  // Both extensions given to "ed" go, and the other module's stays. With no file there is nothing
  // to forget: that succeeds and creates none.
  ASSERT_TRUE(choice.Forget("ed"));
  EXPECT_EQ(dir.Read("handlers.json"), "{\n  \".pdf\": \"viewer\"\n}\n");
  EXPECT_TRUE(Choice(dir / "absent.json").Forget("ed"));
  EXPECT_FALSE(fs::exists(dir / "absent.json"));

  // Valid JSON, but not an object. The call must fail with its own error kind and leave the file
  // as it was, byte for byte.
  dir.Write("handlers.json", "[1]");
  auto r = choice.Forget("viewer");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrChoiceBroken));
  EXPECT_TRUE(r.error().What().starts_with(
      "office: файл выбора обработчиков испорчен: " + (dir / "handlers.json").string() +
      ", запись отменена: "));
  EXPECT_EQ(dir.Read("handlers.json"), "[1]");
}

}  // namespace
}  // namespace quorel::modules
