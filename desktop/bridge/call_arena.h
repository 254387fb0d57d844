#pragma once
// Memory for the large calls (a document to preview, a file to read): while
// a thread is in a CallArena::Scope, the program's `new` takes its blocks
// from 2 MiB chunks that the kernel backs with huge pages, and a chunk no
// block lies on any longer goes back to the system whole. Thread-safe: blocks
// may be freed on any thread.
//
// Why: a large call allocates tens of MB it frees once its answer is out.
// From the allocator's heap that memory went back in 4 KiB pages after calls
// paused, and the next large call faulted every page in again, which on some
// machines costs several times the call's own work. Chunks come back in a few
// hundred times fewer faults. A block that outlives its call keeps only the
// pages it lies on; the rest of its chunk is given back with everything else.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorel::desktop {

class CallArena {
 public:
  static constexpr size_t kChunk = size_t{2} << 20;
  static constexpr size_t kPage = 4096;
  // Blocks past this get chunks of their own.
  static constexpr size_t kLargeBlock = kChunk / 4;

  // An arena of `chunks` chunks of address space, reserved and not backed
  // until used. Unavailable (every Allocate fails) when it cannot be reserved
  // or the system's pages are not 4 KiB.
  explicit CallArena(size_t chunks);
  ~CallArena();
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;

  // The process's arena (16 GiB of address space), made on first use: the
  // one the program's `new` and `delete` know.
  static CallArena* Process();
  // The process's arena if it was made, else nullptr; never makes it.
  static CallArena* ProcessIfMade() noexcept;

  // While one on the process's arena lives, the thread's `new` takes blocks
  // from it (see Allocate); a scope on another arena serves its Allocate
  // alone. Scopes nest; each is used on the thread that made it.
  class Scope {
   public:
    explicit Scope(CallArena* arena);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The calling thread's innermost scope, or nullptr.
    static Scope* Current();
    CallArena* arena() const { return arena_; }
    // `size` bytes, 16-byte aligned, from the scope's arena; nullptr when
    // the arena has no room (the caller takes them from the heap instead).
    void* Allocate(size_t size) noexcept;

   private:
    CallArena* arena_;
    Scope* outer_;
    uint32_t chunk_;  // the chunk bumped through, or kNone
    size_t offset_ = 0;
  };

  // Whether `p` lies in this arena (any pointer may be asked about).
  bool Owns(const void* p) const noexcept;
  // Frees a block Allocate gave, from any thread. A block freed twice (or a
  // pointer Allocate did not give) ends the process.
  void Free(void* p) noexcept;
  // Hands back to the system every chunk no block lies on and, of chunks
  // blocks still lie on, the pages none does. Cheap when there is nothing.
  void GiveBack();

  // Chunks blocks lie on or a scope bumps through (for tests and stats).
  size_t ChunksInUse() const;

 private:
  // kLost: a chunk that could not be mapped afresh, never used again.
  enum class State : uint8_t { kFree, kOpen, kClosed, kSpan, kLost };
  struct Chunk {
    // Blocks on the chunk, plus one while a scope bumps through it.
    std::atomic<uint32_t> live{0};
    // A page of the closed chunk may have lost its last block since the
    // last give-back.
    std::atomic<bool> emptied{false};
    // The rest is guarded by mu_.
    State state = State::kFree;
    uint32_t span = 0;   // chunks of the large block that starts here
    bool dirty = false;  // touched since it was last given back
    bool split = false;  // pages of it were given back one by one
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  // `count` free chunks in a row, marked `state`; kNone when there are none.
  uint32_t Take(uint32_t count, State state);
  // A chunk (or a large block's chunks) no block lies on any longer.
  void Release(uint32_t first);
  // A scope is done bumping through `chunk`.
  void Close(uint32_t chunk);
  // A chunk whose pages were given back one by one gets fresh memory, so
  // that huge pages can back it again.
  void Renew(uint32_t chunk);
  uint32_t ChunkOf(const void* p) const {
    return static_cast<uint32_t>((static_cast<const char*>(p) - base_) / kChunk);
  }

  size_t chunks_ = 0;
  char* base_ = nullptr;
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  std::unique_ptr<Chunk[]> chunk_;
  // Blocks lying on each page (mapped lazily; untouched pages cost nothing).
  std::atomic<uint16_t>* page_live_ = nullptr;
  size_t page_live_size_ = 0;
  mutable std::mutex mu_;
};

}  // namespace quorel::desktop
