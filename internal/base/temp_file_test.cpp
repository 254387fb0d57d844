/*
 * Covers the naming rule, the creation of temporary files and the sweeps, against real folders and
 * real file locks. The names from CreateTempFile are fed back to IsTempFileName, because a shape
 * the check refused would never be swept. The last test kills writers midway and shows that either
 * a later write or a tree sweep clears what they left, while files planted as foreign stay.
 */
#include "internal/base/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/killed_writer.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

namespace fs = std::filesystem;

TEST(TempFileTest, OnlyTheProgramsOwnShapesAreTempFileNames) {
  const std::string hex12 = "0123456789ab";
  const std::vector<std::string> ours = {
      ".report.docx.tmp-" + hex12,
      ".x.tmp-" + hex12,
      ".отчёт (2).pdf.tmp-" + hex12,
      ".a.tmp-b.tmp-" + hex12,
      ".docx-save-" + hex12,
      ".quorel-0123456789abcdef.tmp",
      ".notes.md.tmp-4242-0",
      ".notes.md.tmp-1-17",
  };
  for (const std::string& name : ours) EXPECT_TRUE(IsTempFileName(name)) << name;
  // Near misses among them: uppercase digits, one digit too few or too many, a missing half of
  // "<pid>-<n>", nothing before ".tmp-", or no leading dot.
  const std::vector<std::string> others = {
      "",
      ".",
      "..",
      "report.docx.tmp-" + hex12,
      ".tmp-" + hex12,
      "..tmp-" + hex12,
      ".report.docx.tmp-0123456789AB",
      ".report.docx.tmp-0123456789a",
      ".report.docx.tmp-0123456789abc",
      ".report.docx.tmp-0123456789ag",
      ".report.docx.tmp-",
      ".report.tmp-12345",
      ".report.tmp-12a-3",
      ".report.tmp--3",
      ".report.tmp-3-",
      ".docx-save-",
      ".docx-save-0123456789a",
      ".docx-save-0123456789abc",
      ".docx-save-0123456789AB",
      "docx-save-" + hex12,
      ".quorel-0123456789abcdef.tmp2",
      ".quorel-0123456789abcde.tmp",
      ".quorel-0123456789ABCDEF.tmp",
      "~$report.docx",
      ".report.docx.swp",
      ".report.docx.tmp",
  };
  for (const std::string& name : others) EXPECT_FALSE(IsTempFileName(name)) << name;
}

// What CreateTempFile makes passes the check, even for the longest names.
TEST(TempFileTest, CreatedNamesAreTempFileNamesAndFitOneElement) {
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string long_cyrillic;
  // Each letter is two bytes in UTF-8, so 120 of them and ".docx" make 245 bytes, over the 237
  // that TempBase keeps, and byte 237 falls inside a letter.
  for (int i = 0; i < 120; ++i) long_cyrillic += "ж";
  for (const std::string& name :
       {std::string("a.txt"), std::string(255, 'n'), long_cyrillic + ".docx"}) {
    Result<TempFile> temp = CreateTempFile(fd, name, 0600);
    ASSERT_TRUE(temp) << temp.error().What();
    EXPECT_TRUE(IsTempFileName(temp->name)) << temp->name;
    EXPECT_LE(temp->name.size(), 255u);
  }
  ::close(fd);
}

// A file being written is never swept, however the sweep and the writer
// meet: a writer holds its file locked from the start.
TEST(TempFileTest, ASweepLeavesAFileBeingWritten) {
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<TempFile> temp = CreateTempFile(fd, "open.txt", 0600);
  ASSERT_TRUE(temp);
  // flock ties a lock to one open of the file, so the sweep's own openat conflicts with the
  // writer's lock even inside this process.
  EXPECT_EQ(SweepTempFiles(fd), 0u);
  EXPECT_TRUE(fs::exists(dir / temp->name));
  // Closing releases the lock without removing the name, which is the state a killed writer
  // leaves.
  temp->fd.Close();
  EXPECT_EQ(SweepTempFiles(fd), 1u);
  EXPECT_FALSE(fs::exists(dir / temp->name));
  ::close(fd);
}

// Writers killed at the moment their temporary file appears leave it; the
// next write into that folder, or the next start's sweep, takes it away,
// and nothing of another program's goes with it.
TEST(TempFileTest, WhatAKilledWriterLeftGoesAtTheNextWriteOrStart) {
  // 32 MiB keeps the writer busy for a while after its temporary file appears, which is when it
  // has to be killed.
  const std::string big(32 << 20, 'x');
  struct Writer {
    const char* name;
    std::function<void(const fs::path& dir)> write;
  };
  const std::vector<Writer> writers = {
      {"WriteFileAtomic by path",
       [&](const fs::path& dir) { (void)WriteFileAtomic(dir / "state.json", big); }},
      {"WriteFileAtomic beneath",
       [&](const fs::path& dir) {
         (void)WriteFileAtomic(StateEntry(dir.parent_path(), dir.filename() / "state.json"), big);
       }},
  };
  for (const Writer& w : writers) {
    for (const bool at_start : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (at_start ? ", then a start" : ", then a write"));
      testing::TempDir root;
      const fs::path dir = root / ".quorel" / "exports";
      fs::create_directories(dir);
      testing::ForeignFiles foreign;
      testing::PlantForeignFiles(dir, foreign);
      const std::vector<std::string> left =
          testing::KillWhenTempFileAppears(dir, [&] { w.write(dir); });
      // Stops here on failure, since left[0] is read below.
      ASSERT_EQ(left.size(), 1u) << "the killed write left its temporary file";
      if (at_start) {
        // The folder "exports" lies one level below the swept one, well within depth 3. The count
        // of 1 also shows that the foreign files, the held one included, were passed over.
        EXPECT_EQ(SweepTempFileTree(InStateFolder(root / ".quorel"), 3), 1u);
      } else {
        ASSERT_TRUE(WriteFileAtomic(dir / "other.json", "{}"));
      }
      EXPECT_FALSE(fs::exists(dir / left[0]));
      for (const std::string& name : foreign.names) {
        // symlink_status looks at the entry itself, so a link would count as present even if its
        // target is missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
      }
      EXPECT_TRUE(fs::exists(dir.parent_path() / "elsewhere.txt"));
      // Once its writer is gone, the held one is a leftover too.
      foreign.KillHolder();
      SweepTempFiles(InStateFolder(dir));
      EXPECT_FALSE(fs::exists(dir / ".held.docx.tmp-0123456789ab"));
    }
  }
}

}  // namespace
}  // namespace quorel::base
