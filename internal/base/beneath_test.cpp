/*
 * Runs each test twice, once on the kernel's openat2 and once on the forced walk, over a temporary
 * tree with a folder `ws` to work beneath and a sibling `outside` that must stay untouched. Some
 * tests pass the open descriptor `ws_` to the functions of beneath.h; the others go through the
 * file helpers, which take a FileBeneath built directly or by StateEntry or WorkspaceEntry.
 * Refusals are often checked both by the returned error and by looking at what a link would have
 * reached. The choice of openat2 or walk holds for all later calls, so SetUp makes it before
 * opening anything and TearDown resets it.
 */
#include "internal/base/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

namespace fs = std::filesystem;

// Each test runs with the kernel's openat2 and with the walk that stands in
// for it on older kernels.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceBeneathWalkForTesting(GetParam());
    // Resolves any link in the temporary folder's own path, so that absolute link targets built
    // from root_ name the real places and the tests meet only the links they plant.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "ws/sub");
    fs::create_directories(root_ / "outside");
    dir_.Write("ws/sub/a.txt", "inside\n");
    dir_.Write("outside/secret.txt", "outside\n");
    Result<UniqueFd> folder = OpenFolder(root_ / "ws");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an
    // unopened ws_.
    ASSERT_TRUE(folder.has_value()) << folder.error().What();
    ws_ = std::move(*folder);
  }
  // The switch outlives the fixture object, so it is put back for whatever runs next in this
  // process.
  void TearDown() override { ForceBeneathWalkForTesting(false); }

  // Appends chunks of up to 256 bytes until read returns 0 at the end of the file or a negative
  // value on an error. The descriptor stays the caller's, with its offset moved to where reading
  // stopped.
  std::string ReadAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Members are destroyed in reverse order, so ws_ goes before dir_.
  testing::TempDir dir_;
  fs::path root_;
  UniqueFd ws_;
};

TEST_P(BeneathTest, OpensWhatLiesBeneath) {
  Result<UniqueFd> file = OpenBeneath(ws_.get(), "sub/a.txt", O_RDONLY);
  ASSERT_TRUE(file.has_value()) << file.error().What();
  EXPECT_EQ(ReadAll(file->get()), "inside\n");
  // Both spellings name folders: the empty path is ws_ itself, and the leading "./" and trailing
  // slash of the next one change nothing about which folder is meant.
  EXPECT_TRUE(OpenBeneath(ws_.get(), "", O_RDONLY | O_DIRECTORY).has_value());
  EXPECT_TRUE(OpenBeneath(ws_.get(), "./sub/", O_RDONLY | O_DIRECTORY).has_value());
  // A missing file must stay distinguishable from a refused path, so the kind of the error counts
  // here, not just the failure.
  Result<UniqueFd> missing = OpenBeneath(ws_.get(), "sub/none.txt", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound)) << missing.error().What();
}

TEST_P(BeneathTest, NothingLeadsOutside) {
  fs::create_symlink(root_ / "outside", root_ / "ws/abs");
  fs::create_symlink("../outside", root_ / "ws/rel");
  // This link sits one level deeper than `rel`, so it needs two ".." to leave: from ws/sub up to
  // ws, then up to root_.
  fs::create_symlink("../../outside/secret.txt", root_ / "ws/sub/file-link");
  // The paths leave in different ways: by "..", by an absolute path, by a link on the way and by a
  // link as the last element. "sub/../../outside/secret.txt" goes down one level and up two, which
  // ends one level above ws_.
  for (std::string_view path :
       {"../outside/secret.txt", "sub/../../outside/secret.txt", "/etc/passwd", "abs/secret.txt",
        "rel/secret.txt", "sub/file-link"}) {
    SCOPED_TRACE(path);
    Result<UniqueFd> opened = OpenBeneath(ws_.get(), path, O_RDONLY);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(kLeadsOutside)) << opened.error().What();
  }
  // Nor does creating a file through a link to the outside.
  Result<UniqueFd> created = OpenBeneath(ws_.get(), "rel/new.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(created.has_value());
  // The error alone would not show whether something was created before the call failed, so the
  // place the link points at is checked too.
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
  EXPECT_FALSE(MakeFoldersBeneath(ws_.get(), "rel/made", 0755).has_value());
  EXPECT_FALSE(fs::exists(root_ / "outside/made"));
}

