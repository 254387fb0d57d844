/*
 * Builds a small network out of namespaces: one hub with a bridge, and members that each hang on
 * it by a veth pair. Make creates the object first and then fills it step by step through
 * AddMember and StartDaemons, recording each namespace right after it is made. The destructor
 * works from those records, so a return halfway through Make leaves nothing for the caller to
 * undo. Commands go through Run, which turns a bad exit into an error, and In puts a command
 * inside a namespace.
 */
#include "internal/lan/testing/netns_lan.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/lan/testing/netns_fixture.h"

namespace quorel::lan::testing {
namespace {

using namespace std::chrono_literals;

std::string Describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Ends every process of the namespace and deletes it.
void Remove(const std::string& ns) {
  // Errors are passed over here, as a process may have ended by itself between the listing and the
  // kill. The processes go first because a namespace lives on while one of them is still in it.
  if (auto pids = NetnsLan::Run({"ip", "netns", "pids", ns})) {
    std::istringstream in(*pids);
    for (std::string pid; in >> pid;) (void)NetnsLan::Run({"kill", "-KILL", pid});
  }
  (void)NetnsLan::Run({"ip", "netns", "del", ns});
}

}  // namespace

// Stops at the first obstacle, so the text names one missing tool even when several are missing.
std::string NetnsLan::Unavailable(const std::vector<std::string>& tools) {
  if (geteuid() != 0) return "needs root: it makes network namespaces (ip netns)";
  std::vector<std::string> all = {"ip", "unshare", "dbus-daemon", "avahi-daemon"};
  all.insert(all.end(), tools.begin(), tools.end());
  for (const std::string& tool : all) {
    if (!base::LookPath(tool)) {
      return tool + " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  return "";
}

base::Result<std::string> NetnsLan::Run(std::vector<std::string> argv,
                                        std::optional<std::vector<std::string>> env) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = 30s;
  QUOREL_ASSIGN_OR_RETURN(base::ProcessResult r, base::RunProcess(base::Context::Background(), o));
  if (r.end != base::ProcessEnd::kExited || r.exit_code != 0) {
    // The message is built from `o.argv` because `argv` has been moved from.
    return base::Fail("{}: end {} exit {}: {}", Describe(o.argv), static_cast<int>(r.end),
                      r.exit_code, r.err);
  }
  return r.out;
}

std::vector<std::string> NetnsLan::In(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Result<std::unique_ptr<NetnsLan>> NetnsLan::Make(int members) {
  // The constructor is private, so std::make_unique cannot reach it. From here on the unique_ptr
  // cleans up on each early return.
  std::unique_ptr<NetnsLan> lan(new NetnsLan());
  lan->tag_ = base::RandomHex(3);
  lan->dir_ = std::filesystem::temp_directory_path() / ("quorel-netns-" + lan->tag_);
  std::error_code ec;
  std::filesystem::create_directories(lan->dir_, ec);
  if (ec) return base::Fail("make {}: {}", lan->dir_.string(), ec.message());
  const std::string hub = "qh" + lan->tag_;
  // Just this first command is reported as kUnavailable. Once a namespace could be made, a later
  // failure is a plain error and not a reason to skip.
  if (auto r = Run({"ip", "netns", "add", hub}); !r) {
    return base::Error::WithCause("cannot make a network namespace here (ip netns add failed)",
                                  base::Error(base::kUnavailable, r.error().What()));
  }
  // Set after the add succeeded, because the destructor deletes whatever hub is named here.
  lan->hub_ = hub;
  // With multicast snooping off the bridge floods multicast to its ports, so mDNS reaches the
  // members without any group tracking.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", hub, "link", "set", "lo", "up"},
      {"ip", "-n", hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
      {"ip", "-n", hub, "addr", "add", HubAddress() + "/24", "dev", "br0"},
      {"ip", "-n", hub, "link", "set", "br0", "up"},
  };
  for (const auto& step : steps) QUOREL_RETURN_IF_ERROR(Run(step));
  for (int i = 0; i < members; ++i) QUOREL_RETURN_IF_ERROR(lan->AddMember(i));
  return lan;
}

base::Result<> NetnsLan::AddMember(int i) {
  const std::string ns = fmt::format("q{}{}", static_cast<char>('a' + i), tag_);
  QUOREL_RETURN_IF_ERROR(Run({"ip", "netns", "add", ns}));
  // Recorded before the link is set up, so that a failure in the steps below still gets the
  // namespace deleted.
  members_.push_back(ns);
  // Member 0 with tag T is qaT, its own end is vqaT and the bridge's end hqaT. SetLoss builds the
  // same names again, so change them together.
  const std::string link = "v" + ns, peer = "h" + ns;
  // Made inside the namespaces, so no interface name of this host is used.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", ns, "link", "add", link, "type", "veth", "peer", "name", peer, "netns", hub_},
      {"ip", "-n", ns, "addr", "add", Address(i) + "/24", "dev", link},
      {"ip", "-n", ns, "link", "set", link, "up"},
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", hub_, "link", "set", peer, "master", "br0"},
      {"ip", "-n", hub_, "link", "set", peer, "up"},
  };
  for (const auto& step : steps) QUOREL_RETURN_IF_ERROR(Run(step));
  // Avahi is limited to the member's interface, so the link must be up and addressed by now.
  return StartDaemons(ns);
}

base::Result<> NetnsLan::StartDaemons(const std::string& ns) {
  // Bus builds this same path for clients; the two must agree.
  return StartNetnsDaemons(dir_, ns, dir_ / (ns + "-bus"));
}

std::string NetnsLan::Bus(int i) const {
  return "unix:path=" + (dir_ / (Name(i) + "-bus")).string();
}

base::Result<> NetnsLan::SetLoss(int i, int percent) {
  const std::string loss = std::to_string(percent) + "%";
  // netem acts on what an interface sends, so the member's end covers one direction and the hub's
  // end, below, the other. "replace" lets a later call change the rate.
  auto netem =
      Run(In(Name(i), {"tc", "qdisc", "replace", "dev", Link(i), "root", "netem", "loss", loss}));
  if (netem) {
    // A failure here does not fall back to nftables: netem has just worked on the member's end.
    QUOREL_RETURN_IF_ERROR(Run(
        In(hub_, {"tc", "qdisc", "replace", "dev", "h" + Name(i), "root", "netem", "loss", loss})));
    return base::Ok();
  }
  // A kernel without netem (CONFIG_NET_SCH_NETEM): the same random loss by
  // nftables on both directions of the member's link.
  if (!base::LookPath("nft")) {
    return base::Error::WithCause("no way to lose packets here: netem failed and nft is missing",
                                  base::Error(base::kUnavailable, netem.error().What()));
  }
  const std::string table = "quorel_loss", link = Link(i);
  // For 20 percent the rule draws a number from 0 to 99 and drops the packet when it is below 20.
  const std::string drop = "numgen random mod 100 < " + std::to_string(percent) + " drop";
  // Both chains sit in the member's namespace: its input hook sees one direction and its output
  // hook the other, so the hub needs no rule.
  const std::vector<std::vector<std::string>> steps = {
      {"nft", "add", "table", "inet", table},
      {"nft", "add", "chain", "inet", table, "in", "{ type filter hook input priority 0; }"},
      {"nft", "add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }"},
      {"nft", "add rule inet " + table + " in iifname " + link + " " + drop},
      {"nft", "add rule inet " + table + " out oifname " + link + " " + drop},
  };
  for (const auto& step : steps) {
    if (auto r = Run(In(Name(i), step)); !r) {
      return base::Error::WithCause(fmt::format("no way to lose packets here: netem: {}; nft: {}",
                                                netem.error().What(), r.error().What()),
                                    base::Error(base::kUnavailable, r.error().What()));
    }
  }
  return base::Ok();
}

// The daemons are ended before the folder with their sockets and configuration goes.
NetnsLan::~NetnsLan() {
  // Only what runs inside the namespaces this network made.
  for (const std::string& ns : members_) Remove(ns);
  if (!hub_.empty()) Remove(hub_);
  if (!dir_.empty()) {
    // The error_code form is used because an exception must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace quorel::lan::testing
