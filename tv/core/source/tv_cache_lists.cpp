// Lists of the write-back cache: the tag hash, the free-tag stack and the LRU lists. Tags enter a
// list only while no IOC holds them; Ghost tags keep hit history without buffers and are recycled
// first, bounded by TV_LruEntriesLimit.
#include <cstring>

#include "tv/cache.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/parity.h"
#include "tv/entry.h"
#include "tv/periodic.h"
#include "tv_private.h"

TV_Lru TV_DirtyLru;
TV_Lru TV_CleanLru;
TV_Lru TV_GhostLru;
TV_CacheTag* TV_TagHash[TV_TAG_HASH_BUCKETS];
TV_CacheTag** TV_FreeCacheTagStack;
uint32_t TV_FreeCacheTagCount;
TV_CacheTag* TV_CacheTags;
uint32_t TV_CacheTagCount;
TV_IOC* TV_pTagWaitingQueueHead;
TV_IOC* TV_pTagWaitingQueueTail;

uint32_t TV_TagHashBucket(uint64_t lineLba) {
  return (static_cast<uint32_t>(lineLba) >> 7) & (TV_TAG_HASH_BUCKETS - 1);
}

void TV_TagUnhash(TV_CacheTag* tag) {
  uint32_t bucket = TV_TagHashBucket(tag->Image.LineLba);
  if (tag->pHashPrev)
    tag->pHashPrev->pHashNext = tag->pHashNext;
  else if (TV_TagHash[bucket] == tag)
    TV_TagHash[bucket] = tag->pHashNext;
  if (tag->pHashNext) tag->pHashNext->pHashPrev = tag->pHashPrev;
  tag->pHashPrev = tag->pHashNext = nullptr;
}

void TV_PushFreeCacheTag(TV_CacheTag* tag) {
  if (TV_FreeCacheTagCount >= TV_CacheTagCount) {
    TV_PRINT("TV_PushFreeCacheTag: free-tag stack full, tag 0x%p dropped\n", tag);
    return;
  }
  TV_FreeCacheTagStack[TV_FreeCacheTagCount++] = tag;
}

// Links a tag in front of another (null: behind the tail).
static void TV_LruLinkBefore(TV_Lru* lru, TV_CacheTag* tag, TV_CacheTag* before) {
  tag->pLru = lru;
  tag->pLruNext = before;
  tag->pLruPrev = before ? before->pLruPrev : lru->pTail;
  if (tag->pLruPrev)
    tag->pLruPrev->pLruNext = tag;
  else
    lru->pHead = tag;
  if (before)
    before->pLruPrev = tag;
  else
    lru->pTail = tag;
  lru->Entries++;
  lru->BufferCount += tag->ValidBufferCount;
}

static void TV_LruInsertHead(TV_Lru* lru, TV_CacheTag* tag) { TV_LruLinkBefore(lru, tag, lru->pHead); }

static void TV_LruUnlink(TV_Lru* lru, TV_CacheTag* tag) {
  if (tag->pLruPrev)
    tag->pLruPrev->pLruNext = tag->pLruNext;
  else
    lru->pHead = tag->pLruNext;
  if (tag->pLruNext)
    tag->pLruNext->pLruPrev = tag->pLruPrev;
  else
    lru->pTail = tag->pLruPrev;
  lru->Entries--;
  lru->BufferCount -= tag->ValidBufferCount < lru->BufferCount ? tag->ValidBufferCount : lru->BufferCount;
  tag->pLru = nullptr;
  tag->pLruPrev = tag->pLruNext = nullptr;
}

static uint32_t TV_CountValidBuffers(const TV_CacheTag* tag) {
  uint32_t n = 0;
  for (int q = 0; q < TV_LINE_QUARTERS; q++) n += tag->ValidMask[q] != 0;
  return n;
}

static bool TV_DirtyLruSorted(const TV_Lru* lru) { return lru == &TV_DirtyLru && TV_DirtyLruMode; }

// The sorted Dirty LRU keeps its lines in descending order from head to tail; the flush cursor
// walks from the lowest line towards the highest and wraps, so that destage runs in ascending
// order. A tag leaving it takes neither the cursor nor the insertion hint with it.
static void TV_SortedDirtyUnlink(TV_Lru* lru, TV_CacheTag* tag) {
  if (lru->Entries == 1) {
    TV_LruUnlink(lru, tag);
    lru->pHint = lru->pFlushCursor = nullptr;
    lru->BufferCount = 0;
    return;
  }
  const bool endRemoved = tag == lru->pHead || tag == lru->pTail;
  TV_CacheTag* newTail = tag == lru->pTail ? tag->pLruPrev : lru->pTail;
  if (lru->pFlushCursor == tag) lru->pFlushCursor = tag == lru->pHead ? newTail : tag->pLruPrev;
  if (lru->pHint == tag) lru->pHint = endRemoved ? newTail : tag->pLruNext;
  TV_LruUnlink(lru, tag);
}

