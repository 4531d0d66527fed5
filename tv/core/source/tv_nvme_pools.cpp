// The NVMe-pool IOCs, NVMe buffers and large extensions on their StorPort interlocked lists, and
// the carving of the first two at initialisation (the adapter layer carves the third).
#include <cstring>

#include "storport/storport.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv_private.h"

// Keeps free IOCs, buffers and large extensions on three interlocked lists, each beside a free
// count that is updated separately. The init routines carve memory and push each piece; pops hand
// pieces out and pushes take them back, from any processor without a lock. Pushes here wake
// nobody: waiters are served by the freeing routines built on them. Carving must follow a state
// where the waiter queues are valid, because IOCs enter the pool through the ordinary free path.
SLIST_HEADER TV_NVMeIocSList;
// Lowered before a pop and raised after a push, so it does not promise an IOC that the list lacks.
// It can dip below zero for a moment, hence the signed type.
volatile LONG TV_NVMeIocFreeCount;
TV_IOC* TV_LargeIoReserveNVMe[TV_LARGE_IO_RESERVE];
uint32_t TV_LargeIoReserveFreeNVMe;
uint32_t TV_IocCountNVMe;
SLIST_HEADER TV_NVMeBufferSList;
volatile LONG TV_NVMeBufferFreeCount;
uint64_t TV_NVMeBufferBase;
uint32_t TV_NVMeBufferCarved;
// Entry i stands for buffer i, so the links of free buffers lie outside the buffers.
// TV_FillSglNVMeBuffers reuses the entries of buffers it has taken.
SLIST_ENTRY TV_NVMeBufferEntries[TV_NVME_BUFFER_TABLE];
SLIST_HEADER TVNVMeLargeR5BufferSList;
volatile LONG TV_NVMeLargeR5BufferFreeCount;
TV_NVMeLargeR5Buffer* TV_NVMeLargeR5BufferBase;
SLIST_ENTRY* TV_NVMeLargeR5BufferEntries;
uint32_t TV_NVMeLargeR5BufferCarved;

// Holds only while ListEntry is the first member of TV_IOC.
static TV_IOC* TV_IocOfEntry(PSLIST_ENTRY entry) { return reinterpret_cast<TV_IOC*>(entry); }

void TV_InterlockedNVMeCoreIocPush(TV_IOC* ioc) {
  // Must precede the push: once listed, the IOC may be taken by another processor at once.
  ioc->InUse = 0;
  PSLIST_ENTRY previous;
  ULONG status = StorPortInterlockedPushEntrySList(nullptr, &TV_NVMeIocSList, &ioc->ListEntry, &previous);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_InterlockedNVMeCoreIocPush(): error returned by storPort Push, error code: %d\n", status);
    return;
  }
  InterlockedIncrement(&TV_NVMeIocFreeCount);
}

// Gives all n IOCs or none. On 0 the slots of dest may still hold pointers to IOCs already given
// back, so they must not be used.
uint32_t TV_InterlockedNVMeCoreIocPop(TV_IOC* parent, TV_IOC** dest, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // The last 500 are for requests that already hold an IOC.
    bool lastReserved = TV_NVMeIocFreeCount <= TV_NVME_IOC_RESERVE;
    PSLIST_ENTRY entry = nullptr;
    // Only the first IOC is held to the reserve. With 501 free and n = 3, the first passes and
    // leaves 500, and the other two may dip into the reserve rather than fail a request half
    // served.
    if (!(lastReserved && i == 0)) {
      InterlockedDecrement(&TV_NVMeIocFreeCount);
      ULONG status = StorPortInterlockedPopEntrySList(nullptr, &TV_NVMeIocSList, &entry);
      if (status != STOR_STATUS_SUCCESS) {
        TV_PRINT("void TV_InterlockedNVMeCoreIocPop(): error returned by storPort Pop, error code: %d\n", status);
        entry = nullptr;
      }
      if (!entry) InterlockedIncrement(&TV_NVMeIocFreeCount);
    }
    // The rollback pushes directly instead of freeing, since ServeHeldFifo calls this with its
    // flag held and waking waiters could take that flag again.
    if (!entry) {
      while (i > 0) TV_InterlockedNVMeCoreIocPush(dest[--i]);
      return 0;
    }
    TV_IOC* ioc = TV_IocOfEntry(entry);
    TV_PrepareTakenIoc(ioc, parent);
    ioc->PathFlags = (parent ? parent->PathFlags : 0) | TV_PATH_NVME_POOL;
    dest[i] = ioc;
  }
  return 1;
}

