// Taking and freeing NVMe-pool IOCs and NVMe buffers with the FIFOs of requests that wait for
// them. Every routine may run on any processor at once: each FIFO has its own spin flag, and no
// continuation runs while a flag is held.
//
// A request that finds the pool short appends itself and then, still under the FIFO's flag, tries
// again for the FIFO's head: a free that came between the failed try and the append saw no waiter
// and woke nobody, so without that second try the request could wait for ever.
#include <initializer_list>

#include "hw/common.h"
#include "tv/nvme_pools.h"
#include "tv_private.h"

TV_IOC* pIocWaitingQueueHeadNVMe;
TV_IOC* pIocWaitingQueueTailNVMe;
volatile LONG TV_IocWaitersNVMe;
volatile LONG TV_IocWaiterLockNVMe;
TV_IOC* pSingleIocWaitingQueueHeadNVMe;
TV_IOC* pSingleIocWaitingQueueTailNVMe;
volatile LONG TV_SingleIocWaitersNVMe;
volatile LONG TV_SingleIocWaiterLockNVMe;
TV_IOC* pNVMeBufferWaitingQueueHead;
TV_IOC* pNVMeBufferWaitingQueueTail;
volatile LONG TV_NVMeBufferWaiterLock;

namespace {

struct IocFifo {
  TV_IOC** head;
  TV_IOC** tail;
  volatile LONG* count;
  volatile LONG* flag;
};

const IocFifo kMultiFifo = {&pIocWaitingQueueHeadNVMe, &pIocWaitingQueueTailNVMe, &TV_IocWaitersNVMe,
                            &TV_IocWaiterLockNVMe};
const IocFifo kSingleFifo = {&pSingleIocWaitingQueueHeadNVMe, &pSingleIocWaitingQueueTailNVMe,
                             &TV_SingleIocWaitersNVMe, &TV_SingleIocWaiterLockNVMe};

bool HasWaiters(volatile LONG* count) { return InterlockedCompareExchange(count, 0, 0) != 0; }

// Grants the FIFO's waiters from its head while their IOCs can be had; entered with the flag held,
// left with it released. A request is never partly served.
void ServeHeldFifo(const IocFifo& fifo) {
  for (;;) {
    TV_IOC* head = *fifo.head;
    if (!head || !TV_InterlockedNVMeCoreIocPop(head, head->pGrantDest, head->WantedIocs)) break;
    TV_QueueUnlinkHead(fifo.head, fifo.tail);
    InterlockedDecrement(fifo.count);
    TV_SpinFlagRelease(fifo.flag);
    head->Callback(head);
    TV_SpinFlagAcquire(fifo.flag);
  }
  TV_SpinFlagRelease(fifo.flag);
}

void WaitForIocs(const IocFifo& fifo, TV_IOC* ioc, TV_IOC** dest, uint32_t n) {
  TV_SpinFlagAcquire(fifo.flag);
  ioc->pGrantDest = dest;
  ioc->WantedIocs = static_cast<uint16_t>(n);
  TV_QueueAppend(fifo.head, fifo.tail, ioc);
  InterlockedIncrement(fifo.count);
  ServeHeldFifo(fifo);
}

void WakeIocWaiters(void) {
  if (HasWaiters(&TV_IocWaitersNVMe)) {
    TV_SpinFlagAcquire(&TV_IocWaiterLockNVMe);
    ServeHeldFifo(kMultiFifo);
  } else if (HasWaiters(&TV_SingleIocWaitersNVMe)) {
    TV_SpinFlagAcquire(&TV_SingleIocWaiterLockNVMe);
    ServeHeldFifo(kSingleFifo);
  }
}

uint64_t BufferOf(PSLIST_ENTRY entry) {
  return TV_NVMeBufferBase + static_cast<uint64_t>(entry - TV_NVMeBufferEntries) * TV_BUFFER_BYTES;
}

void IssueBufferWaiterDpc(void) {
  if (TV_HW_CMN_Adapter.IssueNVMeBufferWaiterDpc) TV_HW_CMN_Adapter.IssueNVMeBufferWaiterDpc();
}

void GrantBuffers(TV_IOC* ioc) {
  if (ioc->pWaitGrant)
    ioc->pWaitGrant(ioc);
  else
    ioc->Callback(ioc);
}

// Entered with the buffer-waiter flag held and a waiter present; left with the flag released.
void ServeHeldBufferWaiter(void) {
  TV_IOC* waiter = pNVMeBufferWaitingQueueHead;
  if (!TV_FillSglNVMeBuffers(waiter->pWaitSgl, waiter->WaitBuffers, waiter->WaitFillEmptyOnly)) {
    TV_SpinFlagRelease(&TV_NVMeBufferWaiterLock);  // it stays first
    return;
  }
  pNVMeBufferWaitingQueueHead = waiter->pWaitNext;
  if (!pNVMeBufferWaitingQueueHead) pNVMeBufferWaitingQueueTail = nullptr;
  waiter->pWaitNext = nullptr;
  TV_SpinFlagRelease(&TV_NVMeBufferWaiterLock);
  GrantBuffers(waiter);
}

}  // namespace

