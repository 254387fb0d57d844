#pragma once
// Gives the memory calls freed back to the system once calls pause. The
// allocator keeps what a large call freed (a preview's tens of megabytes) in
// its heap for good; calls in a row reuse it, and when they have paused for
// a moment and the process has grown by more than a few MB since memory was
// last given back, the heap's free pages are handed back. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quorel::desktop {

class HeapReturn {
 public:
  using Clock = std::chrono::steady_clock;
  // How long calls must have paused before memory is given back.
  static constexpr auto kPause = std::chrono::milliseconds(1000);
  // Growth past which freed memory is given back.
  static constexpr size_t kSlack = size_t{4} << 20;

  // What the policy works with: the process's resident bytes, and the giving
  // back itself. The defaults read /proc/self/statm and trim the heap.
  struct Memory {
    std::function<size_t()> resident;
    std::function<void()> give_back;
  };

  // The process's size now is where it starts from.
  HeapReturn();
  explicit HeapReturn(Memory memory);

  // A call has begun (its request came in): nothing is given back until
  // it ends, however long it runs.
  void CallStarted();
  // A call's answer went out at `now` (or the call was dropped). A call that
  // ends without having been started counts as well.
  void CallEnded(Clock::time_point now);
  // When Check should run next: kPause after the last call ended, or
  // Clock::time_point::max() while a call runs or when no call ended since
  // memory was last looked at.
  Clock::time_point Due() const;
  // At `now`, once no call runs and calls have paused for kPause since the
  // last one ended: gives freed memory back when the process grew by more
  // than kSlack (one read of its size otherwise). Whether memory was given
  // back. While a call runs nothing is done; its end asks again.
  bool Check(Clock::time_point now);

 private:
  Memory memory_;
  mutable std::mutex mu_;
  size_t floor_ = 0;  // resident bytes after memory was last given back
  bool pending_ = false;
  int running_ = 0;  // calls begun and not yet ended
  Clock::time_point last_end_{};
};

// Sets the allocator up as the program runs it, before its threads start.
// One heap for every thread: with glibc's default of up to eight per core,
// each short-lived thread of a turn left its own heap holding freed memory
// between long-lived pieces, and the program grew turn after turn; with one,
// the freed memory is used again (the threads' own caches keep small
// allocations off the shared lock). Blocks up to 32 MB (glibc's largest
// setting; a large call's body, its HTML and its answer) come from that heap
// and stay there while calls follow each other, instead of being mapped
// fresh for every call and unmapped after it: on some machines touching
// fresh memory costs more than the call's own work. What calls leave free
// goes back to the system through HeapReturn once they pause. The memory
// given back then costs its first touch again on the next large call: that
// cost is the machine's, and no allocator of our own takes it away.
void ConfigureHeap();

// The process's resident bytes; 0 when they cannot be read.
size_t ResidentBytes();

}  // namespace quorel::desktop
