// Dirty lines leave the write-back cache three ways: the lazy writer destages them in the
// background (cache filling up, battery not good, core idle); a region flush destages every line
// of an array that overlaps a range; a device discard drops every line of an array unwritten.
// Region flush states, in the order they run: begin (child admitted) -> next line (scan) -> line
// locked (destage when dirty) -> line done (tag emptied) -> next line ... -> done. A discard runs
// the same frame: next line -> line locked (dropped) -> next line ... -> done.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/statistics.h"
#include "tv_private.h"

uint32_t TV_DestagesWaiting;
uint32_t TV_DestagesQueued;
uint32_t TV_DestageReserveInUse;
uint32_t TV_ActiveRaid5Flushes;
uint32_t TV_LazyWriterHoldOff;
uint32_t TV_LazyWriterSingleSteps;
uint64_t TV_LazyWriterNextKey;
uint64_t TV_LazyWriterNextLine;
uint32_t TV_PeakHostQueueDepth;

#define TV_EVENT_DESTAGE_FAILED 1048u

static uint32_t TV_TagHandle(const TV_CacheTag* tag) { return (uint32_t)(tag->Image.DeviceKey & 0x7FFF); }
static uint32_t TV_TagRoute(const TV_CacheTag* tag) { return (uint32_t)((tag->Image.DeviceKey >> 16) & 0xFFFF); }

// Line size of the array a tag names: 16 sectors on 4K arrays, else (and without an array) 128.
static uint64_t TV_TagLine(const TV_CacheTag* tag) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_TagHandle(tag));
  return array && array->Is4K ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
}

uint32_t TV_LazyWriterNeeded(void) {
  if (!TV_CacheBudgetEnabled) return 0;
  if (!TV_HostSplitsSinceFlush && !TV_HostRequestsInCore && TV_DirtyLru.Entries) return 1;
  if (TV_BuffersInFlight + TV_DirtyLru.BufferCount >= TV_ActiveBuffersLimitLower) return 1;
  if (TV_CleanLru.BufferCount + TV_CacheBufferCount < 64 || TV_DirtyLru.BufferCount >= TV_ActiveBuffersLimitUpper ||
      !TV_BatteryIsOk)
    return 1;
  return 0;
}

static bool TV_DestagesSaturated(void) {
  return TV_DestagesInFlight > TV_PeakHostQueueDepth + TV_ActiveFlushesLimit;
}

static void TV_PostDestageFailed(uint32_t handle) {
  if (TV_Services)
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_DESTAGE_FAILED, handle, 0, 0, 0, 0, 0, 0, 0);
  else
    TV_LogEventToRing(TV_EVENT_DESTAGE_FAILED, handle, 0, 0);
  TV_LdDataDropped(handle);
}

static TV_CacheTag* TV_ChooseDirtyTag(void) {
  if (TV_DirtyLruMode) return TV_LruRemoveTail(&TV_DirtyLru);
  const uint32_t bucket = TV_TagHashBucket(TV_LazyWriterNextLine);
  for (TV_CacheTag* tag = TV_TagHash[bucket]; tag; tag = tag->pHashNext) {
    if ((tag->Image.DeviceKey & 0xFFFFFFFFull) == (TV_LazyWriterNextKey & 0xFFFFFFFFull) &&
        tag->Image.LineLba == TV_LazyWriterNextLine && tag->pLru == &TV_DirtyLru) {
      TV_LruRemove(tag);
      return tag;
    }
  }
  return TV_LruRemoveTail(&TV_DirtyLru);
}

// A tag whose array went away: its data is dropped with event 1048.
static void TV_FreeFailedTag(TV_CacheTag* tag) {
  TV_ReleaseTagBuffers(tag);
  TV_TagUnhash(tag);
  TV_PRINT("Freeing failed tag tag:0x%08x blk:0x%08x\n", (uint32_t)(uintptr_t)tag, (uint32_t)tag->Image.LineLba);
  const uint32_t handle = TV_TagHandle(tag);
  TV_FreeCacheTag(tag);
  TV_PostDestageFailed(handle);
}

static void TV_RememberNextLine(const TV_CacheTag* tag, const TV_CoreLogicalDevice* layout, uint64_t U) {
  const uint64_t X = tag->Image.LineLba;
  uint64_t next = X + U;
  if (layout && layout->RedundancyClass == TV_CLASS_PARITY && layout->ElementsPerSpan > 1) {
    const uint64_t L = layout->ElementsPerSpan, n = X + L * U, w = (L - 1) * U;
    next = n - (uint32_t)n % w;
  }
  TV_LazyWriterNextKey = tag->Image.DeviceKey;
  TV_LazyWriterNextLine = next;
}

