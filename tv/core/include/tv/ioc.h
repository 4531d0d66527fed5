// I/O control blocks of the RAID core: the TV_IOC record, its scatter-gather segments, the core
// IOC pool with admission control, reservation of 16 KiB cache buffers, and the callback-ready
// queue that runs every continuation of the serialised core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"
#include "tv/os_services.h"

struct TV_CacheTag;
struct TV_CoreLogicalDevice;
struct NVMeDeviceExtension;
struct TV_WRITE_LOG_ENTRY;

// ---- Statuses shared by the engine -------------------------------------------------------------
#define TV_STATUS_SUCCESS 1u
#define TV_STATUS_FAILED 3u
#define TV_STATUS_NO_PEER 10u  // a copy source's peer (or the source itself) is not linked
#define TV_STATUS_NO_SUCH_DRIVE 11u
#define TV_STATUS_UNKNOWN_OPCODE 20u
#define TV_STATUS_EMPTY_REQUEST 21u
#define TV_STATUS_CHANNEL_IN_USE 23u
#define TV_STATUS_UNKNOWN_CHANNEL 24u
#define TV_STATUS_UNAVAILABLE 25u
#define TV_STATUS_BUFFER_TOO_SMALL 26u  // the reply block carries the size needed at offset 24
#define TV_STATUS_OUTSIDE_ARRAY 27u
#define TV_STATUS_REFUSED 29u
#define TV_STATUS_TIMED_OUT 35u
#define TV_STATUS_NO_BUS 36u
#define TV_STATUS_MEDIUM_ERROR 37u
#define TV_STATUS_OFFLINE 42u
#define TV_STATUS_NO_MEMORY 48u
#define TV_STATUS_ONE_SHOT_FAILURE 59u
#define TV_STATUS_BUSY 60u
#define TV_STATUS_HELD_EXPIRED 78u  // held on its array too long: the host is answered busy

// ---- Record guards -----------------------------------------------------------------------------
#define TV_IOC_HEAD_GUARD 0x7C2F3478u
#define TV_IOC_TAIL_GUARD 0xCE2D42FAu
#define TV_IOC_SIGNATURE 0x2773E694u  // every IOC of both pools; host records carry something else

// ---- Flags -------------------------------------------------------------------------------------
#define TV_IOC_READ 0x1u
#define TV_IOC_WRITE 0x2u
#define TV_IOC_LAST_LINE 0x20u
#define TV_IOC_SEQUENTIAL_WRITE 0x80u
#define TV_IOC_SHUTDOWN 0x100u
#define TV_IOC_FLUSH 0x200u
#define TV_IOC_RESCAN 0x400u
#define TV_IOC_STOP 0x800u
#define TV_IOC_THROTTLED 0x4000u
#define TV_IOC_UNMAP 0x400000u
#define TV_IOC_4K 0x800000u
#define TV_IOC_SENSE_VALID 0x8000000u  // a raw command: the drive's sense data came back
#define TV_IOC_RAW 0x10000000u

// PathFlags
#define TV_PATH_NVME_POOL 0x8u
#define TV_PATH_ADAPTER_PAUSE_WANTED 0x10u
#define TV_PATH_ADAPTER_PAUSED 0x20u
#define TV_PATH_LARGE_SGL_ALLOCATED 0x40u
#define TV_PATH_DEVICE_PAUSE_WANTED 0x80u
#define TV_PATH_DEVICE_PAUSED 0x100u
#define TV_PATH_RESUME_AT_FINISH 0x10000u  // a management command that paused the adapter

// Flags2 bits of internal requests
#define TV_IOC2_OWNS_BUFFERS 0x200u
#define TV_IOC2_USE_CALLER_LIST 0x4000u
#define TV_IOC2_LD_GIVEN 0x200000u
#define TV_IOC2_EXTENSION_ALLOCATED 0x8000000u

enum TV_IOC_KIND : uint32_t {
  TV_IOC_KIND_UNKNOWN = 0,
  TV_IOC_KIND_EXTERNAL = 1,
  TV_IOC_KIND_PARENT = 2,
  TV_IOC_KIND_CHILD = 3,
  TV_IOC_KIND_NOT_VALID = 4,
};

#define TV_IOC_DEFAULT_TIMEOUT 120u
#define TV_HANDLE_CONTROL 0xFFFFu

// ---- Scatter-gather lists ----------------------------------------------------------------------
#define TV_SGL_ENTRIES 17
#define TV_SGL_KIND_ALLOCATOR 1  // blocks of the core heap, freed with TV_FREE
#define TV_SGL_KIND_POOL 2       // 16 KiB pool buffers
#define TV_BUFFER_BYTES 16384u
// A list of this memory-area id is a host request's buffer: its user area holds the port's
// request and the adapter's extension.
#define TV_MEMID_HOST_BUFFER 101u

