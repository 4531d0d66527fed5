// Queue set-up of the NVMe driver: one allocation per queue pair holding the submission ring, the
// completion ring and the command entries, a PRP-list area beside it, and the I/O queue pair of
// every processor where the controller allows, shared where it does not.
#include <cstring>

#include "nvme_private.h"


namespace {

constexpr uint32_t kPage = 4096;
constexpr uint64_t k8MiB = 8ull << 20;
// NVMe fixes the first two sizes. The third must be no smaller than NVMeCMDEntry, since the
// entries are indexed by their type while their room is reckoned with this constant.
constexpr uint32_t kSubEntryBytes = 64, kCplEntryBytes = 16, kCmdEntryBytes = 64;

// The mask works for powers of two only, so `to` must be one.
uint64_t AlignUp(uint64_t value, uint64_t to) { return (value + to - 1) & ~(to - 1); }
// 144 bytes for each entry, plus a page that absorbs rounding the start up to 4 KiB: 128 entries
// take 18432 + 4096 = 22528 bytes.
uint32_t RingBytes(uint32_t entries) { return entries * (kSubEntryBytes + kCplEntryBytes + kCmdEntryBytes) + kPage; }

// The I/O queues share one entry count, so they must be allocated with the same size; the admin
// queue has its own.
uint32_t EntriesOf(const NVMeDeviceExtension* nvme, uint32_t queue) {
  return queue == 0 ? nvme->AdminQueueEntries : nvme->IoQueueEntries;
}

// Compares the 8 MiB blocks of the first and last byte, so a range that ends exactly on a boundary
// does not cross it: 0x1000 bytes from 0x7FF000 stay inside, 0x2000 do not. `bytes` must not be 0.
bool Crosses8MiB(uint64_t start, uint64_t bytes) { return start / k8MiB != (start + bytes - 1) / k8MiB; }

// Where a queue pair's layout starts: the first 4 KiB boundary of its allocation, or of the upper
// half of a doubled one when the lower ring would cross an 8 MiB boundary.
uint8_t* LayoutOf(const NVMeSubQueueInfo& sq, uint32_t entries) {
  auto* base = static_cast<uint8_t*>(sq.pRingAllocation);
  uint64_t lower = AlignUp(reinterpret_cast<uintptr_t>(base), kPage);
  // The allocation size tells whether NVMeAllocQueues doubled it; a single one has no upper half
  // to move to.
  if (sq.RingAllocationSize < 2 * RingBytes(entries) || !Crosses8MiB(lower, uint64_t{entries} * kSubEntryBytes))
    return reinterpret_cast<uint8_t*>(lower);
  return reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(base) + RingBytes(entries), kPage));
}

// With entries a multiple of 64 the submission ring is whole pages, so this rounding adds nothing
// and the layout stays within RingBytes.
uint8_t* CplRingOf(NVMeSubQueueInfo& sq, uint32_t entries) {
  return reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(sq.pRing) + entries * kSubEntryBytes, kPage));
}

// No queue gets doorbells beyond the controller's register range.
bool DoorbellsInRange(const NVMeDeviceExtension* nvme, uint32_t queue) {
  // The completion doorbell is the last of the pair, so its end decides for both. For queue 3 with
  // a stride of 4 that is 7 * 4 + 4 = 32 bytes past the start of the doorbells.
  uint64_t end = NVME_REG_DOORBELLS + (2ull * queue + 1) * nvme->DoorbellStride + 4;
  return end <= nvme->RegisterLength;
}

// Gate of the three NVMeInit steps below, passed before they index the queue arrays. Queue 0 is
// exempt from the controller and processor limits but still needs its doorbells in range.
bool QueueAllowed(const NVMeDeviceExtension* nvme, uint32_t queue) {
  if (queue != 0 && (queue > NVMeQueuesSupported(nvme) || queue > nvme->ActiveProcessors)) return false;
  return nvme->pSubQueueInfo && nvme->pCplQueueInfo && DoorbellsInRange(nvme, queue);
}