void TV_LazyWriter(void) {
  if (TV_DestagesWaiting > TV_LazyWriterMaxDestages || TV_DestagesSaturated() ||
      TV_ActiveRaid5Flushes > TV_LazyWriterMaxRaid5Flushes || !TV_ConfigInitDone)
    return;
  for (uint32_t started = 0; started < TV_LazyWriterBatch;) {
    if (TV_DestagesSaturated() || !TV_DirtyLru.Entries || !TV_IocStackTop) return;
    TV_IOC* ioc = TV_PopIoc(nullptr);
    TV_CacheTag* tag = TV_ChooseDirtyTag();
    if (!tag) {
      TV_FreeIoc(ioc);
      return;
    }
    if (tag->FailedMark) {
      TV_FreeFailedTag(tag);
      TV_FreeIoc(ioc);
      started++;
      continue;
    }
    const uint64_t U = TV_TagLine(tag);
    ioc->LineLba = ioc->Lba = tag->Image.LineLba - tag->Image.LineLba % U;
    ioc->Flags = (U == TV_LINE_SECTORS_4K ? TV_IOC_4K : 0) | TV_IOC_WRITE;
    ioc->SectorCount = (uint32_t)U;
    ioc->DeviceKey = tag->Image.DeviceKey;
    ioc->Handle = (uint16_t)(tag->Image.DeviceKey & 0xFFFF);
    ioc->Route = (uint16_t)TV_TagRoute(tag);
    ioc->pTag = tag;
    tag->pHolder = tag->pLastSharer = ioc;
    ioc->pTagNext = ioc->pTagPrev = nullptr;
    ioc->pHostIoc = nullptr;
    ioc->Callback = TV_LazyWriterDestageDone;
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_TagHandle(tag));
    // A line at or past its array's end belongs to no array that exists now.
    if (TV_SetIoCachePolicy(ioc) == TV_LD_OFFLINE || !array || ioc->LineLba >= array->Capacity) {
      TV_PRINT("Dirty Buffers No Device dev:%d blk:%d\n", TV_TagHandle(tag), (uint32_t)tag->Image.LineLba);
      tag->FailedMark = 1;
      tag->pHolder = tag->pLastSharer = nullptr;
      TV_TagToDirtyLru(tag);
      TV_FreeIoc(ioc);
      continue;
    }
    TV_RememberNextLine(tag, ioc->pLd, U);
    ioc->pWriteLogSlot = nullptr;
    if (ioc->pLd && ioc->pLd->RedundancyClass == TV_CLASS_MIRROR && TV_DoLogIos) TV_TakeWriteLogEntry(ioc);
    started++;
    TV_StartDestage(ioc);
    if (TV_LazyWriterSingleSteps) {
      TV_LazyWriterSingleSteps--;
      return;
    }
  }
}

// A tag nobody else wants leaves the cache or goes to the Ghost LRU as history.
static void TV_LetGoOfTag(TV_IOC* ioc, bool keepAsGhost) {
  TV_CacheTag* tag = ioc->pTag;
  ioc->pTag = nullptr;
  if (!tag) return;
  if (tag->pWaiterHead || tag->pHolder != ioc || tag->pLastSharer != ioc) {
    ioc->pTag = tag;
    TV_TagReleaseLock(ioc);
    ioc->pTag = nullptr;
    return;
  }
  tag->pHolder = tag->pLastSharer = nullptr;
  if (keepAsGhost && !TV_pTagWaitingQueueHead) {
    TV_TagToGhostLru(tag);
    return;
  }
  TV_ReleaseTagBuffers(tag);
  TV_TagUnhash(tag);
  TV_FreeCacheTag(tag);
}

void TV_LazyWriterDestageDone(TV_IOC* ioc) {
  if (TV_DoLogIos && ioc->pWriteLogSlot)
    TV_RetireWriteLogEntry(ioc->pWriteLogSlot, static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF));
  ioc->pWriteLogSlot = nullptr;
  TV_LetGoOfTag(ioc, true);
  TV_FreeIoc(ioc);
  if (TV_LazyWriterNeeded())
    TV_LazyWriter();
  else
    TV_ScheduleFlushData();
}

// ---- Region flush -------------------------------------------------------------------------------------

// Every line of the array in deviceKey (handle, bit 15 ignored, and route) that overlaps
// [lba, lba + count); a count of all ones is the whole array.
static bool TV_TagInRange(const TV_CacheTag* tag, uint64_t deviceKey, uint64_t lba, uint32_t count) {
  if (TV_TagHandle(tag) != (uint32_t)(deviceKey & 0x7FFF) || TV_TagRoute(tag) != (uint32_t)((deviceKey >> 16) & 0xFFFF))
    return false;
  if (count == 0xFFFFFFFFu) return true;
  const uint64_t line = TV_TagLine(tag), d = tag->Image.LineLba;
  return count && d < lba + count && d + line > lba;
}

uint32_t TV_TagInFlushRegion(const TV_CacheTag* tag, const TV_IOC* flush) {
  return TV_TagInRange(tag, flush->DeviceKey, flush->Lba, flush->SectorCount);
}

