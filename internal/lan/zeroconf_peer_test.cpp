// Discovery against an independent mDNS peer: python-zeroconf's own responder
// and browser (testing/zeroconf_peer.py) in the second network namespace,
// without Avahi; this process uses the first namespace's avahi-daemon
// (testing/netns_fixture.h). Its announcements, with TXT records chosen
// string by string, drive the entry rules; its browse sees ours. Needs root
// and python3-zeroconf; skipped with a reason elsewhere.

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/text.h"
#include "internal/lan/discovery.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/lan/testing/netns_fixture.h"
#include "internal/teamchat/store.h"

namespace quorel::lan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kAddrA;
using testing::kAddrB;

constexpr char kPython[] = "/usr/bin/python3";
constexpr std::string_view kRoom = "zc0room000000001";

// The cast to unsigned char comes first because toupper is undefined for a negative char. It turns
// a hash such as "ab12" into "AB12", which the first case uses to test hex in capitals.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

class ZeroconfPeerTest : public testing::NetnsFixture {
 protected:
  std::vector<std::string> Tools() const override { return {kPython}; }
  // Avahi only on this side: the other side is python-zeroconf alone.
  bool WithDaemons(bool second) const override { return !second; }

  // The base fixture goes first because the child below is started in its namespace b_. A skip or
  // fatal failure inside it only returns from that function, so both are checked here before going
  // on.
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // An import that fails ends the interpreter with an error, which turns a missing module into a
    // skip instead of a long wait for "ready" and a failure.
    auto probe = RunTool({kPython, "-c", "import zeroconf"});
    if (!Ok(probe)) GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
    base::ProcessOptions o;
    o.argv = {"ip",  "netns", "exec",
              b_,    kPython, std::string(QUOREL_LAN_TESTING_DIR) + "/zeroconf_peer.py",
              kAddrB};
    auto child = base::ChildProcess::Start(o);
    ASSERT_TRUE(child) << child.error().What();
    peer_ = std::move(*child);
    // No command is sent before the peer reports "ready". A null here means Next has already
    // recorded the reason, so the assertion only has to stop the setup.
    ASSERT_FALSE(Next("ready").is_null());
    // Sixty-four hex digits make a well-formed fingerprint, so the "our own" case can be refused
    // only for being ours.
    own_.fingerprint = std::string(64, 'a');
  }

  // peer_ is still null when SetUp skipped or failed early. Otherwise the child is stopped before
  // the base fixture's teardown, because it runs inside that fixture's namespace.
  void TearDown() override {
    if (peer_) {
      peer_->CloseStdin();
      peer_->Terminate(2s);
    }
    NetnsFixture::TearDown();
  }

  // One command is one line: dump() without an indent escapes line breaks inside strings, so the
  // added newline is the only one. A failed write returns from this function alone, and the test
  // carries on to its next statement.
  void Command(const json& op) {
    auto w = peer_->Write(base::Context::Background(), op.dump() + "\n");
    ASSERT_TRUE(w) << w.error().What();
  }
  // The peer's next event of this kind; null after 60 seconds.
  json Next(std::string_view kind) {
    // A single deadline covers the whole loop, so a stream of events of other kinds cannot extend
    // the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::ScopedCancel scoped(cancel);
    for (;;) {
      auto line = peer_->ReadLine(ctx, 1 << 20);
      if (!line) {
        // ASSERT macros need a void function, so the failure is added by hand and null is
        // returned. Callers must test for null to stop the test.
        ADD_FAILURE() << "no " << kind << " event: " << line.error().What()
                      << "; its stderr: " << peer_->StderrTail();
        return json();
      }
      json e = json::parse(*line, nullptr, false);
      // Events of another kind are dropped, not queued, so callers must ask for events in the
      // order the peer sends them.
      if (e.value("event", "") == kind) return e;
    }
  }

  std::unique_ptr<base::ChildProcess> peer_;
  // Tests pass its address to MdnsDiscovery. As a fixture member it outlives the discovery objects
  // local to a test body.
  LANIdentity own_;
};

