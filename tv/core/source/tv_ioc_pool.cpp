// The core IOC pool of the serialised path: a stack of free IOCs, the FIFO of TV_GetIocs waiters
// and the FIFO of top-level requests refused by admission control, with the wake-up loop that
// serves them in that order when IOCs come back.
#include <cstring>

#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv_private.h"

// Hands out IOCs and parks the requesters it cannot serve. A grant stores the IOCs through the
// requester's destination pointer and schedules the requester, so its Callback must already name
// the next step and the destination must stay valid until then. Freeing pushes the record back and
// runs TV_IocWakeUp, which grants to waiters in the same way. The stack, queues and counters are
// changed without a lock, so callers must be serialised.
TV_IOC** TV_IocStack;
// Number of free IOCs; the next one handed out is at this index minus 1.
uint32_t TV_IocStackTop;
uint32_t TV_IocStackCapacity;
uint32_t TV_IocCount;
uint32_t TV_IocSize;
TV_IOC* TV_LargeIoReserve[TV_LARGE_IO_RESERVE];
uint32_t TV_LargeIoReserveFree;
TV_IOC* TV_DriveErrorIoc;

TV_IOC* pIocWaitingQueueHead;
TV_IOC* pIocWaitingQueueTail;
TV_IOC* pIocWaitingQueueHeadReserved;
TV_IOC* pIocWaitingQueueTailReserved;

// Raised by TV_GrantHostIoc and lowered by TV_FreeHostIoc, so host IOCs have to be returned
// through the latter.
uint32_t TV_OutstandingHostIocs;
uint32_t TV_IosThisTick;
uint32_t TV_BuffersInFlight;
uint32_t TV_SectorsInFlight;
uint32_t TV_SeqWriteBurst;
uint32_t TV_ReadAheadInProgress;
uint32_t TV_CacheBudgetEnabled;
uint32_t TV_AdmitBufferReserve;

// The link is a single field of the IOC, so an IOC can wait in one such queue at a time.
void TV_QueueAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* ioc) {
  ioc->pNextInQueue = nullptr;
  if (*head)
    (*tail)->pNextInQueue = ioc;
  else
    *head = ioc;
  *tail = ioc;
}

// The queue must not be empty; the head is read without a test.
TV_IOC* TV_QueueUnlinkHead(TV_IOC** head, TV_IOC** tail) {
  TV_IOC* ioc = *head;
  *head = ioc->pNextInQueue;
  if (!*head) *tail = nullptr;
  ioc->pNextInQueue = nullptr;
  return ioc;
}

// Sets the fields that TV_InitIoc later carries over. InUse starts at 1 because the first
// TV_FreeIoc, which puts the record on the stack, refuses one that is already free.
void TV_PrepareCarvedIoc(TV_IOC* ioc) {
  ioc->HeadGuard = TV_IOC_HEAD_GUARD;
  ioc->TailGuard = TV_IOC_TAIL_GUARD;
  ioc->Signature = TV_IOC_SIGNATURE;
  ioc->pOsExtension = reinterpret_cast<uint8_t*>(ioc) + sizeof(TV_IOC);
  ioc->Timeout = TV_IOC_DEFAULT_TIMEOUT;
  ioc->InUse = 1;
}

// Clears the record but not the adapter layer's extension behind it. Signature and guards are
// carried across, since TV_IocRecordUsable would otherwise refuse the IOC when it is freed.
void TV_InitIoc(TV_IOC* ioc) {
  uint32_t signature = ioc->Signature, head = ioc->HeadGuard, tail = ioc->TailGuard, inUse = ioc->InUse;
  void* extension = ioc->pOsExtension;
  memset(static_cast<void*>(ioc), 0, sizeof(TV_IOC));
  ioc->Signature = signature;
  ioc->HeadGuard = head;
  ioc->TailGuard = tail;
  ioc->InUse = inUse;
  ioc->pOsExtension = extension;
  ioc->Timeout = TV_IOC_DEFAULT_TIMEOUT;
}