void TV_CacheFlushRegionBegin(TV_IOC* ioc) {
  ioc->Handle = (uint16_t)(ioc->DeviceKey & 0xFFFF);
  ioc->Route = (uint16_t)((ioc->DeviceKey >> 16) & 0xFFFF);
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedFlags = ioc->Flags;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_CacheFlushNextRegionStart;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_AllocHostIoc(ioc, &ioc->pGrantedIoc[0]);
}

// The child keeps the status of the first line that could not be written.
static void TV_FinishFlushFrame(TV_IOC* flush) {
  TV_IOC* child = flush->pGrantedIoc[0];
  flush->pGrantedIoc[0] = nullptr;
  flush->Status = child && child->SequenceStatus ? child->SequenceStatus : TV_STATUS_SUCCESS;
  flush->Callback = flush->SavedCallback;
  flush->Flags = flush->SavedFlags;
  flush->State = flush->SavedState;
  const uint32_t buffers = TV_IoBufferCount(flush);
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
  if (child) TV_FreeHostIoc(child);
  TV_ScheduleCallback(flush);
}

// Points the flush child at a tag's line and asks for its lock.
static void TV_LockLineForFlush(TV_IOC* flush, TV_IOC* child, const TV_CacheTag* tag, TV_IocCallback next) {
  const uint64_t line = TV_TagLine(tag);
  child->pParent = flush;
  child->pTag = nullptr;
  child->Callback = next;
  child->LineLba = child->Lba = tag->Image.LineLba;
  child->SectorCount = (uint32_t)line;
  child->Flags = (line == TV_LINE_SECTORS_4K ? TV_IOC_4K : 0) | TV_IOC_WRITE;
  child->DeviceKey = tag->Image.DeviceKey;
  child->Handle = (uint16_t)(tag->Image.DeviceKey & 0xFFFF);
  child->Route = (uint16_t)TV_TagRoute(tag);
  child->Status = TV_STATUS_SUCCESS;
  child->pLd = (child->PathFlags & TV_PATH_NVME_POOL) ? TV_RouteIoToLayoutNVMe(child, TV_TagHandle(tag))
                                                      : TV_RouteIoToLayout(child, TV_TagHandle(tag));
  TV_TagGetLock(child);
}

static void TV_CacheFlushRegionTagLocked(TV_IOC* child);
static void TV_CacheFlushRegionTagDone(TV_IOC* child);

// Locks the first line of the frame's range on the frame's child, continuing in `locked`; with
// none left the frame ends. A flush leaves failed lines out, and passes by a line
// with nothing dirty that another IOC holds or waits for: letting it go hands it on, so the line
// stays cached and two flushes of one range would take it from each other for ever.
static void TV_FrameNextLine(TV_IOC* flush, bool flushing, uint32_t count, TV_IocCallback locked) {
  TV_IOC* child = flush->pGrantedIoc[0];
  if (!child) {
    TV_FinishFlushFrame(flush);
    flush->Status = TV_STATUS_UNAVAILABLE;
    return;
  }
  for (uint32_t b = 0; b < TV_TAG_HASH_BUCKETS; b++)
    for (const TV_CacheTag* tag = TV_TagHash[b]; tag; tag = tag->pHashNext)
      if ((!flushing || !tag->FailedMark) && TV_TagInRange(tag, flush->DeviceKey, flush->Lba, count) &&
          !(flushing && (tag->pHolder || tag->pWaiterHead) && !TV_TagHasDirtyData(tag))) {
        TV_LockLineForFlush(flush, child, tag, locked);
        return;
      }
  TV_FinishFlushFrame(flush);
}

void TV_CacheFlushNextRegionStart(TV_IOC* ioc) {
  TV_FrameNextLine(ioc, true, ioc->SectorCount, TV_CacheFlushRegionTagLocked);
}

static void TV_CacheFlushRegionTagLocked(TV_IOC* child) {
  child->Callback = TV_CacheFlushRegionTagDone;
  if (TV_TagHasDirtyData(child->pTag))
    TV_StartDestage(child);
  else
    TV_ScheduleCallback(child);
}

static void TV_CacheFlushRegionTagDone(TV_IOC* child) {
  TV_IOC* flush = child->pParent;
  // A line whose dirty data could not be written leaves the region flush failed.
  if (child->Status != TV_STATUS_SUCCESS && !child->SequenceStatus) child->SequenceStatus = child->Status;
  TV_LetGoOfTag(child, false);
  TV_ScheduleCallback(flush);
}

// ---- Device discard -----------------------------------------------------------------------------------

static void TV_CacheDiscardTagLocked(TV_IOC* child);

void TV_CacheFlushDeviceNextTag(TV_IOC* ioc) { TV_FrameNextLine(ioc, false, 0xFFFFFFFFu, TV_CacheDiscardTagLocked); }

static void TV_CacheDiscardTagLocked(TV_IOC* child) {
  TV_IOC* flush = child->pParent;
  TV_ReleaseTagBuffers(child->pTag);  // dirty data is dropped, the image rewritten
  TV_LetGoOfTag(child, false);
  flush->Callback = TV_CacheFlushDeviceNextTag;
  TV_ScheduleCallback(flush);
}
