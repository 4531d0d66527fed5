// The core's two first-fit heaps: TV_MallocPool for the serialised path and TV_MallocPoolNVMe
// (under a spin flag) for the concurrent NVMe path. Nothing of variable size is taken from the
// operating system after start.
#pragma once

#include <cstdint>

#include "kernel/nt.h"

// A block header; the payload follows it at once and the next block follows the payload.
struct __attribute__((packed)) TV_PoolBlock {
  uint32_t Free;  // 1 free, 0 in use
  TV_PoolBlock* pNext;  // address order
  TV_PoolBlock* pPrev;
  uint32_t Size;  // payload bytes
};
static_assert(sizeof(TV_PoolBlock) == 24);
static_assert(__builtin_offsetof(TV_PoolBlock, pNext) == 4 && __builtin_offsetof(TV_PoolBlock, Size) == 20);

#define TV_POOL_HEADER_BYTES 24u
#define TV_POOL_GRANULE 64u

struct TV_MallocPoolRecord {
  TV_PoolBlock* pFirst;
  TV_PoolBlock* pRover;  // lowest block known to be free: the search starts here
  uint32_t HeapBytes;    // whole heap, headers included: no request above it is served
  volatile LONG SpinFlag;  // taken by the NVMe heap only
};

extern TV_MallocPoolRecord TV_MallocPool;
extern TV_MallocPoolRecord TV_MallocPoolNVMe;

// One free block spanning [base rounded up to 8, base + size rounded down to 8).
void TV_InitMallocPool(TV_MallocPoolRecord* pool, uint64_t base, uint32_t size);
void* TV_PoolAlloc(TV_MallocPoolRecord* pool, uint32_t n);
void TV_PoolFree(TV_MallocPoolRecord* pool, void* p);

void* TV_MALLOC(uint32_t n);
void TV_FREE(void* p);
void* TV_MALLOC_NVMe(uint32_t n);
void TV_FREE_NVMe(void* p);
void TV_ReportMemoryLeaks(void);
