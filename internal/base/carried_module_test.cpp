/*
 * Loads a shared library from bytes in memory, looks up and calls one of its functions, then
 * checks the errors for an unknown entry, empty or malformed bytes and an absent path. The file,
 * handle and entry are each asserted before use, because the next step dereferences or reads them.
 */
#include "internal/base/carried_module.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

// A library every machine here has, opened from its bytes as a carried module.
TEST(CarriedModuleTest, OpensFromBytesAndFindsItsEntry) {
  std::ifstream in("/lib/x86_64-linux-gnu/libz.so.1", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto handle = OpenCarriedModule("z", bytes);
  ASSERT_TRUE(handle) << handle.error().What();
  auto entry = ModuleEntry(*handle, "z", "zlibVersion");
  ASSERT_TRUE(entry) << entry.error().What();
  // The entry is cast before the call, so the type must match the real function: zlibVersion takes
  // nothing and returns a C string.
  const std::string version = reinterpret_cast<const char* (*)()>(*entry)();
  EXPECT_TRUE(version.starts_with("1.")) << version;
  auto missing = ModuleEntry(*handle, "z", "quorel_no_such_entry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "z module: no entry");
}

TEST(CarriedModuleTest, MissingOrDamagedBytesGiveAClearError) {
  auto none = OpenCarriedModule("pdf", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "pdf module: not built into this program");
  // The literal is split because a hex escape swallows every hex digit after it: joined, the E
  // would become part of \x7f.
  auto damaged = OpenCarriedModule("pdf",
                                   "\x7f"
                                   "ELF not really a module");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().What().starts_with("pdf module: ")) << damaged.error().What();
  EXPECT_FALSE(OpenModuleFile("/nonexistent/quorel_pdf.so"));
}

}  // namespace
}  // namespace quorel::base
