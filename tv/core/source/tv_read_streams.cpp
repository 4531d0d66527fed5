// The table of sequential read streams: 64 records on an LRU list, hashed by the LBA a continuing
// read starts at. A read that continues no stream recycles the least recently used record.
#include <cstring>

#include "tv/read_streams.h"

#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"
#include "tv_private.h"

TV_ReadStream TV_ReadStreamTable[TV_READ_STREAMS];
TV_ReadStream* TV_StreamHash[TV_STREAM_HASH_BUCKETS];
TV_ReadStream* TV_StreamLruHead;
TV_ReadStream* TV_StreamLruTail;

uint32_t TV_StreamHashBucket(uint64_t key) { return ((uint32_t)key >> 7) & (TV_STREAM_HASH_BUCKETS - 1); }

void TV_StreamHashInsert(TV_ReadStream* stream) {
  TV_ReadStream** head = &TV_StreamHash[TV_StreamHashBucket(stream->NextExpectedLba)];
  stream->pHashPrev = nullptr;
  stream->pHashNext = *head;
  if (*head) (*head)->pHashPrev = stream;
  *head = stream;
}

// Called before the stream's key changes: the key names its bucket.
void TV_StreamHashRemove(TV_ReadStream* stream) {
  TV_ReadStream** head = &TV_StreamHash[TV_StreamHashBucket(stream->NextExpectedLba)];
  if (stream->pHashPrev)
    stream->pHashPrev->pHashNext = stream->pHashNext;
  else if (*head == stream)
    *head = stream->pHashNext;
  if (stream->pHashNext) stream->pHashNext->pHashPrev = stream->pHashPrev;
  stream->pHashPrev = stream->pHashNext = nullptr;
}

static void TV_StreamLruUnlink(TV_ReadStream* stream) {
  if (stream->pLruPrev)
    stream->pLruPrev->pLruNext = stream->pLruNext;
  else
    TV_StreamLruHead = stream->pLruNext;
  if (stream->pLruNext)
    stream->pLruNext->pLruPrev = stream->pLruPrev;
  else
    TV_StreamLruTail = stream->pLruPrev;
  stream->pLruPrev = stream->pLruNext = nullptr;
}

static void TV_StreamLruPushHead(TV_ReadStream* stream) {
  stream->pLruPrev = nullptr;
  stream->pLruNext = TV_StreamLruHead;
  if (TV_StreamLruHead)
    TV_StreamLruHead->pLruPrev = stream;
  else
    TV_StreamLruTail = stream;
  TV_StreamLruHead = stream;
}

void TV_InitReadAheadStreams(void) {
  memset(TV_ReadStreamTable, 0, sizeof(TV_ReadStreamTable));
  memset(TV_StreamHash, 0, sizeof(TV_StreamHash));
  TV_StreamLruHead = TV_StreamLruTail = nullptr;
  for (int i = TV_READ_STREAMS - 1; i >= 0; i--) {  // record 0 ends at the head
    TV_ReadStream* stream = &TV_ReadStreamTable[i];
    stream->NextExpectedLba = (uint64_t)i * 0x100000;
    TV_StreamLruPushHead(stream);
    TV_StreamHashInsert(stream);
  }
}

TV_ReadStream* TV_StreamLookup(uint64_t lba, uint32_t sectors) {
  TV_ReadStream* stream = TV_StreamHash[TV_StreamHashBucket(lba)];
  while (stream && stream->NextExpectedLba != lba) stream = stream->pHashNext;
  if (stream) {
    stream->HitCount++;
  } else {
    stream = TV_StreamLruTail;
    if (!stream) return nullptr;  // the table was never set up
    stream->HitCount = 1;
    stream->ReadAheadActive = 0;
    stream->ReadAheadPosition = stream->Reserved = stream->ReadAheadEnd = 0;
    stream->MirrorCopy = 0;
  }
  TV_StreamLruUnlink(stream);
  TV_StreamLruPushHead(stream);
  TV_StreamHashRemove(stream);
  stream->NextExpectedLba = lba + sectors;
  TV_StreamHashInsert(stream);
  return stream;
}

// ---- Read-ahead --------------------------------------------------------------------------------
// One line per read-ahead request, read into the cache as an ordinary parent of the generic path
// flagged read-ahead; its completion records how far the stream is read and frees it.

