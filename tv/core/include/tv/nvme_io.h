// The NVMe fast path of the core: host reads and writes of arrays on NVMe members, entered from the
// adapter layer's build-I/O routine on any processor at dispatch level. It splits requests into the
// generic path's pieces without caching them, takes its IOCs and buffers from the NVMe pools and
// guards parity stripes with the stripe lock; nothing in it takes the serialising lock. Work that
// must run in the serialised core (element errors, mirror recovery) crosses over through the
// controller layer's DPC lists.
#pragma once

#include <cstdint>

#include "kernel/nt.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"

// PathFlags of the path
#define TV_PATH_PARITY_TRANSFER 0x4u  // a member transfer of a parity array issued by this path
#define TV_PATH_SPLIT_ISSUING 0x1000u  // a split host whose pieces one processor is cutting

// Large-request splitter: the hosts waiting for one of the 100 reserve IOCs (linked through
// pSplitWaitNext), and the spin flag over the reserve, the queue and the split fields of every
// split host.
extern TV_IOC* TV_LargeIoWaitQueueHeadNVMe;
extern TV_IOC* TV_LargeIoWaitQueueTailNVMe;
extern volatile LONG TV_LargeIoReserveNVMeLock;

// One counter per array handle: mirror reads of the array take the next copy from it.
extern volatile LONG TV_ArrayReadCursorNVMe[TV_MAX_LOGICAL_DEVICES];
// Element-error reports that found no NVMe-pool IOC to travel in.
extern volatile LONG TV_NVMeElementReportsLost;

// ---- Entry and splitter ----------------------------------------------------------------------
void TV_PerformIoNVMe(TV_IOC* host);
// 1 when the members' PRPs can describe every transfer the request's data list is cut into;
// a request refused for its list fails alone, with 29.
uint32_t TV_NVMeHostListMaps(const TV_IOC* host);
// Entered with a split host or with one of its finished pieces.
void TV_PerformIoNVMeSplitNext(TV_IOC* ioc);

// ---- Request, pieces and completion, in the order a request passes them ----------------------
void TV_StartGenericIoNVMe(TV_IOC* host);
void TV_GenericIoGetIocsNVMe(TV_IOC* host);
// A write whose regions the logical bitmap does not mark yet: marked in the serialised core, then
// the first piece's IOCs asked for.
void TV_GenericIoMarkBitmapNVMe(TV_IOC* parent);
void TV_GenericIoFirstPieceNVMe(TV_IOC* parent);
void TV_GenericIoGenChildNVMe(TV_IOC* parent);
void TV_GenericIoLockedNVMe(TV_IOC* leader);
void TV_GenericIoGetLockDoneReadNVMe(TV_IOC* leader);
void TV_GenericIoGetLockDoneWriteNVMe(TV_IOC* leader);
void TV_GenericIoBufferedReadGetBuffersDoneNVMe(TV_IOC* leader);
void TV_GenericIoTransferBufferedReadDataNVMe(TV_IOC* leader);
void TV_GenericIoFinishIoUnbufferedNVMe(TV_IOC* child);
// The bad-block repair of a mirror read that another copy served: the good data written over
// the copy that failed, then the saved step called at once.
void TV_GenericIoAttemptBBRFinishReadNVMe(TV_IOC* leader);
void TV_GenericIoAttemptBBRFinishWriteNVMe(TV_IOC* leader);
// A sector's event pair (1130 or 1056, then 1052) posted under the serialised core's lock: the
// event log is the serialised core's.
void TV_PostSectorEventNVMe(const TV_IOC* ioc, uint32_t code);
// Where a mirror piece resumes after its sector-by-sector recovery: the piece ends with the
// leader's status, without another retry.
void TV_GenericIoMirrorRecoveryDoneNVMe(TV_IOC* leader);
void TV_GenericIoChildDoneNVMe(TV_IOC* leader);
// Ends a piece: its stripe left, its IOCs freed, counted on the parent with the status (a failure
// becomes the parent's), and the stripe's next waiter resumed last.
void TV_GenericIoEndPieceNVMe(TV_IOC* leader, uint32_t status);
void TV_GenericIoParentDoneNVMe(TV_IOC* parent);

// ---- Bus submission ----------------------------------------------------------------------------
// Hands a member transfer to the bus of the low 3 bits of its Route (36 at once when that bus has
// no routine); the completion calls the continuation in the completing context.
void TV_DoBusIoNVMe(TV_IOC* ioc);
void TV_DoBusIoDoCallbackNVMe(TV_IOC* ioc);

// The mirror recovery of the NVMe path, started by the adapter layer's mirror fan-out DPC with
// the leader of a read piece whose copies all failed; it ends by calling RepairCallback.
void TV_StartMirrorRecoveryNVMe(TV_IOC* leader);

void TV_ResetNVMeIoState(void);
