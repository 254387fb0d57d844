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
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc()) return 0;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void ConfigureHeap() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Freeing never shrinks the heap by itself: HeapReturn does it after calls.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

HeapReturn::HeapReturn() : floor_(ResidentBytes()) {}

void HeapReturn::AfterCall() {
  const size_t now = ResidentBytes();
  if (now == 0) return;
  size_t floor = floor_.load(std::memory_order_relaxed);
  if (floor == 0 || now < floor) {
    floor_.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - floor <= kSlack) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another call's answer is giving it back
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  floor_.store(ResidentBytes(), std::memory_order_relaxed);
}

}  // namespace quorel::desktop
