/*
 * Feeds the listing parsers handmade git output and checks the exact paths and their order. The
 * inputs concentrate on what splitting could damage: tabs, spaces, arrows and non-ASCII letters in
 * names, the extra field of a rename, and malformed entries.
 */
#include "internal/checkpoint/git_listing.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::checkpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ends each field with a NUL as git does. A plain literal would not do, since its conversion to a
// string stops at the first NUL.
std::string Z(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

TEST(ParsePorcelainFilesTest, GivesEachNameExactly) {
  struct Case {
    std::string name;
    std::string out;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"plain",
       Z({" M a.txt", "?? new dir/b c.txt", " D gone.txt"}),
       {"a.txt", "new dir/b c.txt", "gone.txt"}},
      {"rename gives the new name", Z({"R  new.txt", "old.txt", " M x"}), {"new.txt", "x"}},
      {"copy and worktree rename",
       Z({"C  copy.txt", "orig.txt", " R moved", "src"}),
       {"copy.txt", "moved"}},
      {"names kept as they are",
       Z({"?? tab\there.txt", "?? Привет.txt", "?? back\\slash", "??  lead"}),
       {"tab\there.txt", "Привет.txt", "back\\slash", " lead"}},
      {"arrow is part of a name", Z({"?? a -> b"}), {"a -> b"}},
      {"short entries skipped", Z({"?? ", "M", " M a"}), {"a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePorcelainFiles(c.out), c.want);
  }
}

TEST(ParseListingTest, LeavesOutNestedRepositories) {
  EXPECT_THAT(ParseTreeFiles(
                  Z({"100644 blob 1111\ta b.txt", "160000 commit 2222\tnested", "040000 tree 3333",
                     "120000 blob 4444\tlink", "100644 blob 5555\tпапка/tab\tname"})),
              ElementsAre("a b.txt", "link", "папка/tab\tname"));
  // "bad" has no space and the fourth file entry has an empty path after its tab, so both are
  // missing from either list.
  const std::string index = Z({"100644 1111 0\ta b.txt", "160000 2222 0\tnested", "bad",
                               "100755 3333 0\trun.sh", "100644 4444 0\t", "160000 5555 0\tv/l"});
  EXPECT_THAT(ParseIndexFiles(index), ElementsAre("a b.txt", "run.sh"));
  EXPECT_THAT(ParseIndexNestedRepos(index), ElementsAre("nested", "v/l"));
  EXPECT_THAT(ParseTreeFiles(""), IsEmpty());
}

}  // namespace
}  // namespace quorel::checkpoint