// ---- IOCs --------------------------------------------------------------------------------------

void TV_NVMeGetIocs(TV_IOC* ioc, TV_IOC** dest, uint32_t n) {
  if (TV_InterlockedNVMeCoreIocPop(ioc, dest, n)) {
    ioc->Callback(ioc);
    return;
  }
  WaitForIocs(kMultiFifo, ioc, dest, n);
}

void TV_QueueNVMeIocWaiter(TV_IOC* ioc) {
  TV_QueueAppend(&pSingleIocWaitingQueueHeadNVMe, &pSingleIocWaitingQueueTailNVMe, ioc);
}

void TV_NVMeGetOneIoc(TV_IOC* ioc, TV_IOC** slot) {
  if (TV_InterlockedNVMeCoreIocPop(ioc, slot, 1)) {
    ioc->Callback(ioc);
    return;
  }
  TV_SpinFlagAcquire(&TV_SingleIocWaiterLockNVMe);
  ioc->pGrantDest = slot;
  ioc->WantedIocs = 1;
  TV_QueueNVMeIocWaiter(ioc);
  InterlockedIncrement(&TV_SingleIocWaitersNVMe);
  ServeHeldFifo(kSingleFifo);
}

void TV_NVMeFreeIocNullable(TV_IOC* ioc) {
  if (ioc) {
    if (!TV_IocRecordUsable(ioc, "TV_NVMeFreeIoc")) return;
    if (!(ioc->PathFlags & TV_PATH_NVME_POOL)) {
      TV_PRINT("%s: IOC 0x%p does not belong to the NVMe pool, not freed\n", "TV_NVMeFreeIoc", ioc);
      return;
    }
    TV_InterlockedNVMeCoreIocPush(ioc);
  }
  WakeIocWaiters();
}

void TV_NVMeFreeIoc(TV_IOC* ioc) {
  if (!ioc) {
    TV_PRINT("%s: NULL pIoc, nothing freed\n", "TV_NVMeFreeIoc");
    return;
  }
  TV_NVMeFreeIocNullable(ioc);
}

void TV_NVMeFreeChildIocs(TV_IOC* ioc) {
  bool self = false;
  uint32_t count = ioc->ChildCount < TV_IOC_MAX_CHILDREN ? ioc->ChildCount : TV_IOC_MAX_CHILDREN;
  while (count) {
    TV_IOC* child = ioc->ChildIocs[--count];
    ioc->ChildIocs[count] = nullptr;
    if (child == ioc)
      self = true;
    else if (child)
      TV_NVMeFreeIoc(child);
  }
  ioc->ChildCount = 0;
  if (self) TV_NVMeFreeIocNullable(ioc);  // nothing of it is touched after this
}

// ---- Buffers -----------------------------------------------------------------------------------