// Crash-dump mode does not hand memory back, but the pointers are cleared in both modes, after
// which NVMeInitSubQueue refuses the queue.
void FreeQueueMemory(NVMeDeviceExtension* nvme, uint32_t queue) {
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  if (!nvme->DumpMode) {
    if (sq.pRingAllocation)
      StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, sq.pRingAllocation, sq.RingAllocationSize,
                                               MmCached);
    if (sq.pPrpAllocation)
      StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, sq.pPrpAllocation, sq.PrpAllocationSize,
                                               MmCached);
  }
  sq.pRingAllocation = sq.pPrpAllocation = nullptr;
  sq.RingAllocationSize = sq.PrpAllocationSize = 0;
}

// Crash-dump mode keeps free entries on a circular list; a link that does not point back is
// memory corruption and stops the system.
void DumpListAppend(NVMeSubQueueInfo& sq, NVMeCMDEntry* entry) {
  // The head's previous link is the tail, so appending needs no walk; a lone entry links to itself
  // both ways.
  NVMeCMDEntry* head = sq.pDumpFree;
  if (!head) {
    entry->pDumpNext = entry->pDumpPrev = entry;
    sq.pDumpFree = entry;
    return;
  }
  NVMeCMDEntry* last = head->pDumpPrev;
  if (!last || last->pDumpNext != head) KeBugCheckEx(0x139, 3, reinterpret_cast<ULONG_PTR>(head), 0, 0);
  entry->pDumpNext = head;
  entry->pDumpPrev = last;
  last->pDumpNext = entry;
  head->pDumpPrev = entry;
}

}  // namespace

// Takes the oldest free entry, or null when none is left. Both neighbours are checked before
// unlinking, since a bad link would spread into them. FreeEntryCount is not changed here.
NVMeCMDEntry* TV_NVMeDumpListTake(NVMeSubQueueInfo* sq) {
  NVMeCMDEntry* entry = sq->pDumpFree;
  if (!entry) return nullptr;
  if (entry->pDumpNext->pDumpPrev != entry || entry->pDumpPrev->pDumpNext != entry)
    KeBugCheckEx(0x139, 3, reinterpret_cast<ULONG_PTR>(entry), 0, 0);
  if (entry->pDumpNext == entry) {
    sq->pDumpFree = nullptr;
  } else {
    entry->pDumpPrev->pDumpNext = entry->pDumpNext;
    entry->pDumpNext->pDumpPrev = entry->pDumpPrev;
    sq->pDumpFree = entry->pDumpNext;
  }
  entry->pDumpNext = entry->pDumpPrev = nullptr;
  return entry;
}

// The entry goes to the tail, so the command id just given back is the last of the free ones to be
// used again.
void TV_NVMeDumpListPut(NVMeSubQueueInfo* sq, NVMeCMDEntry* entry) { DumpListAppend(*sq, entry); }

