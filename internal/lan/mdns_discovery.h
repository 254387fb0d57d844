#pragma once
// MdnsDiscovery: rooms announced and found by DNS-SD over multicast DNS
// through the desktop's avahi-daemon (Avahi's client library, system D-Bus).
// Service "_quorel._udp" in "local."; the host is the daemon's host name, so
// the addresses announced are those of the interfaces. An unchanged
// announcement keeps its entry group (re-registering would probe again and
// hide the instance for about a second); a changed one replaces it. Without
// a reachable daemon every operation fails with "teamchat: поиск в локальной
// сети недоступен: %v", logged once. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/discovery.h"
#include "internal/lan/identity.h"

namespace quorel::lan {

class MdnsDiscovery final : public Discovery {
 public:
  explicit MdnsDiscovery(const LANIdentity* identity);
  ~MdnsDiscovery() override;
  MdnsDiscovery(const MdnsDiscovery&) = delete;
  MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

  base::Result<> AnnounceRoom(std::string_view room_id, int port, std::string_view name) override;
  void WithdrawRoom(std::string_view room_id) override;
  void Withdraw() override;
  std::vector<std::string> ActiveRooms() override;
  // Browses for the whole timeout (5 s when 0 or less) unless ctx ends.
  base::Result<std::vector<LANPeer>> Find(const base::Context& ctx, std::string_view room_id,
                                          base::Duration timeout) override;

  struct Impl;

 private:
  base::Result<std::string> OwnFingerprint() const;
  base::Result<> EnsureClient();

  const LANIdentity* id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::lan
