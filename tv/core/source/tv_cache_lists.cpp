// Lists of the write-back cache: the tag hash, the free-tag stack and the LRU lists. Tags enter a
// list only while no IOC holds them; Ghost tags keep hit history without buffers and are recycled
// first, bounded by TV_LruEntriesLimit.
#include <cstring>

#include "tv/cache.h"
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

static void TV_LruInsertHead(TV_Lru* lru, TV_CacheTag* tag) {
  tag->pLru = lru;
  tag->pLruPrev = nullptr;
  tag->pLruNext = lru->pHead;
  if (lru->pHead)
    lru->pHead->pLruPrev = tag;
  else
    lru->pTail = tag;
  lru->pHead = tag;
  lru->Entries++;
  lru->BufferCount += tag->ValidBufferCount;
}

// The plain form: the least recently used tag. The sorted Dirty LRU's flush-cursor order comes
// with the write-back cache proper.
TV_CacheTag* TV_LruRemoveTail(TV_Lru* lru) {
  TV_CacheTag* tag = lru->pTail;
  if (!tag) return nullptr;
  lru->pTail = tag->pLruPrev;
  if (lru->pTail)
    lru->pTail->pLruNext = nullptr;
  else
    lru->pHead = nullptr;
  lru->Entries--;
  lru->BufferCount -= tag->ValidBufferCount;
  tag->pLru = nullptr;
  tag->pLruPrev = tag->pLruNext = nullptr;
  return tag;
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
}
