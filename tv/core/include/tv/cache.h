// The write-back cache's records: cache tags with their persistent image, the three LRU lists,
// the tag hash, the cache memory carved from the data and tag areas, and the entries of the lazy
// writer and destage that the buffer reservation calls.
#pragma once

#include <cstdint>

#include "tv/init.h"
#include "tv/ioc.h"

#define TV_LINE_SECTORS 128u     // one 64 KiB line of 512-byte sectors
#define TV_LINE_SECTORS_4K 16u
#define TV_LINE_QUARTERS 4

// The part of a tag that is also its persistent image in the data area.
struct TV_CacheTagImage {
  uint64_t DeviceKey;  // u16 handle (bit 15: parity line), u16 route, 4 bytes as in the IOC
  uint64_t LineLba;    // first sector of the line
  uint32_t DirtyMask[TV_LINE_QUARTERS];
  uint64_t BufferAddress[TV_LINE_QUARTERS];  // one 16 KiB buffer per quarter, 0 = none
};
static_assert(sizeof(TV_CacheTagImage) == 64);
static_assert(offsetof(TV_CacheTagImage, DirtyMask) == 16 && offsetof(TV_CacheTagImage, BufferAddress) == 32);

struct TV_Lru;

struct TV_CacheTag {
  uint16_t ReadAheadMark;
  uint16_t FailedMark;
  uint32_t ValidBufferCount;  // quarters with a non-zero valid mask, kept while on a list
  TV_Lru* pLru;               // null while on no list
  TV_CacheTag* pLruPrev;
  TV_CacheTag* pLruNext;
  TV_CacheTag* pHashPrev;
  TV_CacheTag* pHashNext;
  TV_IOC* pHolder;
  TV_IOC* pLastSharer;
  TV_IOC* pWaiterHead;
  TV_IOC* pWaiterTail;
  uint32_t ValidMask[TV_LINE_QUARTERS];
  TV_CacheTagImage Image;
};
static_assert(sizeof(TV_CacheTag) == 160);
static_assert(offsetof(TV_CacheTag, Image) == 96);

struct TV_Lru {
  TV_CacheTag* pHead;  // most recently used
  TV_CacheTag* pTail;  // least recently used
  TV_CacheTag* pHint;         // sorted Dirty LRU only
  TV_CacheTag* pFlushCursor;  // sorted Dirty LRU only
  uint32_t Entries;
  uint32_t BufferCount;  // sum of the valid-buffer counts of its tags
};

extern TV_Lru TV_DirtyLru;
extern TV_Lru TV_CleanLru;
extern TV_Lru TV_GhostLru;

#define TV_TAG_HASH_BUCKETS 1024
extern TV_CacheTag* TV_TagHash[TV_TAG_HASH_BUCKETS];
uint32_t TV_TagHashBucket(uint64_t lineLba);

extern TV_CacheTag** TV_FreeCacheTagStack;
extern uint32_t TV_FreeCacheTagCount;
extern TV_CacheTag* TV_CacheTags;  // tag i of the tag area
extern uint32_t TV_CacheTagCount;  // H
extern TV_IOC* TV_pTagWaitingQueueHead;
extern TV_IOC* TV_pTagWaitingQueueTail;

void TV_TagUnhash(TV_CacheTag* tag);
void TV_TagToGhostLru(TV_CacheTag* tag);
void TV_TagToCleanLru(TV_CacheTag* tag);
void TV_TagToDirtyLru(TV_CacheTag* tag);
// Takes a tag off whatever list holds it.
void TV_LruRemove(TV_CacheTag* tag);
// The least recently used tag; on the sorted Dirty LRU the tag at the flush cursor.
TV_CacheTag* TV_LruRemoveTail(TV_Lru* lru);
void TV_PushFreeCacheTag(TV_CacheTag* tag);

// ---- Tags and their locks ------------------------------------------------------------------------
// The tag of the IOC's line (its DeviceKey handle and route, LineLba) or null; takes no lock.
TV_CacheTag* TV_TagLookup(const TV_IOC* ioc);
// Grants the line's lock through the callback-ready queue, or leaves the IOC waiting on the tag or
// for a free tag. The caller sets the IOC's continuation first; after the grant pTag names the tag.
void TV_TagGetLock(TV_IOC* ioc);
// Gives up the IOC's hold; the caller has decided which list the tag goes to.
void TV_TagReleaseLock(TV_IOC* ioc);
// A free tag, a recycled Ghost or Clean tag, or null with the IOC waiting for one.
TV_CacheTag* TV_AllocCacheTag(TV_IOC* ioc);
// Back on the free stack; the oldest IOC waiting for a tag asks again at once.
void TV_FreeCacheTag(TV_CacheTag* tag);
uint32_t TV_TagRangeValid(const TV_IOC* ioc);
uint32_t TV_TagSectorsValid(const TV_CacheTag* tag, uint32_t first, uint32_t count);
uint32_t TV_TagHasDirtyData(const TV_CacheTag* tag);
uint32_t TV_TagHasValidData(const TV_CacheTag* tag);

// ---- Cache policy ----------------------------------------------------------------------------------
// Decides CacheFlags, CopyCount and ChildrenPerPiece of a request and resolves its layout into
// pLd; returns the layout's state, 514 when no layout serves the handle.
uint32_t TV_SetIoCachePolicy(TV_IOC* ioc);
extern uint32_t TV_AlignedIoGuardFired;

