/*
 * Checks saving into the exports folder and opening files of the state folder, on real files in
 * temporary directories. The save tests look at the returned answer first and then at the disk:
 * contents, mode, names and leftovers, including those of a writer killed midway. The open tests
 * run against a shell script named xdg-open that the fixture puts first on the PATH. As OpenPath
 * does not wait for the program, they learn what it was given by polling for the record the script
 * leaves.
 */
#include "internal/app/file_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/testing/scoped_env.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/temp_file.h"
#include "internal/base/testing/killed_writer.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::app {
namespace {

using base::testing::TempDir;

std::string Read(const std::filesystem::path& p) { return *base::ReadFile(p, 1 << 20); }

// Sorted, because a directory iterator gives entries in no particular order and the caller
// compares the whole list.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

// Three saves whose names all reduce to report.txt: a climbing path, a Windows path with a data
// URL, and a plain text. They must end up numbered in the order of the calls, each with its own
// content.
TEST(SaveFileTest, LastElementOnlyAndNeverOverwritten) {
  TempDir ws;
  const std::filesystem::path state = ws / ".quorel";
  nlohmann::json r = SaveFile(state, "../../etc/report.txt", base::EncodeBase64("first"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["path"], (state / "exports/report.txt").string());
  r = SaveFile(state, "C:\\Users\\me\\report.txt", "data:text/plain;base64," +
                                                       base::EncodeBase64("second"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["path"], (state / "exports/report (2).txt").string());
  base::Result<std::filesystem::path> t = SaveText(state, "report.txt", "third");
  ASSERT_TRUE(t.has_value()) << t.error().What();
  EXPECT_EQ(*t, state / "exports/report (3).txt");
  EXPECT_EQ(Read(state / "exports/report.txt"), "first");
  EXPECT_EQ(Read(state / "exports/report (2).txt"), "second");
  EXPECT_EQ(Read(state / "exports/report (3).txt"), "third");
  struct stat st {};
  ASSERT_EQ(::stat((state / "exports/report.txt").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. The expected mode follows the environment: a mask of 022 gives 0644, 027 gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // Nothing temporary is left beside the exports.
  EXPECT_EQ(Names(state / "exports"),
            (std::vector<std::string>{"report (2).txt", "report (3).txt", "report.txt"}));
}

// An export or a saved text killed while its file is written leaves its
// temporary copy; the next write into the folder, or the next start's
// sweep, takes it away, and no file of another program's goes with it.
TEST(SaveFileTest, WhatAKilledWriteLeftGoesAtTheNextWriteOrStart) {
  // 32 MiB stays under the 50 MiB limit yet takes long enough to write that the kill can land
  // while the temporary file exists.
  const std::string big(32 << 20, 'x');
  for (const bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "then a start" : "then a write");
    TempDir dir;
    const std::filesystem::path state = dir / ".quorel";
    const std::filesystem::path exports = state / "exports";
    std::filesystem::create_directories(exports);
    base::testing::ForeignFiles foreign;
    base::testing::PlantForeignFiles(exports, foreign);
    const std::vector<std::string> left = base::testing::KillWhenTempFileAppears(
        exports, [&] { (void)SaveText(state, "отчёт.txt", big); });
    ASSERT_EQ(left.size(), 1u);
    if (at_start) {
      // The sweep starts at the state folder while the leftover lies in exports below it, so it
      // has to descend. A count of 1 shows that the planted foreign files were not taken.
      EXPECT_EQ(base::SweepTempFileTree(base::InStateFolder(state), 3), 1u);
    } else {
      // The name differs from the killed write's, so the cleaning cannot depend on writing the
      // same file again.
      ASSERT_TRUE(WriteNewFile(base::InStateFolder(exports), "a.pdf", "%PDF-"));
    }
    EXPECT_FALSE(std::filesystem::exists(exports / left[0]));
    for (const std::string& name : foreign.names) {
      // symlink_status looks at the entry itself, so a planted link counts as present even if its
      // target does not exist.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(exports / name)))
          << name;
    }
  }
}

// "YQ==" is valid base64 for "a", so the first four cases can fail on the name alone. A `want`
// ending in "*" is compared as a prefix, the rest exactly. The last case decodes to one byte more
// than 50 MiB.
TEST(SaveFileTest, RefusedNamesAndData) {
  TempDir ws;
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" \t", "YQ==", "filename обязателен"},
      {".", "YQ==", "недопустимое имя файла"},
      {"a/..", "YQ==", "недопустимое имя файла"},
      {"a/./", "YQ==", "недопустимое имя файла"},
      {"a.txt", "YQ=*", "некорректный base64: *"},
      {"a.txt", base::EncodeBase64(std::string(50 * 1024 * 1024 + 1, 'a')),
       "файл больше лимита (50 МБ)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json r = SaveFile(ws / ".quorel", c.name, c.data);
    ASSERT_EQ(r["ok"], false);
    const std::string got = r["error"];
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // None of the refusals may have created the folder: name and data are checked before the disk is
  // touched.
  EXPECT_FALSE(std::filesystem::exists(ws / ".quorel/exports"));
  // A state folder that cannot be made.
  ASSERT_TRUE(base::WriteFileAtomic(ws / "file", "x").has_value());
  // The state folder's path is a regular file here, so no exports folder can be made beneath it
  // and the failure comes from the write, with its "save: " prefix.
  const nlohmann::json r = SaveFile(ws / "file", "a.txt", "YQ==");
  ASSERT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("save: ")) << r.dump();
}

// A fake xdg-open first on the PATH: records its arguments in a file.
class OpenPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_ / "x");
    // The script writes its arguments to a temporary name and then renames it, so once
    // xdg-open.args exists it is complete. "$0" is the script's own path, which puts the record
    // into bin_.
    ASSERT_TRUE(base::WriteFileAtomic(bin_ / "xdg-open",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                                      "mv \"$0.args.tmp\" \"$0.args\"\n",
                                      0755)
                    .has_value());
    // The usual folders stay behind the fake's, since the script itself needs mv.
    env_.Set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    std::filesystem::create_directories(state() / "exports/sub");
    std::filesystem::create_directories(state() / "ocr");
  }
  std::filesystem::path state() const { return ws_ / ".quorel"; }
  void Put(const std::filesystem::path& p) {
    ASSERT_TRUE(base::WriteFileAtomic(p, "content").has_value());
  }
  // What the fake was started with, once it has run.
  std::string Opened() {
    const std::filesystem::path args = bin_ / "xdg-open.args";
    // Waits at most 1000 x 10 ms, about ten seconds, and gives an empty string if the program
    // never ran.
    for (int i = 0; i < 1000 && !std::filesystem::exists(args); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(args)) return "";
    std::string got = Read(args);
    // Removed so that the next call waits for a new record instead of reading this one again.
    std::filesystem::remove(args);
    return got;
  }

