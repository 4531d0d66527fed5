// Diagnostic dump of the core's queues, run once by the periodic tick when it is requested.
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/ioc.h"

// Prints the tracked IOCs first, then the IOCs waiting in each queue, then the cache list counts.
// Continuations appear by name where one is known. The walks take no lock of their own, so the
// queues must hold still meanwhile.
uint32_t TV_DumpTrackRequested;

static const char* const TV_KindNames[] = {"UNKNOWN", "EXTERNAL", "PARENT", "CHILD", "NOT VALID"};

// Drops the upper half of a 64-bit address for the 32-bit formats: 0x1234567890 prints as
// 0x34567890.
static uint32_t TV_Low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A continuation is named by the error-injection tables; one they do not hold by its address.
static const char* TV_CallbackName(TV_IocCallback routine, char* buffer, size_t size) {
  // A known name leaves the buffer untouched; otherwise the result points into it and lasts until
  // its next use.
  if (const char* name = TV_ErrorInjectionName(routine)) return name;
  KeFormatString(buffer, size, "0x%p", reinterpret_cast<void*>(routine));
  return buffer;
}

// linkedByWait must match the queue, since an IOC has separate link fields and the wrong one leads
// off the list.
static void TV_DumpWaiters(const char* title, TV_IOC* head, bool linkedByWait) {
  char name[32];
  TV_PRINT("%s:\n", title);
  for (TV_IOC* ioc = head; ioc; ioc = linkedByWait ? ioc->pWaitNext : ioc->pNextInQueue)
    TV_PRINT("  0x%p %s\n", ioc, TV_CallbackName(ioc->Callback, name, sizeof(name)));
}

void TV_DumpTrackQueue(void) {
  char name[32];
  TV_PRINT("Dump of Tracked IOC's\n");
  uint32_t index = 0;
  TV_IOC* last = nullptr;
  for (TV_IOC* ioc = TV_ActiveIoListHead; ioc; ioc = ioc->pTrackNext) {
    // A kind past CHILD would index outside the name table, so it prints as NOT VALID.
    uint32_t kind = ioc->Kind > TV_IOC_KIND_CHILD ? TV_IOC_KIND_NOT_VALID : ioc->Kind;
    // The signature decides which field holds the block address to print.
    bool pool = ioc->Signature == TV_IOC_SIGNATURE;
    TV_PRINT("%d: 0x%p %s %s blk:0x%I64x size:0x%x cb:%s child:0x%p\n", index++, ioc, TV_KindNames[kind],
             pool ? "pCIoc" : "pIoc", pool ? ioc->LineLba : ioc->Lba, ioc->SectorCount,
             TV_CallbackName(ioc->Callback, name, sizeof(name)), ioc->pGrantedIoc[0]);
    last = ioc;
  }
  // An empty list prints 0x00000000 here.
  TV_PRINT("TV_DumpTrackQueue: last Ioc 0x%08x\n", TV_Low32(last));
  TV_DumpWaiters("pDataMemoryWaitingQueueHead", pDataMemoryWaitingQueueHead, true);
  TV_DumpWaiters("pNewFlushResourceQueueHead", pNewFlushResourceQueueHead, true);
  TV_DumpWaiters("pIocWaitingQueueHeadReserved", pIocWaitingQueueHeadReserved, false);
  TV_DumpWaiters("pCallbackReadyQueueHead", pCallbackReadyQueueHead, false);
  TV_PRINT("TV_pTagWaitingQueueHead:\n");
  // These waiters are linked through pTagNext, which TV_DumpWaiters does not follow.
  for (TV_IOC* ioc = TV_pTagWaitingQueueHead; ioc; ioc = ioc->pTagNext)
    TV_PRINT("  0x%p %s\n", ioc, TV_CallbackName(ioc->Callback, name, sizeof(name)));
  TV_PRINT("TV_FreeCacheTagCount = %d\n", TV_FreeCacheTagCount);
  TV_PRINT("TV_DirtyLru:0x%08X Entries: %d\n", TV_Low32(&TV_DirtyLru), TV_DirtyLru.Entries);
  TV_PRINT("TV_CleanLru:0x%08X Entries: %d\n", TV_Low32(&TV_CleanLru), TV_CleanLru.Entries);
  TV_PRINT("TV_GhostLru:0x%08X Entries: %d\n", TV_Low32(&TV_GhostLru), TV_GhostLru.Entries);
  TV_PRINT("Active Raid5 Flushes = %d\n", TV_ActiveRaid5Flushes);
  TV_PRINT("Done!\n");
}
