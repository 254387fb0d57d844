/*
 * Replaces network discovery with one map shared by every Discovery made here. Options plugs a
 * factory into SyncOptions, so each service gets a Discovery keyed by its own fingerprint.
 * Announcing writes an entry under the room, Find reads the entries of the others, and withdrawing
 * or destroying a Discovery removes its own.
 */
#pragma once
// A local network for the direct-path tests, without mDNS: what each
// discovery made from it announces, the others find at 127.0.0.1 and the
// announced port. Thread-safe; outlives the discoveries it makes.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/discovery.h"
#include "internal/lan/identity.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync::testing {

class FakeLAN {
 public:
  std::unique_ptr<lan::Discovery> NewDiscovery(const lan::LANIdentity& id) {
    return std::make_unique<Discovery>(*this, id.fingerprint);
  }
  // `options` with discoveries on this network.
  SyncOptions Options(SyncOptions options = {}) {
    // Replaces any discovery factory already set in the options; the other settings pass through.
    options.discovery = [this](const lan::LANIdentity& id) { return NewDiscovery(id); };
    return options;
  }
  // How many machines announce the room now.
  size_t Announced(std::string_view room_id) {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(std::string(room_id));
    return it == rooms_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    int port = 0;
    std::string name;
  };

  class Discovery final : public lan::Discovery {
   public:
    Discovery(FakeLAN& net, std::string fp) : net_(net), fp_(std::move(fp)) {}
    // Without this, peers would go on finding a port whose owner is gone.
    ~Discovery() override { Withdraw(); }
    base::Result<> AnnounceRoom(std::string_view room_id, int port,
                                std::string_view name) override {
      std::lock_guard lock(net_.mu_);
      // Announcing a room again overwrites the port and name, so the machine still counts once.
      net_.rooms_[std::string(room_id)][fp_] = Entry{port, std::string(name)};
      return base::Ok();
    }
    void WithdrawRoom(std::string_view room_id) override {
      std::lock_guard lock(net_.mu_);
      auto it = net_.rooms_.find(std::string(room_id));
      if (it == net_.rooms_.end()) return;
      it->second.erase(fp_);
      if (it->second.empty()) net_.rooms_.erase(it);
    }
    void Withdraw() override {
      // ActiveRooms returns a copy and releases the lock before WithdrawRoom takes it; the mutex
      // is not recursive, and erasing while walking the map would break the iteration.
      for (const std::string& room : ActiveRooms()) WithdrawRoom(room);
    }
    std::vector<std::string> ActiveRooms() override {
      std::lock_guard lock(net_.mu_);
      std::vector<std::string> out;
      for (const auto& [room, entries] : net_.rooms_) {
        if (entries.contains(fp_)) out.push_back(room);
      }
      return out;
    }
    base::Result<std::vector<lan::LANPeer>> Find(const base::Context&, std::string_view room_id,
                                                 base::Duration) override {
      // Answers at once, ignoring the context and the duration. A room nobody announces gives an
      // empty list, not an error.
      std::lock_guard lock(net_.mu_);
      std::vector<lan::LANPeer> out;
      auto it = net_.rooms_.find(std::string(room_id));
      if (it == net_.rooms_.end()) return out;
      for (const auto& [fp, e] : it->second) {
        if (fp != fp_) out.push_back(lan::LANPeer{"127.0.0.1", e.port, fp, e.name, ""});
      }
      return out;
    }

   private:
    FakeLAN& net_;
    const std::string fp_;
  };

  // Guards rooms_; the Discovery objects lock it too, through net_.
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> rooms_;  // room id → fp → entry
};

}  // namespace quorel::teamsync::testing
