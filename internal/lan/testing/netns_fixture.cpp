/*
 * Builds two network namespaces joined by a veth pair for each test and starts a private D-Bus and
 * Avahi in those that want them. SetUp first looks for reasons to skip, then makes the namespaces,
 * the link and the daemons in that order, noting each namespace as soon as it exists. TearDown
 * relies on those notes, so it can clean up after a setup that stopped at any step.
 * StartNetnsDaemons stands apart from the fixture and needs just a folder, a namespace name and a
 * socket path.
 */
#include "internal/lan/testing/netns_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/random.h"

namespace quorel::lan::testing {
namespace {

using namespace std::chrono_literals;

// Starts the namespace's own bus (listening on the socket path given, so this
// process reaches it) and Avahi on its veth end, both on a private /run.
constexpr char kStartDaemons[] = R"(set -e
dir=$1; ns=$2; bus=$3
rm -f "$bus"
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
cat > "$dir/$ns-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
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
publish-aaaa-on-ipv4=no
publish-hinfo=no
publish-workstation=no
CONF
dbus-daemon --config-file="$dir/$ns-bus.conf" --fork --nopidfile </dev/null >/dev/null 2>&1
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus" avahi-daemon -f "$dir/$ns-avahi.conf" \
  --no-drop-root --no-chroot --no-rlimits -D </dev/null >/dev/null 2>&1
i=0
while [ ! -e /run/avahi-daemon/pid ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
)";

}  // namespace

// Runs the script through "ip netns exec" for the network and "unshare -m" for the mounts, so the
// tmpfs it puts on /run hides nothing from the rest of the host. The bus socket has to lie outside
// /run, or other processes could not see it.
base::Result<> StartNetnsDaemons(const std::filesystem::path& dir, const std::string& ns,
                                 const std::filesystem::path& bus) {
  const std::filesystem::path script = dir / "start-daemons.sh";
  // The script takes all that differs as arguments, so one copy in `dir` serves several
  // namespaces.
  if (!std::filesystem::exists(script)) std::ofstream(script) << kStartDaemons;
  base::ProcessOptions o;
  // The first `ns` is for ip; the script itself gets `dir`, `ns` and `bus` as $1, $2 and $3.
  o.argv = {"ip",      "netns",         "exec",       ns, "unshare",   "-m",
            "/bin/sh", script.string(), dir.string(), ns, bus.string()};
  // The script may wait 50 times 0.1 s, about 5 s, for Avahi's pid file, which fits well within
  // this limit.
  o.timeout = 30s;
  auto r = base::RunProcess(base::Context::Background(), o);
  if (!r || r->end != base::ProcessEnd::kExited || r->exit_code != 0) {
    return base::Fail(
        "daemons of {}: {}", ns,
        r ? fmt::format("end {} exit {} {}", static_cast<int>(r->end), r->exit_code, r->err)
          : r.error().What());
  }
  return base::Ok();
}

// A tool that ran and failed still gives a result here, so callers that care must pass it through
// Ok.
base::Result<base::ProcessResult> NetnsFixture::RunTool(
    std::vector<std::string> argv, std::optional<std::vector<std::string>> env) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = 30s;
  return base::RunProcess(base::Context::Background(), o);
}

bool NetnsFixture::Ok(const base::Result<base::ProcessResult>& r) {
  return r && r->end == base::ProcessEnd::kExited && r->exit_code == 0;
}

// A skip or a failed assertion returns from here at once and the test body does not run, but
// GoogleTest still calls TearDown.
void NetnsFixture::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: it makes network namespaces (ip netns)";
  std::vector<std::string> tools = {"ip", "unshare"};
  if (WithDaemons(false) || WithDaemons(true)) {
    tools.insert(tools.end(), {"dbus-daemon", "avahi-daemon"});
  }
  for (std::string& t : Tools()) tools.push_back(std::move(t));
  for (const std::string& tool : tools) {
    if (!base::LookPath(tool)) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  // The tag keeps runs side by side apart. It must stay short: Linux allows 15 characters in an
  // interface name, and "v" with "qa" already takes 3.
  const std::string tag = base::RandomHex(3);
  a_ = "qa" + tag;
  b_ = "qb" + tag;
  dir_ = std::filesystem::temp_directory_path() / ("quorel-netns-" + tag);
  std::filesystem::create_directories(dir_);
  if (!Ok(RunTool({"ip", "netns", "add", a_}))) {
    GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  }
  made_a_ = true;
  // An assertion rather than a skip: the first namespace could be made, so the system does allow
  // them.
  ASSERT_TRUE(Ok(RunTool({"ip", "netns", "add", b_})));
  made_b_ = true;
  const std::string va = "v" + a_, vb = "v" + b_;
  // The ends are moved before they get addresses, because an interface loses its addresses when it
  // changes namespace. With /24 both addresses are in one subnet, so no route has to be added.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
      {"ip", "link", "set", va, "netns", a_},
      {"ip", "link", "set", vb, "netns", b_},
      {"ip", "-n", a_, "addr", "add", std::string(kAddrA) + "/24", "dev", va},
      {"ip", "-n", b_, "addr", "add", std::string(kAddrB) + "/24", "dev", vb},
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
  // Daemons come last, since Avahi is bound to the veth interface, which must be there and up.
  for (bool second : {false, true}) {
    if (!WithDaemons(second)) continue;
    const std::string& ns = second ? b_ : a_;
    auto started = StartNetnsDaemons(dir_, ns, BusPath(ns));
    ASSERT_TRUE(started) << started.error().What();
  }
}

void NetnsFixture::TearDown() {
  // Only what runs inside the namespaces this test made.
  for (const auto& [ns, made] : {std::pair{a_, made_a_}, std::pair{b_, made_b_}}) {
    // Names alone prove nothing: they are set before the namespaces are made.
    if (!made) continue;
    // The daemons have gone to the background and are not children of this process, so they are
    // found through their namespace, and ended before it is deleted.
    auto pids = RunTool({"ip", "netns", "pids", ns});
    if (pids) {
      std::istringstream in(pids->out);
      for (std::string pid; in >> pid;) (void)RunTool({"kill", pid});
    }
    (void)RunTool({"ip", "netns", "del", ns});
    std::error_code ec;
    std::filesystem::remove(BusPath(ns), ec);
  }
  // Empty when SetUp skipped before choosing a folder.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Process 4242 gets quorel-netns-4242-a-bus for the first namespace and quorel-netns-4242-b-bus
// for the second. The start script removes a socket left there by an earlier test.
std::filesystem::path NetnsFixture::BusPath(const std::string& ns) const {
  // The same paths for every test of the process: libdbus reads the system
  // bus address once per process.
  return std::filesystem::temp_directory_path() /
         fmt::format("quorel-netns-{}-{}-bus", getpid(), ns == a_ ? "a" : "b");
}

std::string NetnsFixture::Bus(const std::string& ns) const {
  return "unix:path=" + BusPath(ns).string();
}

std::vector<std::string> NetnsFixture::EnvOf(const std::string& ns) const {
  return base::EnvSet(base::Environ(), "DBUS_SYSTEM_BUS_ADDRESS", Bus(ns));
}

}  // namespace quorel::lan::testing