TEST_P(BeneathTest, LinksThatStayInsideFollowOnlyWhenAllowed) {
  fs::create_symlink("sub", root_ / "ws/alias");
  // With openat2 the parameter is false and the open succeeds, through alias to sub/a.txt. With
  // the walk it is true and the same path is refused.
  Result<UniqueFd> within = OpenBeneath(ws_.get(), "alias/a.txt", O_RDONLY);
  // The walk follows no link at all.
  EXPECT_EQ(within.has_value(), !GetParam());
  // The target still lies inside ws, so only the stricter link mode can be the reason for this
  // refusal, and it must hold in both runs.
  Result<UniqueFd> none =
      OpenBeneath(ws_.get(), "alias/a.txt", O_RDONLY, 0, BeneathLinks::kNoLinks);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kLeadsOutside));
}

TEST_P(BeneathTest, ParentAndFolders) {
  ASSERT_TRUE(MakeFoldersBeneath(ws_.get(), "new/deeper", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "ws/new/deeper"));
  // file.txt was never created: only its folder is opened, and the last element comes back as a
  // name.
  Result<EntryBeneath> entry = OpenParentBeneath(ws_.get(), "new/deeper/file.txt");
  ASSERT_TRUE(entry.has_value()) << entry.error().What();
  EXPECT_EQ(entry->name, "file.txt");
  // "." and ".." name no entry within a parent folder, so there is no usable name to return.
  EXPECT_FALSE(OpenParentBeneath(ws_.get(), ".").has_value());
  EXPECT_FALSE(OpenParentBeneath(ws_.get(), "sub/..").has_value());
  dir_.Write("ws/plain", "x");
  // `plain` is a regular file, so no folder can be made below it.
  Result<> through_file = MakeFoldersBeneath(ws_.get(), "plain/x", 0755);
  ASSERT_FALSE(through_file.has_value());
}

TEST_P(BeneathTest, StateFilesStayBeneathTheirFolder) {
  // A state folder that is a link to a place outside the workspace.
  fs::create_symlink(root_ / "outside", root_ / "ws/.quorel");
  const FileBeneath todo{root_ / "ws", ".quorel/todo.json"};
  Result<> written = WriteFileAtomic(todo, "[]");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Is(kLeadsOutside));
  // The message must name the path relative to the folder, so that a reader can tell which state
  // file was refused.
  EXPECT_NE(written.error().What().find(".quorel/todo.json leads outside"), std::string::npos)
      << written.error().What();
  EXPECT_FALSE(fs::exists(root_ / "outside/todo.json"));
  EXPECT_FALSE(AppendLine(FileBeneath{root_ / "ws", ".quorel/history.jsonl"}, "{}").has_value());
  EXPECT_FALSE(fs::exists(root_ / "outside/history.jsonl"));
  // Through the link this path would reach outside/secret.txt, which exists, so the failure cannot
  // come from a missing file.
  EXPECT_FALSE(ReadFile(FileBeneath{root_ / "ws", ".quorel/secret.txt"}, 1024).has_value());

  // A state folder of its own works as usual.
  fs::remove(root_ / "ws/.quorel");
  ASSERT_TRUE(MakeFolders(FileBeneath{root_ / "ws", ".quorel"}).has_value());
  ASSERT_TRUE(WriteFileAtomic(todo, "[]").has_value());
  ASSERT_TRUE(AppendLine(FileBeneath{root_ / "ws", ".quorel/history.jsonl"}, "{}").has_value());
  Result<std::string> read = ReadFile(todo, 1024);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "[]");
}