void TV_PrepareTakenIoc(TV_IOC* ioc, const TV_IOC* parent) {
  TV_InitIoc(ioc);
  ioc->InUse = 1;
  ioc->pSgSegment = &ioc->SgList;
  ioc->Status = TV_STATUS_SUCCESS;
  if (parent) {
    ioc->pHostIoc = parent->pHostIoc;
    // A parent timeout of 0 leaves the default in place.
    if (parent->Timeout) ioc->Timeout = parent->Timeout;
    ioc->Flags |= parent->Flags & TV_IOC_4K;
  }
}

// The stack must hold an IOC: at 0 the unsigned index would wrap. Callers in this file check the
// count first.
TV_IOC* TV_PopIoc(TV_IOC* parent) {
  TV_IOC* ioc = TV_IocStack[--TV_IocStackTop];
  TV_PrepareTakenIoc(ioc, parent);
  return ioc;
}

uint32_t TV_IocRecordUsable(const TV_IOC* ioc, const char* routine) {
  if (!ioc || ioc->Signature != TV_IOC_SIGNATURE || ioc->HeadGuard != TV_IOC_HEAD_GUARD ||
      ioc->TailGuard != TV_IOC_TAIL_GUARD) {
    TV_PRINT("%s: not a pool IOC 0x%p, not freed\n", routine, ioc);
    return 0;
  }
  // Tested after the signature and guards, because InUse means something only in a genuine pool
  // record.
  if (ioc->InUse != 1) {
    TV_PRINT("%s: IOC 0x%p is already free, not freed again\n", routine, ioc);
    return 0;
  }
  return 1;
}

static uint32_t TV_PushIoc(TV_IOC* ioc, const char* routine) {
  if (!TV_IocRecordUsable(ioc, routine)) return 0;
  // An NVMe pool record can pass the check above, so its path flag tells it apart; the capacity
  // test keeps the push inside the pointer array.
  if ((ioc->PathFlags & TV_PATH_NVME_POOL) || TV_IocStackTop >= TV_IocStackCapacity) {
    TV_PRINT("%s: IOC 0x%p does not belong to the core pool, not freed\n", routine, ioc);
    return 0;
  }
  ioc->InUse = 0;
  TV_IocStack[TV_IocStackTop++] = ioc;
  return 1;
}

uint32_t TV_IoBufferCount(const TV_IOC* ioc) {
  if (ioc->SectorCount == 0xFFFFFFFFu) return 1;
  // Widened so that rounding up cannot overflow for very large counts.
  uint64_t sectors = ioc->SectorCount;
  // Rounds up: 33 sectors count as 2 buffers at 32 per buffer, and 5 sectors of 4K count as 2 at 4
  // per buffer.
  return static_cast<uint32_t>((ioc->Flags & TV_IOC_4K) ? (sectors + 3) / 4 : (sectors + 31) / 32);
}

// Requests that continue in the generic path or a pass-through start count their buffers and
// sectors; the cache flush steps count their buffers only.
static void TV_AdmissionAccount(const TV_IOC* requester) {
  // The requester's next step decides what is counted, so Callback must be set before an IOC is
  // asked for.
  TV_IocCallback next = requester->Callback;
  if (next == TV_GenericIoSplit || next == TV_BounceIoStart) {
    TV_BuffersInFlight += TV_IoBufferCount(requester);
    TV_SectorsInFlight += requester->SectorCount;
  } else if (next == TV_CacheFlushNextRegionStart || next == TV_CacheFlushDeviceNextTag) {
    TV_BuffersInFlight += TV_IoBufferCount(requester);
  }
}

static void TV_GrantHostIoc(TV_IOC* requester, TV_IOC** slot) {
  TV_IOC* granted = TV_PopIoc(requester);
  TV_OutstandingHostIocs++;
  *slot = granted;
  TV_AdmissionAccount(requester);
  TV_ScheduleCallback(requester);
}

static void TV_GrantIocs(TV_IOC* requester, TV_IOC** dest, uint32_t n) {
  // Pops without a test; both callers have made sure that n IOCs are free.
  for (uint32_t i = 0; i < n; i++) dest[i] = TV_PopIoc(requester);
  TV_ScheduleCallback(requester);
}