TV_CacheTag* TV_LruRemoveTail(TV_Lru* lru) {
  if (!lru->pTail) return nullptr;
  if (!TV_DirtyLruSorted(lru)) {
    TV_CacheTag* tag = lru->pTail;
    TV_LruUnlink(lru, tag);
    return tag;
  }
  TV_CacheTag* tag = lru->pFlushCursor ? lru->pFlushCursor : lru->pTail;
  TV_SortedDirtyUnlink(lru, tag);
  return tag;
}

void TV_LruRemove(TV_CacheTag* tag) {
  TV_Lru* lru = tag->pLru;
  if (!lru) return;
  if (TV_DirtyLruSorted(lru))
    TV_SortedDirtyUnlink(lru, tag);
  else
    TV_LruUnlink(lru, tag);
}

void TV_TagToCleanLru(TV_CacheTag* tag) {
  tag->ValidBufferCount = TV_CountValidBuffers(tag);
  TV_LruInsertHead(&TV_CleanLru, tag);
}

// One line of the array the tag's handle names; 128 sectors when the handle has no array.
static uint64_t TV_TagLineSectors(const TV_CacheTag* tag) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(tag->Image.DeviceKey & 0x7FFF));
  return array && array->Is4K ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
}

void TV_TagToDirtyLru(TV_CacheTag* tag) {
  TV_Lru* lru = &TV_DirtyLru;
  tag->ValidBufferCount = TV_CountValidBuffers(tag);
  if (!TV_DirtyLruMode) {
    TV_LruInsertHead(lru, tag);
    return;
  }
  if (!lru->pHead) {
    TV_LruLinkBefore(lru, tag, nullptr);
    lru->pHint = lru->pFlushCursor = tag;
    return;
  }
  TV_CacheTag* before = lru->pHint;
  if (!before || tag->Image.LineLba != before->Image.LineLba + TV_TagLineSectors(before)) {
    before = lru->pHead;
    while (before && before->Image.LineLba > tag->Image.LineLba) before = before->pLruNext;
  }
  TV_LruLinkBefore(lru, tag, before);
  lru->pHint = tag;
}

static void TV_RetireTag(TV_CacheTag* tag) {
  TV_TagUnhash(tag);
  TV_PushFreeCacheTag(tag);
}

void TV_TagToGhostLru(TV_CacheTag* tag) {
  uint32_t n = TV_DirtyLru.Entries + TV_GhostLru.Entries + TV_CleanLru.Entries;
  tag->ValidBufferCount = 0;  // a Ghost tag holds no buffers
  if (TV_GhostLru.Entries) {
    TV_LruInsertHead(&TV_GhostLru, tag);
    while (n >= TV_LruEntriesLimit && TV_GhostLru.Entries) {
      TV_RetireTag(TV_LruRemoveTail(&TV_GhostLru));
      n--;
    }
  } else if (n < TV_LruEntriesLimit) {
    TV_LruInsertHead(&TV_GhostLru, tag);
  } else {
    TV_RetireTag(tag);
  }
}

void TV_ResetCacheLists(void) {
  memset(&TV_DirtyLru, 0, sizeof(TV_DirtyLru));
  memset(&TV_CleanLru, 0, sizeof(TV_CleanLru));
  memset(&TV_GhostLru, 0, sizeof(TV_GhostLru));
  memset(TV_TagHash, 0, sizeof(TV_TagHash));
  TV_FreeCacheTagStack = nullptr;
  TV_FreeCacheTagCount = 0;
  TV_CacheTags = nullptr;
  TV_CacheTagCount = 0;
  TV_pTagWaitingQueueHead = TV_pTagWaitingQueueTail = nullptr;
  TV_CacheTagImages = 0;
  TV_NvCacheNotRestored = 1;
  TV_DestagesWaiting = TV_DestagesQueued = TV_DestageReserveInUse = TV_ActiveRaid5Flushes = 0;
  // Work cut off by a stop without shutdown counts for nothing in the new start.
  TV_DestagesInFlight = TV_LazyWriterSingleSteps = TV_OpenWriteHoles = 0;
  TV_LazyWriterHoldOff = 1;
  // IOCs the cache initialisation sets aside
  TV_RescanIoc = nullptr;
  TV_ResetPeriodicState();
}