TEST_P(BeneathTest, RemovingATreeTakesLinksButNeverWhatTheyPointAt) {
  fs::create_directories(root_ / "ws/tree/deeper/deepest");
  dir_.Write("ws/tree/a.txt", "a");
  dir_.Write("ws/tree/deeper/deepest/b.txt", "b");
  fs::create_symlink(root_ / "outside", root_ / "ws/tree/to-outside");
  fs::create_symlink(root_ / "outside/secret.txt", root_ / "ws/tree/deeper/secret-link");
  ASSERT_TRUE(RemoveTreeBeneath(ws_.get(), "tree").has_value());
  // fs::exists on a plain path follows links; symlink_status looks at the entry itself, so even a
  // dangling link left behind would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "ws/tree")));
  EXPECT_TRUE(fs::exists(root_ / "outside/secret.txt"));

  // Missing is fine; a path leading out is refused and removes nothing.
  EXPECT_TRUE(RemoveTreeBeneath(ws_.get(), "tree").has_value());
  // Here the folders on the way are missing too, not only the last element, and that is still no
  // error.
  EXPECT_TRUE(RemoveTreeBeneath(ws_.get(), "no/such/folder").has_value());
  fs::create_symlink(root_ / "outside", root_ / "ws/out");
  Result<> out = RemoveTreeBeneath(ws_.get(), "out/secret.txt");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kLeadsOutside)) << out.error().What();
  EXPECT_FALSE(RemoveTreeBeneath(ws_.get(), "../outside").has_value());
  EXPECT_TRUE(fs::exists(root_ / "outside/secret.txt"));
  // The link itself, as the last element, is removed as a link.
  ASSERT_TRUE(RemoveTreeBeneath(ws_.get(), "out").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "ws/out")));
  EXPECT_TRUE(fs::exists(root_ / "outside/secret.txt"));
}