struct TV_SglEntry {
  uint64_t Address;
  uint32_t Length;
  uint32_t Reserved;
};

// A list longer than 17 entries continues in pNext; every segment but the last is full.
struct TV_SglSegment {
  uint8_t UserArea[16];  // owned by whoever uses the list
  uint8_t EntryCount;
  uint8_t BufferKind;
  uint16_t MemId;  // memory-area id of the buffers
  uint32_t Reserved;
  TV_SglSegment* pNext;
  TV_SglEntry Entries[TV_SGL_ENTRIES];
};
static_assert(offsetof(TV_SglSegment, EntryCount) == 16);
static_assert(offsetof(TV_SglSegment, Entries) == 32);

// Argument block of memory moves and XORs; the first word also carries a timer delay.
struct TV_SgListOpRequest {
  union {
    TV_SglSegment* pDestination;
    uint64_t TimerDelay;
  };
  uint32_t DestinationIndex;
  uint32_t DestinationOffset;
  union {
    TV_SglSegment* pSource;
    TV_SglSegment** ppSources;  // XOR: array of source lists
    void* pDelayedCallArgs;     // timer: the IOC's own call arguments while it waits
  };
  uint32_t SourceIndex;
  uint32_t SourceOffset;
  uint32_t SourceCount;
  uint32_t SectorCount;
  uint32_t Mode;
};

#define TV_IOC_MAX_CHILDREN 64  // one per copy of a span

