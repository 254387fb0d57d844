#pragma once
// Bounds the connections a server holds open. When the bound is reached a new
// connection takes the place of the one that has waited longest for a
// request (an idle keep-alive or a client that never finished its headers);
// when every connection is busy, the new one is refused. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quorel::base {

class ConnectionCap {
 public:
  using Id = uint64_t;

  explicit ConnectionCap(size_t max_connections);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  // Admits a connection, waiting for a request. `evict` is called (once, from
  // the admitting thread, without the cap's lock) when this connection is
  // chosen to make room; it must close it, after which Release follows.
  // Nothing when the cap is full of busy connections.
  std::optional<Id> Admit(std::function<void()> evict);
  // Marks the connection as waiting for a request (it may then be evicted)
  // or as serving one (it may not).
  void SetWaiting(Id id, bool waiting);
  // Forgets the connection; unknown ids are ignored.
  void Release(Id id);
  // Connections admitted and not yet released.
  size_t Open() const;
  // Closes one waiting connection, the one that has waited longest, to free
  // its descriptor; false when none waits.
  bool EvictOne();

 private:
  struct Entry {
    std::function<void()> evict;
    bool waiting = true;
    bool evicting = false;
    uint64_t since = 0;  // order in which it began to wait
  };
  // Picks the longest-waiting entry, marks it and hands out its evict function.
  std::function<void()> TakeVictimLocked();

  const size_t max_;
  mutable std::mutex mu_;
  std::map<Id, Entry> entries_;
  Id next_id_ = 1;
  uint64_t clock_ = 0;
};

}  // namespace quorel::base
