#include "desktop/bridge/call_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace quorel::desktop {

namespace {

// A small block starts with its size; a large one starts its chunks and has
// no header (the chunk knows its length), so a 2 MiB buffer takes one chunk.
constexpr size_t kHeader = 16;
constexpr uint64_t kFreedBit = uint64_t{1} << 63;
constexpr size_t kPagesPerChunk = CallArena::kChunk / CallArena::kPage;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void* MapAnonymous(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void HugePages(void* p, size_t size, bool on = true) {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  (void)::madvise(p, size, on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
}

// A block freed twice, or a pointer the arena never gave: the arena's counts
// can no longer be trusted, and going on would free memory still in use.
[[noreturn]] void BadFree(const void* p) {
  std::fprintf(stderr, "call arena: %p freed twice or never allocated\n", p);
  std::abort();
}

// Under the address sanitizer a block's header and what follows the block
// are off limits and a freed block is too, so that reads and writes past a
// block or after its end are caught as on the heap; a chunk in use is where
// the leak checker looks for pointers to the heap's blocks.
#if defined(__SANITIZE_ADDRESS__)
void Poison(const void* p, size_t size) { __asan_poison_memory_region(p, size); }
void Unpoison(const void* p, size_t size) { __asan_unpoison_memory_region(p, size); }
void Watch(const void* p, size_t size) { __lsan_register_root_region(p, size); }
void Unwatch(const void* p, size_t size) { __lsan_unregister_root_region(p, size); }
#else
void Poison(const void*, size_t) {}
void Unpoison(const void*, size_t) {}
void Watch(const void*, size_t) {}
void Unwatch(const void*, size_t) {}
#endif

thread_local CallArena::Scope* current_scope = nullptr;

// The process's arena, once made (read by the program's `delete`).
std::atomic<CallArena*> process_arena{nullptr};

}  // namespace

CallArena::CallArena(size_t chunks) {
  // Pages of other sizes would make a page given back take its neighbours.
  if (::sysconf(_SC_PAGESIZE) != static_cast<long>(kPage)) return;
  mapping_size_ = chunks * kChunk + kChunk;
  mapping_ = MapAnonymous(mapping_size_);
  page_live_size_ = chunks * kPagesPerChunk * sizeof(std::atomic<uint16_t>);
  void* counts = mapping_ ? MapAnonymous(page_live_size_) : nullptr;
  if (counts == nullptr) {
    if (mapping_) ::munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    return;
  }
  static_assert(std::atomic<uint16_t>::is_always_lock_free);
  page_live_ = static_cast<std::atomic<uint16_t>*>(counts);  // zero-filled: no block anywhere
  base_ = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(mapping_), kChunk));
  HugePages(base_, chunks * kChunk);
  chunk_ = std::make_unique<Chunk[]>(chunks);
  chunks_ = chunks;
}

CallArena::~CallArena() {
  // Whatever is mapped here next starts unpoisoned.
  if (base_) Unpoison(base_, chunks_ * kChunk);
  if (mapping_) ::munmap(mapping_, mapping_size_);
  if (page_live_) ::munmap(page_live_, page_live_size_);
}

CallArena* CallArena::Process() {
  static CallArena* const arena = [] {
    // 16 GiB of address space: room for any call the bridge takes.
    auto* a = new CallArena(8192);
    process_arena.store(a, std::memory_order_release);
    return a;
  }();
  return arena;
}

CallArena* CallArena::ProcessIfMade() noexcept {
  return process_arena.load(std::memory_order_acquire);
}

bool CallArena::Owns(const void* p) const noexcept {
  const char* c = static_cast<const char*>(p);
  return base_ != nullptr && c >= base_ && c < base_ + chunks_ * kChunk;
}

uint32_t CallArena::Take(uint32_t count, State state) {
  std::lock_guard lock(mu_);
  uint32_t run = 0;
  for (uint32_t i = 0; i < chunks_; ++i) {
    run = chunk_[i].state == State::kFree ? run + 1 : 0;
    if (run < count) continue;
    const uint32_t first = i + 1 - count;
    for (uint32_t c = first; c <= i; ++c) {
      chunk_[c].state = state;
      chunk_[c].dirty = true;
    }
    chunk_[first].span = count;
    char* at = base_ + size_t{first} * kChunk;
    Watch(at, size_t{count} * kChunk);
    Poison(at, size_t{count} * kChunk);
    return first;
  }
  return kNone;
}

void CallArena::Renew(uint32_t chunk) {
  char* at = base_ + size_t{chunk} * kChunk;
  // Mapping over it drops its pages and the page table that kept huge pages
  // away; should that fail, the pages are given back as they are.
  void* p = ::mmap(at, kChunk, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    // Some kernels unmap before failing: the chunk is never used again.
    chunk_[chunk].state = State::kLost;
  } else {
    HugePages(at, kChunk);
    chunk_[chunk].split = false;
  }
  chunk_[chunk].dirty = false;
}

void CallArena::Release(uint32_t first) {
  std::lock_guard lock(mu_);
  const uint32_t count = chunk_[first].state == State::kSpan ? chunk_[first].span : 1;
  char* at = base_ + size_t{first} * kChunk;
  Unwatch(at, size_t{count} * kChunk);
  for (uint32_t c = first; c < first + count; ++c) {
    chunk_[c].state = State::kFree;
    if (chunk_[c].split) Renew(c);
  }
  // A large block's chunks hold nothing once it is gone.
  Poison(at, size_t{count} * kChunk);
}