TEST_F(ZeroconfPeerTest, ItsAnnouncementsDriveTheEntryRules) {
  // Declared before disc, so the bus address is in place when disc is built and is restored only
  // after disc is destroyed.
  base::testing::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", Bus(a_));
  MdnsDiscovery disc(&own_);
  const std::string hash = teamchat::RoomHash(kRoom);
  auto fp = [](char c) { return std::string(64, c); };
  struct Case {
    std::string name;
    // The port of the SRV record, as opposed to a "port" string in the TXT record. The first and
    // third cases give the two different values to show that the TXT one wins.
    int srv_port;
    std::vector<std::string> txt;
    std::optional<LANPeer> want;
  };
  // Three of the fourteen records are accepted. They show that keys ignore case and outer spaces,
  // hex is lowered, runs of spaces in a name shrink to one, a name of 100 characters is cut to 64,
  // and "port=1" followed by "port=6003" gives 6003. Each other record breaks one rule. The bad
  // "port" strings come with a valid SRV port, so they also show that the SRV port stands in only
  // when the key is absent, as with 6002.
  const std::vector<Case> cases = {
      {"capitals and spaces",
       7001,
       {"V=1", " FP = " + Upper(fp('b')), "Room=" + Upper(hash), "port = 6001", "no-equals",
        "name=  Zero   Conf  "},
       LANPeer{kAddrB, 6001, fp('b'), "Zero Conf", ""}},
      {"no port field",
       6002,
       {"v=1", "fp=" + fp('c'), "room=" + hash, "name=" + std::string(100, 'n')},
       LANPeer{kAddrB, 6002, fp('c'), std::string(64, 'n'), ""}},
      {"later key wins",
       7003,
       {"v=1", "fp=" + fp('d'), "room=" + hash, "port=1", "port=6003"},
       LANPeer{kAddrB, 6003, fp('d'), "", ""}},
      {"another room", 6004, {"v=1", "fp=" + fp('e'), "room=0000000000000000", "port=6004"}, {}},
      {"room hash cut",
       6005,
       {"v=1", "fp=" + fp('f'), "room=" + hash.substr(0, 15), "port=6005"},
       {}},
      {"v=2", 6006, {"v=2", "fp=" + fp('1'), "room=" + hash, "port=6006"}, {}},
      {"no v", 6007, {"fp=" + fp('2'), "room=" + hash, "port=6007"}, {}},
      {"fp of 63", 6008, {"v=1", "fp=" + std::string(63, '3'), "room=" + hash, "port=6008"}, {}},
      {"fp of 65", 6009, {"v=1", "fp=" + std::string(65, '4'), "room=" + hash, "port=6009"}, {}},
      {"fp not hex", 6010, {"v=1", "fp=" + fp('g'), "room=" + hash, "port=6010"}, {}},
      {"port 0", 6011, {"v=1", "fp=" + fp('5'), "room=" + hash, "port=0"}, {}},
      {"port not a number", 6012, {"v=1", "fp=" + fp('6'), "room=" + hash, "port=60x2"}, {}},
      {"port over range", 6013, {"v=1", "fp=" + fp('7'), "room=" + hash, "port=65536"}, {}},
      {"our own", 6014, {"v=1", "fp=" + own_.fingerprint, "room=" + hash, "port=6014"}, {}},
  };
  json services = json::array();
  std::vector<LANPeer> want;
  for (const Case& c : cases) {
    services.push_back({{"name", "zc " + c.name}, {"port", c.srv_port}, {"txt", c.txt}});
    if (c.want) want.push_back(*c.want);
  }
  Command({{"op", "announce"}, {"services", services}});
  ASSERT_FALSE(Next("announced").is_null());

  // Discovery promises no order here, so both lists are sorted by fingerprint, which is different
  // in each expected entry.
  auto by_fp = [](const LANPeer& x, const LANPeer& y) { return x.fingerprint < y.fingerprint; };
  std::sort(want.begin(), want.end(), by_fp);
  std::vector<LANPeer> found;
  // Records may take a while to arrive, so up to five searches of two seconds are made. Each
  // result replaces the last, so the list compared is that of one search and not a union.
  for (int attempt = 0; attempt < 5 && found.size() < want.size(); ++attempt) {
    auto peers = disc.Find(base::Context::Background(), kRoom, 2s);
    ASSERT_TRUE(peers) << peers.error().What();
    found = *peers;
  }
  std::sort(found.begin(), found.end(), by_fp);
  // Equal sizes show that no refused record got in, and they keep found[i] in range below.
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].fingerprint);
    EXPECT_EQ(found[i], want[i]);
  }
}

