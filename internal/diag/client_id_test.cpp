/*
 * Checks how the installation id is created, read back and replaced, mostly through
 * LoadOrCreateClientID, because ClientID settles its answer once per process and cannot start
 * afresh for another test.
 */
#include "internal/diag/client_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::diag {
namespace {

bool Hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ClientIDTest, CreatedOncePrivateAndKept) {
  base::testing::TempDir dir;
  auto id = LoadOrCreateClientID(dir / "state/client_id");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_TRUE(Hex32(*id));
  EXPECT_EQ(dir.Read("state/client_id"), *id);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state/client_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file now holds 32 bytes, enough for the second call to read it instead of drawing a new
  // id.
  EXPECT_EQ(*LoadOrCreateClientID(dir / "state/client_id"), *id);
  EXPECT_FALSE(std::filesystem::exists(dir / "state/client_id.tmp"));
}

TEST(ClientIDTest, ExistingIdWithLineBreakIsUsedAndShortOneReplaced) {
  base::testing::TempDir dir;
  // Upper-case digits show that a held id is judged by length alone. With the line break the file
  // has 33 bytes; the first 32 are returned and the file stays as it was.
  const std::string held = "0123456789abcdef0123456789ABCDEF";
  dir.Write("a/client_id", held + "\n");
  EXPECT_EQ(*LoadOrCreateClientID(dir / "a/client_id"), held);
  EXPECT_EQ(dir.Read("a/client_id"), held + "\n");
  dir.Write("b/client_id", "0123456789");
  auto fresh = LoadOrCreateClientID(dir / "b/client_id");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Hex32(*fresh));
}

TEST(ClientIDTest, TheProcessKeepsTheFirstAnswer) {
  base::testing::TempDir one, two;
  auto a = ClientID(one.path());
  auto b = ClientID(two.path());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(std::filesystem::exists(two / "client_id"));
}

}  // namespace
}  // namespace quorel::diag