uint32_t TV_FillSglNVMeBuffers(TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly) {
  if (static_cast<LONG>(n) > TV_NVMeBufferFreeCount || static_cast<LONG>(n) < 0) return 0;
  // Which entries need a buffer; a list too short for n entries cannot be filled as asked.
  uint32_t needed = 0, walked = 0;
  bool firstNeeded = false;
  for (TV_SglSegment* seg = sgl; walked < n; seg = seg->pNext) {
    if (!seg) return 0;
    const uint32_t inSegment = n - walked < TV_SGL_ENTRIES ? n - walked : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < inSegment; i++) {
      if (fillEmptyOnly && seg->Entries[i].Address) continue;
      if (walked + i == 0) firstNeeded = true;
      needed++;
    }
    walked += inSegment;
  }
  if (firstNeeded && TV_NVMeBufferFreeCount <= TV_NVME_BUFFER_RESERVE) return 0;
  // Take them all first, so that a short list leaves the entries as they were. Taken buffers are
  // chained through their own list entries, which are ours until pushed again.
  PSLIST_ENTRY chain = nullptr;
  uint32_t got = 0;
  for (; got < needed; got++) {
    const uint64_t address = TV_InterlockedNVMeBufferPop();
    if (!address) break;
    PSLIST_ENTRY entry = &TV_NVMeBufferEntries[(address - TV_NVMeBufferBase) / TV_BUFFER_BYTES];
    entry->Next = chain;
    chain = entry;
  }
  if (got < needed) {
    while (chain) {
      PSLIST_ENTRY next = chain->Next;
      TV_InterlockedNVMeBufferPush(BufferOf(chain));
      chain = next;
    }
    return 0;
  }
  const uint16_t memId = TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId;
  walked = 0;
  for (TV_SglSegment* seg = sgl; walked < n; seg = seg->pNext) {
    seg->MemId = memId;
    const uint32_t inSegment = n - walked < TV_SGL_ENTRIES ? n - walked : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < inSegment; i++) {
      TV_SglEntry* entry = &seg->Entries[i];
      if (fillEmptyOnly && entry->Address) continue;
      entry->Address = BufferOf(chain);
      entry->Length = TV_BUFFER_BYTES;
      chain = chain->Next;
    }
    if (seg->EntryCount < inSegment) seg->EntryCount = static_cast<uint8_t>(inSegment);
    walked += inSegment;
  }
  return 1;
}

void TV_NVMeServeBufferWaiter(void) {
  TV_SpinFlagAcquire(&TV_NVMeBufferWaiterLock);
  if (!pNVMeBufferWaitingQueueHead) {
    TV_SpinFlagRelease(&TV_NVMeBufferWaiterLock);
    TV_NVMeFreeIocNullable(nullptr);
    return;
  }
  ServeHeldBufferWaiter();
}

void TV_NVMeGetBuffers(TV_IOC* ioc, TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly, TV_IocCallback grant) {
  sgl->BufferKind = TV_SGL_KIND_POOL;
  if (TV_FillSglNVMeBuffers(sgl, n, fillEmptyOnly)) {
    ioc->Callback(ioc);
    return;
  }
  ioc->WaitBuffers = n;
  ioc->pWaitSgl = sgl;
  ioc->WaitFillEmptyOnly = fillEmptyOnly;
  ioc->pWaitGrant = grant;
  ioc->pWaitNext = nullptr;
  TV_SpinFlagAcquire(&TV_NVMeBufferWaiterLock);
  if (pNVMeBufferWaitingQueueHead)
    pNVMeBufferWaitingQueueTail->pWaitNext = ioc;
  else
    pNVMeBufferWaitingQueueHead = ioc;
  pNVMeBufferWaitingQueueTail = ioc;
  ServeHeldBufferWaiter();
}

void TV_FreeSglNVMeBuffers(TV_SglSegment* sgl, uint8_t* counter) {
  for (TV_SglSegment* seg = sgl; seg; seg = seg->pNext) {
    const uint32_t count = seg->EntryCount < TV_SGL_ENTRIES ? seg->EntryCount : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
      TV_SglEntry* entry = &seg->Entries[i];
      if (entry->Address) TV_InterlockedNVMeBufferPush(entry->Address);
      entry->Address = 0;
      entry->Length = 0;
      if (counter) --*counter;
    }
    seg->MemId = 0;
  }
  TV_SpinFlagAcquire(&TV_NVMeBufferWaiterLock);
  const bool waiter = pNVMeBufferWaitingQueueHead != nullptr;
  TV_SpinFlagRelease(&TV_NVMeBufferWaiterLock);
  if (waiter)
    IssueBufferWaiterDpc();
  else
    TV_NVMeFreeIocNullable(nullptr);
}

void TV_ResetNVMeWaiters(void) {
  pIocWaitingQueueHeadNVMe = pIocWaitingQueueTailNVMe = nullptr;
  pSingleIocWaitingQueueHeadNVMe = pSingleIocWaitingQueueTailNVMe = nullptr;
  pNVMeBufferWaitingQueueHead = pNVMeBufferWaitingQueueTail = nullptr;
  for (volatile LONG* word : {&TV_IocWaitersNVMe, &TV_SingleIocWaitersNVMe, &TV_IocWaiterLockNVMe,
                              &TV_SingleIocWaiterLockNVMe, &TV_NVMeBufferWaiterLock})
    *word = 0;
}
