// Reservation of 16 KiB cache buffers: a FIFO of waiters that Clean tags are evicted for, the
// filling and emptying of scatter-gather lists with pool buffers, and the buffer release of tags.
#include "tv/cache.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/malloc.h"
#include "tv_private.h"

// Free buffers sit as addresses on a stack, and a reservation either takes them at once, evicting
// Clean tags to reach its number, or parks its IOC with the request's parameters stored in it.
// Buffers coming back from scatter-gather lists or released tags are pushed first, and then
// TV_WakeMemoryWaiters starts waiting destages and serves parked IOCs in arrival order.
// TV_PushCacheBuffer and TV_EvictCleanTag wake nobody, so a caller that uses them directly must
// look after the waiters itself.
uint64_t* TV_CacheBufferStack;
uint32_t TV_CacheBufferCount;
uint32_t TV_CacheBufferCapacity;
TV_IOC* pDataMemoryWaitingQueueHead;
TV_IOC* pDataMemoryWaitingQueueTail;
TV_IOC* pNewFlushResourceQueueHead;
TV_IOC* pNewFlushResourceQueueTail;
uint32_t TV_DataMemoryWaitsRead;
uint32_t TV_DataMemoryWaitsWrite;

// FIFOs linked through pWaitNext.
static void TV_WaitAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* ioc) {
  ioc->pWaitNext = nullptr;
  if (*head)
    (*tail)->pWaitNext = ioc;
  else
    *head = ioc;
  *tail = ioc;
}

// The queue must not be empty, since the head is read unchecked. Clearing the tail with the last
// IOC keeps both ends null together.
static TV_IOC* TV_WaitUnlinkHead(TV_IOC** head, TV_IOC** tail) {
  TV_IOC* ioc = *head;
  *head = ioc->pWaitNext;
  if (!*head) *tail = nullptr;
  ioc->pWaitNext = nullptr;
  return ioc;
}

void TV_PushCacheBuffer(uint64_t address) {
  if (TV_CacheBufferCount >= TV_CacheBufferCapacity) {
    TV_PRINT("TV_PushCacheBuffer: buffer stack full, buffer 0x%I64x dropped\n", address);
    return;
  }
  TV_CacheBufferStack[TV_CacheBufferCount++] = address;
}

// Returns the entries walked, not the buffers taken: entries skipped by fillEmptyOnly count too.
uint32_t TV_FillSglCacheBuffers(TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly) {
  uint16_t memId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  uint32_t walked = 0;
  for (TV_SglSegment* seg = sgl; seg && walked < n; seg = seg->pNext) {
    seg->MemId = memId;
    // With n = TV_SGL_ENTRIES + 5, the first segment is walked in full and the second for 5
    // entries.
    uint32_t inSegment = n - walked < TV_SGL_ENTRIES ? n - walked : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < inSegment; i++) {
      TV_SglEntry* entry = &seg->Entries[i];
      if (fillEmptyOnly && entry->Address) continue;
      if (!TV_CacheBufferCount) return walked + i;  // the caller promised enough buffers
      entry->Address = TV_CacheBufferStack[--TV_CacheBufferCount];
      entry->Length = TV_BUFFER_BYTES;
    }
    // The count is only raised, so a segment that already describes more entries keeps them for
    // TV_FreeSglCacheBuffers to find.
    if (seg->EntryCount < inSegment) seg->EntryCount = static_cast<uint8_t>(inSegment);
    walked += inSegment;
  }
  return walked;
}

// Zeroing each address makes a second call on the same list push nothing. Waiters are woken once,
// after the whole chain is back on the stack.
void TV_FreeSglCacheBuffers(TV_SglSegment* sgl) {
  for (TV_SglSegment* seg = sgl; seg; seg = seg->pNext) {
    uint32_t count = seg->EntryCount < TV_SGL_ENTRIES ? seg->EntryCount : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
      TV_SglEntry* entry = &seg->Entries[i];
      if (entry->Address) TV_PushCacheBuffer(entry->Address);
      entry->Address = 0;
      entry->Length = 0;
    }
    seg->MemId = 0;
  }
  TV_WakeMemoryWaiters();
}

void TV_FreeIocBuffers(TV_IOC* ioc) {
  TV_SglSegment* sgl = &ioc->SgList;
  if (sgl->BufferKind == TV_SGL_KIND_ALLOCATOR) {
    uint32_t count = sgl->EntryCount < TV_SGL_ENTRIES ? sgl->EntryCount : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
      TV_SglEntry* entry = &sgl->Entries[i];
      if (!entry->Address) continue;
      TV_FREE(reinterpret_cast<void*>(entry->Address));
      entry->Address = 0;
      entry->Length = 0;
    }
  } else if (sgl->BufferKind == TV_SGL_KIND_POOL) {
    TV_FreeSglCacheBuffers(sgl);
  }
}

// Returns the buffers of a tag's quarters; a quarter without a buffer (address 0) has nothing to
// return, and a returned quarter is left without one so that no tag names a free buffer.
static uint32_t TV_ReturnTagBuffers(TV_CacheTag* tag) {
  uint32_t returned = 0;
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    uint64_t& address = tag->Image.BufferAddress[q];
    if (!address) continue;
    TV_PushCacheBuffer(address);
    address = 0;
    returned++;
  }
  return returned;
}

