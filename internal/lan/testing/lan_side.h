#pragma once
// One installation for the direct path's tests: a real store, its identity,
// certificate and transport. Frames it receives are collected in order.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/identity.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamproto/records.h"

namespace quorel::lan::testing {

struct LANSide {
  // `room` is the room its member record (AsMember) is signed for.
  explicit LANSide(std::string_view room, TransportOptions options = {});

  teamproto::Member AsMember() const;
  // Saves the room and this side's own member record in it.
  void MakeRoom(std::string_view room);
  void MakeRoom() { MakeRoom(room_); }
  uint16_t Listen();
  LANPeer PeerAt(std::string host) const;
  // Waits up to ten seconds for `n` frames; returns how many arrived.
  size_t WaitFrames(size_t n);

  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto;
  std::unique_ptr<StoreKeyStore> keys;
  LANIdentity id;
  std::unique_ptr<CryptoSigner> signer;
  std::unique_ptr<StoreDirectory> dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  std::vector<LANPeer> from;
  std::unique_ptr<LANTransport> transport;

 private:
  std::string room_;
};

}  // namespace quorel::lan::testing
