// Entries of the lazy writer, the cache flushes and destage that buffer reservation and admission
// reach.
#include "tv/cache.h"
#include "tv_private.h"

uint32_t TV_DestagesWaiting;
uint32_t TV_DestagesQueued;
uint32_t TV_DestageReserveInUse;
uint32_t TV_ActiveRaid5Flushes;
uint32_t TV_LazyWriterHoldOff;

// PLACEHOLDER: the lazy writer decides from the dirty budget and the free buffers; until it is
// built it is never wanted.
uint32_t TV_LazyWriterNeeded(void) { return 0; }

// PLACEHOLDER: the lazy writer starts destages of the Dirty LRU; until it is built no line is dirty.
void TV_LazyWriter(void) {}

// PLACEHOLDER: destage of one dirty line; until it is built a destage start fails with 25.
void TV_StartDestage(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

// The flush IOC's region (from its start aligned down to a line; a count of all ones is the whole
// array) holds the line.
static bool TV_TagInRegion(const TV_CacheTag* tag, const TV_IOC* flush) {
  if ((tag->Image.DeviceKey & 0x7FFF) != (flush->DeviceKey & 0x7FFF) ||
      ((tag->Image.DeviceKey >> 16) & 0xFFFF) != ((flush->DeviceKey >> 16) & 0xFFFF))
    return false;
  if (flush->SectorCount == 0xFFFFFFFFu) return true;
  const uint64_t line = (flush->Flags & TV_IOC_4K) ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  const uint64_t f = flush->Lba / line * line, g = flush->SectorCount, d = tag->Image.LineLba;
  return (f <= d && d < f + g) || (f < d + line && d + line <= f + g);
}

// PLACEHOLDER: a region flush destages the region's dirty lines and empties its clean ones; until
// the destage is built a flush that meets a dirty line fails with 25. A region without dirty lines
// completes with its caller's Callback, Flags and State back; its clean lines stay cached.
void TV_CacheFlushNextRegionStart(TV_IOC* ioc) {
  for (uint32_t b = 0; b < TV_TAG_HASH_BUCKETS; b++)
    for (const TV_CacheTag* tag = TV_TagHash[b]; tag; tag = tag->pHashNext)
      if (!tag->FailedMark && TV_TagHasDirtyData(tag) && TV_TagInRegion(tag, ioc)) {
        TV_FailAdmittedRequest(ioc, true, false);
        return;
      }
  TV_IOC* child = ioc->pGrantedIoc[0];
  ioc->pGrantedIoc[0] = nullptr;
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->State = ioc->SavedState;
  const uint32_t buffers = TV_IoBufferCount(ioc);
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
  if (child) TV_FreeHostIoc(child);
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the device discard replaces this.
void TV_CacheFlushDeviceNextTag(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true, false); }
