/*
 * Reads the process's resident size, tunes glibc's allocator and decides when the heap is trimmed.
 * Call starts and ends update a count and a last-end time under one mutex; Due turns them into the
 * next time to look, and Check then measures growth against the floor.
 */
#include "desktop/bridge/heap_return.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>

namespace quorel::desktop {

size_t ResidentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (n <= 0) return 0;
  // "size resident shared …", in pages.
  const char* end = buf + n;
  const char* p = buf;
  while (p < end && *p != ' ') ++p;
  size_t pages = 0;
  // from_chars skips no white space, so parsing starts just past the space: "5000 1200 300" gives
  // 1200 pages, or 4915200 bytes with 4096-byte pages.
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc()) return 0;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void ConfigureHeap() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
  // glibc refuses more than 32 MB (and would keep its own sliding threshold).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freeing never shrinks the heap by itself: HeapReturn does it after calls.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

namespace {

void TrimHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

HeapReturn::HeapReturn() : HeapReturn(Memory{.resident = ResidentBytes, .give_back = TrimHeap}) {}

HeapReturn::HeapReturn(Memory memory) : memory_(std::move(memory)), floor_(memory_.resident()) {}

void HeapReturn::CallStarted() {
  std::lock_guard lock(mu_);
  ++running_;
}

void HeapReturn::CallEnded(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
  pending_ = true;
  // Threads may report their ends out of order; the latest one counts.
  last_end_ = std::max(last_end_, now);
}

HeapReturn::Clock::time_point HeapReturn::Due() const {
  std::lock_guard lock(mu_);
  return pending_ && running_ == 0 ? last_end_ + kPause : Clock::time_point::max();
}

bool HeapReturn::Check(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!pending_ || running_ > 0 || now - last_end_ < kPause) return false;
  pending_ = false;
  const size_t size = memory_.resident();
  if (size == 0) return false;
  // A floor of 0 means no size was known yet. A smaller size lowers the floor, so later growth is
  // measured from there.
  if (floor_ == 0 || size < floor_) {
    floor_ = size;
    return false;
  }
  if (size - floor_ <= kSlack) return false;
  memory_.give_back();
  floor_ = memory_.resident();
  return true;
}

}  // namespace quorel::desktop
