// Cache memory: the tag area holds the free-tag stack, the free-buffer stack and the tag records;
// the data area holds the image header, one 64-byte image per tag and the 16 KiB buffers. A valid
// image (cookie and size) brings the dirty lines it names back as dirty tags; every change of a
// tag's dirty state rewrites its image. The routines that install a request's buffers in a tag
// and mark its sectors valid or dirty live here too.
#include <cstring>

#include "tv/tasks.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"
#include "tv/read_streams.h"

uint64_t TV_CacheTagImages;
uint32_t TV_NvCacheNotRestored;
uint32_t TV_RestoredDirtyBuffers;
uint32_t TV_RestoredDirtyTags;
TV_DestageReserveBlock TV_DestageReserve;

static TV_MemoryArea* TV_CacheDataArea;
static uint64_t TV_CacheBuffersBase;  // buffer i of the data area

void TV_TagWriteImage(TV_CacheTag* tag) {
  if (!TV_CacheDataArea || tag < TV_CacheTags || tag >= TV_CacheTags + TV_CacheTagCount) return;
  uint64_t index = static_cast<uint64_t>(tag - TV_CacheTags);
  TV_Services->OsMemCopy(reinterpret_cast<void*>(TV_CacheTagImages + index * sizeof(TV_CacheTagImage)), &tag->Image,
                         TV_CacheDataArea->MemId, TV_Services->CpuMemId, sizeof(TV_CacheTagImage));
}

// ---- Restore --------------------------------------------------------------------------------------

static void TV_DropRestoredTag(TV_CacheTag* tag, uint64_t imageAddress) {
  TV_Services->OsMemZero(reinterpret_cast<void*>(imageAddress), TV_CacheDataArea->MemId, sizeof(TV_CacheTagImage));
  memset(tag, 0, sizeof(*tag));
  TV_PushFreeCacheTag(tag);
}

static void TV_LogInvalidTag(const TV_CacheTag* tag, uint64_t address, uint32_t q) {
  TV_PRINT("INVALID TAG dev:0x%08x sector:0x%08x address:0x%08x valid:0x%04x dirty:0x%04x\n",
           (uint32_t)tag->Image.DeviceKey, (uint32_t)tag->Image.LineLba, (uint32_t)address, tag->ValidMask[q],
           tag->Image.DirtyMask[q]);
}

// An image names a line a tag may hold: an array handle 1-255 and a line-aligned LBA.
static bool TV_ImageNamesLine(const TV_CacheTagImage* image) {
  const uint32_t handle = (uint32_t)(image->DeviceKey & 0x7FFF);
  return handle != 0 && handle < TV_MAX_LOGICAL_DEVICES && image->LineLba % TV_LINE_SECTORS_4K == 0;
}

static bool TV_LineAlreadyRestored(const TV_CacheTag* tag) {
  for (const TV_CacheTag* t = TV_TagHash[TV_TagHashBucket(tag->Image.LineLba)]; t; t = t->pHashNext)
    if (t->Image.DeviceKey == tag->Image.DeviceKey && t->Image.LineLba == tag->Image.LineLba) return true;
  return false;
}

