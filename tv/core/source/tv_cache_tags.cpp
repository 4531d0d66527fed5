// Cache tags and their FIFO locks: every child IO of the generic path takes the lock of its 64 KiB
// line first. The lock finds the line's tag in the hash or sets one up, lets direct IOs of
// disjoint ranges share it, and queues everything else in arrival order. Tags come from the free
// stack, then from the Ghost LRU, then from the Clean LRU; with none left the IOC waits for one.
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"
#include "tv_private.h"

TV_HitWindow TV_ReadHitWindow;
TV_HitWindow TV_WriteHitWindow;
uint32_t TV_ReadHits;
uint32_t TV_WriteHits;

void TV_DebugTrace(const char*, uint64_t) {}

static void TV_RecordHit(TV_HitWindow* window, uint8_t hit) {
  window->Ones += hit;
  window->Ones -= window->Bits[window->Index];
  window->Bits[window->Index] = hit;
  window->Index = (window->Index + 1) % TV_HIT_WINDOW;
}

static uint64_t TV_IocLineLba(const TV_IOC* ioc) {
  const uint64_t line = (ioc->Flags & TV_IOC_4K) ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  return ioc->LineLba & ~(line - 1);
}

// A line is named by the array handle and route of the device key and its first sector.
static bool TV_TagNamesLine(const TV_CacheTag* tag, uint64_t deviceKey, uint64_t line) {
  return (uint32_t)tag->Image.DeviceKey == (uint32_t)deviceKey && tag->Image.LineLba == line;
}

static TV_CacheTag* TV_FindTag(uint32_t bucket, uint64_t deviceKey, uint64_t line) {
  for (TV_CacheTag* tag = TV_TagHash[bucket]; tag; tag = tag->pHashNext) {
    if (TV_TagNamesLine(tag, deviceKey, line)) return tag;
  }
  return nullptr;
}

TV_CacheTag* TV_TagLookup(const TV_IOC* ioc) {
  const uint64_t line = TV_IocLineLba(ioc);
  return TV_FindTag(TV_TagHashBucket(line), ioc->DeviceKey, line);
}

uint32_t TV_TagHasValidData(const TV_CacheTag* tag) {
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    if (tag->ValidMask[q]) return 1;
  }
  return 0;
}

uint32_t TV_TagHasDirtyData(const TV_CacheTag* tag) {
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    if (tag->Image.DirtyMask[q]) return 1;
  }
  return 0;
}

static uint32_t TV_SectorsValid(const TV_CacheTag* tag, uint32_t first, uint32_t end, bool is4K) {
  const uint32_t perQuarter = is4K ? 4 : 32;
  for (uint32_t s = first; s < end; s++) {
    if (!(tag->ValidMask[s / perQuarter] & (1u << (s % perQuarter)))) return 0;
  }
  return 1;
}

uint32_t TV_TagRangeValid(const TV_IOC* ioc) {
  const bool is4K = ioc->Flags & TV_IOC_4K;
  const uint32_t line = is4K ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  const uint32_t first = (uint32_t)(ioc->LineLba % line);
  uint32_t end = (uint32_t)((ioc->LineLba + ioc->SectorCount) % line);
  if (end == 0) end = line;
  return ioc->pTag && first < end ? TV_SectorsValid(ioc->pTag, first, end, is4K) : 0;
}

uint32_t TV_TagSectorsValid(const TV_CacheTag* tag, uint32_t first, uint32_t count) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(tag->Image.DeviceKey & 0x7FFF));
  const bool is4K = array && array->Is4K;
  const uint32_t line = is4K ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  if (first >= line || count > line - first) return 0;
  return TV_SectorsValid(tag, first, first + count, is4K);
}

// ---- Allocation ------------------------------------------------------------------------------------

static void TV_TagWaitAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* ioc) {
  ioc->pTagNext = nullptr;
  if (*head)
    (*tail)->pTagNext = ioc;
  else
    *head = ioc;
  *tail = ioc;
}

