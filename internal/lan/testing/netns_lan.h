#pragma once
// A local network of test-owned network namespaces: a hub namespace holding a
// bridge (address 10.77.0.254) and member namespaces, each joined to the
// bridge by a veth pair (member i at 10.77.0.<i+1>) and running its own
// dbus-daemon and avahi-daemon on a private /run (StartNetnsDaemons). Needs root,
// ip, unshare, dbus-daemon and avahi-daemon. The destructor ends the
// processes inside its namespaces and deletes them, whatever happened before.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/result.h"

namespace quorel::lan::testing {

class NetnsLan {
 public:
  // Why the network cannot be made here (not root, a tool missing); empty
  // when it can. `tools` are checked besides the network's own.
  static std::string Unavailable(const std::vector<std::string>& tools = {});
  // The hub and `members` member namespaces with their daemons. An error
  // with base::kUnavailable when this system refuses namespaces altogether
  // (ip netns add fails): the caller skips.
  static base::Result<std::unique_ptr<NetnsLan>> Make(int members);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  int Members() const { return static_cast<int>(members_.size()); }
  // The namespace name of member i, and of the hub.
  const std::string& Name(int i) const { return members_.at(i); }
  const std::string& Hub() const { return hub_; }
  // Member i's interface towards the bridge.
  std::string Link(int i) const { return "v" + Name(i); }
  std::string Address(int i) const { return "10.77.0." + std::to_string(i + 1); }
  static std::string HubAddress() { return "10.77.0.254"; }
  // DBUS_SYSTEM_BUS_ADDRESS of member i's bus (a socket in Dir(), so a
  // process of any namespace reaches it).
  std::string Bus(int i) const;
  // A folder of the network's own, removed with it.
  const std::filesystem::path& Dir() const { return dir_; }
  // `argv` run inside the namespace `ns` ("ip netns exec ns ...").
  static std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv);
  // Runs a tool to its end (30 s at most); an error unless it exits with 0.
  static base::Result<std::string> Run(std::vector<std::string> argv,
                                       std::optional<std::vector<std::string>> env = {});
  // Random loss of `percent` of the packets on member i's link, both ways:
  // "tc qdisc ... netem loss", or nftables' random drop on a kernel without
  // netem. An error with base::kUnavailable when neither is possible here.
  base::Result<> SetLoss(int i, int percent);

 private:
  NetnsLan() = default;
  base::Result<> AddMember(int i);
  base::Result<> StartDaemons(const std::string& ns);

  std::string tag_;
  std::string hub_;
  std::vector<std::string> members_;  // only those made
  std::filesystem::path dir_;
};

}  // namespace quorel::lan::testing