// Restores tag i from its image; a relocated buffer is kept only at a 16 KiB slot of this buffer
// region that no other restored tag holds (held marks the slots taken). Returns the quarters kept.
static uint32_t TV_RestoreTag(uint32_t i, uint64_t delta, uint8_t* held) {
  TV_CacheTag* tag = &TV_CacheTags[i];
  const uint64_t imageAddress = TV_CacheTagImages + static_cast<uint64_t>(i) * sizeof(TV_CacheTagImage);
  memcpy(&tag->Image, reinterpret_cast<const void*>(imageAddress), sizeof(TV_CacheTagImage));
  uint32_t dirtyQuarters = 0;
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    tag->ValidMask[q] = tag->Image.DirtyMask[q];
    if (tag->Image.DirtyMask[q]) dirtyQuarters++;
  }
  if (!dirtyQuarters) {
    TV_DropRestoredTag(tag, imageAddress);
    return 0;
  }
  bool keep = TV_ImageNamesLine(&tag->Image) && !TV_LineAlreadyRestored(tag);
  uint32_t slots[TV_LINE_QUARTERS] = {};
  for (int q = 0; keep && q < TV_LINE_QUARTERS; q++) {
    const uint64_t old = tag->Image.BufferAddress[q];
    if (!tag->Image.DirtyMask[q]) continue;
    const uint64_t moved = old + delta;
    const uint64_t offset = moved - TV_CacheBuffersBase;
    const bool inRegion = old && moved >= TV_CacheBuffersBase && offset / TV_BUFFER_BYTES < TV_CacheTagCount &&
                          offset % TV_BUFFER_BYTES == 0;
    slots[q] = inRegion ? static_cast<uint32_t>(offset / TV_BUFFER_BYTES) : 0;
    bool shared = false;
    for (int p = 0; inRegion && p < q; p++) shared = shared || (tag->Image.DirtyMask[p] && slots[p] == slots[q]);
    if (!inRegion || shared || held[slots[q]]) {
      TV_LogInvalidTag(tag, old, q);
      keep = false;
    }
  }
  if (!keep) {
    TV_DropRestoredTag(tag, imageAddress);
    return 0;
  }
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    if (tag->Image.DirtyMask[q]) {
      tag->Image.BufferAddress[q] = TV_CacheBuffersBase + static_cast<uint64_t>(slots[q]) * TV_BUFFER_BYTES;
      held[slots[q]] = 1;
    } else {
      tag->Image.BufferAddress[q] = 0;
    }
  }
  const uint32_t bucket = TV_TagHashBucket(tag->Image.LineLba);
  tag->pHashNext = TV_TagHash[bucket];
  if (tag->pHashNext) tag->pHashNext->pHashPrev = tag;
  TV_TagHash[bucket] = tag;
  TV_TagToDirtyLru(tag);
  return dirtyQuarters;
}

// The last H bytes of the free-buffer stack (8 H bytes) serve as the map of held buffers while
// the tags come back: buffer j is pushed at a slot k <= j, whose 8 bytes end before the mark of
// any buffer after j, so no mark is overwritten before it is read.
static void TV_RestoreImage(uint64_t delta) {
  uint8_t* held = reinterpret_cast<uint8_t*>(TV_CacheBufferStack) + 7ull * TV_CacheTagCount;
  memset(held, 0, TV_CacheTagCount);
  for (uint32_t i = 0; i < TV_CacheTagCount; i++) {
    const uint32_t quarters = TV_RestoreTag(i, delta, held);
    if (quarters) {
      TV_RestoredDirtyBuffers += quarters;
      TV_RestoredDirtyTags++;
    }
  }
  for (uint32_t j = 0; j < TV_CacheTagCount; j++) {
    const bool taken = held[j] != 0;
    if (!taken) TV_PushCacheBuffer(TV_CacheBuffersBase + static_cast<uint64_t>(j) * TV_BUFFER_BYTES);
  }
  if (delta)
    for (TV_CacheTag* tag = TV_DirtyLru.pHead; tag; tag = tag->pLruNext) TV_TagWriteImage(tag);
}

static void TV_StartEmpty(void) {
  TV_PRINT("TV_InitDataAndCacheMemory() NO VALID COOKIE\n");
  TV_Services->OsMemZero(reinterpret_cast<void*>(TV_CacheTagImages), TV_CacheDataArea->MemId,
                         TV_CacheTagCount * sizeof(TV_CacheTagImage));
  for (uint32_t i = 0; i < TV_CacheTagCount; i++) {
    TV_CacheTags[i].FailedMark = 0;
    TV_PushFreeCacheTag(&TV_CacheTags[i]);
    TV_PushCacheBuffer(TV_CacheBuffersBase + static_cast<uint64_t>(i) * TV_BUFFER_BYTES);
  }
}

// ---- Set-asides and periodic IOCs -------------------------------------------------------------------

static void TV_SetAsideDestageReserve(void) {
  memset(&TV_DestageReserve, 0, sizeof(TV_DestageReserve));
  for (uint32_t i = 0; i < TV_DESTAGE_RESERVE_IOCS && TV_IocStackTop; i++) {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    TV_InitIoc(ioc);
    ioc->Status = TV_STATUS_SUCCESS;
    TV_DestageReserve.Iocs[TV_DestageReserve.IocCount++] = ioc;
  }
  for (uint32_t i = 0; i < TV_DESTAGE_RESERVE_BUFFERS && TV_CacheBufferCount; i++)
    TV_DestageReserve.Buffers[TV_DestageReserve.BufferCount++] = TV_CacheBufferStack[--TV_CacheBufferCount];
  TV_DestageReserveInUse = 0;
}

