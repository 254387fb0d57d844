/*
 * Checks that window records survive a save and a load, and that one number out of range makes the
 * loader return nothing and log the reason.
 */
#include "internal/modules/state.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::modules {
namespace {

TEST(WindowStateTest, RecordsRoundTrip) {
  base::testing::TempDir root;
  // The start time is the largest 64-bit value, which a detour through a double would round. The
  // unset exe is left out of the file.
  SaveWindowState(root.path(), {{.id = "viewer",
                                 .port = 43210,
                                 .pid = 1234,
                                 .started = 18446744073709551615u,
                                 .document = "/docs/a.docx",
                                 .token = "t",
                                 .launch = "l"}});
  std::vector<WindowRecord> back = LoadWindowState(root.path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "viewer");
  EXPECT_EQ(back[0].port, 43210);
  EXPECT_EQ(back[0].pid, 1234);
  EXPECT_EQ(back[0].started, 18446744073709551615u);
  EXPECT_EQ(back[0].document, "/docs/a.docx");
  EXPECT_EQ(back[0].launch, "l");
}

TEST(WindowStateTest, NumbersOutOfRangeRefuseTheFileWithAClearLine) {
  // Each text breaks one field: a fraction or exponent, a negative, or a value over the limit,
  // such as 9999999999 for a pid capped at 2147483647.
  const char* kBad[] = {
      R"({"windows":[{"id":"v","port":1e300}]})",
      R"({"windows":[{"id":"v","port":8080,"pid":-1e300}]})",
      R"({"windows":[{"id":"v","port":8080,"pid":9999999999}]})",
      R"({"windows":[{"id":"v","port":70000}]})",
      R"({"windows":[{"id":"v","port":-1}]})",
      R"({"windows":[{"id":"v","port":8080,"started":1e300}]})",
      R"({"windows":[{"id":"v","port":8080,"started":-5}]})",
      R"({"windows":[{"id":"v","port":80.5}]})",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    base::testing::TempDir root;
    root.Write(".windows.json", text);
    // A fresh capture per case keeps an earlier case's line from satisfying this one.
    base::testing::LogCapture log;
    EXPECT_TRUE(LoadWindowState(root.path()).empty());
    EXPECT_TRUE(log.Contains("состояние окон не прочитано")) << log.Text();
    // Malformed JSON logs the same prefix, so this text proves the range check refused the file.
    EXPECT_TRUE(log.Contains("is not a whole number from 0 to")) << log.Text();
  }
}

}  // namespace
}  // namespace quorel::modules