// ---- The I/O control block ---------------------------------------------------------------------
// A host record of the adapter layer is a whole TV_IOC (with a Signature that is not the pool's)
// followed by the adapter's own fields. Pool IOCs are followed by IocOsExtensionSize bytes that
// pOsExtension points to.
struct TV_IOC {
  SLIST_ENTRY ListEntry;  // only while an NVMe-pool IOC lies on its S-list
  uint32_t HeadGuard;
  uint16_t Handle;  // array handle; 0xFFFF control handle; 0 never an array
  uint16_t Route;   // low 3 bits: bus of the next hop; each hop shifts right by 3
  uint32_t Flags;
  uint64_t Lba;
  uint32_t SectorCount;
  uint32_t Status;
  TV_IocCallback Callback;
  TV_SglSegment* pSgSegment;  // data cursor
  uint32_t SgIndex;
  uint32_t SgOffset;
  TV_SglSegment SgList;
  void* pCallArgs;
  TV_IOC* pHostIoc;
  uint32_t LinesSpanned;
  void* pOsExtension;
  uint32_t PathFlags;
  uint32_t Signature;
  TV_IOC* pTrackPrev;  // TV_ActiveIoList
  TV_IOC* pTrackNext;  // TV_ActiveIoList and the init queue
  uint32_t Kind;       // TV_IOC_KIND of a tracked IOC
  TV_IOC* pGrantedIoc[2];  // link block: [0] receives the IOC granted by TV_AllocHostIoc
  TV_IOC* pNextInQueue;    // callback-ready queue and the IOC waiter FIFOs
  TV_IOC** pGrantDest;     // where IOCs granted to a waiting request go
  uint32_t State;
  uint32_t SavedFlags;
  TV_IocCallback SavedCallback;
  uint16_t WantedIocs;
  uint16_t NextInOrderLine;
  // Parity machines: the member IO being rebuilt, a single-unit write's quarters and the old values
  // it found in the cache (bit 0 data, bit 1 parity).
  uint16_t ParityFailedMember;
  uint8_t ParityQuarters;
  uint8_t ParityCachedBits;
  TV_IOC* pInOrderNext;
  TV_IOC* pSplitQueueNext;  // TV_SplitQueue
  uint32_t StartTick;
  uint32_t Timeout;
  // Large-request splitter; a destage IOC, never a splitter, keeps its write range (MergeRange),
  // how it got its IOCs and buffers (DestageMode) and its per-sector walk (MergeStart, MergeEnd).
  TV_IOC* pSplitHost;
  union {
    uint32_t SplitPieces;
    uint32_t DestageMode;
  };
  union {
    uint32_t SplitStatus;
    uint32_t MergeRangeCount;
  };
  TV_SglSegment* pSplitSgSegment;
  union {
    uint32_t SplitSgIndex;
    uint32_t MergeEndOffset;  // last sector of the per-sector walk, from MergeStartLba
  };
  uint32_t SplitSgOffset;
  union {
    uint64_t SplitLba;
    uint64_t MergeRangeLba;
  };
  uint32_t SplitRemaining;
  TV_IOC* pSplitWaitNext;
  uint64_t BoundaryLba;
  // Parent and children
  TV_IOC* pParent;
  uint32_t ExpectedChildren;
  uint32_t ChildrenCompletedIo;
  TV_IocCallback ExternalSavedCallback;
  uint32_t SavedState;
  uint32_t Flags2;
  uint64_t DeviceKey;  // low 16 bits: DeviceHandle
  uint64_t LineLba;
  uint64_t SavedLineLba;
  TV_SglSegment* pSavedSgSegment;
  uint32_t SavedSgIndex;
  uint32_t SavedSgOffset;
  uint32_t SavedSectorCount;
  uint32_t CacheFlags;
  uint32_t LockHandle;
  uint32_t lockCode;
  uint32_t SequenceStatus;  // a configuration sequence's first failed step, ended with it
  uint32_t InUse;  // 1 while out of its pool
  uint8_t ErrorReported;
  uint8_t CopyCount;
  uint8_t ChildrenPerPiece;
  uint8_t StripeGranted;
  uint16_t FirstCopy;
  uint16_t RequestKind;  // a task request (TV_REQUEST_*)
  // Extension block: links and references of the cache, the locks and the generic path
  TV_IOC* pTagNext;
  TV_IOC* pTagPrev;
  TV_CacheTag* pTag;
  void* pStream;
  TV_CoreLogicalDevice* pLd;
  TV_WRITE_LOG_ENTRY* pWriteLogSlot;
  TV_IOC* pWaitNext;  // configuration-write-lock FIFO and the buffer and destage FIFOs
  TV_SglSegment* pPieceSgSegment;
  TV_IocCallback RepairCallback;
  void* pRecovery;
  TV_IOC* pActivePrev;  // TV_ActiveParentList
  TV_IOC* pActiveNext;
  uint32_t ActiveSectors;
  uint32_t RepairMarks;  // what the repair of a failed read has tried (TV_REPAIR_*)
  TV_SgListOpRequest SgOp;
  uint64_t ParityReports;  // parity machines, NVMe path: member IOs whose failures are reported at the end
  alignas(16) uint8_t XorBlock[64];  // where the NVMe path's XOR builds each block
  // A waiting buffer reservation
  TV_SglSegment* pWaitSgl;
  uint32_t WaitBuffers;
  uint32_t WaitFillEmptyOnly;
  TV_IocCallback pWaitGrant;  // null: fill the list and schedule the IOC
  // NVMe path
  uint32_t ChildCount;
  uint32_t NVMeReserved;
  union {
    TV_IOC* ChildIocs[TV_IOC_MAX_CHILDREN];
    TV_SglSegment* SourceLists[TV_IOC_MAX_CHILDREN];  // a parity member IO: the lists an XOR reads
  };
  TV_SglSegment SgListNVMe;
  uint64_t StripeNumber;
  TV_IOC* pStripeNext;
  // Controller layer: list links, the stored continuation, the drive an UNMAP targets, and the
  // state of an NVMe command parked for reissue.
  TV_IOC* pHwListNext;   // continuation, mirror fan-out, deferred, completion, polled and retry lists
  TV_IOC* pHwStartNext;  // NVMe start list
  TV_IOC* pHwDoneNext;   // done list
  TV_IocCallback HwContinuation;
  uint64_t TargetDriveId;  // UNMAP: the drive id of the target drive
  NVMeDeviceExtension* pHwNVMe;
  void* pHwCommand;  // pool copy of the 64-byte command
  void* pHwPrpList;  // pool copy of its PRP list
  uint32_t HwPrpCount;
  uint8_t HwRetries[3];  // reissues from retry lists A, B and C
  uint8_t HwQueueSelector;
  TV_IOC* pHwPendingNext;  // the submission queue's chain of pending commands
  uint32_t HwStartStamp;   // TV_TimerNowMs at submission
  // Controller layer, SATA: counted retries, and the command block of a pass-through or packet
  // command (TV_HW_AtaCommandBlock).
  uint32_t HwRetryCount;
  void* pHwCommandBlock;
  // Controller layer: the caller's callback while the layer finishes a command of its own first
  // (an uncorrectable mark posts its events), and where that command went (controller, port).
  TV_IocCallback HwSavedCallback;
  uint32_t HwPlace;
  uint32_t TailGuard;
};
static_assert(offsetof(TV_IOC, ListEntry) == 0);
static_assert(alignof(TV_IOC) == 16 && sizeof(TV_IOC) % 16 == 0);

// ---- Core IOC pool (serialised path; no locking) -----------------------------------------------
extern TV_IOC** TV_IocStack;
extern uint32_t TV_IocStackTop;       // free IOCs
extern uint32_t TV_IocStackCapacity;  // IOCs carved
extern uint32_t TV_IocCount;          // carved less the large-request reserve
extern uint32_t TV_IocSize;           // record bytes: the core fields plus IocOsExtensionSize
#define TV_LARGE_IO_RESERVE 100
extern TV_IOC* TV_LargeIoReserve[TV_LARGE_IO_RESERVE];
extern uint32_t TV_LargeIoReserveFree;  // pieces left in TV_LargeIoReserve, a stack
extern TV_IOC* TV_DriveErrorIoc;