static void TV_StartPeriodicIocs(void) {
  if (TV_IocStackTop) {
    TV_DataRatesIoc = TV_PopIoc(nullptr);
    TV_DataRatesIoc->Callback = TV_DoDataRates;
    TV_DoDataRates(TV_DataRatesIoc);
  }
  if (TV_IocStackTop) {
    TV_ThrottleIoc = TV_PopIoc(nullptr);
    TV_ThrottleIoc->Callback = TV_DoThrottle;
    TV_DoThrottle(TV_ThrottleIoc);
  }
  if (TV_IocStackTop) TV_StopWatchIoc = TV_PopIoc(nullptr);
  if (TV_IocStackTop) TV_ReleasePassIoc = TV_PopIoc(nullptr);
}

uint32_t TV_InitDataAndCacheMemory(TV_MemoryArea* dataArea, TV_MemoryArea* tagArea) {
  TV_CacheDataArea = dataArea;
  TV_RestoredDirtyBuffers = TV_RestoredDirtyTags = 0;
  TV_NvCacheHeader header;
  memcpy(&header, reinterpret_cast<const void*>(dataArea->Address), sizeof(header));
  memset(reinterpret_cast<void*>(tagArea->Address), 0, tagArea->Size);

  uint32_t perTag = sizeof(TV_CacheTag) + 2 * sizeof(uint64_t);
  uint32_t tags = tagArea->Size / perTag;
  tags = tags > 2 ? tags - 2 : 0;
  uint64_t images = (dataArea->Address + sizeof(TV_NvCacheHeader) + 7) & ~7ull;
  uint64_t buffers = (images + static_cast<uint64_t>(tags) * sizeof(TV_CacheTagImage) + TV_BUFFER_BYTES - 1) &
                     ~static_cast<uint64_t>(TV_BUFFER_BYTES - 1);
  uint64_t dataEnd = dataArea->Address + dataArea->Size;
  if (buffers + static_cast<uint64_t>(tags) * TV_BUFFER_BYTES > dataEnd) {
    TV_PRINT("TV_InitDataAndCacheMemory: data area too small for %d buffers\n", tags);
    return TV_INIT_CPU_TOO_SMALL;
  }

  TV_CacheTagCount = tags;
  TV_FreeCacheTagStack = reinterpret_cast<TV_CacheTag**>(tagArea->Address);
  TV_CacheBufferStack = reinterpret_cast<uint64_t*>(tagArea->Address + static_cast<uint64_t>(tags) * 8);
  TV_CacheBufferCapacity = tags;
  TV_CacheTags = reinterpret_cast<TV_CacheTag*>(tagArea->Address + static_cast<uint64_t>(tags) * 16);
  TV_CacheTagImages = images;
  TV_CacheBuffersBase = buffers;

  bool valid = header.Cookie == TV_NV_CACHE_COOKIE && header.AreaSize == dataArea->Size;
  if (header.Cookie == TV_NV_CACHE_COOKIE && !valid) TV_PRINT("NVRAM Valid Cookie but invalid size, CLEARING!!!\n");
  if (valid) {
    TV_NvCacheNotRestored = 0;
    // The whole 64-bit move: an area that came back more than 2 GiB away moves its buffers too.
    TV_RestoreImage(dataArea->Address - header.AreaAddress);
  } else {
    TV_StartEmpty();
  }

  memset(&header, 0, sizeof(header));
  header.Cookie = TV_NV_CACHE_COOKIE;
  header.AreaAddress = dataArea->Address;
  header.AreaSize = dataArea->Size;
  TV_Services->OsMemCopy(reinterpret_cast<void*>(dataArea->Address), &header, dataArea->MemId,
                         TV_Services->StackMemId, sizeof(header));
  TV_PRINT(">>>> NV Recovery Complete Restored %d dirty buffers from %d dirty tags <<<<\n", TV_RestoredDirtyBuffers,
           TV_RestoredDirtyTags);

  TV_InitMergeTransferLists();
  TV_InitReadAheadStreams();
  TV_SetAsideDestageReserve();
  TV_AdmitBufferReserve = TV_CacheBufferCount > 4 ? (TV_CacheBufferCount - 4) / 3 : 0;
  TV_ReadBypassCache = TV_WriteBypassCache = 0;
  TV_InitErrorInjectionTable();
  TV_StartPeriodicIocs();
  TV_RescanIoc = TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  TV_LruEntriesLimit = tags / 4;
  TV_ActiveBuffersLimitUpper = TV_BuffersInProgressLimit = (3 * tags) / 4;
  TV_ActiveBuffersLimitLower = (3 * tags) / 4 - tags / 8;
  return 0;
}