// Gets the memory of one queue pair and records it; the rings are laid out afterwards by
// NVMeInitSubQueue, NVMeInitCplQueue and NVMeInitCmdEntries, in that order, as each checks for
// what the one before set. The queue's record is written after both allocations succeeded, so a
// failure leaves it as it was.
uint32_t NVMeAllocQueues(NVMeDeviceExtension* nvme, uint32_t queue, uint32_t entries, uint32_t node) {
  if (queue > nvme->ActiveProcessors || !nvme->pSubQueueInfo) return STOR_STATUS_INVALID_PARAMETER;
  // A multiple of 64 makes the submission ring whole pages (64 * 64 = 4096), on which RingBytes
  // relies; 100 entries become 128.
  entries = static_cast<uint32_t>(AlignUp(entries, 64));
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  uint32_t size = RingBytes(entries);
  void* ring = NVMeAllocateMem(nvme, size, node);
  if (!ring) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  uint64_t start = AlignUp(reinterpret_cast<uintptr_t>(ring), kPage);
  if (Crosses8MiB(start, uint64_t{entries} * kSubEntryBytes)) {
    // Twice the room: one of the two halves' rings keeps off the boundary.
    TV_NVMeRingBoundaryMoves++;
    // The first ring goes back before the larger request, so the two are not held at once.
    if (!nvme->DumpMode) StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, ring, size, MmCached);
    size *= 2;
    ring = NVMeAllocateMem(nvme, size, node);
    if (!ring) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  // PrpListBytes must be between 1 and 4096, or perPage would be 0 in the division below. With
  // 1024-byte lists, 4 fit a page and 128 entries need 32 pages, plus one spare: 33.
  const uint32_t perPage = kPage / nvme->PrpListBytes;
  const uint32_t prpBytes = ((entries + perPage - 1) / perPage + 1) * kPage;
  void* prp = NVMeAllocateMem(nvme, prpBytes, node);
  if (!prp) {
    if (!nvme->DumpMode) StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, ring, size, MmCached);
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  sq.pRingAllocation = ring;
  sq.RingAllocationSize = size;
  sq.pPrpAllocation = prp;
  sq.PrpAllocationSize = prpBytes;
  // The rounded count is what gets stored, here and for EntriesOf, so the later layout matches the
  // size allocated.
  sq.RequestedEntries = static_cast<uint16_t>(entries);
  if (queue == 0)
    nvme->AdminQueueEntries = static_cast<uint16_t>(entries);
  else
    nvme->IoQueueEntries = static_cast<uint16_t>(entries);
  return STOR_STATUS_SUCCESS;
}