extern TV_IOC* pIocWaitingQueueHead;          // TV_GetIocs waiters
extern TV_IOC* pIocWaitingQueueTail;
extern TV_IOC* pIocWaitingQueueHeadReserved;  // refused top-level requests
extern TV_IOC* pIocWaitingQueueTailReserved;

// Admission counters and switches
extern uint32_t TV_OutstandingHostIocs;
extern uint32_t TV_IosThisTick;
extern uint32_t TV_BuffersInFlight;
extern uint32_t TV_SectorsInFlight;
extern uint32_t TV_SeqWriteBurst;
extern uint32_t TV_ReadAheadInProgress;
extern uint32_t TV_CacheBudgetEnabled;
extern uint32_t TV_AdmitBufferReserve;

void TV_InitIoc(TV_IOC* ioc);
TV_IOC* TV_PopIoc(TV_IOC* parent);
void TV_GetIocs(TV_IOC* ioc, TV_IOC** dest, uint32_t n);
void TV_AllocHostIoc(TV_IOC* ioc, TV_IOC** slot);
void TV_FreeIoc(TV_IOC* ioc);
void TV_FreeHostIoc(TV_IOC* ioc);
void TV_ScheduleCallbackShutdownIoc(TV_IOC* ioc);
// 16 KiB buffers a request accounts for: one per 32 sectors (4 on 4K arrays).
uint32_t TV_IoBufferCount(const TV_IOC* ioc);
// Lays out a carved pool record: signature, guards, extension pointer, in use.
void TV_PrepareCarvedIoc(TV_IOC* ioc);

// ---- Cache buffers -----------------------------------------------------------------------------
extern uint64_t* TV_CacheBufferStack;
extern uint32_t TV_CacheBufferCount;     // free buffers
extern uint32_t TV_CacheBufferCapacity;  // slots of the stack
extern TV_IOC* pDataMemoryWaitingQueueHead;  // linked through pWaitNext
extern TV_IOC* pDataMemoryWaitingQueueTail;
extern TV_IOC* pNewFlushResourceQueueHead;   // destage starts waiting for resources
extern TV_IOC* pNewFlushResourceQueueTail;
extern uint32_t TV_DataMemoryWaitsRead;
extern uint32_t TV_DataMemoryWaitsWrite;

void TV_GetDataMemoryBlocking(TV_IOC* ioc, TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly,
                              TV_IocCallback grant);
uint32_t TV_FillSglCacheBuffers(TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly);
void TV_FreeSglCacheBuffers(TV_SglSegment* sgl);
void TV_FreeIocBuffers(TV_IOC* ioc);
void TV_EvictCleanTag(void);
void TV_ReleaseTagBuffers(TV_CacheTag* tag);
void TV_WakeMemoryWaiters(void);
void TV_PushCacheBuffer(uint64_t address);

// ---- Diagnostics -------------------------------------------------------------------------------
extern uint32_t TV_DumpTrackRequested;
void TV_DumpTrackQueue(void);

// ---- Callback-ready queue ----------------------------------------------------------------------
extern TV_IOC* pCallbackReadyQueueHead;
extern TV_IOC* pCallbackReadyQueueTail;
extern uint32_t TV_CallbackQueueRunning;
extern TV_IOC* pNVMeCallbackQueueHead;
extern TV_IOC* pNVMeCallbackQueueTail;
extern volatile LONG TV_NVMeCallbackQueueLock;

void TV_ScheduleCallback(TV_IOC* ioc);
void TV_RunCallbackReadyQueue(void);
void TV_RunOneCallback(void);
void TV_ExternalCallDone(TV_IOC* ioc);
void TV_ExternalCallDoneSync(TV_IOC* ioc);
void TV_ExternalCallDoneNVMe(TV_IOC* ioc);
void TV_ExternalCallDoneNVMe2(TV_IOC* ioc);
void TV_ScheduleCallbackNVMe(TV_IOC* ioc);
bool TV_RunOneCallbackNVMe(void);
// Unlinks the NVMe callback queue's first IOC without running it (null when empty); `more`, when
// given, tells whether others wait behind it.
TV_IOC* TV_TakeOneCallbackNVMe(bool* more);
// Spin flags of the NVMe side: an exchange loop, released by an exchange to 0.
void TV_SpinFlagAcquire(volatile LONG* flag);
void TV_SpinFlagRelease(volatile LONG* flag);

// Resets the queues and pools before the pools are carved.
void TV_ResetIocState(void);
