/*
 * Exercises the file helpers on a real file system: replacing a file as a whole, reading under a
 * byte cap, appending one line at a time and splitting a path into a root and a relative part. The
 * write tests check the result together with what is left on disk, and many compare a folder
 * listing too, because a stray temporary file would show only there. Two tests change state of the
 * whole process, the umask and the file size limit, and restore it before asserting on the result,
 * since a failed ASSERT leaves the test at once.
 */
#include "internal/base/file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type bits: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot files are listed too, so a hidden temporary file cannot slip past.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicTest, ReplacesContentAndKeepsTheOldMode) {
  // None of these modes equals the 0644 passed below, so applying the argument to an existing file
  // would fail each round.
  for (mode_t mode : {0600, 0755, 0640}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    // The old text is longer than the new one: overwriting in place without truncating would leave
    // its tail behind.
    fs::path path = dir.Write("state.json", "old content that is longer");
    // chmod ignores the umask, so the file starts with exactly this mode.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);

    ASSERT_TRUE(WriteFileAtomic(path, "new", 0644).has_value());
    EXPECT_EQ(dir.Read("state.json"), "new");
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomicTest, CreatesANewFileWithTheGivenModeLessUmask) {
  TempDir dir;
  // Fixes the umask so the expected modes do not depend on the shell that runs the test.
  mode_t old_umask = ::umask(022);
  Result<> secret = WriteFileAtomic(dir / "key", "k", 0600);
  Result<> plain = WriteFileAtomic(dir / "settings.json", "{}", 0666);
  ::umask(old_umask);
  ASSERT_TRUE(secret.has_value()) << secret.error().What();
  ASSERT_TRUE(plain.has_value()) << plain.error().What();
  EXPECT_EQ(ModeOf(dir / "key"), 0600u);
  // 0666 with the bits of 022 cleared is 0644. The 0600 of the other file shares no bits with 022
  // and stays whole.
  EXPECT_EQ(ModeOf(dir / "settings.json"), 0644u);
  EXPECT_EQ(dir.Read("key"), "k");
}

TEST(WriteFileAtomicTest, LongestFileNameStillGetsATemporaryName) {
  TempDir dir;
  // A multi-byte character straddles the cut the temporary name needs.
  std::string name = std::string(236, 'a') + "\xc3\xa9" + std::string(17, 'b');
  // 236 + 2 + 17 = 255 bytes, the usual limit for one name on Linux. Adding even one byte to this
  // name would make it too long, so the temporary name cannot simply extend it.
  ASSERT_EQ(name.size(), 255u);
  ASSERT_TRUE(WriteFileAtomic(dir / name, "data").has_value());
  EXPECT_EQ(dir.Read(name), "data");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{name});
}

TEST(WriteFileAtomicTest, ReplacesTheFileASymlinkPointsToAndKeepsTheLink) {
  TempDir dir;
  fs::path real = dir.Write("real/config.json", "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_directories(dir / "links");
  // A relative link, resolved against the link's own folder, through a second link.
  fs::create_symlink("../real/config.json", dir / "links/first");
  fs::create_symlink("first", dir / "links/second");

  ASSERT_TRUE(WriteFileAtomic(dir / "links/second", "new").has_value());
  EXPECT_EQ(dir.Read("real/config.json"), "new");
  // The mode kept is that of the file at the end of the chain, not of a link.
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_TRUE(fs::is_symlink(dir / "links/first"));
  EXPECT_TRUE(fs::is_symlink(dir / "links/second"));
  // Had the rename hit a link, or the temporary file stayed beside it, this folder or the link
  // checks above would show it.
  EXPECT_EQ(Entries(dir / "links"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"config.json"});

  // A dangling link gets its target created.
  fs::create_symlink("made.json", dir / "links/dangling");
  ASSERT_TRUE(WriteFileAtomic(dir / "links/dangling", "made").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "links/dangling"));
  EXPECT_EQ(dir.Read("links/made.json"), "made");
}

TEST(WriteFileAtomicTest, SymlinkLoopIsAnError) {
  TempDir dir;
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  // a leads to b and b back to a, so resolving never reaches a file. The error names the path the
  // caller gave.
  Result<> r = WriteFileAtomic(dir / "a", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(),
            "write " + (dir / "a").string() + ": Too many levels of symbolic links");
}

// Failures that can be provoked even as root, which ignores permission bits.
TEST(WriteFileAtomicTest, FailureLeavesTheOldStateAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::string target;  // relative to the folder
    std::string want_reason;
    // Null means that only the message is checked, not the kind of error.
    const ErrorId* want_id;
  };
  const std::vector<Case> cases = {
      // rename() cannot put a file over a folder: the temporary file exists by then.
      {"target is a folder", "taken", "Is a directory", nullptr},
      {"parent is a file", "plain/child.json", "Not a directory", nullptr},
      {"parent is missing", "missing/child.json", "No such file or directory", &kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("taken/inside.txt", "keep me");
    dir.Write("plain", "plain file");
    // Taken after the setup and compared after the failure, so it also shows that the missing
    // parent folder was not created.
    std::vector<std::string> before = Entries(dir.path());

    Result<> r = WriteFileAtomic(dir / c.target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "write " + (dir / c.target).string() + ": " + c.want_reason);
    if (c.want_id != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.want_id));
    }
    EXPECT_EQ(Entries(dir.path()), before);
    EXPECT_EQ(Entries(dir / "taken"), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(dir.Read("taken/inside.txt"), "keep me");
    EXPECT_EQ(dir.Read("plain"), "plain file");
  }
}