void TV_GetIocs(TV_IOC* ioc, TV_IOC** dest, uint32_t n) {
  // Joins the queue even when enough IOCs are free if someone already waits, so small requests
  // cannot keep overtaking a large one.
  if (TV_IocStackTop < n || pIocWaitingQueueHead) {
    ioc->pGrantDest = dest;
    ioc->WantedIocs = static_cast<uint16_t>(n);
    TV_QueueAppend(&pIocWaitingQueueHead, &pIocWaitingQueueTail, ioc);
    return;
  }
  TV_GrantIocs(ioc, dest, n);
}

void TV_AllocHostIoc(TV_IOC* ioc, TV_IOC** slot) {
  // Earlier refused requests keep their turn, because a filled reserved queue refuses newcomers.
  // The limit on dirty and in-flight buffers counts here only while TV_CacheBudgetEnabled is set.
  bool admit = TV_IocStackTop != 0 && !TV_SeqWriteBurst && !pDataMemoryWaitingQueueHead &&
               !pIocWaitingQueueHeadReserved && TV_IosThisTick < TV_IosPerUnitLimit &&
               (TV_DirtyLru.BufferCount + TV_BuffersInFlight < TV_ActiveBuffersLimitUpper ||
                !TV_CacheBudgetEnabled) &&
               !TV_ReadAheadInProgress;
  if (admit) {
    TV_GrantHostIoc(ioc, slot);
    return;
  }
  ioc->pGrantDest = slot;
  ioc->WantedIocs = 1;
  TV_QueueAppend(&pIocWaitingQueueHeadReserved, &pIocWaitingQueueTailReserved, ioc);
}

// Serves waiters while IOCs last: TV_GetIocs waiters first, never partly; then refused host
// requests while the cache and the throttle allow.
static void TV_IocWakeUp(bool hostFreed) {
  uint32_t buffersAvailable = TV_CacheBufferCount + TV_CleanLru.BufferCount;
  for (;;) {
    if (pIocWaitingQueueHead) {
      // If the head wants 5 and 3 are free, nothing is granted, and host requests are held back
      // too, so freed IOCs collect until the head can be served.
      if (TV_IocStackTop < pIocWaitingQueueHead->WantedIocs) return;
      TV_IOC* head = TV_QueueUnlinkHead(&pIocWaitingQueueHead, &pIocWaitingQueueTail);
      TV_GrantIocs(head, head->pGrantDest, head->WantedIocs);
      continue;
    }
    TV_IOC* head = pIocWaitingQueueHeadReserved;
    if (!head) return;
    // Stricter than TV_AllocHostIoc: the buffer limit applies whatever TV_CacheBudgetEnabled says,
    // and more buffers than the reserve must be available. The sector limit is tested only when a
    // host IOC was freed.
    bool admit = !TV_SeqWriteBurst && !pDataMemoryWaitingQueueHead && TV_AdmitBufferReserve < buffersAvailable &&
                 TV_DirtyLru.BufferCount + TV_BuffersInFlight < TV_ActiveBuffersLimitUpper &&
                 TV_IosThisTick < TV_IosPerUnitLimit && !TV_ReadAheadInProgress &&
                 TV_IocStackTop >= head->WantedIocs &&
                 (!hostFreed || TV_SectorsInFlight < TV_SectorsInFlightLimit);
    if (!admit) return;
    TV_QueueUnlinkHead(&pIocWaitingQueueHeadReserved, &pIocWaitingQueueTailReserved);
    TV_GrantHostIoc(head, head->pGrantDest);
  }
}

// A null IOC just runs the wake-up; a refused record returns without one.
void TV_FreeIoc(TV_IOC* ioc) {
  if (ioc && !TV_PushIoc(ioc, "TV_FreeIoc")) return;
  TV_IocWakeUp(false);
}

void TV_FreeHostIoc(TV_IOC* ioc) {
  if (!TV_PushIoc(ioc, "TV_FreeHostIoc")) return;
  // Lowered only after the push was accepted, so a repeated free does not count twice.
  TV_OutstandingHostIocs--;
  TV_IocWakeUp(true);
}

