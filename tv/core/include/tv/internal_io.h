// Internal I/O of the core: reads and writes of its own data (metadata, packets, management
// requests) sent straight to a bus without array drivers, through 16 KiB bounce buffers when the
// caller's memory is not in the data area; and the list copies and positions they use.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

// The caller sets Handle, Route (the bus), Lba, SectorCount, Flags (read or write, 4K) and its
// SgList and cursor; at the end its Callback runs with Status set and its State restored.
// Requests above 256 sectors (32 on 4K) go to TV_MultipleIO, the others to TV_SimpleIO. A caller
// of either machine directly saves State in SavedState and sets State 1 first.
void TV_InternalIo(TV_IOC* ioc);
// One child IOC; up to 153 bounce buffers (a list in the data area, or Flags2 0x4000, needs none).
void TV_SimpleIO(TV_IOC* ioc);
// 128 KiB chunks, one child IOC with 8 bounce buffers each.
void TV_MultipleIO(TV_IOC* ioc);

#define TV_SIMPLE_IO_MAX_BUFFERS 153u  // the embedded segment and an extension block of 8 x 17
#define TV_SGL_EXTENSION_SEGMENTS 8u
#define TV_MULTIPLE_IO_CHUNK_512 256u
#define TV_MULTIPLE_IO_CHUNK_4K 32u
#define TV_MULTIPLE_IO_BUFFERS 8u

// Ticks of TV_TickCount, the longest bus time and the longest whole time of an internal request.
extern uint32_t TV_MaxInternalBusLatency;
extern uint32_t TV_MaxInternalIoLatency;

// A position in a list.
struct TV_SglPosition {
  TV_SglSegment* Segment;
  uint32_t Index;
  uint32_t Offset;
};

// The position `distance` bytes after (index, offset) of the list; 0 when the start position is
// not inside the list or the list ends first.
uint32_t TV_SgFindPosition(TV_SglSegment* list, uint64_t distance, uint32_t index, uint32_t offset,
                           TV_SglPosition* out);
// Copies sectors between two list positions through OsSgCopy; the IOC continues at its Callback
// (through TV_ExternalCallDone) with the copy's status.
void TV_MemMoveList(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                    TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors);
// Lays out a list of n entries over the IOC's own segment and the 8 segments of the block;
// returns the entry count of the last segment used (the entries left over when all 8 are full).
uint32_t TV_ChainSglExtension(TV_IOC* ioc, TV_SglSegment* block, uint32_t n);
uint32_t TV_ChainSglExtensionNVMe(TV_IOC* ioc, TV_SglSegment* block, uint32_t n);
// The same over a block of `segments` segments (an extension taken from the allocator pool).
uint32_t TV_ChainSglSegmentsNVMe(TV_IOC* ioc, TV_SglSegment* block, uint32_t segments, uint32_t n);

// Host copies of the generic path: in-order when the services record asks for it.
void TV_MemMove(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors);
// The same, continuing the IOC in place (the NVMe path continues by itself).
void TV_MemMoveNVMe(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                    TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors);
void TV_MemMoveListNVMe(TV_IOC* ioc, TV_SglSegment* destination, TV_SglSegment* source, uint32_t sectors);
void TV_XorList(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                TV_SglSegment** sources, uint32_t count, uint32_t sectors, uint32_t mode);
// Copies bytes that begin distance bytes after (index, offset) of the list into a flat buffer;
// 0 when the position is not in the list or the list ends first.
uint32_t TV_SgCopyToBuffer(TV_SglSegment* list, void* buffer, uint64_t distance, uint32_t bytes, uint32_t index,
                           uint32_t offset);