// The last 128 read and write lookups of the cache, one bit each: 1 a hit.
#define TV_HIT_WINDOW 128
struct TV_HitWindow {
  uint8_t Bits[TV_HIT_WINDOW];
  uint32_t Index;
  uint32_t Ones;
};
extern TV_HitWindow TV_ReadHitWindow;
extern TV_HitWindow TV_WriteHitWindow;
extern uint32_t TV_ReadHits;
extern uint32_t TV_WriteHits;

// Does nothing: the core's debug trace.
void TV_DebugTrace(const char* format, uint64_t argument);

// ---- Cache memory ------------------------------------------------------------------------------
#define TV_NV_CACHE_COOKIE 0x09012000u

struct __attribute__((packed)) TV_NvCacheHeader {
  uint32_t Cookie;
  uint8_t Reserved1[8];
  uint64_t AreaAddress;  // of the data area when the header was written
  uint32_t AreaSize;
  uint32_t Reserved2;
};
static_assert(sizeof(TV_NvCacheHeader) == 28);
static_assert(__builtin_offsetof(TV_NvCacheHeader, AreaAddress) == 12 &&
              __builtin_offsetof(TV_NvCacheHeader, AreaSize) == 20);

extern uint64_t TV_CacheTagImages;  // address of image 0 in the data area
extern uint32_t TV_NvCacheNotRestored;

extern uint32_t TV_RestoredDirtyBuffers;  // quarters the last start brought back from the image
extern uint32_t TV_RestoredDirtyTags;

uint32_t TV_InitDataAndCacheMemory(TV_MemoryArea* dataArea, TV_MemoryArea* tagArea);
// Rewrites the 64-byte image of a tag in the data area.
void TV_TagWriteImage(TV_CacheTag* tag);

// The quarters [first, end) an IO of its line covers; entry k of its own list is quarter first + k.
void TV_IoQuarterRange(const TV_IOC* ioc, uint32_t* first, uint32_t* end);
// The IO's buffers go to the quarters it covers (a replaced buffer back to the pool): marking
// those quarters wholly valid, only the IO's sectors valid, or its sectors valid and dirty.
void TV_TagInstallBuffers(TV_IOC* ioc);
void TV_TagInstallBuffersValid(TV_IOC* ioc);
void TV_TagInstallBuffersValid2(TV_IOC* ioc);
void TV_TagMarkDirty(TV_IOC* ioc);
void TV_TagClearDirty(TV_CacheTag* tag);

// IOCs and buffers set aside so that destage goes on when host IO has taken the pools.
#define TV_DESTAGE_RESERVE_IOCS 32
#define TV_DESTAGE_RESERVE_BUFFERS 4
struct TV_DestageReserveBlock {
  TV_IOC* Iocs[TV_DESTAGE_RESERVE_IOCS];
  uint32_t IocCount;
  uint64_t Buffers[TV_DESTAGE_RESERVE_BUFFERS];
  uint32_t BufferCount;
  uint32_t Uses;
};
extern TV_DestageReserveBlock TV_DestageReserve;

// ---- Lazy writer and destage -------------------------------------------------------------------
extern uint32_t TV_DestagesWaiting;
extern uint32_t TV_DestagesQueued;      // the cache's count of queued destage starts
extern uint32_t TV_DestageReserveInUse;  // the IOCs and buffers set aside for destage are out
extern uint32_t TV_ActiveRaid5Flushes;   // parity stripe flushes in progress

extern uint32_t TV_LazyWriterHoldOff;  // 1 from start until the adapter layer stops
extern uint32_t TV_DestagesInFlight;
extern uint32_t TV_DestagesStarted;
extern uint32_t TV_LazyWriterSingleSteps;
extern uint64_t TV_LazyWriterNextKey;  // handle and route of the next line to destage
extern uint64_t TV_LazyWriterNextLine;
extern uint32_t TV_PeakHostQueueDepth;  // of the current rate period
extern uint32_t TV_MergeTransfers;
extern uint32_t TV_MergeTransferWaiters;

uint32_t TV_LazyWriterNeeded(void);
void TV_LazyWriter(void);
void TV_LazyWriterDestageDone(TV_IOC* ioc);
// Destages the line of pTag from an IOC that holds its lock; Callback runs with 1 or 25.
void TV_StartDestage(TV_IOC* ioc);
// Sets the write range of a destage; 1 when the range has sectors the cache does not hold.
uint32_t TV_FindMergeRange(TV_IOC* ioc);
// Copies the dirty sectors of pTag in the quarters the IO covers over the IO's own buffers.
void TV_MergeDirtyTag(TV_IOC* ioc);
void TV_InitMergeTransferLists(void);
// Frees an IOC's ChildIocs, last first (the IOC itself last when it is among them).
void TV_FreeCopyIocs(TV_IOC* ioc);
// Region flush of [Lba, Lba + SectorCount) of the array in DeviceKey (count all ones: all of it).
void TV_CacheFlushRegionBegin(TV_IOC* ioc);
// Steps of a region flush and of a device discard; admission counts their buffers.
void TV_CacheFlushNextRegionStart(TV_IOC* ioc);
void TV_CacheFlushDeviceNextTag(TV_IOC* ioc);
// The flush IOC's region, from its start aligned down to a line, overlaps the tag's line.
uint32_t TV_TagInFlushRegion(const TV_CacheTag* tag, const TV_IOC* flush);