// Puts a queue back to its empty state on memory it already has, so it can run again at a later
// start-up without a new allocation.
uint32_t NVMeInitSubQueue(NVMeDeviceExtension* nvme, uint32_t queue) {
  if (!QueueAllowed(nvme, queue)) return STOR_STATUS_INVALID_PARAMETER;
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  if (!sq.pRingAllocation) return STOR_STATUS_INVALID_PARAMETER;
  const uint32_t entries = EntriesOf(nvme, queue);
  sq.QueueId = static_cast<uint16_t>(queue);
  sq.Entries = static_cast<uint16_t>(entries);
  sq.Tail = sq.Head = 0;
  // Drops the pending chain without completing it. IOCs still linked here must be taken off first,
  // as NVMeResubmitPendingCmds does.
  sq.pPendingHead = sq.pPendingTail = nullptr;
  // Doorbells alternate, submission then completion: with a stride of 4, queue 3 has its own at
  // offsets 24 and 28.
  sq.pSubTDBL = reinterpret_cast<volatile uint32_t*>(nvme->pRegisters + NVME_REG_DOORBELLS +
                                                     2 * queue * nvme->DoorbellStride);
  NVME_PRINT("NVMeInitSubQueue : SQ 0x%x pSubTDBL 0x%p at index  0x%x\n", queue, sq.pSubTDBL, 2 * queue);
  sq.Shared = queue == 0 || nvme->IoSubQueuesAllocated < nvme->SubQueuesSupported || nvme->DumpMode;
  sq.CplQueueId = static_cast<uint16_t>(queue);
  // Clears the completion ring and the command entries too, since they share this allocation; no
  // command may still be in flight on the queue.
  memset(sq.pRingAllocation, 0, sq.RingAllocationSize);
  sq.pRing = LayoutOf(sq, entries);
  sq.RingPhysical = NVMeGetPhysAddr(nvme, sq.pRing);
  sq.pPrpArea = static_cast<uint8_t*>(sq.pPrpAllocation);
  sq.PrpAreaPhysical = NVMeGetPhysAddr(nvme, sq.pPrpArea);
  // A physical address of 0 is taken as a failed translation.
  if (!sq.RingPhysical || !sq.PrpAreaPhysical) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  sq.CommandsIssued = 0;
  sq.FreeEntryCount = 0;
  sq.pDumpFree = nullptr;
  // The list head must be ready before NVMeInitCmdEntries pushes entries on it. Crash-dump mode
  // uses the circular list instead, emptied just above.
  if (!nvme->DumpMode) {
    ULONG status = StorPortInitializeSListHead(nvme->AdapterExtension, &sq.FreeEntries);
    if (status != STOR_STATUS_SUCCESS) {
      NVME_PRINT(" NVMeCMDEntrySlistInitialize(): error returned by storPort initialize Slist, error code: %d\n",
                 status);
      return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STOR_STATUS_SUCCESS;
}

// Needs NVMeInitSubQueue first, whose ring address and entry count place and size the completion
// ring.
uint32_t NVMeInitCplQueue(NVMeDeviceExtension* nvme, uint32_t queue) {
  if (!QueueAllowed(nvme, queue)) return STOR_STATUS_INVALID_PARAMETER;
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[queue];
  if (!sq.pRing) return STOR_STATUS_INVALID_PARAMETER;
  cq.QueueId = static_cast<uint16_t>(queue);
  cq.Entries = sq.Entries;
  cq.pCplHDBL = reinterpret_cast<volatile uint32_t*>(nvme->pRegisters + NVME_REG_DOORBELLS +
                                                     (2 * queue + 1) * nvme->DoorbellStride);
  NVME_PRINT("NVMeInitCplQueue : CQ 0x%x pCplHDBL 0x%p at index  0x%x\n", queue, cq.pCplHDBL, 2 * queue + 1);
  cq.Phase = 0;
  cq.Head = 0;
  cq.EntriesConsumed = 0;
  cq.Shared = queue == 0 || nvme->IoCplQueuesAllocated < nvme->CplQueuesSupported || nvme->DumpMode;
  // A start-up run again after a controller reset or a restart keeps the message each queue
  // learned; the first run maps queue q to message q - 1 until the learning moves it.
  const bool mapped = nvme->CoresMapped >= nvme->ActiveProcessors && !nvme->DumpMode && queue != 0;
  // Message 0 is the fallback, and stays when fewer messages were granted than queues are
  // supported: with 8 queues and 4 messages the I/O queues share message 0.
  if (!mapped) cq.MsiMessage = 0;
  if ((nvme->InterruptMode == NVME_INTERRUPT_MSI || nvme->InterruptMode == NVME_INTERRUPT_MSIX) && queue != 0 &&
      nvme->MsiMessagesGranted >= NVMeQueuesSupported(nvme) && nvme->CoresMapped < nvme->ActiveProcessors &&
      nvme->pProcessorTable && queue <= nvme->ActiveProcessors)
    cq.MsiMessage = nvme->pProcessorTable[queue - 1].MsiMessage;
  cq.pRing = CplRingOf(sq, cq.Entries);
  // NVMe controllers write their first pass over a ring with phase tag 1, so zeroed entries cannot
  // be mistaken for new completions, while leftovers of an earlier run could.
  memset(cq.pRing, 0, cq.Entries * kCplEntryBytes);
  cq.RingPhysical = NVMeGetPhysAddr(nvme, cq.pRing);
  return cq.RingPhysical ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

// Last step of the set-up: ties each command entry to its own PRP list and puts it on the free
// list. A failure part way leaves the list partly filled, so the queue must not be used then.
uint32_t NVMeInitCmdEntries(NVMeDeviceExtension* nvme, uint32_t queue) {
  if (!QueueAllowed(nvme, queue)) return STOR_STATUS_INVALID_PARAMETER;
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[queue];
  if (!cq.pRing || !sq.pPrpArea) return STOR_STATUS_INVALID_PARAMETER;
  // The entries follow the completion ring directly. For 128 entries the submission ring takes
  // bytes 0 to 8191, the completion ring 8192 to 10239 and the entries 10240 to 18431.
  sq.pCmdEntries = reinterpret_cast<NVMeCMDEntry*>(cq.pRing + cq.Entries * kCplEntryBytes);
  memset(sq.pCmdEntries, 0, sq.Entries * kCmdEntryBytes);
  // Must agree with perPage in NVMeAllocQueues, or the lists would outgrow the area allocated for
  // them.
  sq.PrpListsPerPage = kPage / nvme->PrpListBytes;
  uint8_t* list = sq.pPrpArea;
  for (uint32_t i = 0; i < sq.Entries; i++) {
    NVMeCMDEntry* entry = &sq.pCmdEntries[i];
    // A list never crosses a page.
    if (i != 0 && i % sq.PrpListsPerPage == 0) list = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(list), kPage));
    entry->CommandId = static_cast<uint16_t>(i);
    entry->pPrpList = list;
    entry->PrpListPhysical = NVMeGetPhysAddr(nvme, list);
    if (!entry->PrpListPhysical) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    entry->Pending = 0;
    list += nvme->PrpListBytes;
    // The circular list does not count its entries, so the counter is raised here; the push in the
    // other branch is handed the counter.
    if (nvme->DumpMode) {
      DumpListAppend(sq, entry);
      InterlockedIncrement(&sq.FreeEntryCount);
    } else if (!InterlockedNVMeCMDEntryPush(nvme, &sq, entry, &sq.FreeEntryCount)) {
      return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return STOR_STATUS_SUCCESS;
}

// Deals queue ids to the processors in turn and allocates a pair when its id first comes up.
// Outside crash-dump mode it needs the processor table of NVMeEnumNumaCores, for the NUMA nodes
// and to store the ids.
BOOLEAN NVMeAllocIoQueues(NVMeDeviceExtension* nvme) {
  if (nvme->DumpMode) {
    // The 2 entries asked for become 64 by the rounding in NVMeAllocQueues.
    if (NVMeAllocQueues(nvme, 1, 2, 0) != STOR_STATUS_SUCCESS) return FALSE;
    nvme->IoSubQueuesAllocated = nvme->IoCplQueuesAllocated = 1;
    nvme->IoQueuesAllocated = 1;
    return TRUE;
  }
  uint32_t id = 0, allocated = 0;
  for (uint32_t i = 0; i < nvme->ActiveProcessors; i++) {
    // Ids run from 1, as 0 is the admin queue, and wrap at the supported count: 6 processors on 4
    // queues get 1, 2, 3, 4, 1, 2.
    id = id + 1 > nvme->SubQueuesSupported ? 1 : id + 1;
    // New ids come up in rising order, so `allocated` is also the highest id that has memory; a
    // smaller or equal id is a reuse. The memory comes from the node of the first processor to get
    // the queue.
    if (id > allocated) {
      if (NVMeAllocQueues(nvme, id, nvme->IoQEntries, nvme->pProcessorTable[i].NumaNode) != STOR_STATUS_SUCCESS) {
        // Without a first pair there is nothing to share. Later failures fall back to queue 1: if
        // pair 5 fails, pairs 2 to 4 are freed and the ids already dealt out are overwritten, so
        // that no processor points at freed memory.
        if (i == 0) return FALSE;
        // Every processor shares the one pair that could be had.
        for (uint32_t q = 2; q <= allocated; q++) FreeQueueMemory(nvme, q);
        for (uint32_t p = 0; p < nvme->ActiveProcessors; p++)
          nvme->pProcessorTable[p].SubQueueId = nvme->pProcessorTable[p].CplQueueId = 1;
        allocated = 1;
        nvme->AllShareQueue1 = 1;
        break;
      }
      allocated++;
    } else {
      nvme->AllShareQueue1 = 1;  // the ids wrapped: several processors per queue
    }
    nvme->pProcessorTable[i].SubQueueId = nvme->pProcessorTable[i].CplQueueId = static_cast<uint16_t>(id);
    NVME_PRINT("NVMeAllocIoQueues: Core 0x%x ---> QueueID 0x%x\n", i, id);
  }
  nvme->IoSubQueuesAllocated = nvme->IoCplQueuesAllocated = allocated;
  nvme->IoQueuesAllocated = 1;
  return TRUE;
}