// ---- Buffer install and dirty marks ------------------------------------------------------------------

// The quarters an IO covers: [first, end), where an end of 0, or one not above first, means 4.
void TV_IoQuarterRange(const TV_IOC* ioc, uint32_t* first, uint32_t* end) {
  const uint64_t U = (ioc->Flags & TV_IOC_4K) ? 4 : 32;
  *first = static_cast<uint32_t>((ioc->LineLba % (U * TV_LINE_QUARTERS)) / U);
  uint32_t e = static_cast<uint32_t>(((ioc->LineLba + ioc->SectorCount + U - 1) / U) % TV_LINE_QUARTERS);
  if (e == 0 || e <= *first) e = TV_LINE_QUARTERS;
  *end = e;
}

// Sets the bits of the IO's sectors in masks (one per quarter).
static void TV_MarkIoSectors(const TV_IOC* ioc, uint32_t* masks) {
  const bool is4K = (ioc->Flags & TV_IOC_4K) != 0;
  const uint32_t line = is4K ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS, U = line / TV_LINE_QUARTERS;
  const uint32_t first = static_cast<uint32_t>(ioc->LineLba % line);
  uint32_t end = first + ioc->SectorCount;
  if (end > line) end = line;
  for (uint32_t s = first; s < end; s++) masks[s / U] |= 1u << (s % U);
}

// Hands the IO's buffers to the tag's covered quarters; returns 1 when a replaced buffer belonged
// to a quarter with dirty bits.
static uint32_t TV_HandOverBuffers(TV_IOC* ioc, bool wholeValid) {
  TV_CacheTag* tag = ioc->pTag;
  uint32_t first, end, dirtyReplaced = 0;
  TV_IoQuarterRange(ioc, &first, &end);
  for (uint32_t q = first, k = 0; q < end && k < TV_SGL_ENTRIES; q++, k++) {
    const uint64_t mine = ioc->SgList.Entries[k].Address;
    uint64_t& theirs = tag->Image.BufferAddress[q];
    if (!mine) continue;
    if (theirs && theirs != mine) {
      TV_PushCacheBuffer(theirs);
      if (tag->Image.DirtyMask[q]) dirtyReplaced = 1;
    }
    theirs = mine;
    if (wholeValid) tag->ValidMask[q] = 0xFFFFFFFFu;
  }
  return dirtyReplaced;
}

void TV_TagInstallBuffers(TV_IOC* ioc) {
  if (!ioc->pTag) return;
  if (TV_HandOverBuffers(ioc, true)) TV_TagWriteImage(ioc->pTag);
}

void TV_TagInstallBuffersValid(TV_IOC* ioc) {
  if (!ioc->pTag) return;
  const uint32_t dirtyReplaced = TV_HandOverBuffers(ioc, false);
  TV_MarkIoSectors(ioc, ioc->pTag->ValidMask);
  if (dirtyReplaced) TV_TagWriteImage(ioc->pTag);
}

void TV_TagInstallBuffersValid2(TV_IOC* ioc) { TV_TagInstallBuffersValid(ioc); }

void TV_TagMarkDirty(TV_IOC* ioc) {
  if (!ioc->pTag) return;
  TV_HandOverBuffers(ioc, false);
  TV_MarkIoSectors(ioc, ioc->pTag->ValidMask);
  TV_MarkIoSectors(ioc, ioc->pTag->Image.DirtyMask);
  TV_TagWriteImage(ioc->pTag);
}

void TV_TagClearDirty(TV_CacheTag* tag) {
  bool any = false;
  for (int q = 0; q < TV_LINE_QUARTERS; q++) {
    any = any || tag->Image.DirtyMask[q];
    tag->Image.DirtyMask[q] = 0;
  }
  if (any) TV_TagWriteImage(tag);
}
