#include "desktop/bindings/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SaveExportTextTest, WritesIntoTheExportsFolderOnly) {
  base::testing::TempDir ws;
  struct Case {
    std::string name;
    std::string want_file;  // below .quorel/exports; empty: refused
    std::string want_error;
  };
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
  EXPECT_FALSE(fs::exists(ws.path() / "outside.json"));
  EXPECT_FALSE(SaveExportText("", "a.json", "x"));
}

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
