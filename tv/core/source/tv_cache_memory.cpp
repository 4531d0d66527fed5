// Cache memory: the tag area holds the free-tag stack, the free-buffer stack and the tag records;
// the data area holds the image header, one 64-byte image per tag and the 16 KiB buffers.
#include <cstring>

#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/periodic.h"
#include "tv/read_streams.h"

uint64_t TV_CacheTagImages;
uint32_t TV_NvCacheNotRestored;

static TV_MemoryArea* TV_CacheDataArea;

void TV_TagWriteImage(TV_CacheTag* tag) {
  if (!TV_CacheDataArea || tag < TV_CacheTags || tag >= TV_CacheTags + TV_CacheTagCount) return;
  uint64_t index = static_cast<uint64_t>(tag - TV_CacheTags);
  TV_Services->OsMemCopy(reinterpret_cast<void*>(TV_CacheTagImages + index * sizeof(TV_CacheTagImage)), &tag->Image,
                         TV_CacheDataArea->MemId, TV_Services->CpuMemId, sizeof(TV_CacheTagImage));
}

uint32_t TV_InitDataAndCacheMemory(TV_MemoryArea* dataArea, TV_MemoryArea* tagArea) {
  // PLACEHOLDER: the cache memory proper restores dirty lines from a valid image, sets aside the
  // destage IOCs and buffers, builds the transfer lists and injection tables and starts the
  // periodic IOCs. Until then the cache always starts empty: every tag and buffer is free; the
  // read streams and the rescan IOC are set up as the cache memory proper does.
  TV_CacheDataArea = dataArea;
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

  TV_PRINT("TV_InitDataAndCacheMemory() NO VALID COOKIE\n");
  TV_Services->OsMemZero(reinterpret_cast<void*>(images), dataArea->MemId, tags * sizeof(TV_CacheTagImage));
  for (uint32_t i = 0; i < tags; i++) {
    TV_PushFreeCacheTag(&TV_CacheTags[i]);
    TV_PushCacheBuffer(buffers + static_cast<uint64_t>(i) * TV_BUFFER_BYTES);
  }

  TV_NvCacheHeader header;
  memset(&header, 0, sizeof(header));
  header.Cookie = TV_NV_CACHE_COOKIE;
  header.AreaAddress = dataArea->Address;
  header.AreaSize = dataArea->Size;
  TV_Services->OsMemCopy(reinterpret_cast<void*>(dataArea->Address), &header, dataArea->MemId,
                         TV_Services->StackMemId, sizeof(header));

  TV_InitReadAheadStreams();
  TV_ReadBypassCache = TV_WriteBypassCache = 0;
  TV_RescanIoc = TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  TV_AdmitBufferReserve = TV_CacheBufferCount > 4 ? (TV_CacheBufferCount - 4) / 3 : 0;
  TV_LruEntriesLimit = tags / 4;
  TV_ActiveBuffersLimitUpper = TV_BuffersInProgressLimit = (3 * tags) / 4;
  TV_ActiveBuffersLimitLower = (3 * tags) / 4 - tags / 8;
  return 0;
}
