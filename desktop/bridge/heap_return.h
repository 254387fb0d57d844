#pragma once
// Gives the memory a call freed back to the system. The allocator keeps what
// a large call freed (a preview's tens of megabytes) in its heap for good;
// after each call, when the process has grown by more than a few MB since
// memory was last given back, the heap's free pages are handed back.
// Thread-safe.

#include <atomic>
#include <cstddef>
#include <mutex>

namespace quorel::desktop {

class HeapReturn {
 public:
  // Growth past which freed memory is given back.
  static constexpr size_t kSlack = size_t{4} << 20;

  // Called once calls have paused after an answer: gives freed memory back
  // when the process grew by more than kSlack. Cheap otherwise (one read of
  // /proc/self/statm).
  // The process's size now is where it starts from.
  HeapReturn();

  void AfterCall();

 private:
  std::mutex mu_;            // one giving back at a time
  std::atomic<size_t> floor_{0};  // resident bytes after memory was last given back
};

// Sets the allocator up as the program runs it, before its threads start.
// One heap for every thread: with glibc's default of up to eight per core,
// each short-lived thread of a turn left its own heap holding freed memory
// between long-lived pieces, and the program grew turn after turn; with one,
// the freed memory is used again (the threads' own caches keep small
// allocations off the shared lock). Blocks up to 64 MB (a large call's body,
// its HTML and its answer) come from that heap and stay there while calls
// follow each other, instead of being mapped fresh for every call and
// unmapped after it: on some machines touching fresh memory costs more than
// the call's own work. What calls leave free goes back to the system through
// HeapReturn once they pause.
void ConfigureHeap();

// The process's resident bytes; 0 when they cannot be read.
size_t ResidentBytes();

}  // namespace quorel::desktop