TEST_F(ZeroconfPeerTest, ItSeesOurAnnouncementWithItsTXTInOrder) {
  base::testing::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", Bus(a_));
  MdnsDiscovery disc(&own_);
  const std::string hash = teamchat::RoomHash(kRoom);
  ASSERT_TRUE(disc.AnnounceRoom(kRoom, 4242, "  Alice   Test "));
  // A name of 70 four-byte characters: cut to 64, then to the TXT string's 255 bytes.
  std::string wide;
  // This gives 280 bytes. Cut to 64 characters it is 256 bytes, and "name=" makes 261, still over
  // 255, so both cuts have to act.
  for (int i = 0; i < 70; ++i) wide += "\xF0\x9F\x98\x80";
  const std::string other_room = "zc0room000000002";
  ASSERT_TRUE(disc.AnnounceRoom(other_room, 4343, wide));

  const std::string ours = InstanceName(own_.fingerprint, hash) + "._quorel._udp.local.";
  const std::string other =
      InstanceName(own_.fingerprint, teamchat::RoomHash(other_room)) + "._quorel._udp.local.";
  // These keep their values between attempts, so the two rooms may be seen in different browses.
  json seen, seen_other;
  for (int attempt = 0; attempt < 5 && (seen.is_null() || seen_other.is_null()); ++attempt) {
    Command({{"op", "browse"}, {"seconds", 2}});
    json found = Next("found");
    ASSERT_FALSE(found.is_null());
    for (const json& s : found["services"]) {
      if (s.value("name", "") == ours) seen = s;
      if (s.value("name", "") == other) seen_other = s;
    }
  }
  ASSERT_FALSE(seen.is_null()) << "our announcement was not seen";
  EXPECT_EQ(seen.value("port", 0), 4242);
  // Avahi also announces the link's IPv6 link-local address.
  const auto addresses = seen["addresses"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), kAddrA), addresses.end())
      << seen["addresses"].dump();
  // The strings in the announcement's order.
  EXPECT_EQ(seen["txt"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"v=1", "fp=" + own_.fingerprint, "room=" + hash, "port=4242",
                                      "name=Alice Test"}));

  ASSERT_FALSE(seen_other.is_null()) << "the long-named announcement was not seen";
  const auto txt = seen_other["txt"].get<std::vector<std::string>>();
  // The name is the fifth string, after v, fp, room and port, so the count must hold before txt[4]
  // is read.
  ASSERT_EQ(txt.size(), 5u);
  EXPECT_LE(txt[4].size(), 255u);
  // Whole characters only: what Python decoded is a prefix of the full name.
  EXPECT_EQ(("name=" + wide).rfind(txt[4], 0), 0u) << txt[4];
  // After "name=" 250 bytes are left, room for 62 characters or 248 bytes. The string is then 253
  // bytes, and 253 % 4 is 1; a split character would give another remainder.
  EXPECT_EQ(txt[4].size() % 4, 1u);  // "name=" and whole four-byte characters
  disc.Withdraw();
}

}  // namespace
}  // namespace quorel::lan
