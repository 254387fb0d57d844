#pragma once
// LANPath: the direct path of all rooms: the per-room pass that announces a
// room on the local network and finds its peers, the record of local activity
// that keeps the path awake in mode "auto", one acknowledged frame to one
// peer, and the path status the page shows. Thread-safe; mu_ is never held
// while networking.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/lan/discovery.h"
#include "internal/lan/identity.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/records.h"

namespace quorel::teamsync {

using namespace std::chrono_literals;

inline constexpr int64_t kLocalActivityMs = 300'000;
inline constexpr base::Duration kPassFindTimeout = 1s;

// The delivery path mode of one room: the global mode ("auto", "lan" or
// "relay") when the room has a relay address or the global mode is "relay",
// else "lan".
std::string EffectiveMode(std::string_view global_mode, const teamproto::Room& room);

struct PathStatus {
  std::string room_id;
  std::string mode;
  std::string path;  // "direct", "relay", "waiting" or "off"
  int64_t peers = 0;
  bool lost = false;
  int64_t last_direct = 0;
  // What the room's last relay pass met, in the user's words; empty once a
  // pass got through (and always in mode "lan").
  std::string relay_error;
  bool operator==(const PathStatus&) const = default;
};
void Write(base::JsonWriter& w, const PathStatus& status);

// The status of a room without a direct path.
PathStatus NoPathStatus(std::string_view room_id, std::string_view mode);

// The payload of one direct data frame.
struct DirectFrame {
  std::string room_id;
  teamproto::RoomEvent event;
};
std::string EncodeDirectFrame(const DirectFrame& frame);
// "teamchat: кадр прямого пути не разобран"; "teamchat: кадр прямого пути без
// комнаты или события".
base::Result<DirectFrame> DecodeDirectFrame(std::string_view raw);

struct LANPathOptions {
  std::function<int64_t()> now_ms;  // Unix ms; the system clock when empty
  base::Duration find_timeout = kPassFindTimeout;
  lan::TransportOptions transport;
};

class LANPath {
 public:
  // Borrows the store and the identity; owns the discovery. `on_frame`
  // receives every data frame from a member (may be empty).
  LANPath(teamchat::Store& store, const teamchat::Crypto& crypto, lan::LANIdentity identity,
          std::unique_ptr<lan::Discovery> discovery, lan::FrameHandler on_frame,
          LANPathOptions options = {});
  ~LANPath();
  LANPath(const LANPath&) = delete;
  LANPath& operator=(const LANPath&) = delete;

  const lan::LANIdentity& Identity() const { return id_; }
  void Touch(std::string_view room_id);
  bool RoomActive(std::string_view room_id);
  // One pass for the room: the peers found and whether the shown status
  // changed.
  std::pair<std::vector<lan::LANPeer>, bool> Pass(const base::Context& ctx,
                                                  std::string_view room_id, std::string_view mode);
  // One acknowledged frame; records the exchange.
  base::Result<lan::LANPeer> Send(const base::Context& ctx, std::string_view room_id,
                                  const lan::LANPeer& peer, std::string_view frame);
  std::vector<lan::LANPeer> Peers(std::string_view room_id);
  PathStatus Status(std::string_view room_id, std::string_view mode);
  bool NoteStatus(std::string_view room_id, std::string_view mode);
  void MarkDirect(std::string_view room_id);
  // Withdraws the announcements of the rooms not in `live` (rooms gone from
  // the store or no longer synced) and forgets their peers.
  void WithdrawGone(const std::set<std::string, std::less<>>& live);
  // Withdraws every announcement and shuts the transport down (listener,
  // connections and its I/O thread); later sends fail.
  void Close();
  // The port listened on (0 before the first pass that needed it).
  uint16_t Port();

 private:
  base::Result<uint16_t> EnsureStarted();
  int64_t NowMs() const;

  teamchat::Store& st_;
  lan::LANIdentity id_;
  lan::CryptoSigner signer_;
  lan::StoreDirectory dir_;
  std::unique_ptr<lan::Discovery> disc_;
  const LANPathOptions opt_;
  std::unique_ptr<lan::LANTransport> tr_;

  std::mutex mu_;
  bool started_ = false;                                                   // guarded by mu_
  uint16_t port_ = 0;                                                      // guarded by mu_
  std::map<std::string, int64_t, std::less<>> touched_;                    // guarded by mu_
  std::map<std::string, std::map<std::string, lan::LANPeer>, std::less<>> peers_;  // guarded
  std::map<std::string, int64_t, std::less<>> last_;                       // guarded by mu_
  std::map<std::string, std::string, std::less<>> shown_;                  // guarded by mu_
  std::mutex start_mu_;  // one start at a time
};

}  // namespace quorel::teamsync
