// The table of sequential read streams: 64 records on an LRU list, hashed by the LBA a continuing
// read starts at. A read that continues no stream recycles the least recently used record.
#include <cstring>

#include "tv/read_streams.h"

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

// PLACEHOLDER: read-ahead decides from the stream's hits and the free IOCs how far to read ahead
// and issues line reads into the cache; until it is built nothing is read ahead.
void TV_ReadAheadDecide(TV_IOC*) {}
