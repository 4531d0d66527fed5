// The core's request entry: the checks and holds of TV_PerformIo, the large-request splitter, the
// init and restart queue, STOP, SHUTDOWN and RESCAN on the core lock, and the bus dispatch.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

struct TV_CoreLogicalDevice;

extern uint32_t TV_InitDone;     // the configuration init sequence let the core serve requests
extern uint32_t TV_RestartDone;  // 1 after initialisation and after every RESCAN
extern uint32_t TV_CoreStopped;  // a STOP or SHUTDOWN completed; cleared by a restart
extern uint32_t TV_CorePaused;   // from the start of a STOP or RESCAN until it ends
extern uint32_t TV_StopRequested;  // 1 for a STOP, 0 for a RESCAN
extern uint32_t TV_RescanInProgress;
extern TV_IOC* TV_InitQueueHead;  // requests held before init or restart, linked through pTrackNext
extern TV_IOC* TV_InitQueueTail;
extern TV_IOC* TV_ActiveIoListHead;  // tracked requests, linked through pTrackNext/pTrackPrev
extern uint32_t TV_ActiveIoCount;
extern uint32_t TV_TickCount;  // periods of 100 ms

// The IOC on which a RESCAN runs; set aside by the cache initialisation.
extern TV_IOC* TV_RescanIoc;

// Core lock: STOP and SHUTDOWN requests in FIFO order, linked through pNextInQueue.
extern TV_IOC* pCoreLockQueueHead;
extern TV_IOC* pCoreLockQueueTail;
extern uint32_t TV_CoreLockHeld;

// Large-request splitter: hosts waiting for a piece IOC, linked through pSplitWaitNext.
extern TV_IOC* TV_LargeIoWaitQueueHead;
extern TV_IOC* TV_LargeIoWaitQueueTail;
#define TV_LARGE_IO_MAX_SECTORS 8192u
#define TV_LARGE_IO_MAX_PIECES 64u

// Per-second load statistics of host reads and writes, reset by the data-rate tick.
struct TV_RateStats {
  uint32_t MaxOutstanding;  // outstanding requests seen when one entered
  uint32_t MaxSectors;      // largest request
  uint32_t Count;
};
extern TV_RateStats TV_ReadRateStats;
extern TV_RateStats TV_WriteRateStats;
extern uint32_t TV_LastWriteSequential;
extern uint32_t TV_WritesSinceIdleCheck;
extern uint32_t TV_UnmapRequests;
extern uint32_t TV_UnmapCount;  // UNMAPs handed to the bus

// The one entry of the serialised core; the result arrives through the IOC's Callback.
void TV_PerformIo(TV_IOC* ioc);
void TV_ResetRequestPath(void);

void TV_PerformLargeIo(TV_IOC* ioc);
// The split fields of a host about to be cut into pieces: its whole range left, no piece out.
void TV_BeginSplit(TV_IOC* host);
// FIFOs of split hosts waiting for a piece IOC, linked through pSplitWaitNext.
void TV_SplitQueueAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* host);
TV_IOC* TV_SplitQueuePop(TV_IOC** head, TV_IOC** tail);
// Sectors of the next piece of a split host at lba: at most 8192 rounded down to whole stripe rows
// (one row at least), every piece but the first starting on a row, none crossing the boundary or
// passing what remains; 0 when the boundary lies at or before lba.
uint64_t TV_LargeIoPieceSectors(const TV_CoreLogicalDevice* layout, uint64_t lba, uint64_t boundary, uint32_t remaining);
void TV_QueueRestartIo(TV_IOC* ioc);
void TV_FlushInitQueue(void);

void TV_QueueCoreLockRequest(TV_IOC* ioc);
void TV_StopShutdownGetIoc(TV_IOC* ioc);
void TV_StopShutdownStart(TV_IOC* ioc);
void TV_StopShutdownDone(TV_IOC* child);
void TV_ReleaseCoreLock(void);
void TV_RestartCompleted(TV_IOC* rescanIoc);

// Hands a physical child request to the bus in the low 3 bits of its Route; the completion comes
// back through TV_DoBusIoDoCallback. A bus without a routine completes the IOC with 36.
void TV_DoBusIo(TV_IOC* ioc);
void TV_DoBusIoDoCallback(TV_IOC* ioc);

// Advances a list position by bytes across entries (17 per segment) and chained segments.
// Returns 0 when the list ends first; the position then rests at its last entry's end.
uint32_t TV_SgAdvance(TV_SglSegment** segment, uint32_t* index, uint32_t* offset, uint64_t bytes);

// First steps of the generic path and of a physical pass-through request: admission counts the
// buffers and sectors of requests that continue in them.
void TV_GenericIoSplit(TV_IOC* ioc);
void TV_BounceIoStart(TV_IOC* ioc);

// Entries of the other request kinds TV_PerformIo dispatches to.
void TV_ControllerCommandStart(TV_IOC* ioc);
void TV_StartRawIo(TV_IOC* ioc);
// Raw requests taken, and raw children on a bus now and at most.
extern uint32_t TV_RawRequests;
extern uint32_t TV_RawChildrenInFlight;
extern uint32_t TV_RawChildrenInFlightMax;
void TV_PassThroughUNMAPIoInternalIOC(TV_IOC* ioc);
void TV_PassThroughUNMAPIoTransferDone(TV_IOC* child);
void TV_FlushRequestBegin(TV_IOC* ioc);
// Moves an array's flush FIFO on past the request that ends.
void TV_FlushRequestNext(TV_IOC* ioc);
