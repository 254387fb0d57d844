/*
 * Tests the remembered port against real files in a temporary folder and real bridges on the
 * loopback address. The first test writes file contents by hand and reads them back as ports; the
 * other two start bridges one after the other or side by side on the same file and compare their
 * ports.
 */
#include "desktop/bridge/page_origin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// A fresh set for each start, with a call handler that answers null, since these tests make no
// calls. Port 0 is only the initial value: StartBridgeOnStablePort sets it itself.
BridgeServer::Options Options() {
  return {.token = "0123456789abcdef0123456789abcdef",
          .call = [](const base::Context&, std::string_view, const nlohmann::json&,
                     const std::optional<BridgeServer::Bytes>&) -> base::Result<nlohmann::json> {
            return nullptr;
          },
          .max_body = 1 << 20,
          .port = 0};
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PageOriginTest, RemembersOnlyAPortNumber) {
  TempDir dir;
  const fs::path path = dir.path() / "page-port";
  EXPECT_EQ(RememberedPagePort(path), 0) << "no file";
  EXPECT_EQ(RememberedPagePort(""), 0) << "no folder";
  struct Case {
    std::string text;
    uint16_t want;
  };
  // Covers both ends of the accepted range, 1024 and 65535, white space around the digits, and
  // values just outside, signed, with trailing text, empty or overflowing.
  for (const Case& c : {Case{"43117\n", 43117}, Case{" 1024 ", 1024}, Case{"65535", 65535},
                        Case{"65536", 0}, Case{"80", 0}, Case{"0", 0}, Case{"-5", 0},
                        Case{"4311x", 0}, Case{"", 0}, Case{"99999999999999999999", 0}}) {
    SCOPED_TRACE(c.text);
    Write(path, c.text);
    EXPECT_EQ(RememberedPagePort(path), c.want);
  }
}

TEST(PageOriginTest, ASecondStartListensOnTheSamePort) {
  TempDir dir;
  // The per-user folder may not exist yet at the first start.
  const fs::path path = dir.path() / "quorel" / "page-port";
  uint16_t first = 0;
  {
    auto server = StartBridgeOnStablePort(Options(), path);
    ASSERT_TRUE(server) << server.error().What();
    first = (*server)->Port();
    EXPECT_EQ(RememberedPagePort(path), first);
  }
  // The first bridge went out of scope with the block above, so its port can be bound again.
  auto again = StartBridgeOnStablePort(Options(), path);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ((*again)->Port(), first);
  EXPECT_EQ((*again)->Origin(), "http://127.0.0.1:" + std::to_string(first));
}

TEST(PageOriginTest, ATakenPortGivesAnotherOneWhichIsKeptNext) {
  TempDir dir;
  const fs::path path = dir.path() / "page-port";
  auto holder = StartBridgeOnStablePort(Options(), path);
  ASSERT_TRUE(holder) << holder.error().What();
  const uint16_t taken = (*holder)->Port();

  // Another program (here: a bridge still running) holds the port.
  auto server = StartBridgeOnStablePort(Options(), path);
  ASSERT_TRUE(server) << server.error().What();
  EXPECT_NE((*server)->Port(), taken);
  // The file now names the second bridge's port, although the first still runs on the old one.
  EXPECT_EQ(RememberedPagePort(path), (*server)->Port());
}

}  // namespace
}  // namespace quorel::desktop
