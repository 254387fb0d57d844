/*
 * Puts together a transport whose identity, signer and directory rest on one test store, so what
 * MakeRoom saves is what the transport looks up. A test calls Listen, gives the PeerAt result to
 * another side to dial, then waits in WaitFrames. The frame handler runs on the transport's
 * connection threads, so the frames and their senders are stored under one mutex.
 */
#include "internal/lan/testing/lan_side.h"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "internal/teamchat/testing/identity.h"

namespace quorel::lan::testing {

LANSide::LANSide(std::string_view room, TransportOptions options) : room_(room) {
  crypto = teamchat::Crypto::New(*store).value();
  keys = std::make_unique<StoreKeyStore>(*store);
  id = LoadOrCreateLANIdentity(*keys).value();
  signer = std::make_unique<CryptoSigner>(*crypto);
  dir = std::make_unique<StoreDirectory>(*store);
  transport = std::make_unique<LANTransport>(
      &id, signer.get(), dir.get(),
      [this](const LANPeer& peer, std::string_view payload) {
        std::lock_guard lock(mu);
        frames.emplace_back(payload);
        from.push_back(peer);
        cv.notify_all();
      },
      options);
}

teamproto::Member LANSide::AsMember() const { return teamchat::testing::MemberOf(*crypto, room_); }

void LANSide::MakeRoom(std::string_view room) {
  teamproto::Room r;
  r.id = std::string(room);
  r.name = "room";
  r.created_at = 1;
  ASSERT_TRUE(store->SaveRoom(r));
  ASSERT_TRUE(store->SaveMember(room, AsMember()));
}

uint16_t LANSide::Listen() {
  auto port = transport->Listen(0);
  EXPECT_TRUE(port) << port.error().What();
  return port.value_or(0);
}

// Call it after Listen, because the port is the one the transport holds at this moment.
LANPeer LANSide::PeerAt(std::string host) const {
  return LANPeer{std::move(host), transport->Port(), id.fingerprint, "", ""};
}

// After a timeout the count is below `n`, so the caller has to compare it.
size_t LANSide::WaitFrames(size_t n) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  return frames.size();
}

}  // namespace quorel::lan::testing