// Yields as many buffers as the tag held, possibly none, so callers loop on TV_CacheBufferCount
// rather than count evictions.
void TV_EvictCleanTag(void) {
  TV_CacheTag* tag = TV_LruRemoveTail(&TV_CleanLru);
  if (!tag) return;
  TV_ReturnTagBuffers(tag);
  for (int q = 0; q < TV_LINE_QUARTERS; q++) tag->ValidMask[q] = 0;
  TV_TagToGhostLru(tag);
}

void TV_ReleaseTagBuffers(TV_CacheTag* tag) {
  bool anyValid = false;
  for (int q = 0; q < TV_LINE_QUARTERS; q++) anyValid = anyValid || tag->ValidMask[q] != 0;
  uint32_t returned = TV_ReturnTagBuffers(tag);
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    tag->ValidMask[q] = 0;
    tag->Image.DirtyMask[q] = 0;
  }
  tag->ReadAheadMark = 0;
  tag->FailedMark = 0;
  // Called after the masks and addresses are cleared, so it sees the emptied tag; anyValid had to
  // be taken before that.
  if (anyValid) TV_TagWriteImage(tag);
  if (returned) TV_WakeMemoryWaiters();
}

// With a grant routine the buffers are still on the stack when it runs, and sgl is left unfilled.
static void TV_GrantBuffers(TV_IOC* ioc, TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly,
                            TV_IocCallback grant) {
  if (grant) {
    grant(ioc);  // the continuation takes the buffers itself
    return;
  }
  TV_FillSglCacheBuffers(sgl, n, fillEmptyOnly);
  TV_ScheduleCallback(ioc);
}

void TV_GetDataMemoryBlocking(TV_IOC* ioc, TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly,
                              TV_IocCallback grant) {
  sgl->BufferKind = TV_SGL_KIND_POOL;
  sgl->MemId = 0;
  bool enough = true;
  // With 1 buffer free, n = 6 and tags holding two each, three evictions give 7; the surplus stays
  // on the stack.
  while (TV_CacheBufferCount < n) {
    if (!TV_CleanLru.pTail) {
      enough = false;
      break;
    }
    TV_EvictCleanTag();
  }
  // Even with enough buffers a request queues behind an earlier waiter, so small requests cannot
  // starve a large one.
  if (enough && !pDataMemoryWaitingQueueHead) {
    TV_GrantBuffers(ioc, sgl, n, fillEmptyOnly, grant);
    return;
  }
  if (TV_LazyWriterNeeded()) TV_LazyWriter();
  // TV_WakeMemoryWaiters replays these values later, so sgl must outlive the wait.
  ioc->WaitBuffers = n;
  ioc->pWaitSgl = sgl;
  ioc->WaitFillEmptyOnly = fillEmptyOnly;
  ioc->pWaitGrant = grant;
  if (ioc->Flags & TV_IOC_READ)
    TV_DataMemoryWaitsRead++;
  else
    TV_DataMemoryWaitsWrite++;
  TV_WaitAppend(&pDataMemoryWaitingQueueHead, &pDataMemoryWaitingQueueTail, ioc);
}

void TV_WakeMemoryWaiters(void) {
  for (;;) {
    // While the reserve is in use, a TV_IocStackTop of 33 with 4 buffers starts a destage; 32, or
    // 3 buffers, does not.
    if (pNewFlushResourceQueueHead &&
        (!TV_DestageReserveInUse || (TV_IocStackTop > 32 && TV_CacheBufferCount >= 4))) {
      TV_IOC* destage = TV_WaitUnlinkHead(&pNewFlushResourceQueueHead, &pNewFlushResourceQueueTail);
      if (TV_DestagesWaiting) TV_DestagesWaiting--;
      if (TV_DestagesQueued) TV_DestagesQueued--;
      TV_StartDestage(destage);
      continue;
    }
    TV_IOC* head = pDataMemoryWaitingQueueHead;
    if (!head) break;
    while (TV_CacheBufferCount < head->WaitBuffers) {
      // A head that cannot be satisfied blocks those behind it; buffers evicted so far stay on the
      // stack for the next wake.
      if (!TV_CleanLru.pTail) return;
      TV_EvictCleanTag();
    }
    // Unlinked before the grant, because the continuation may queue this IOC again.
    TV_WaitUnlinkHead(&pDataMemoryWaitingQueueHead, &pDataMemoryWaitingQueueTail);
    TV_GrantBuffers(head, head->pWaitSgl, head->WaitBuffers, head->WaitFillEmptyOnly, head->pWaitGrant);
  }
  if (TV_DirtyLru.BufferCount + TV_BuffersInFlight >= TV_ActiveBuffersLimitUpper)
    TV_LazyWriter();
  else
    TV_FreeIoc(nullptr);
}

// Queued IOCs are forgotten without a callback. Zero capacity makes TV_PushCacheBuffer drop
// addresses instead of writing through the null stack.
void TV_ResetBufferState(void) {
  TV_CacheBufferStack = nullptr;
  TV_CacheBufferCount = TV_CacheBufferCapacity = 0;
  pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
  pNewFlushResourceQueueHead = pNewFlushResourceQueueTail = nullptr;
  TV_DataMemoryWaitsRead = TV_DataMemoryWaitsWrite = 0;
}