static TV_IOC* TV_TagWaitPop(TV_IOC** head, TV_IOC** tail) {
  TV_IOC* ioc = *head;
  *head = ioc->pTagNext;
  if (!*head) *tail = nullptr;
  ioc->pTagNext = ioc->pTagPrev = nullptr;
  return ioc;
}

TV_CacheTag* TV_AllocCacheTag(TV_IOC* ioc) {
  TV_CacheTag* tag = nullptr;
  if (TV_FreeCacheTagCount) {
    tag = TV_FreeCacheTagStack[--TV_FreeCacheTagCount];
  } else if ((tag = TV_LruRemoveTail(&TV_GhostLru))) {
    TV_TagUnhash(tag);
  } else if ((tag = TV_LruRemoveTail(&TV_CleanLru))) {
    TV_TagUnhash(tag);
    TV_ReleaseTagBuffers(tag);
  } else {
    TV_TagWaitAppend(&TV_pTagWaitingQueueHead, &TV_pTagWaitingQueueTail, ioc);
    return nullptr;
  }
  tag->ReadAheadMark = 0;
  tag->pHolder = tag->pLastSharer = tag->pWaiterHead = tag->pWaiterTail = nullptr;
  return tag;
}

void TV_FreeCacheTag(TV_CacheTag* tag) {
  tag->FailedMark = 0;
  TV_PushFreeCacheTag(tag);
  if (TV_pTagWaitingQueueHead) TV_TagGetLock(TV_TagWaitPop(&TV_pTagWaitingQueueHead, &TV_pTagWaitingQueueTail));
}

// ---- Lock --------------------------------------------------------------------------------------------

// The holder of a free tag; a direct IO learns that the line holds cached data.
static void TV_MakeHolder(TV_CacheTag* tag, TV_IOC* ioc) {
  tag->pHolder = tag->pLastSharer = ioc;
  ioc->pTagNext = ioc->pTagPrev = nullptr;
  if ((ioc->CacheFlags & TV_CACHE_DIRECT) && TV_TagHasValidData(tag)) ioc->Flags |= TV_IOC_LINE_CACHED;
  ioc->pTag = tag;
}

static bool TV_RangesMeet(const TV_IOC* a, const TV_IOC* b) {
  return a->LineLba < b->LineLba + b->SectorCount && b->LineLba < a->LineLba + a->SectorCount;
}

// Only direct IOs of disjoint ranges that agree in kind share a line.
static bool TV_MayShare(const TV_CacheTag* tag, const TV_IOC* ioc) {
  const TV_IOC* holder = tag->pHolder;
  const uint32_t kind = TV_IOC_READ | TV_IOC_WRITE | TV_IOC_LINE_CACHED | TV_IOC_4K;
  if ((holder->Flags & kind) != (ioc->Flags & kind)) return false;
  if (holder->CacheFlags != ioc->CacheFlags || tag->ReadAheadMark) return false;
  if (ioc->CacheFlags & (TV_CACHE_BUFFERED | TV_CACHE_WRITE_BACK | TV_CACHE_READ)) return false;
  if (tag->Image.DeviceKey & 0x8000) return false;  // a parity line
  if (ioc->pLd && TV_LdHasFailedElement(ioc->pLd)) return false;
  for (const TV_IOC* sharer = holder; sharer; sharer = sharer->pTagNext) {
    if (TV_RangesMeet(sharer, ioc)) return false;
  }
  return true;
}

