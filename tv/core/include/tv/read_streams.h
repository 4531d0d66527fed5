// Sequential read streams: 64 records on one LRU list and in a 256-bucket hash keyed by the LBA
// at which a continuing read of the stream starts. Every host read of the generic path either
// continues a stream or recycles the least recently used one.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

struct TV_ReadStream {
  TV_ReadStream* pLruPrev;
  TV_ReadStream* pLruNext;
  TV_ReadStream* pHashNext;
  TV_ReadStream* pHashPrev;
  uint64_t NextExpectedLba;  // hash key
  uint32_t HitCount;         // reads that continued the stream; a recycled record starts at 1
  uint32_t ReadAheadActive;
  uint32_t ReadAheadLength;  // sectors per read-ahead request
  uint32_t MirrorCopy;       // the copy a sequential mirror stream reads from
  uint64_t ReadAheadPosition;
  uint64_t Reserved;
  uint64_t ReadAheadEnd;
};

#define TV_READ_STREAMS 64
#define TV_STREAM_HASH_BUCKETS 256
extern TV_ReadStream TV_ReadStreamTable[TV_READ_STREAMS];
extern TV_ReadStream* TV_StreamHash[TV_STREAM_HASH_BUCKETS];
extern TV_ReadStream* TV_StreamLruHead;  // most recently used
extern TV_ReadStream* TV_StreamLruTail;

uint32_t TV_StreamHashBucket(uint64_t key);
void TV_InitReadAheadStreams(void);
void TV_StreamHashInsert(TV_ReadStream* stream);
// Before the stream's key changes.
void TV_StreamHashRemove(TV_ReadStream* stream);
// The stream a read of sectors at lba continues, or the recycled least recently used one; either
// way it becomes the most recently used and expects lba + sectors next.
TV_ReadStream* TV_StreamLookup(uint64_t lba, uint32_t sectors);

// Read-ahead decision for the parent of a host read that has a stream.
void TV_ReadAheadDecide(TV_IOC* parent);
// One line read ahead for the stream at its position; 0 when read-ahead must stop (the array is
// offline, the line would pass its end, no IOC is free).
uint32_t TV_IssueReadAhead(TV_IOC* parent, TV_ReadStream* stream);
extern uint32_t TV_ReadAheadRequests;  // read-ahead lines issued