TEST_P(BeneathTest, StateEntriesFollowNoLinkAtAll) {
  // The program's own folder with links planted in it: to the outside, to the
  // workspace beside it, and to an entry of its own.
  fs::create_directories(root_ / "ws/.quorel/real");
  dir_.Write("ws/.quorel/real/kept.json", "{}");
  fs::create_symlink(root_ / "outside", root_ / "ws/.quorel/errors");
  fs::create_symlink("../sub", root_ / "ws/.quorel/context");
  fs::create_symlink("real", root_ / "ws/.quorel/alias");
  fs::create_symlink(root_ / "outside/secret.txt", root_ / "ws/.quorel/crash.log");
  fs::create_symlink("real/kept.json", root_ / "ws/.quorel/prefs.json");
  const fs::path state = root_ / "ws/.quorel";
  // Puts every entry under the three trees the planted links can reach into one string, with the
  // contents of regular files, so that a single comparison shows a file created, removed or
  // changed. ws/sub/a.txt, for instance, adds its path, "=" and "inside". The path is made
  // relative to root_ because dir_.Read takes it that way.
  auto snapshot = [&] {
    std::string out;
    for (const fs::path& dir : {root_ / "outside", root_ / "ws/sub", state / "real"}) {
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out += e.path().string() + "=" +
               (e.is_regular_file() ? dir_.Read(fs::relative(e.path(), root_).string()) : "") +
               "\n";
      }
    }
    return out;
  };
  const std::string before = snapshot();

  struct Case {
    std::string_view name;
    std::function<bool()> op;  // whether it succeeded
  };
  // Links that stay inside, such as `alias` and prefs.json, must be refused just like those
  // leading out. Many of the paths would reach something that exists, such as outside/secret.txt
  // or real/kept.json, so following the link would let the operation succeed and fail the test.
  const Case cases[] = {
      {"truncate a linked file",
       [&] { return OpenFile(StateEntry(state, "crash.log"), O_WRONLY | O_TRUNC).has_value(); }},
      {"create in a linked folder",
       [&] {
         return OpenFile(StateEntry(state, "errors/new.json"), O_WRONLY | O_CREAT, 0600)
             .has_value();
       }},
      {"append through a linked folder",
       [&] { return AppendLine(StateEntry(state, "context/a.txt"), "x").has_value(); }},
      {"append to a linked file",
       [&] { return AppendLine(StateEntry(state, "prefs.json"), "x").has_value(); }},
      {"replace in a linked folder",
       [&] { return WriteFileAtomic(StateEntry(state, "errors/secret.txt"), "x").has_value(); }},
      {"replace in a folder linked within",
       [&] { return WriteFileAtomic(StateEntry(state, "alias/kept.json"), "x").has_value(); }},
      {"read a linked file",
       [&] { return ReadFile(StateEntry(state, "prefs.json"), 1024).has_value(); }},
      {"list a linked folder",
       [&] { return ListEntries(StateEntry(state, "errors")).has_value(); }},
      {"list a folder linked within",
       [&] { return ListEntries(StateEntry(state, "alias")).has_value(); }},
      {"remove in a linked folder",
       [&] { return RemoveFile(StateEntry(state, "errors/secret.txt")).has_value(); }},
      {"remove a tree in a linked folder",
       [&] { return RemoveTree(StateEntry(state, "context/a.txt")).has_value(); }},
      {"make folders in a linked folder",
       [&] { return MakeFolders(StateEntry(state, "errors/deeper")).has_value(); }},
      {"see an entry in a linked folder",
       [&] { return Exists(StateEntry(state, "errors/secret.txt")); }},
  };
  // The cases share one tree, since none of them may change it. Comparing after each one ties a
  // change to the case named in the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.op());
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_FALSE(fs::exists(root_ / "outside/new.json"));
  EXPECT_FALSE(fs::exists(root_ / "outside/deeper"));

  // The links themselves are entries of the folder: listed as links, removed
  // as links.
  Result<std::vector<FolderEntry>> listed = ListEntries(StateEntry(state, ""));
  ASSERT_TRUE(listed.has_value()) << listed.error().What();
  int links = 0;
  for (const FolderEntry& e : *listed) links += S_ISLNK(e.st.st_mode) ? 1 : 0;
  // The five are errors, context, alias, crash.log and prefs.json; `real` is a folder and adds
  // nothing.
  EXPECT_EQ(links, 5);
  // As the last element the link is seen as an entry of its own, whereas errors/secret.txt above
  // had to pass through it and was not seen.
  EXPECT_TRUE(Exists(StateEntry(state, "errors")));
  ASSERT_TRUE(RemoveFile(StateEntry(state, "crash.log")).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(state / "crash.log")));
  EXPECT_EQ(dir_.Read("outside/secret.txt"), "outside\n");
  // Real entries work as usual.
  ASSERT_TRUE(OpenFile(StateEntry(state, "crash.log"), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(AppendLine(StateEntry(state, "real/log.txt"), "x").has_value());
  ASSERT_TRUE(RemoveFile(StateEntry(state, "real/log.txt")).has_value());
  EXPECT_TRUE(RemoveFile(StateEntry(state, "real/none")).has_value());
  // The state folder itself does not exist here, and removing something from it still succeeds.
  EXPECT_TRUE(RemoveFile(StateEntry(root_ / "none", "x")).has_value());
  Result<std::vector<FolderEntry>> real = ListEntries(StateEntry(state, "real"));
  ASSERT_TRUE(real.has_value());
  ASSERT_EQ(real->size(), 1u);
  EXPECT_EQ(real->front().name, "kept.json");
  // Listing differs from removing: a missing folder is an error here.
  Result<std::vector<FolderEntry>> missing = ListEntries(StateEntry(state, "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

TEST_P(BeneathTest, WorkspaceStateFolderMayBeALinkWithinButNothingBelowIt) {
  // The user's own arrangement: .quorel is a link to a folder of the
  // workspace (the walk, which follows no link, needs the folder itself).
  const fs::path state = GetParam() ? root_ / "ws/.quorel" : root_ / "ws/state";
  fs::create_directories(state / "memory");
  if (!GetParam()) fs::create_symlink("state", root_ / "ws/.quorel");
  const FileBeneath notes = WorkspaceEntry(root_ / "ws", ".quorel/memory/MEMORY.md");
  ASSERT_TRUE(WriteFileAtomic(notes, "x").has_value());
  EXPECT_TRUE(fs::is_regular_file(state / "memory/MEMORY.md"));
  ASSERT_TRUE(MakeFolders(WorkspaceEntry(root_ / "ws", ".quorel/context")).has_value());
  EXPECT_TRUE(fs::is_directory(state / "context"));

  // Below it, a link to the workspace beside it or to the outside is refused.
  fs::create_symlink(root_ / "ws/sub", state / "errors");
  fs::create_symlink(root_ / "outside/secret.txt", state / "plan.md");
  for (std::string_view path : {".quorel/errors/a.txt", ".quorel/plan.md"}) {
    SCOPED_TRACE(path);
    Result<> appended = AppendLine(WorkspaceEntry(root_ / "ws", path), "x");
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().Is(kLeadsOutside)) << appended.error().What();
  }
  EXPECT_FALSE(ListEntries(WorkspaceEntry(root_ / "ws", ".quorel/errors")).has_value());
  // Following the link would delete ws/sub/a.txt, whose contents are checked just below.
  EXPECT_FALSE(RemoveTree(WorkspaceEntry(root_ / "ws", ".quorel/errors/a.txt")).has_value());
  EXPECT_EQ(dir_.Read("outside/secret.txt"), "outside\n");
  EXPECT_EQ(dir_.Read("ws/sub/a.txt"), "inside\n");
  // Outside the state folder links within the workspace are followed as before.
  fs::create_symlink("sub", root_ / "ws/alias");
  EXPECT_EQ(ReadFile(WorkspaceEntry(root_ / "ws", "alias/a.txt"), 64).has_value(), !GetParam());

  // A state folder leading out of the workspace is refused.
  fs::remove_all(root_ / "ws/.quorel");
  fs::create_symlink(root_ / "outside", root_ / "ws/.quorel");
  Result<> out = WriteFileAtomic(WorkspaceEntry(root_ / "ws", ".quorel/new.txt"), "x");
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
}

TEST_P(BeneathTest, StateFilesWithASecondNameAreNeverChangedInPlace) {
  // A hard link passes every check for symbolic links: the file at the state
  // folder's name is the outside file itself.
  const fs::path state = root_ / "ws/.quorel";
  struct Case {
    std::string_view name;
    std::function<Result<>(const FileBeneath&)> op;
    bool refused;  // else it works on a new file of its own
  };
  // Reduces an open to whether it succeeded, so that OpenFile fits Case::op. Nothing needs to be
  // written: with O_TRUNC the open alone would already empty the file.
  auto opened = [](Result<UniqueFd> fd) -> Result<> {
    if (!fd) return fd.error();
    return Ok();
  };
  // The refused operations would act on the file both names share. Replacing and removing only
  // change what the state folder's name refers to, so they may go ahead.
  const Case cases[] = {
      {"append a line", [](const FileBeneath& f) { return AppendLine(f, "x"); }, true},
      {"open to append",
       [&](const FileBeneath& f) {
         return opened(OpenFile(f, O_WRONLY | O_APPEND | O_CREAT, 0600));
       },
       true},
      {"open to read and write", [&](const FileBeneath& f) { return opened(OpenFile(f, O_RDWR)); },
       true},
      {"truncate", [&](const FileBeneath& f) { return opened(OpenFile(f, O_WRONLY | O_TRUNC)); },
       true},
      {"replace", [](const FileBeneath& f) { return WriteFileAtomic(f, "new\n"); }, false},
      {"remove", [](const FileBeneath& f) { return RemoveFile(f); }, false},
  };
  const FileBeneath entries[] = {StateEntry(state, "context/decisions.md"),
                                 WorkspaceEntry(root_ / "ws", ".quorel/context/decisions.md")};
  for (const FileBeneath& entry : entries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, entry.Path().string()));
      // Rebuilt for every case, because replacing and removing take away the hard link that the
      // next case needs.
      fs::remove_all(state);
      fs::create_directories(state / "context");
      fs::create_hard_link(root_ / "outside/secret.txt", state / "context/decisions.md");
      Result<> done = c.op(entry);
      EXPECT_EQ(dir_.Read("outside/secret.txt"), "outside\n");
      if (c.refused) {
        EXPECT_FALSE(done.has_value());
        if (!done) {
          EXPECT_TRUE(done.error().Is(kLeadsOutside)) << done.error().What();
          EXPECT_THAT(done.error().What(), ::testing::HasSubstr("hard link"));
        }
      } else {
        EXPECT_TRUE(done.has_value()) << done.error().What();
        // The count starts at 2 and drops to 1 once the state folder's name no longer refers to
        // the outside file.
        EXPECT_EQ(fs::hard_link_count(root_ / "outside/secret.txt"), 1u);
      }
    }
  }
  // A file with one name is written in place as before.
  fs::remove(state / "context/decisions.md");
  dir_.Write("ws/.quorel/context/decisions.md", "old\n");
  ASSERT_TRUE(AppendLine(StateEntry(state, "context/decisions.md"), "x").has_value());
  // Opening with O_TRUNC empties the file at once, which drops both "old" and the appended line.
  ASSERT_TRUE(OpenFile(StateEntry(state, "context/decisions.md"), O_WRONLY | O_TRUNC));
  EXPECT_EQ(dir_.Read("ws/.quorel/context/decisions.md"), "");
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the runs, so that a failure reads like
                           // Resolution/BeneathTest.ParentAndFolders/Walk.
                           return info.param ? std::string("Walk") : std::string("Openat2");
                         });

}  // namespace
}  // namespace quorel::base