void TV_InterlockedNVMeBufferPush(uint64_t address) {
  // Division rounds down, so an address inside a buffer counts as that buffer. An address below
  // the base wraps to a meaningless index, which the next test rejects before use.
  uint64_t index = (address - TV_NVMeBufferBase) / TV_BUFFER_BYTES;
  if (address < TV_NVMeBufferBase || index >= TV_NVMeBufferCarved) {
    TV_PRINT("TV_InterlockedNVMeBufferPush: 0x%I64x is no NVMe buffer\n", address);
    return;
  }
  PSLIST_ENTRY previous;
  ULONG status =
      StorPortInterlockedPushEntrySList(nullptr, &TV_NVMeBufferSList, &TV_NVMeBufferEntries[index], &previous);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_InterlockedNVMeBufferPush(): error returned by storPort Push, error code: %d\n", status);
    return;
  }
  InterlockedIncrement(&TV_NVMeBufferFreeCount);
}

uint64_t TV_InterlockedNVMeBufferPop(void) {
  PSLIST_ENTRY entry = nullptr;
  ULONG status = StorPortInterlockedPopEntrySList(nullptr, &TV_NVMeBufferSList, &entry);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_InterlockedNVMeBufferPop(): error returned by storPort Pop, error code: %d\n", status);
    return 0;
  }
  if (!entry) return 0;
  // Lowered after the pop, so the count can briefly overstate the list; TV_FillSglNVMeBuffers
  // therefore still handles a pop that comes back empty.
  InterlockedDecrement(&TV_NVMeBufferFreeCount);
  return TV_NVMeBufferBase + static_cast<uint64_t>(entry - TV_NVMeBufferEntries) * TV_BUFFER_BYTES;
}

void TV_InterlockedNVMeLargeR5BufferPush(TV_NVMeLargeR5Buffer* record) {
  if (!record) return;
  const uint64_t index = static_cast<uint64_t>(record - TV_NVMeLargeR5BufferBase);
  // Records that the pop got from the allocator fail this test and cannot join the list;
  // TV_PATH_LARGE_SGL_ALLOCATED on the IOC tells the two kinds apart.
  if (record < TV_NVMeLargeR5BufferBase || index >= TV_NVMeLargeR5BufferCarved) {
    TV_PRINT("TV_InterlockedNVMeLargeR5BufferPush: 0x%p is no carved extension\n", record);
    return;
  }
  PSLIST_ENTRY previous;
  ULONG status = StorPortInterlockedPushEntrySList(nullptr, &TVNVMeLargeR5BufferSList,
                                                   &TV_NVMeLargeR5BufferEntries[index], &previous);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_InterlockedNVMeLargeR5BufferPush(): error returned by storPort Push, error code: %d\n",
             status);
    return;
  }
  InterlockedIncrement(&TV_NVMeLargeR5BufferFreeCount);
}

TV_NVMeLargeR5Buffer* TV_InterlockedNVMeLargeR5BufferPop(TV_IOC* ioc) {
  if (TV_NVMeLargeR5BufferCarved) {
    InterlockedDecrement(&TV_NVMeLargeR5BufferFreeCount);
    PSLIST_ENTRY entry = nullptr;
    ULONG status = StorPortInterlockedPopEntrySList(nullptr, &TVNVMeLargeR5BufferSList, &entry);
    if (status != STOR_STATUS_SUCCESS) {
      TV_PRINT("void TV_InterlockedNVMeLargeR5BufferPop(): error returned by storPort Pop, error code: %d\n",
               status);
      entry = nullptr;
    }
    if (entry) {
      // Cleared because the IOC may still carry the flag from an earlier allocated extension.
      ioc->PathFlags &= ~TV_PATH_LARGE_SGL_ALLOCATED;
      return &TV_NVMeLargeR5BufferBase[entry - TV_NVMeLargeR5BufferEntries];
    }
    InterlockedIncrement(&TV_NVMeLargeR5BufferFreeCount);
  }
  // A shortage of the allocator too is no failure of the piece: the caller waits and retries.
  auto* record = static_cast<TV_NVMeLargeR5Buffer*>(TV_MALLOC_NVMe(sizeof(TV_NVMeLargeR5Buffer)));
  // When this fails too, null is returned and the flag keeps its former value.
  if (record) ioc->PathFlags |= TV_PATH_LARGE_SGL_ALLOCATED;
  return record;
}

