// Parity pre-read: a read of a parity array that begins at a stripe start, in a sequential stream,
// also reads the stripe's parity unit into four scratch buffers, which go back unread when it
// completes. It is started only when an IOC and the buffers are at hand, never waits, and neither
// its data nor its status is used; the reading piece goes on at once, unchanged.
#include "tv/address_maps.h"
#include "tv/cache.h"
#include "tv/init.h"
#include "tv/entry.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv_parity_private.h"

static void TV_ParityPreReadDone(TV_IOC* pre);
static void TV_ParityPreReadDoneNVMe(TV_IOC* pre);

// The reading piece begins its stripe.
static bool TV_AtStripeStart(const TV_IOC* reading) {
  const uint32_t n = TV_ParityMembers(reading);
  if (n < 3) return false;
  const uint64_t W = (uint64_t)(n - 1) * TV_ParityUnit(reading);
  return reading->LineLba % W == 0;
}

// The parity unit of the reading piece's stripe, read into the pre-read IOC's own list. It names
// no parent: it may end after the reading piece and its IOCs are long gone.
static void TV_SetUpPreRead(TV_IOC* pre, const TV_IOC* reading) {
  pre->pLd = reading->pLd;
  pre->pHostIoc = nullptr;
  pre->pParent = nullptr;
  pre->Flags = (reading->Flags & TV_IOC_4K) | TV_IOC_READ;
  pre->Flags2 = reading->Flags2 & ~TV_IOC2_COPY_MASK;
  pre->Handle = reading->Handle;
  pre->Route = reading->Route;
  pre->DeviceKey = reading->DeviceKey | TV_PARITY_CHILD;
  pre->LineLba = pre->Lba = reading->LineLba;
  pre->SectorCount = TV_ParityUnit(reading);
  pre->pSgSegment = &pre->SgList;
  pre->SgIndex = pre->SgOffset = 0;
}

void TV_StartParityPreRead(TV_IOC* reading) {
  if (!TV_AtStripeStart(reading) || TV_IocStackTop == 0) return;
  while (TV_CacheBufferCount < TV_PARITY_QUARTERS && TV_CleanLru.pTail) TV_EvictCleanTag();
  if (TV_CacheBufferCount < TV_PARITY_QUARTERS) return;
  TV_IOC* pre = TV_PopIoc(nullptr);
  TV_SetUpPreRead(pre, reading);
  TV_ParityTakeBuffers(pre, TV_PARITY_QUARTERS);
  if (!TV_ParityMapMember(pre, TV_IOC_READ, TV_ParityPreReadDone)) {
    TV_ParityPreReadDone(pre);
    return;
  }
  TV_DoBusIo(pre);
}

static void TV_ParityPreReadDone(TV_IOC* pre) {
  TV_FreeSglCacheBuffers(&pre->SgList);
  pre->SgList.EntryCount = 0;
  TV_FreeIoc(pre);
}

void TV_StartParityPreReadNVMe(TV_IOC* reading) {
  if (!TV_AtStripeStart(reading)) return;
  TV_IOC* pre = nullptr;
  if (!TV_InterlockedNVMeCoreIocPop(nullptr, &pre, 1)) return;
  TV_SetUpPreRead(pre, reading);
  TV_SglSegment* list = &pre->SgList;
  for (TV_SglEntry& entry : list->Entries) entry = TV_SglEntry{};
  list->pNext = nullptr;
  list->EntryCount = TV_PARITY_QUARTERS;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId;
  if (!TV_FillSglNVMeBuffers(list, TV_PARITY_QUARTERS, 0)) {
    list->EntryCount = 0;
    TV_NVMeFreeIoc(pre);
    return;
  }
  if (!TV_ParityMapMember(pre, TV_IOC_READ, TV_ParityPreReadDoneNVMe)) {
    TV_ParityPreReadDoneNVMe(pre);
    return;
  }
  pre->PathFlags |= TV_PATH_PARITY_TRANSFER;
  TV_DoBusIoNVMe(pre);
}

static void TV_ParityPreReadDoneNVMe(TV_IOC* pre) {
  TV_FreeSglNVMeBuffers(&pre->SgList, nullptr);
  TV_NVMeFreeIoc(pre);
}
