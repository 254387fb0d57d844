// mDNS discovery between two network namespaces joined by a veth pair, each
// with its own dbus-daemon and avahi-daemon (private /run by unshare -m).
// This process talks to the first namespace's daemon; Avahi's own tools talk
// to the second's, as an independent peer. Needs root, ip, unshare,
// dbus-daemon, avahi-daemon and avahi-utils; skipped with a reason elsewhere.
// It owns the namespaces it makes and ends only the processes inside them.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/lan/mdns_discovery.h"
#include "internal/teamchat/store.h"

namespace quorel::lan {
namespace {

using namespace std::chrono_literals;

// Starts the namespace's own bus (listening in the test's folder, so this
// process reaches it) and Avahi on its veth end, both on a private /run.
constexpr char kStartDaemons[] = R"(set -e
dir=$1; ns=$2
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
cat > "$dir/$ns-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/$ns-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
cat > "$dir/$ns-avahi.conf" <<CONF
[server]
host-name=$ns
use-ipv4=yes
use-ipv6=no
allow-interfaces=v$ns
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
dbus-daemon --config-file="$dir/$ns-bus.conf" --fork --nopidfile </dev/null >/dev/null 2>&1
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$ns-bus" avahi-daemon -f "$dir/$ns-avahi.conf" \
  --no-drop-root --no-chroot --no-rlimits -D </dev/null >/dev/null 2>&1
i=0
while [ ! -e /run/avahi-daemon/pid ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
)";

base::Result<base::ProcessResult> RunTool(std::vector<std::string> argv,
                                      std::optional<std::vector<std::string>> env = {}) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = 30s;
  return base::RunProcess(base::Context::Background(), o);
}

bool Ok(const base::Result<base::ProcessResult>& r) {
  return r && r->end == base::ProcessEnd::kExited && r->exit_code == 0;
}

class NetnsDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: it makes network namespaces (ip netns)";
    for (const char* tool : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse",
                             "avahi-publish"}) {
      if (!base::LookPath(tool)) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
      }
    }
    const std::string tag = base::RandomHex(3);
    a_ = "qa" + tag;
    b_ = "qb" + tag;
    dir_ = std::filesystem::temp_directory_path() / ("quorel-netns-" + tag);
    std::filesystem::create_directories(dir_);
    if (!Ok(RunTool({"ip", "netns", "add", a_}))) {
      GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
    }
    made_a_ = true;
    ASSERT_TRUE(Ok(RunTool({"ip", "netns", "add", b_})));
    made_b_ = true;
    const std::string va = "v" + a_, vb = "v" + b_;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
        {"ip", "link", "set", va, "netns", a_},
        {"ip", "link", "set", vb, "netns", b_},
        {"ip", "-n", a_, "addr", "add", "10.77.0.1/24", "dev", va},
        {"ip", "-n", b_, "addr", "add", "10.77.0.2/24", "dev", vb},
        {"ip", "-n", a_, "link", "set", va, "up"},
        {"ip", "-n", b_, "link", "set", vb, "up"},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      auto r = RunTool(step);
      ASSERT_TRUE(Ok(r)) << step[0] << " " << step[1] << " " << step[2] << ": "
                         << (r ? r->err : r.error().What());
    }
    const std::filesystem::path script = dir_ / "start-daemons.sh";
    std::ofstream(script) << kStartDaemons;
    for (const std::string& ns : {a_, b_}) {
      auto r = RunTool({"ip", "netns", "exec", ns, "unshare", "-m", "/bin/sh", script.string(),
                    dir_.string(), ns});
      ASSERT_TRUE(Ok(r)) << "daemons of " << ns << ": "
                         << (r ? fmt::format("end {} exit {} {}", static_cast<int>(r->end),
                                             r->exit_code, r->err)
                               : r.error().What());
    }
  }

  void TearDown() override {
    // Only what runs inside the namespaces this test made.
    for (const auto& [ns, made] : {std::pair{a_, made_a_}, std::pair{b_, made_b_}}) {
      if (!made) continue;
      auto pids = RunTool({"ip", "netns", "pids", ns});
      if (pids) {
        std::istringstream in(pids->out);
        for (std::string pid; in >> pid;) (void)RunTool({"kill", pid});
      }
      (void)RunTool({"ip", "netns", "del", ns});
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Bus(const std::string& ns) const {
    return "unix:path=" + (dir_ / (ns + "-bus")).string();
  }

  std::string a_, b_;
  bool made_a_ = false, made_b_ = false;
  std::filesystem::path dir_;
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
  std::vector<std::string> env = base::EnvSet(base::Environ(), "DBUS_SYSTEM_BUS_ADDRESS", Bus(b_));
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