uint32_t TV_ReadAheadRequests;

static uint32_t TV_ReadAheadLine(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 16u : 128u; }

uint32_t TV_IssueReadAhead(TV_IOC* parent, TV_ReadStream* stream) {
  const uint32_t line = TV_ReadAheadLine(parent);
  const uint64_t lba = stream->ReadAheadPosition & ~(uint64_t)(line - 1);
  // No line runs past the array's end: a legacy disk would see a read behind its last sector.
  const TV_CoreLogicalDevice* array = parent->pLd;
  if (!array || lba + stream->ReadAheadLength > array->Capacity || !TV_IocStackTop) return 0;
  TV_IOC* request = TV_PopIoc(nullptr);
  TV_ReadAheadRequests++;
  TV_IoStatistics.ReadAheadStarts++;
  request->pStream = stream;
  request->CacheFlags = parent->CacheFlags;
  request->Handle = parent->Handle;
  request->Route = parent->Route;
  request->DeviceKey = parent->DeviceKey;
  request->Lba = request->LineLba = lba;
  request->SectorCount = stream->ReadAheadLength;
  stream->ReadAheadEnd = lba + stream->ReadAheadLength;
  // The data goes to cache buffers only: the list's one entry has no address.
  request->pSgSegment = &request->SgList;
  request->SgIndex = request->SgOffset = 0;
  request->SgList.EntryCount = 1;
  request->SgList.Entries[0].Address = 0;
  request->SgList.Entries[0].Length = stream->ReadAheadLength * ((parent->Flags & TV_IOC_4K) ? 4096u : 512u);
  request->Flags = (parent->Flags & TV_IOC_4K) | TV_IOC_READ_AHEAD | TV_IOC_READ;
  request->Callback = TV_GenericIoGenChild;
  request->ExpectedChildren = 1;
  request->ChildrenCompletedIo = 0;
  if (TV_SetIoCachePolicy(request) == TV_LD_OFFLINE) {
    TV_FreeIoc(request);
    return 0;
  }
  if (!TV_IocStackTop || pIocWaitingQueueHead) {
    TV_GetIocs(request, request->ChildIocs, 1);
    return 1;
  }
  request->ChildIocs[0] = TV_PopIoc(request);
  TV_ScheduleCallback(request);
  return 1;
}

// Issues up to `count` further lines behind the stream's position; stops at the first refused.
static void TV_ReadAheadBurst(TV_IOC* parent, TV_ReadStream* stream, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    stream->ReadAheadPosition += stream->ReadAheadLength;
    if (!TV_IssueReadAhead(parent, stream)) return;
  }
}

void TV_ReadAheadDecide(TV_IOC* parent) {
  TV_ReadStream* stream = static_cast<TV_ReadStream*>(parent->pStream);
  const TV_CoreLogicalDevice* array = parent->pLd;
  if (!stream || !array) return;
  const uint64_t line = TV_ReadAheadLine(parent);
  const uint32_t lines = parent->SectorCount / (uint32_t)line;
  const uint32_t depth = lines <= 2 ? lines + 1 : 3 * lines - 3;
  if (stream->HitCount < 5 || TV_IocStackTop < 2 * depth + 16 ||
      stream->ReadAheadPosition + (depth + 1) * line >= array->Capacity)
    return;
  if (!stream->ReadAheadActive) {
    if (parent->Lba + (depth + 9) * line >= array->Capacity) return;
    stream->ReadAheadPosition = parent->Lba;
    stream->ReadAheadActive = 1;
    TV_ReadAheadInProgress = 1;
    stream->ReadAheadLength = (uint32_t)line;
    stream->Reserved = stream->ReadAheadEnd = 0;
    if (!TV_IssueReadAhead(parent, stream)) {
      TV_ReadAheadInProgress = 0;
      return;
    }
    TV_ReadAheadBurst(parent, stream, depth + 7);
    return;
  }
  // Refilled only when fewer than D + 7 lines remain ahead of the read.
  const uint32_t ahead = (uint32_t)(parent->SectorCount + stream->ReadAheadEnd - parent->Lba);
  if (ahead >= (depth + 7) * line) return;
  TV_ReadAheadInProgress = 0;
  TV_ReadAheadBurst(parent, stream, depth + 1);
}
