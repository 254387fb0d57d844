// mDNS discovery between two network namespaces, each with its own
// dbus-daemon and avahi-daemon (testing/netns_fixture.h). This process talks
// to the first namespace's daemon; Avahi's own tools talk to the second's, as
// an independent peer. Needs root and avahi-utils besides the fixture's
// tools; skipped with a reason elsewhere.

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/lan/testing/netns_fixture.h"
#include "internal/teamchat/store.h"

namespace quorel::lan {
namespace {

using namespace std::chrono_literals;

class NetnsDiscoveryTest : public testing::NetnsFixture {
 protected:
  std::vector<std::string> Tools() const override { return {"avahi-browse", "avahi-publish"}; }
};

TEST_F(NetnsDiscoveryTest, AnnouncementsCrossTheLinkBothWays) {
  // This process's bus is the first namespace's (libdbus reads it once).
  base::testing::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", Bus(a_));
  LANIdentity id;
  id.fingerprint = std::string(64, 'a');
  MdnsDiscovery disc(&id);
  const std::string room = "aabbccddeeff0011";
  const std::string hash = teamchat::RoomHash(room);
  auto announced = disc.AnnounceRoom(room, 4242, "  Alice   Test ");
  ASSERT_TRUE(announced) << announced.error().What();

  // The other namespace sees it with the address of this side's link.
  std::vector<std::string> env = EnvOf(b_);
  std::string seen;
  for (int attempt = 0; attempt < 10 && seen.find("10.77.0.1;4242") == std::string::npos;
       ++attempt) {
    auto browse = RunTool({"avahi-browse", "-p", "-r", "-t", "_quorel._udp"}, env);
    ASSERT_TRUE(browse) << browse.error().What();
    seen = browse->out;
  }
  EXPECT_NE(seen.find("10.77.0.1;4242"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"fp=" + id.fingerprint + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"room=" + hash + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"name=Alice Test\""), std::string::npos) << seen;

  // A peer of the room announced on the other side is found here, with its
  // own address; another room's entry and this side's own are not.
  const std::string peer_fp(64, 'b');
  base::ProcessOptions publish;
  publish.argv = {"avahi-publish", "-s", "quorel-bbbbbbbb-" + hash.substr(0, 8), "_quorel._udp",
                  "5151", "v=1", "fp=" + peer_fp, "room=" + hash, "port=5151", "name=Bob"};
  publish.env = env;
  auto publisher = base::ChildProcess::Start(publish);
  ASSERT_TRUE(publisher) << publisher.error().What();
  base::ProcessOptions other = publish;
  other.argv = {"avahi-publish", "-s", "quorel-cccccccc-00000000", "_quorel._udp", "5252",
                "v=1", "fp=" + std::string(64, 'c'), "room=0000000000000000", "port=5252"};
  auto other_room = base::ChildProcess::Start(other);
  ASSERT_TRUE(other_room) << other_room.error().What();
  std::vector<LANPeer> found;
  for (int attempt = 0; attempt < 5 && found.empty(); ++attempt) {
    auto peers = disc.Find(base::Context::Background(), room, 2s);
    ASSERT_TRUE(peers) << peers.error().What();
    found = *peers;
  }
  (*publisher)->Terminate(1s);
  (*other_room)->Terminate(1s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host, "10.77.0.2");
  EXPECT_EQ(found[0].port, 5151);
  EXPECT_EQ(found[0].fingerprint, peer_fp);
  EXPECT_EQ(found[0].name, "Bob");
  disc.Withdraw();
}

}  // namespace
}  // namespace quorel::lan