static void TV_CountLookup(const TV_IOC* ioc, bool found, bool bucketEmpty, TV_CacheTag* tag) {
  const bool write = ioc->Flags & TV_IOC_WRITE;
  const bool readAhead = ioc->Flags & TV_IOC_READ_AHEAD;
  if (!found) {
    if (write) {
      const TV_IOC* host = ioc->pParent;
      TV_RecordHit(&TV_WriteHitWindow, bucketEmpty && host && (host->Flags & TV_IOC_SEQUENTIAL_WRITE));
      TV_IoStatistics.NewTagWrites++;
    } else if (!readAhead) {
      TV_RecordHit(&TV_ReadHitWindow, 0);
      TV_IoStatistics.NewTagReads++;
    }
    return;
  }
  if (write) {
    TV_RecordHit(&TV_WriteHitWindow, 1);
    TV_WriteHits++;
  } else if (readAhead) {
    tag->ReadAheadMark = 1;
  } else {
    if (!tag->ReadAheadMark) TV_RecordHit(&TV_ReadHitWindow, 1);
    TV_ReadHits++;
  }
}

void TV_TagGetLock(TV_IOC* ioc) {
  const uint64_t line = TV_IocLineLba(ioc);
  const uint32_t bucket = TV_TagHashBucket(line);
  if (ioc->Flags & TV_IOC_WRITE) TV_IoStatistics.TagLockWrites++;
  TV_CacheTag* tag = TV_FindTag(bucket, ioc->DeviceKey, line);
  TV_CountLookup(ioc, tag != nullptr, TV_TagHash[bucket] == nullptr, tag);
  if (!tag) {
    if (!(tag = TV_AllocCacheTag(ioc))) return;  // waits for a tag
    tag->ReadAheadMark = (ioc->Flags & TV_IOC_READ_AHEAD) ? 1 : 0;
    tag->Image.LineLba = line;
    tag->Image.DeviceKey = ioc->DeviceKey;
    tag->pHashPrev = nullptr;
    tag->pHashNext = TV_TagHash[bucket];
    if (tag->pHashNext) tag->pHashNext->pHashPrev = tag;
    TV_TagHash[bucket] = tag;
    TV_MakeHolder(tag, ioc);
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_LruRemove(tag);  // a held tag is on no list
  if (!tag->pHolder && !tag->pWaiterHead) {
    TV_MakeHolder(tag, ioc);
    TV_ScheduleCallback(ioc);
    return;
  }
  ioc->pTag = tag;
  if (tag->pHolder && TV_MayShare(tag, ioc)) {
    ioc->pTagPrev = tag->pLastSharer;
    ioc->pTagNext = nullptr;
    tag->pLastSharer->pTagNext = ioc;
    tag->pLastSharer = ioc;
    TV_ScheduleCallback(ioc);  // granted even when others wait
    return;
  }
  ioc->pTagPrev = nullptr;
  TV_TagWaitAppend(&tag->pWaiterHead, &tag->pWaiterTail, ioc);
}

void TV_TagReleaseLock(TV_IOC* ioc) {
  TV_CacheTag* tag = ioc->pTag;
  if (!tag) return;
  if (tag->pHolder == ioc) {
    TV_IOC* next = ioc->pTagNext;
    if (next) {  // the following sharer holds it now
      tag->pHolder = next;
      next->pTagPrev = nullptr;
    } else {
      tag->pHolder = tag->pLastSharer = nullptr;
      if (tag->pWaiterHead) {  // only the first waiter: the others stay queued
        TV_IOC* waiter = TV_TagWaitPop(&tag->pWaiterHead, &tag->pWaiterTail);
        TV_MakeHolder(tag, waiter);
        if (waiter->Flags & TV_IOC_READ_AHEAD) tag->ReadAheadMark = 1;
        TV_ScheduleCallback(waiter);
      }
    }
  } else if (ioc->pTagPrev) {  // a later sharer leaves the chain
    ioc->pTagPrev->pTagNext = ioc->pTagNext;
    if (ioc->pTagNext) ioc->pTagNext->pTagPrev = ioc->pTagPrev;
    if (tag->pLastSharer == ioc) tag->pLastSharer = ioc->pTagPrev;
  }
  ioc->pTagNext = ioc->pTagPrev = nullptr;
}
