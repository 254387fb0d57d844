#pragma once
// Discovery of a room's machines on the local network: what the direct path
// announces for each room it serves and how it finds the others. The mDNS
// implementation is MdnsDiscovery; tests use their own. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/lan/join.h"

namespace quorel::lan {

class Discovery : public PeerFinder {
 public:
  // Announces the room (replacing its earlier announcement).
  virtual base::Result<> AnnounceRoom(std::string_view room_id, int port,
                                      std::string_view name) = 0;
  virtual void WithdrawRoom(std::string_view room_id) = 0;
  virtual void Withdraw() = 0;
  virtual std::vector<std::string> ActiveRooms() = 0;
};

// The TXT strings of one announcement: "v=1", "fp=…", "room=…", "port=…" and
// "name=…" when the display name is not empty (cut so the string stays within
// 255 bytes).
std::vector<std::string> AnnouncementTXT(std::string_view fingerprint, std::string_view room_hash,
                                         int port, std::string_view name);

// "quorel-" + 8 characters of the fingerprint + "-" + 8 of the room hash.
std::string InstanceName(std::string_view fingerprint, std::string_view room_hash);

// One browse result as the platform reports it.
struct LANEntry {
  std::vector<std::string> txt;
  int srv_port = 0;
  std::string ipv4;        // first IPv4 address, if any
  std::string first_addr;  // the first address recorded, either family (with "%zone")
  std::string ipv6;        // first IPv6 address with "%zone" when it has one
};

// The peer an entry describes, or nothing when a rule discards it.
std::optional<LANPeer> ParseLANEntry(const LANEntry& entry, std::string_view room_hash,
                                     std::string_view own_fp);

}  // namespace quorel::lan
