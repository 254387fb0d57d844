// The program's `new` and `delete`: inside a CallArena::Scope blocks come
// from the call arena, everywhere else from the heap, as the standard ones
// do. Built into the program, its benchmarks and the desktop tests only.

#include <cstdlib>
#include <new>

#include "desktop/bridge/call_arena.h"

namespace {

using quorel::desktop::CallArena;

// From the heap, asking the new-handler for room until it gives up.
template <class Alloc>
void* FromHeap(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* HeapBlock(std::size_t size) {
  return FromHeap([size] { return std::malloc(size == 0 ? 1 : size); });
}

void* AlignedHeapBlock(std::size_t size, std::align_val_t align) {
  return FromHeap([size, align]() -> void* {
    void* p = nullptr;
    if (::posix_memalign(&p, static_cast<std::size_t>(align), size == 0 ? 1 : size) != 0) {
      return nullptr;
    }
    return p;
  });
}

void* Block(std::size_t size) {
  // Only the process's arena: `delete` knows no other.
  if (CallArena::Scope* scope = CallArena::Scope::Current();
      scope != nullptr && scope->arena() == CallArena::ProcessIfMade()) {
    if (void* p = scope->Allocate(size)) return p;
  }
  return HeapBlock(size);
}

void* Aligned(std::size_t size, std::align_val_t align) {
  // The arena's blocks are 16-byte aligned; wider alignment comes from the heap.
  if (static_cast<std::size_t>(align) <= 16) return Block(size);
  return AlignedHeapBlock(size, align);
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (CallArena* arena = CallArena::ProcessIfMade(); arena != nullptr && arena->Owns(p)) {
    return arena->Free(p);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Block(size); }
void* operator new[](std::size_t size) { return Block(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Block(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t align) { return Aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return Aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return Aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return operator new(size, align, std::nothrow);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