  testing::ScopedEnv env_;
  TempDir ws_;
  TempDir bin_;
};

TEST_F(OpenPathTest, DocumentsOfTheStateFolderOpen) {
  // The space in the name shows that the path arrives as one argument: the script prints each
  // argument on its own line, so a split path would give two.
  Put(state() / "exports/Отчёт 2.docx");
  // The upper-case extension must be accepted like "txt".
  Put(state() / "ocr/scan.TXT");
  Put(ws_ / "outside.pdf");
  nlohmann::json r = OpenPath(state(), (state() / "exports/Отчёт 2.docx").string());
  ASSERT_EQ(r, (nlohmann::json{{"ok", true}})) << r.dump();
  EXPECT_EQ(Opened(), (state() / "exports/Отчёт 2.docx").string() + "\n");
  // Climbing out and back in is still inside.
  const std::string climbing = (state() / "exports/../../.quorel/ocr/scan.TXT").string();
  r = OpenPath(state(), climbing);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(Opened(), (state() / "ocr/scan.TXT").string() + "\n");
  // The exports folder itself.
  r = OpenPath(state(), (state() / "exports").string());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(Opened(), (state() / "exports").string() + "\n");
}

// Covers both ways out of the folder: a path that leaves it as written ("../outside.pdf"), and
// paths that look inside but resolve outside, through a linked file (link.pdf) or a linked folder
// (up).
TEST_F(OpenPathTest, RefusedPathsStartNothing) {
  Put(ws_ / "outside.pdf");
  Put(state() / "exports/run.sh");
  Put(state() / "exports/app.desktop");
  Put(state() / "exports/noext");
  std::filesystem::create_symlink(ws_ / "outside.pdf", state() / "exports/link.pdf");
  std::filesystem::create_symlink(ws_.path(), state() / "exports/up");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string outside = "open: путь вне каталога воркспейса";
  const std::string refused = "open: этот тип файла не открывается";
  const std::vector<Case> cases = {
      {"  ", "path обязателен"},
      {(ws_ / "outside.pdf").string(), outside},
      {(state() / "../outside.pdf").string(), outside},
      {(state() / "exports/link.pdf").string(), outside},
      {(state() / "exports/up/outside.pdf").string(), outside},
      {(state() / "exports/missing.pdf").string(), "open: файл не найден"},
      {(state() / "exports/run.sh").string(), refused},
      {(state() / "exports/app.desktop").string(), refused},
      {(state() / "exports/noext").string(), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenPath(state(), c.path), (nlohmann::json{{"ok", false}, {"error", c.want}}));
  }
  // Nothing in this test removes the record, so one look at the end covers all the cases above.
  EXPECT_FALSE(std::filesystem::exists(bin_ / "xdg-open.args"));
}

}  // namespace
}  // namespace quorel::app
