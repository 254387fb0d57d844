#include "desktop/bridge/call_arena.h"

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::desktop {
namespace {

constexpr size_t kChunk = CallArena::kChunk;
constexpr size_t kPage = CallArena::kPage;

// Pages of [p, p + size) the process has in memory.
size_t Resident(const void* p, size_t size) {
  std::vector<unsigned char> in(size / kPage);
  if (::mincore(const_cast<void*>(p), size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

const char* ChunkStart(const void* p) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) & ~(kChunk - 1));
}

// Blocks of a scope are the arena's, aligned, apart and writable; they may be
// freed on another thread; once none is left, neither is any chunk in use.
TEST(CallArenaTest, BlocksComeFromChunksThatGoBackWhenTheLastBlockIsFreed) {
  CallArena arena(16);
  std::vector<std::pair<char*, size_t>> blocks;
  {
    CallArena::Scope scope(&arena);
    EXPECT_EQ(CallArena::Scope::Current(), &scope);
    for (size_t size : {0, 1, 15, 16, 17, 100, 4096, 5000, 300000, 300000, 600000, 5000000}) {
      auto* p = static_cast<char*>(scope.Allocate(size));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(arena.Owns(p));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      std::memset(p, static_cast<int>(blocks.size()), size);
      blocks.emplace_back(p, size);
    }
  }
  EXPECT_EQ(CallArena::Scope::Current(), nullptr);
  // The 5 MB block has three chunks of its own; the rest lie on two.
  EXPECT_EQ(arena.ChunksInUse(), 3u + 2u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t at = 0; at < blocks[i].second; at += 997) {
      ASSERT_EQ(blocks[i].first[at], static_cast<char>(i)) << "block " << i << " at " << at;
    }
  }
  std::thread([&] {
    for (auto [p, size] : blocks) arena.Free(p);
  }).join();
  EXPECT_EQ(arena.ChunksInUse(), 0u);

  int on_stack = 0;
  auto on_heap = std::make_unique<int>();
  EXPECT_FALSE(arena.Owns(&on_stack));
  EXPECT_FALSE(arena.Owns(on_heap.get()));
}

// Given back: chunks no block lies on go whole; a block that outlived its
// call keeps the pages it lies on, with what it holds, and nothing more.
TEST(CallArenaTest, GivingBackKeepsOnlyThePagesOfBlocksStillInUse) {
  CallArena arena(8);
  std::vector<char*> blocks;
  char* large = nullptr;
  {
    CallArena::Scope scope(&arena);
    for (int i = 0; i < 1500; ++i) {  // ~1.5 MB of one chunk
      auto* p = static_cast<char*>(scope.Allocate(1000));
      std::memset(p, 'x', 1000);
      blocks.push_back(p);
    }
    large = static_cast<char*>(scope.Allocate(3 * kChunk));
    std::memset(large, 'y', 3 * kChunk);
  }
  const char* chunk = ChunkStart(blocks.front());
  const char* span = ChunkStart(large);
  ASSERT_NE(chunk, span);
  EXPECT_GT(Resident(chunk, kChunk), 300u);

  char* kept = blocks[700];
  char* later = blocks[100];  // freed after a first give-back
  std::strcpy(kept, "still here");
  for (char* p : blocks) {
    if (p != kept && p != later) arena.Free(p);
  }
  arena.Free(large);
  arena.GiveBack();
  EXPECT_LE(Resident(chunk, kChunk), 4u);  // a block may straddle two pages
  const char* later_page = chunk + (later - chunk) / kPage * kPage;
  EXPECT_EQ(Resident(later_page, kPage), 1u);
  // A block freed after the give-back has its pages go at the next one.
  arena.Free(later);
  arena.GiveBack();
  EXPECT_EQ(Resident(later_page, kPage), 0u);
  EXPECT_LE(Resident(chunk, kChunk), 2u);
  EXPECT_GE(Resident(chunk, kChunk), 1u);
  EXPECT_EQ(Resident(span, 4 * kChunk), 0u);
  EXPECT_STREQ(kept, "still here");
  EXPECT_EQ(arena.ChunksInUse(), 1u);

  arena.Free(kept);
  EXPECT_EQ(arena.ChunksInUse(), 0u);
  EXPECT_EQ(Resident(chunk, kChunk), 0u);  // a chunk given back page by page is fresh again

  // And it serves again.
  CallArena::Scope scope(&arena);
  auto* p = static_cast<char*>(scope.Allocate(kChunk / 8));
  ASSERT_NE(p, nullptr);
  std::memset(p, 'z', kChunk / 8);
  arena.Free(p);
}

// With no room left the arena says so and the caller takes the heap.
TEST(CallArenaTest, AFullArenaRefusesInsteadOfFailing) {
  CallArena arena(2);
  CallArena::Scope scope(&arena);
  EXPECT_EQ(scope.Allocate(3 * kChunk), nullptr);
  void* one = scope.Allocate(kChunk + 1);  // both chunks
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(scope.Allocate(100), nullptr);
  arena.Free(one);
  void* again = scope.Allocate(100);
  EXPECT_NE(again, nullptr);
  arena.Free(again);
}

// The program's `new` inside a scope on the process's arena: containers grow
// in it and are freed from any thread; outside a scope the heap serves.
TEST(CallArenaTest, TheProgramsNewUsesTheArenaOnlyInsideAScope) {
  CallArena* arena = CallArena::Process();
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(CallArena::ProcessIfMade(), arena);
  auto outside = std::make_unique<std::string>(100, 'a');
  EXPECT_FALSE(arena->Owns(outside->data()));

  std::unique_ptr<std::vector<std::string>> made;
  std::string big;
  {
    CallArena::Scope scope(arena);
    made = std::make_unique<std::vector<std::string>>();
    for (int i = 0; i < 20000; ++i)
      made->push_back(std::string(40, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 300; ++i) big += std::string(10000, 'b');
    auto array = std::make_unique<std::max_align_t[]>(3);
    EXPECT_TRUE(arena->Owns(array.get()));
  }
  EXPECT_TRUE(arena->Owns(made.get()));
  EXPECT_TRUE(arena->Owns(made->back().data()));
  EXPECT_TRUE(arena->Owns(big.data()));
  EXPECT_EQ(big.size(), 3000000u);
  EXPECT_EQ((*made)[27], std::string(40, 'b'));
  EXPECT_GT(arena->ChunksInUse(), 0u);
  std::thread([&] {
    made.reset();
    std::string().swap(big);
  }).join();
  EXPECT_EQ(arena->ChunksInUse(), 0u);
}

// A block freed twice would take its chunk away from blocks still on it:
// the program ends instead.
TEST(CallArenaDeathTest, ABlockFreedTwiceEndsTheProgram) {
  CallArena arena(4);
  CallArena::Scope scope(&arena);
  void* small = scope.Allocate(100);
  void* large = scope.Allocate(CallArena::kChunk);
  arena.Free(small);
  arena.Free(large);
  EXPECT_DEATH(arena.Free(small), "freed twice");
  EXPECT_DEATH(arena.Free(large), "freed twice");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer sees the arena's blocks as it sees the heap's: a write past
// one and a read after it was freed are caught.
TEST(CallArenaDeathTest, TheSanitizerCatchesWritesPastABlockAndReadsAfterItsEnd) {
  CallArena arena(4);
  CallArena::Scope scope(&arena);
  auto* p = static_cast<char*>(scope.Allocate(100));
  EXPECT_DEATH(p[100] = 1, "use-after-poison");
  auto* q = static_cast<volatile char*>(scope.Allocate(3 * CallArena::kLargeBlock));
  arena.Free(const_cast<char*>(q));
  EXPECT_DEATH((void)q[10], "use-after-poison");
  arena.Free(p);
}
#endif

}  // namespace
}  // namespace quorel::desktop