void TV_InitIOCPoolMemoryNVMe(TV_MemoryArea* area) {
  memset(reinterpret_cast<void*>(area->Address), 0, area->Size);
  uint64_t first, stride;
  uint32_t n = TV_LayOutIocArea(area, &first, &stride);
  ULONG status = StorPortInitializeSListHead(nullptr, &TV_NVMeIocSList);
  if (status != STOR_STATUS_SUCCESS)
    TV_PRINT("void TV_NVMeCoreIocSlistInitialize(): error returned by storPort initialize Slist, error code: %d\n",
             status);
  TV_NVMeIocFreeCount = 0;
  TV_IOC** pointers = reinterpret_cast<TV_IOC**>(area->Address);
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* ioc = reinterpret_cast<TV_IOC*>(first + i * stride);
    TV_PrepareCarvedIoc(ioc);
    // Must be set before the free below, which refuses an IOC without this flag.
    ioc->PathFlags = TV_PATH_NVME_POOL;
    pointers[i] = ioc;
    TV_NVMeFreeIocNullable(ioc);
  }
  uint32_t reserved = 0;
  // The pop's own reserve can end this early: with n = 503 and a reserve of 500, at most three are
  // set aside.
  while (reserved < TV_LARGE_IO_RESERVE &&
         TV_InterlockedNVMeCoreIocPop(nullptr, &TV_LargeIoReserveNVMe[reserved], 1))
    reserved++;
  TV_LargeIoReserveFreeNVMe = reserved;
  TV_IocCountNVMe = n > reserved ? n - reserved : 0;
}

void TV_InitDataMemoryNVMe(TV_MemoryArea* dataArea, TV_MemoryArea* pointerArea) {
  memset(reinterpret_cast<void*>(pointerArea->Address), 0, pointerArea->Size);
  // Rounds up to a buffer boundary, which needs TV_BUFFER_BYTES to be a power of two.
  TV_NVMeBufferBase = (dataArea->Address + TV_BUFFER_BYTES - 1) & ~static_cast<uint64_t>(TV_BUFFER_BYTES - 1);
  ULONG status = StorPortInitializeSListHead(nullptr, &TV_NVMeBufferSList);
  if (status != STOR_STATUS_SUCCESS)
    TV_PRINT("void TV_NVMeBufferSlistInitialize(): error returned by storPort initialize Slist, error code: %d\n",
             status);
  TV_NVMeBufferFreeCount = 0;
  // Two pointer slots absorb the alignment; never more than the entry table or the area holds.
  uint64_t count = pointerArea->Size / 8 > 2 ? pointerArea->Size / 8 - 2 : 0;
  // A pointer area of 80 bytes gives 10 slots and so at most 8 buffers; one of 16 bytes or less
  // gives none.
  if (count > TV_NVME_BUFFER_TABLE) count = TV_NVME_BUFFER_TABLE;
  uint64_t end = dataArea->Address + dataArea->Size;
  uint64_t fits = end > TV_NVMeBufferBase ? (end - TV_NVMeBufferBase) / TV_BUFFER_BYTES : 0;
  if (count > fits) count = fits;
  // Must be set before the pushes, which refuse any index at or beyond it.
  TV_NVMeBufferCarved = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; i++) TV_InterlockedNVMeBufferPush(TV_NVMeBufferBase + i * TV_BUFFER_BYTES);
}

// The large extensions belong to the adapter layer's pool and outlive a core restart.
void TV_ResetNVMePools(void) {
  // Waiters are dropped without their callbacks, and the flags are cleared without being taken, so
  // nothing else may be using the pools now.
  TV_ResetNVMeWaiters();
  InitializeSListHead(&TV_NVMeIocSList);
  InitializeSListHead(&TV_NVMeBufferSList);
  TV_NVMeIocFreeCount = 0;
  TV_NVMeBufferFreeCount = 0;
  memset(TV_LargeIoReserveNVMe, 0, sizeof(TV_LargeIoReserveNVMe));
  TV_LargeIoReserveFreeNVMe = 0;
  TV_IocCountNVMe = 0;
  TV_NVMeBufferBase = 0;
  // With zero carved, a buffer returned late is refused instead of entering the emptied list.
  TV_NVMeBufferCarved = 0;
}
