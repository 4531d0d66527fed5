// The generic I/O path of the serialised core: the standard entry driver, admission, the split of
// a host request into pieces that never cross a 64 KiB line (or cover a parity stripe), one child
// IOC per piece and copy under the line's tag lock, the choice of how each piece is served, and
// the completion of the parent.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

struct TV_CoreLogicalDevice;

// Flag bits of the generic path (first flag word)
#define TV_IOC_REPAIR_WRITE 0x40u
#define TV_IOC_REPAIR_PENDING 0x1000u
#define TV_IOC_LINE_CACHED 0x20000u  // the line held cached data when an unbuffered piece got its tag
#define TV_IOC_READ_AHEAD 0x40000u
#define TV_IOC_MEMBER_MISSING 0x80000u

// A retried medium error that failed again; the events of a sector that no copy served.
#define TV_STATUS_MEDIUM_RETRY_FAILED 81u
#define TV_STATUS_REPAIR_SKIPPED 80u  // the request's failure was already reported
#define TV_STATUS_NOT_ISSUED 58u      // a buffered write copy not sent; passed on without an element error
#define TV_EVENT_MEDIUM_ERROR_UNSERVED 1056u
#define TV_EVENT_SECTOR_LBA 1052u
#define TV_EVENT_BLOCK_REWRITTEN 1130u

// Second flag word: the kinds of internal request, and those whose tags are never kept.
#define TV_IOC2_INTERNAL_KINDS 0x1D8A00u
#define TV_IOC2_UNCACHED_KINDS 0xD8A00u
#define TV_IOC2_DIRECT_KINDS (0x200u | 0x800u | 0x8000u | 0x10000u | 0x40000u)

// Cache flags
#define TV_CACHE_BUFFERED 0x1u
#define TV_CACHE_DIRECT 0x2u
#define TV_CACHE_FROM_CACHE 0x4u
#define TV_CACHE_LINE_DIRTY 0x8u
#define TV_CACHE_IN_ORDER 0x200u
#define TV_CACHE_WRITE_BACK 0x40000000u
#define TV_CACHE_READ 0x80000000u

#define TV_MIRROR_LAST_LBA_ENTRIES 64

// Split queue (linked through pSplitQueueNext) and the list of parents being split or completed.
extern TV_IOC* TV_SplitQueueHead;
extern TV_IOC* TV_SplitQueueTail;
extern TV_IOC* TV_ActiveParentListHead;
extern TV_IOC* TV_ActiveParentListTail;

extern uint32_t TV_OutstandingIos;
extern uint32_t TV_OutstandingIosMax;
extern uint32_t TV_OutstandingReads;
extern uint32_t TV_OutstandingWrites;
extern uint32_t TV_SeqWriteSectors;

extern uint32_t TV_MirrorReadCursor;
extern uint32_t TV_MirrorNearestCount;
extern uint32_t TV_MirrorStreamCounter;
extern uint64_t TV_MirrorLastLba[TV_MIRROR_LAST_LBA_ENTRIES];

// Steps of the path, in the order a request passes them.
void TV_EntryDriver(TV_IOC* host);
void TV_GenericIoSplit(TV_IOC* host);
void TV_GenericIoThrottleDone(TV_IOC* parent);
void TV_GenericIoStart(TV_IOC* host);
void TV_GenericIoSetLogicalBitmapDone(TV_IOC* parent);
void TV_GenericIoGenChild(TV_IOC* parent);
void TV_GenericIoGetLockDoneRead(TV_IOC* leader);
void TV_GenericIoGetLockDoneWrite(TV_IOC* leader);
void TV_GenericIoFinishIoUnbuffered(TV_IOC* child);
void TV_GenericIoParentDone(TV_IOC* parent);
void TV_ActiveParentLink(TV_IOC* parent);
void TV_ActiveParentUnlink(TV_IOC* parent);

// Buffered steps that the strategies hand pieces to.
void TV_GenericIoBufferedReadGetBuffersDone(TV_IOC* leader);
void TV_GenericIoTransferBufferedReadData(TV_IOC* leader);
void TV_GenericIoStartBufferedWrite(TV_IOC* leader);
void TV_GenericIoWriteDataBuffered(TV_IOC* leader);
void TV_GenericIoMergeDirtyData(TV_IOC* leader);
void TV_GenericIoFinishIoBufferedRead(TV_IOC* leader);
void TV_GenericIoFinishIoBufferedWrite(TV_IOC* child);
// Buffered transfers from their memory move to their completion.
extern uint32_t TV_BufferedTransfers;
extern uint32_t TV_BufferedTransfersMax;

// Bad-block repair of a failed read: good data read (or rebuilt), then written to the failed copy.
void TV_GenericIoAttemptBBRFinishRead(TV_IOC* ioc);
void TV_GenericIoAttemptBBRFinishWrite(TV_IOC* ioc);

// Pops the head of the split queue and starts the next waiting host request.
void TV_StartNextSplitIo(void);
// LinesSpanned of a child within its host request, and flag 0x20 on the host's last line.
void TV_CountCacheLinesSpanned(TV_IOC* child);

// The mirror copy the first try of a read piece goes to; firstPiece is 0 for later pieces.
uint32_t TV_ChooseMirrorCopy(TV_IOC* parent, TV_CoreLogicalDevice* layout, uint32_t sectors, uint32_t firstPiece);
// 1 when a mirror read piece lies where the copies may differ (a power cut dropped a write from
// one): on a layout whose bitmap was found marked when it was read, until a Check Bitmap has made
// its copies agree, or where the array's Create or Check has not come yet. The read goes to the first copy,
// the one the check or the task keeps and makes the others equal to.
uint32_t TV_MirrorReadTakesFirstCopy(const TV_IOC* parent, uint32_t sectors);

// Takes a write-log entry for the IOC's write (array, Lba, SectorCount) into pWriteLogSlot, none
// when the free stack is empty.
void TV_TakeWriteLogEntry(TV_IOC* ioc);
// Write-log entries that writes went without because the free stack was empty.
extern uint32_t TV_WriteLogEntriesMissed;

void TV_ResetGenericIoState(void);