void TV_ScheduleCallbackShutdownIoc(TV_IOC* ioc) {
  if (!ioc) {
    TV_PRINT("%s:%d: Exit, error - NULL pIoc \n", "TV_ScheduleCallbackShutdownIoc", __LINE__);
    return;
  }
  while (ioc) {
    // The link is read and cleared before scheduling, after which the IOC belongs to its callback.
    TV_IOC* next = ioc->pWaitNext;
    ioc->pWaitNext = nullptr;
    TV_ScheduleCallback(ioc);
    ioc = next;
  }
}

void TV_ResetIocState(void) {
  TV_IocStack = nullptr;
  TV_IocStackTop = TV_IocStackCapacity = TV_IocCount = 0;
  memset(TV_LargeIoReserve, 0, sizeof(TV_LargeIoReserve));
  TV_LargeIoReserveFree = 0;
  TV_DriveErrorIoc = nullptr;
  pIocWaitingQueueHead = pIocWaitingQueueTail = nullptr;
  pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
  TV_OutstandingHostIocs = TV_IosThisTick = TV_BuffersInFlight = TV_SectorsInFlight = 0;
  TV_SeqWriteBurst = TV_ReadAheadInProgress = TV_CacheBudgetEnabled = TV_AdmitBufferReserve = 0;
  pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
  TV_CallbackQueueRunning = 0;
  pNVMeCallbackQueueHead = pNVMeCallbackQueueTail = nullptr;
  TV_NVMeCallbackQueueLock = 0;
  TV_ResetBufferState();
}

// One pointer per IOC, then the IOCs, each 16-byte aligned (the S-list entry heads the record).
// Returns the number of IOCs and their first address.
uint32_t TV_LayOutIocArea(TV_MemoryArea* area, uint64_t* first, uint64_t* stride) {
  *stride = (static_cast<uint64_t>(TV_IocSize) + 15) & ~15ull;
  uint64_t end = area->Address + area->Size;
  // First estimate, at 8 pointer bytes per IOC; the loop below then allows for alignment. With a
  // stride of 1008 and 11176 bytes at an aligned address it gives 11, but the 88 pointer bytes
  // round up to 96 and 96 + 11088 exceeds the size, so 10 remain.
  uint64_t n = area->Size / (*stride + 8);
  while (n && ((area->Address + n * 8 + 15) & ~15ull) + n * *stride > end) n--;
  *first = (area->Address + n * 8 + 15) & ~15ull;
  return static_cast<uint32_t>(n);
}

void TV_InitIOCPoolMemory(TV_MemoryArea* area) {
  memset(reinterpret_cast<void*>(area->Address), 0, area->Size);
  uint64_t first, stride;
  uint32_t n = TV_LayOutIocArea(area, &first, &stride);
  TV_IocStack = reinterpret_cast<TV_IOC**>(area->Address);
  // Must be set before the first free, because TV_PushIoc refuses a push at or above the capacity.
  TV_IocStackCapacity = n;
  TV_IocStackTop = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* ioc = reinterpret_cast<TV_IOC*>(first + i * stride);
    TV_PrepareCarvedIoc(ioc);
    // Fills the stack through the ordinary free path; the wake-up it runs finds the queues emptied
    // by TV_ResetIocState.
    TV_FreeIoc(ioc);
  }
  // Taken ahead of the large-IO reserve, so even a very small pool provides it.
  if (TV_IocStackTop) TV_DriveErrorIoc = TV_PopIoc(nullptr);
  uint32_t reserved = 0;
  while (reserved < TV_LARGE_IO_RESERVE && TV_IocStackTop) TV_LargeIoReserve[reserved++] = TV_PopIoc(nullptr);
  TV_LargeIoReserveFree = reserved;
  // Leaves the reserve out, and gives 0 instead of wrapping when the pool is no larger than the
  // reserve.
  TV_IocCount = n > TV_LARGE_IO_RESERVE ? n - TV_LARGE_IO_RESERVE : 0;
}
