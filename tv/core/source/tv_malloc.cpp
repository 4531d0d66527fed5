// First-fit heaps: a doubly linked list of blocks in address order that covers the heap without
// gaps. Allocation splits the first free block from the rover that is larger than the request plus
// a header; freeing merges with free neighbours at once so the list stays short.
#include "tv/malloc.h"

#include "tv/ioc.h"

TV_MallocPoolRecord TV_MallocPool;
TV_MallocPoolRecord TV_MallocPoolNVMe;

static uint8_t* TV_Payload(TV_PoolBlock* block) { return reinterpret_cast<uint8_t*>(block) + TV_POOL_HEADER_BYTES; }

void TV_InitMallocPool(TV_MallocPoolRecord* pool, uint64_t base, uint32_t size) {
  uint64_t start = (base + 7) & ~7ull;
  uint64_t end = (base + size) & ~7ull;
  pool->pFirst = pool->pRover = nullptr;
  pool->HeapBytes = 0;
  pool->SpinFlag = 0;
  if (end < start + TV_POOL_HEADER_BYTES) return;  // nothing to hand out
  TV_PoolBlock* block = reinterpret_cast<TV_PoolBlock*>(start);
  block->Free = 1;
  block->pNext = nullptr;
  block->pPrev = nullptr;
  block->Size = static_cast<uint32_t>(end - start - TV_POOL_HEADER_BYTES);
  pool->pFirst = pool->pRover = block;
  pool->HeapBytes = static_cast<uint32_t>(end - start);
}

void* TV_PoolAlloc(TV_MallocPoolRecord* pool, uint32_t n) {
  if (n > pool->HeapBytes) return nullptr;  // also keeps the rounding below from wrapping
  uint32_t rounded = (n + (TV_POOL_GRANULE - 1)) & ~(TV_POOL_GRANULE - 1);
  uint64_t need = static_cast<uint64_t>(rounded) + TV_POOL_HEADER_BYTES;
  TV_PoolBlock* block = pool->pRover;
  while (block && !(block->Free && block->Size > need)) block = block->pNext;
  if (!block) return nullptr;

  // Every allocation splits its block: the remainder becomes a free block of its own.
  TV_PoolBlock* rest = reinterpret_cast<TV_PoolBlock*>(TV_Payload(block) + rounded);
  rest->Free = 1;
  rest->Size = block->Size - rounded - TV_POOL_HEADER_BYTES;
  rest->pPrev = block;
  rest->pNext = block->pNext;
  if (block->pNext) block->pNext->pPrev = rest;
  block->pNext = rest;
  block->Size = rounded;
  block->Free = 0;
  if (block == pool->pRover) pool->pRover = rest;
  return TV_Payload(block);
}

void TV_PoolFree(TV_MallocPoolRecord* pool, void* p) {
  if (!p) return;
  TV_PoolBlock* block = reinterpret_cast<TV_PoolBlock*>(static_cast<uint8_t*>(p) - TV_POOL_HEADER_BYTES);
  block->Free = 1;
  TV_PoolBlock* prev = block->pPrev;
  if (prev && prev->Free && TV_Payload(prev) + prev->Size == reinterpret_cast<uint8_t*>(block)) {
    prev->pNext = block->pNext;
    if (block->pNext) block->pNext->pPrev = prev;
    prev->Size += block->Size + TV_POOL_HEADER_BYTES;
    block = prev;
  }
  TV_PoolBlock* next = block->pNext;
  if (next && next->Free && TV_Payload(block) + block->Size == reinterpret_cast<uint8_t*>(next)) {
    block->Size += next->Size + TV_POOL_HEADER_BYTES;
    block->pNext = next->pNext;
    if (next->pNext) next->pNext->pPrev = block;
  }
  if (!pool->pRover || block < pool->pRover) pool->pRover = block;
}

void* TV_MALLOC(uint32_t n) { return TV_PoolAlloc(&TV_MallocPool, n); }
void TV_FREE(void* p) { TV_PoolFree(&TV_MallocPool, p); }

void* TV_MALLOC_NVMe(uint32_t n) {
  TV_SpinFlagAcquire(&TV_MallocPoolNVMe.SpinFlag);
  void* p = TV_PoolAlloc(&TV_MallocPoolNVMe, n);
  TV_SpinFlagRelease(&TV_MallocPoolNVMe.SpinFlag);
  return p;
}

void TV_FREE_NVMe(void* p) {
  TV_SpinFlagAcquire(&TV_MallocPoolNVMe.SpinFlag);
  TV_PoolFree(&TV_MallocPoolNVMe, p);
  TV_SpinFlagRelease(&TV_MallocPoolNVMe.SpinFlag);
}

// No allocation is tracked (no caller records file, line and size), so there is no leak to list.
void TV_ReportMemoryLeaks(void) {}