void CallArena::Close(uint32_t chunk) {
  {
    std::lock_guard lock(mu_);
    chunk_[chunk].state = State::kClosed;
  }
  chunk_[chunk].emptied.store(true, std::memory_order_release);
  if (chunk_[chunk].live.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(chunk);
}

void CallArena::Free(void* p) noexcept {
  const uint32_t chunk = ChunkOf(p);
  const size_t at = static_cast<size_t>(static_cast<char*>(p) - base_);
  if (at % kChunk == 0) {
    // A large block: its chunks go with it.
    if (chunk_[chunk].live.exchange(0, std::memory_order_acq_rel) != 1) BadFree(p);
    return Release(chunk);
  }
  char* block = static_cast<char*>(p) - kHeader;
  Unpoison(block, kHeader);
  auto* header = reinterpret_cast<uint64_t*>(block);
  const uint64_t total = *header;
  if ((total & kFreedBit) != 0 || total < 2 * kHeader || at % kChunk + total - kHeader > kChunk) {
    BadFree(p);
  }
  *header = total | kFreedBit;
  Poison(block, total);
  const size_t first = (at - kHeader) / kPage;
  const size_t last = (at - kHeader + total - 1) / kPage;
  bool emptied = false;
  for (size_t page = first; page <= last; ++page) {
    emptied |= page_live_[page].fetch_sub(1, std::memory_order_relaxed) == 1;
  }
  if (emptied) chunk_[chunk].emptied.store(true, std::memory_order_release);
  if (chunk_[chunk].live.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(chunk);
}

void CallArena::GiveBack() {
  std::lock_guard lock(mu_);
  for (uint32_t c = 0; c < chunks_; ++c) {
    Chunk& ch = chunk_[c];
    char* at = base_ + size_t{c} * kChunk;
    if (ch.state == State::kFree && ch.dirty) {
      // Whole chunks, so the huge pages go back whole.
      uint32_t end = c + 1;
      while (end < chunks_ && chunk_[end].state == State::kFree && chunk_[end].dirty) ++end;
      (void)::madvise(at, size_t{end - c} * kChunk, MADV_DONTNEED);
      for (uint32_t d = c; d < end; ++d) chunk_[d].dirty = false;
      c = end - 1;
    } else if (ch.state == State::kClosed && ch.emptied.exchange(false, std::memory_order_acquire)) {
      // A chunk some blocks outlived: the pages none lies on, looked at
      // again only once a block on it went. No block is added to a closed
      // chunk, so a page found empty stays so.
      const std::atomic<uint16_t>* live = page_live_ + size_t{c} * kPagesPerChunk;
      size_t page = 0;
      while (page < kPagesPerChunk) {
        if (live[page].load(std::memory_order_relaxed) != 0) {
          ++page;
          continue;
        }
        size_t end = page + 1;
        while (end < kPagesPerChunk && live[end].load(std::memory_order_relaxed) == 0) ++end;
        // Not collapsed into a huge page again by the kernel's background
        // work, which would bring the pages given back in again.
        if (!ch.split) HugePages(at, kChunk, false);
        (void)::madvise(at + page * kPage, (end - page) * kPage, MADV_DONTNEED);
        ch.split = true;
        page = end;
      }
    }
  }
}

size_t CallArena::ChunksInUse() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (uint32_t c = 0; c < chunks_; ++c) n += chunk_[c].state != State::kFree;
  return n;
}

CallArena::Scope::Scope(CallArena* arena)
    : arena_(arena && arena->base_ ? arena : nullptr), outer_(current_scope), chunk_(kNone) {
  current_scope = this;
}

CallArena::Scope::~Scope() {
  if (chunk_ != kNone) arena_->Close(chunk_);
  current_scope = outer_;
}

CallArena::Scope* CallArena::Scope::Current() { return current_scope; }

void* CallArena::Scope::Allocate(size_t size) noexcept {
  if (arena_ == nullptr || size > (size_t{1} << 40)) return nullptr;
  CallArena& a = *arena_;
  if (size > kLargeBlock) {
    const uint32_t first =
        a.Take(static_cast<uint32_t>(RoundUp(size, kChunk) / kChunk), State::kSpan);
    if (first == kNone) return nullptr;
    a.chunk_[first].live.store(1, std::memory_order_relaxed);
    char* block = a.base_ + size_t{first} * kChunk;
    Unpoison(block, size);
    return block;
  }
  // A block of no bytes still gets one, so that it lies inside its chunk.
  const size_t total = RoundUp(size == 0 ? 1 : size, 16) + kHeader;
  if (chunk_ == kNone || offset_ + total > kChunk) {
    if (chunk_ != kNone) a.Close(chunk_);
    chunk_ = a.Take(1, State::kOpen);
    if (chunk_ == kNone) return nullptr;
    a.chunk_[chunk_].live.store(1, std::memory_order_relaxed);  // the scope's own
    offset_ = 0;
  }
  char* block = a.base_ + size_t{chunk_} * kChunk + offset_;
  offset_ += total;
  Unpoison(block, kHeader);
  *reinterpret_cast<uint64_t*>(block) = total;
  Poison(block, kHeader);
  Unpoison(block + kHeader, size);
  const size_t first = static_cast<size_t>(block - a.base_) / kPage;
  const size_t last = (static_cast<size_t>(block - a.base_) + total - 1) / kPage;
  for (size_t page = first; page <= last; ++page) {
    a.page_live_[page].fetch_add(1, std::memory_order_relaxed);
  }
  a.chunk_[chunk_].live.fetch_add(1, std::memory_order_relaxed);
  return block + kHeader;
}

}  // namespace quorel::desktop