TEST(WriteFileAtomicTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  fs::path path = dir.Write("state.json", "old");
  // The file size limit makes write() fail part way (EFBIG), whoever runs the test.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit drops. The hard limit stays, so an ordinary user can raise the soft one
  // again afterwards.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process. It must be ignored before the limit applies, so that
  // write() returns EFBIG instead.
  sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 1 << 20 is 1048576 bytes, far beyond the 4096 allowed.
  Result<> r = WriteFileAtomic(path, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "write " + path.string() + ": File too large");
  EXPECT_EQ(dir.Read("state.json"), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, ReadOnlyFolderIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::path path = dir.Write("ro/state.json", "old");
  // 0555 takes away the right to create or rename entries in the folder. The file's own mode is
  // untouched, so the refusal comes from the folder.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  Result<> r = WriteFileAtomic(path, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kPermissionDenied));
  EXPECT_EQ(r.error().What(), "write " + path.string() + ": Permission denied");
  EXPECT_EQ(dir.Read("ro/state.json"), "old");
  EXPECT_EQ(Entries(dir / "ro"), std::vector<std::string>{"state.json"});
}

TEST(ReadFileTest, ReadsWholeFilesUpToTheCap) {
  TempDir dir;
  dir.Write("empty", "");
  dir.Write("ten", "0123456789");
  struct Case {
    std::string name;
    size_t max_bytes;
    std::string want;           // when no error is expected
    const ErrorId* want_error;  // nullptr: success
  };
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9, and an empty file
  // passes with a cap of 0.
  const std::vector<Case> cases = {
      {"empty", 0, "", nullptr},           {"ten", 10, "0123456789", nullptr},
      {"ten", 100, "0123456789", nullptr}, {"ten", 9, "", &kTooLarge},
      {"absent", 100, "", &kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " max " + std::to_string(c.max_bytes));
    Result<std::string> r = ReadFile(dir / c.name, c.max_bytes);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.want_error)) << r.error().What();
    }
  }
  Result<std::string> big = ReadFile(dir / "ten", 9);
  EXPECT_EQ(big.error().What(), "read " + (dir / "ten").string() + ": file is larger than 9 bytes");
  Result<std::string> absent = ReadFile(dir / "absent", 9);
  EXPECT_EQ(absent.error().What(),
            "read " + (dir / "absent").string() + ": No such file or directory");
}

TEST(ReadFileTest, FilesWithoutATrueSizeAreCappedWhileRead) {
  // /proc files report size 0; the cap still applies to what is read.
  Result<std::string> whole = ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().What();
  // A reader that trusted the reported size of 0 would return an empty string here.
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
  Result<std::string> capped = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().Is(kTooLarge));
}

TEST(ReadFileTest, FoldersAndPipesAreErrorsNotHangs) {
  TempDir dir;
  Result<std::string> folder = ReadFile(dir.path(), 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().What(), "read " + dir.path().string() + ": Is a directory");

  // Nobody opens the pipe for writing, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  Result<std::string> pipe = ReadFile(dir / "pipe", 100);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().What(), "read " + (dir / "pipe").string() + ": not a regular file");
}

TEST(AppendLineTest, AppendsRecordsAndMendsATornLastLine) {
  TempDir dir;
  fs::path path = dir / "history.jsonl";
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(AppendLine(path, R"({"n":1})", 0600).has_value());
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(AppendLine(path, R"({"n":2})").has_value());
  // The records were passed without a line end, so the newline after each comes from AppendLine.
  EXPECT_EQ(dir.Read("history.jsonl"), "{\"n\":1}\n{\"n\":2}\n");

  // A crash left half a record: the next one starts on a line of its own.
  dir.Write("torn.jsonl", "{\"n\":1}\n{\"n\":");
  // The file does not end in a newline, so one is added before the record. The torn half stays as
  // a line of its own and is not removed.
  ASSERT_TRUE(AppendLine(dir / "torn.jsonl", R"({"n":3})").has_value());
  EXPECT_EQ(dir.Read("torn.jsonl"), "{\"n\":1}\n{\"n\":\n{\"n\":3}\n");
}

TEST(AppendLineTest, LineBreaksAndMissingFoldersAreErrors) {
  TempDir dir;
  Result<> broken = AppendLine(dir / "a.jsonl", "one\ntwo");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Is(kInvalidArgument));
  // The text is refused before the file is created.
  EXPECT_FALSE(Exists(dir / "a.jsonl"));

  Result<> missing = AppendLine(dir / "no/a.jsonl", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(missing.error().What(),
            "append " + (dir / "no/a.jsonl").string() + ": No such file or directory");
}

TEST(InStateFolderTest, RootsAtTheNearestStateFolderElseTheParent) {
  struct Case {
    std::string_view path, root, relative;
  };
  // The last .quorel folder above the final name wins, as the nested case shows. When .quorel is
  // itself the final name, its parent is the root, and a bare name gets "." as its root. A
  // trailing slash does not count as a further name.
  const Case cases[] = {
      {"/w/.quorel/errors", "/w/.quorel", "errors"},
      {"/w/.quorel/exports/sub/a.docx", "/w/.quorel", "exports/sub/a.docx"},
      {"/w/.quorel/memory/", "/w/.quorel", "memory"},
      {"/w/.quorel/x/.quorel/y", "/w/.quorel/x/.quorel", "y"},
      {"/home/u/.config/quorel/welcome.json", "/home/u/.config/quorel", "welcome.json"},
      {"/w/.quorel", "/w", ".quorel"},
      {"plain.json", ".", "plain.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileBeneath f = InStateFolder(c.path);
    EXPECT_EQ(f.root, fs::path(c.root));
    EXPECT_EQ(f.relative, fs::path(c.relative));
    EXPECT_EQ(f.links, BeneathLinks::kNoLinks);
  }
}

}  // namespace
}  // namespace quorel::base
