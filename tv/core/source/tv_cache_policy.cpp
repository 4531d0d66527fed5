// The per-request cache policy: whether a request's pieces pass through 16 KiB cache buffers, are
// written back later or go straight between the host's buffers and the members, how many copies
// its array keeps and how many children each piece gets.
#include "tv/address_maps.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "hw/common.h"

uint32_t TV_AlignedIoGuardFired;

// Direct transfers need 8-byte aligned host data; the first request that is not turns them off
// until a rescan turns them on again.
static void TV_CheckAlignedIo(TV_IOC* ioc) {
  if (TV_Services->AlignedIoPolicy != 1 || TV_AlignedIoGuardFired) return;
  const TV_SglSegment* segment = ioc->pSgSegment;
  if (!segment || ioc->SgIndex >= TV_SGL_ENTRIES) return;
  const uint64_t position = segment->Entries[ioc->SgIndex].Address + ioc->SgOffset;
  if (position % 8 == 0) return;
  TV_Services->AlignedIoPolicy = 0;
  TV_AlignedIoGuardFired = 1;
  ioc->CacheFlags = (ioc->CacheFlags & ~TV_CACHE_DIRECT) | TV_CACHE_BUFFERED;
}

static uint32_t TV_ChooseCacheFlags(const TV_IOC* ioc, const TV_CoreLogicalDevice* layout, uint32_t policy) {
  if (ioc->Flags2 & TV_IOC2_DIRECT_KINDS) return TV_CACHE_DIRECT;
  const bool read = ioc->Flags & TV_IOC_READ;
  const bool parityWrite = !read && layout->RedundancyClass == TV_CLASS_PARITY;
  const uint32_t inOrder = TV_Services->InOrderTransfers;
  if (layout->State == TV_LD_NORMAL && TV_Services->AlignedIoPolicy && !(ioc->Flags & TV_IOC_READ_AHEAD) &&
      !parityWrite && !inOrder) {
    const bool belowCache = (uint32_t)ioc->LineLba < TV_CachedStartsAt;
    if (read) {
      if (TV_ReadBypassCache || !(policy & TV_CACHE_READ) || belowCache) return TV_CACHE_DIRECT;
    } else if (TV_WriteBypassCache || !(policy & TV_CACHE_WRITE_BACK) || belowCache) {
      return TV_CACHE_DIRECT;
    }
    return policy | TV_CACHE_BUFFERED;
  }
  return policy | TV_CACHE_BUFFERED | (inOrder ? TV_CACHE_IN_ORDER : 0);
}

void TV_SetIoCopies(TV_IOC* ioc, const TV_CoreLogicalDevice* layout) {
  const bool redundant = layout->RedundancyClass == TV_CLASS_PARITY || layout->RedundancyClass == TV_CLASS_MIRROR;
  uint32_t copies = redundant ? layout->ElementsPerSpan & 0xFF : 1;
  if (copies == 0 || copies > TV_IOC_MAX_CHILDREN) copies = copies ? TV_IOC_MAX_CHILDREN : 1;  // room of ChildIocs
  ioc->CopyCount = (uint8_t)copies;
  if (ioc->Flags & TV_IOC_READ)
    ioc->ChildrenPerPiece = 1;
  else
    ioc->ChildrenPerPiece = (ioc->CacheFlags & TV_CACHE_WRITE_BACK) || layout->RedundancyClass != TV_CLASS_MIRROR
                                ? 1
                                : ioc->CopyCount;
}

uint32_t TV_SetIoCachePolicy(TV_IOC* ioc) {
  TV_CoreLogicalDevice* layout = ((ioc->Flags2 & TV_IOC2_LD_GIVEN) && ioc->pLd) ? ioc->pLd
                                                                               : TV_RouteIoToLayout(ioc, ioc->Handle);
  ioc->pLd = layout;
  if (!layout) return TV_LD_OFFLINE;
  uint32_t policy = layout->CacheSetting;
  if (!TV_BatteryIsOk) policy &= ~TV_CACHE_WRITE_BACK;
  // The NVMe fast path reads and writes the members of an NVMe array directly, past the cache: a
  // line kept here for such an array (a write held for a drain or a rescan and written back later,
  // a clean line read in) would hide from it what the other path changed.
  if (!TV_DumpMode && TV_HW_CMN_IsNVMeLogicalDevice((uint32_t)(ioc->Handle & 0x7FFF)))
    policy &= ~(TV_CACHE_WRITE_BACK | TV_CACHE_READ);
  if (layout->State == TV_LD_OFFLINE) return TV_LD_OFFLINE;
  ioc->CacheFlags = TV_ChooseCacheFlags(ioc, layout, policy);
  TV_SetIoCopies(ioc, layout);
  TV_CheckAlignedIo(ioc);
  if (ioc->CacheFlags & TV_CACHE_DIRECT) TV_IoStatistics.PolicyDirect++;
  if (ioc->CacheFlags & TV_CACHE_BUFFERED) TV_IoStatistics.PolicyBuffered++;
  if (ioc->CacheFlags & TV_CACHE_WRITE_BACK) TV_IoStatistics.PolicyWriteBack++;
  if (ioc->CacheFlags & TV_CACHE_READ) TV_IoStatistics.PolicyReadCache++;
  return layout->State;
}
