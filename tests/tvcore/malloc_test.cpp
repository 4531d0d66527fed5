// The first-fit heaps: rounding, the split rule, merging in every free order and oversized requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "tv/malloc.h"

namespace tvtest {
namespace {

// Checks a first-fit pool allocator by looking at its block list as well as at the returned
// pointers. The helper owns a 64-byte aligned area, builds one pool over it and counts free blocks
// by walking the list from the first header. A block is a 24-byte header followed by its payload,
// so tests step back 24 bytes from a pointer to read the recorded size.
struct Heap {
  explicit Heap(uint32_t bytes) : memory(static_cast<uint8_t*>(aligned_alloc(64, bytes))), size(bytes) {
    TV_InitMallocPool(&pool, reinterpret_cast<uint64_t>(memory), bytes);
  }
  ~Heap() { free(memory); }
  uint32_t FreeBlocks() const {
    uint32_t n = 0;
    for (TV_PoolBlock* b = pool.pFirst; b; b = b->pNext) n += b->Free;
    return n;
  }
  uint8_t* memory;
  uint32_t size;
  TV_MallocPoolRecord pool{};
};

TV_PoolBlock* HeaderOf(void* payload) { return reinterpret_cast<TV_PoolBlock*>(static_cast<uint8_t*>(payload) - 24); }

TEST(Heap, OneFreeBlockSpansTheAreaInWholeWords) {
  Heap heap(4096 + 64);
  // The start moves up from 3 to 8, which costs 5 of the 4101 bytes; the 4096 left hold a 24-byte
  // header and 4072 free bytes.
  TV_InitMallocPool(&heap.pool, reinterpret_cast<uint64_t>(heap.memory) + 3, 4096 + 5);
  TV_PoolBlock* first = heap.pool.pFirst;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(first), heap.memory + 8);
  EXPECT_EQ(first->Size, 4096u - 24);
  EXPECT_EQ(heap.pool.pRover, first);
}

TEST(Heap, RequestsRoundUpToWholeGranules) {
  struct Case {
    uint32_t n, payload;
  };
  // A zero request still gets a pointer: its block has no payload, so the next payload starts just
  // 24 bytes later.
  for (Case c : {Case{1, 64}, {64, 64}, {65, 128}, {0, 0}, {1000, 1024}}) {
    SCOPED_TRACE(c.n);
    Heap heap(16384);
    void* a = TV_PoolAlloc(&heap.pool, c.n);
    void* b = TV_PoolAlloc(&heap.pool, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HeaderOf(a)->Size, c.payload);
    EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), c.payload + 24) << "blocks follow without gaps";
  }
}

// A free block of exactly r + 24 bytes is skipped: every allocation leaves a free remainder.
TEST(Heap, ABlockMustBeLargerThanRequestAndHeader) {
  // At 89 bytes the remainder gets its own header and a payload of one byte.
  for (uint32_t size : {88u, 89u}) {
    SCOPED_TRACE(size);
    alignas(8) uint8_t memory[256] = {};
    TV_PoolBlock* only = reinterpret_cast<TV_PoolBlock*>(memory);
    only->Free = 1;
    only->pNext = only->pPrev = nullptr;
    only->Size = size;
    TV_MallocPoolRecord pool{only, only, 24 + size, 0};
    void* p = TV_PoolAlloc(&pool, 64);
    if (size == 88) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(only->Free, 1u) << "nothing changes";
    } else {
      ASSERT_EQ(p, memory + 24);
      TV_PoolBlock* rest = only->pNext;
      ASSERT_NE(rest, nullptr);
      EXPECT_EQ(rest->Size, 1u);
      EXPECT_EQ(rest->Free, 1u);
      EXPECT_EQ(pool.pRover, rest);
    }
  }
}

TEST(Heap, FreedNeighboursMergeInEveryOrder) {
  std::array<int, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    Heap heap(8192);
    uint32_t whole = heap.pool.pFirst->Size;
    void* blocks[3] = {TV_PoolAlloc(&heap.pool, 100), TV_PoolAlloc(&heap.pool, 64), TV_PoolAlloc(&heap.pool, 300)};
    for (int i : order) TV_PoolFree(&heap.pool, blocks[i]);
    EXPECT_EQ(heap.FreeBlocks(), 1u);
    EXPECT_EQ(heap.pool.pFirst->pNext, nullptr);
    EXPECT_EQ(heap.pool.pFirst->Size, whole);
    EXPECT_EQ(heap.pool.pRover, heap.pool.pFirst);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Heap, TheRoverStaysAtTheLowestFreeBlock) {
  Heap heap(8192);
  void* a = TV_PoolAlloc(&heap.pool, 64);
  void* b = TV_PoolAlloc(&heap.pool, 64);
  // Keeps the hole at b apart from the free tail; without it, freeing b would merge the two.
  TV_PoolAlloc(&heap.pool, 64);
  TV_PoolFree(&heap.pool, b);
  EXPECT_EQ(heap.pool.pRover, HeaderOf(b));
  void* tail = TV_PoolAlloc(&heap.pool, 10);
  EXPECT_GT(tail, b) << "a 64-byte hole cannot take 64 bytes and a header";
  TV_PoolFree(&heap.pool, a);
  EXPECT_EQ(heap.pool.pRover, HeaderOf(a));
  EXPECT_EQ(HeaderOf(a)->Size, 64u + 24 + 64) << "merged with the hole above it";
  EXPECT_EQ(TV_PoolAlloc(&heap.pool, 64), a);
  // The merged 152 bytes split into 64, a 24-byte header and 64 again, so the remainder's header
  // lands where b had its own.
  EXPECT_EQ(heap.pool.pRover, HeaderOf(b));
}

TEST(Heap, RequestsBeyondTheHeapGetNull) {
  Heap heap(4096);
  // Rounded up to 64, the last two wrap to 0 in 32 bits (0xFFFFFFC1 + 63 = 2^32) and must not pass
  // for an empty request.
  for (uint32_t n : {4097u, 0xFFFFFFC1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(TV_PoolAlloc(&heap.pool, n), nullptr);
    EXPECT_EQ(heap.pool.pFirst->pNext, nullptr) << "nothing was split";
  }
  // The one block holds 4072 bytes: 4032 and a header leave a remainder, 4096 would not.
  EXPECT_EQ(TV_PoolAlloc(&heap.pool, 4033), nullptr);
  ASSERT_NE(TV_PoolAlloc(&heap.pool, 4032), nullptr);
  EXPECT_EQ(heap.pool.pFirst->pNext->Size, 16u);
}

TEST(Heap, NvmeHeapTakesItsFlag) {
  // Static, because the global pool keeps pointing here after the test returns.
  alignas(64) static uint8_t memory[8192];
  TV_InitMallocPool(&TV_MallocPoolNVMe, reinterpret_cast<uint64_t>(memory), sizeof(memory));
  void* p = TV_MALLOC_NVMe(200);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TV_MallocPoolNVMe.SpinFlag, 0);
  TV_FREE_NVMe(p);
  EXPECT_EQ(TV_MallocPoolNVMe.pFirst->pNext, nullptr);
  EXPECT_EQ(TV_MallocPoolNVMe.SpinFlag, 0);
}

}  // namespace
}  // namespace tvtest
