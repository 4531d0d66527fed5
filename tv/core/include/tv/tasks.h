// Background tasks as the core uses them: the array scan, touched maps, logical bitmaps, the
// persistent logs and the task state machine, with the records the core reads of them.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logging_area.h"
#include "tv/model.h"

#define TV_TASK_NONE 0u
#define TV_TASK_TRANSFORM 21332u
#define TV_TASK_CREATE 21333u
#define TV_TASK_CHECK 21334u
#define TV_TASK_COPY 21335u
#define TV_TASK_RESTORE 21336u
#define TV_TASK_CHECK_BITMAP 21337u
#define TV_TASK_FLUSH_BITMAP 21338u
#define TV_TASK_ZERO 21339u
#define TV_TASK_RUNNING 41377u  // task marker while a task runs; also the running task status
#define TV_TASK_PAUSED 41378u
#define TV_TASK_SHUTDOWN 41379u
#define TV_TASK_FAILED 41380u
#define TV_TASK_STOPPED 41381u
#define TV_TASK_COMPLETED 41382u
#define TV_TASK_NOT_COMPLETED 41383u
#define TV_TASK_REMOVED 41384u
#define TV_TASK_SCAN_RUNNING 0xA1A9u
// The decision after a region.
#define TV_TASK_CONTINUE 9029u
#define TV_TASK_STOP 9030u
#define TV_TASK_REMOVE 9031u
#define TV_IOC2_ZERO_DISK_LOG 0x20000u  // the task-log sector is written as zeros
#define TV_IOC2_TASK_NO_MOVE 0x10000000u  // the task IOC's region needs no data moved
#define TV_TASK_KINDS 8u                  // TV_TASK_TRANSFORM .. TV_TASK_ZERO

// Statuses of the task start.
#define TV_STATUS_INVALID_REQUEST 7u
#define TV_STATUS_TASK_ACTIVE 40u
#define TV_STATUS_VERIFY_FAILED_ELEMENT 41u
#define TV_STATUS_NO_SPARE 47u
#define TV_STATUS_TASK_STARTED 49u  // the setup found the task started: success to management
#define TV_STATUS_NO_TARGET 63u

// Request kinds (TV_IOC RequestKind) of TV_SetupTransform, and the request codes of kind 258 in the
// first word of the request block (pCallArgs).
#define TV_REQUEST_TASK_SET 256u        // the task whose kind the array already has
#define TV_REQUEST_CODE 258u
#define TV_REQUEST_TRANSFORM 259u       // the block is a transform request
#define TV_REQUEST_RESTORE_ANY 264u     // a restore that may run without spares
#define TV_REQUEST_RESTORE_IF_SPARE 265u
#define TV_REQUEST_COPY_LINK 266u
#define TV_REQUEST_CHECK 31904u
#define TV_REQUEST_CREATE 31905u
#define TV_REQUEST_RESTORE 31906u
#define TV_REQUEST_RESTORE_IF_REDUNDANT 31908u
#define TV_REQUEST_CHECK_BITMAP 31911u

// One write-log record in the logging area.
struct __attribute__((packed)) TV_WRITE_LOG_ENTRY {
  uint64_t LogicalDeviceUid;
  uint64_t Lba;
  uint32_t SectorCount;  // non-zero: in use
};
static_assert(sizeof(TV_WRITE_LOG_ENTRY) == 20);

// The working record of a running task, hung from the array (and shared by both arrays of a
// copy pair) while the task runs. Sectors are sectors of the array.
struct TV_TRANSFORM_STRUCT {
  uint64_t SectorStart;  // position of the task's IO
  uint32_t StepSectorCount;   // largest IO of one step
  uint32_t PieceSectorCount;  // left for the data mover's read step
  uint32_t IoSectorCount;     // the current IO step
  uint64_t ProtectRegionStart;        // the region in work; also the task's position
  uint32_t ProtectRegionSectorCount;  // all ones: to the end of the array
  uint64_t NextRegionStart;           // the planned next region
  uint32_t NextRegionSectorCount;
  uint32_t CommonStripeMultiple;
  uint32_t ProtectRegionSectorCompleted;
  uint32_t TransformFlagsCopy;
  uint32_t CurrentStripe;
  uint32_t StripeLimitA;
  uint32_t StripeLimitB;
  uint32_t TargetElementsPerSpan;
  uint32_t UnitsPerStep;
  uint32_t ZeroElementCount;
  uint32_t ThrottleTick, RegionEndTick, IoStartTick, MaxIoTicks;
  uint32_t SourceStripeSectors;
  uint32_t TargetStripeSectors;  // the granule: one full stripe of the target
  uint32_t TargetDataWidth;      // data sectors of one row of a parity target
  uint32_t OverlapLimit;
  uint32_t RegionSize;  // sectors of one region
  uint32_t ActiveBuffer;
  uint64_t SourceLastStripe, TargetLastStripe;
  uint64_t ExtraStripes, ExtraSectors;
  uint64_t TargetCapacity;
  uint64_t RegionCount;
  uint64_t ZeroSectorsDone, ZeroVolumeLimit;
  uint64_t CopyRegionStartCopy, CopyRegionLengthCopy;
  uint32_t CopyOwnHandle, CopyPeerHandleCopy, CopyFlagsCopy;  // copy flags bit 0: unlink when done
  uint32_t ZeroRowSectors;
  uint32_t ZeroRow, ZeroPiece;
  uint32_t ZeroElementsTotal;
  uint32_t ZeroBufferBytes;
  uint32_t SignatureRenewed;
  uint32_t RenewalRegionStatus;  // the copy region's own status while the target's signature is renewed
  uint32_t RedundantTarget;
  uint32_t RegionPlanned, RegionFromLog;
  uint32_t TailZeroFilled, TailPending, TailDone;
  uint32_t TaskPhase;  // 0 no region, 1 opened, 2 throttle delay, 3 region driver
  uint32_t TaskKindOfStruct;
  uint32_t UnsyncedRows;  // a Check's rows left as they were: see TV_CoreLogicalDevice
  TV_IOC** ChildIocs;
  TV_CoreLogicalDevice* TargetOfStruct;
  TV_SglSegment MemberSgArea[16];
  TV_SglSegment ChainSgArea[8];
  TV_SglSegment** MemberSgLists;
};

// ---- Task logs ---------------------------------------------------------------------------------
// The checkpoint of a running task as the logging area holds it.
struct __attribute__((packed)) TV_TASK_LOG {
  uint64_t Checksum;  // of the packed image
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint32_t KeySpare;
  uint32_t KeyWord;
  uint32_t TaskKind;  // 1 while handed out and not yet written
  uint64_t NextRegionStart;
  uint64_t SectorStart;
  uint32_t StepSectorCount;
  uint32_t TransformFlags;
  uint32_t NextRegionSectorCount;
  uint32_t CurrentStripe;
  uint32_t StripeLimitA;
  uint32_t StripeLimitB;
  uint32_t State;  // 0 before planning, 1 regions remain, 2 all regions done
  uint64_t SecondId;
  uint16_t SecondHandle;
  uint16_t SecondSubId;
  uint32_t SecondSpare;
  uint32_t SecondKeyWord;
  uint64_t CopyRegionStart;
  uint64_t CopyRegionLength;
};
static_assert(sizeof(TV_TASK_LOG) == 112);
static_assert(__builtin_offsetof(TV_TASK_LOG, TaskKind) == 28 && __builtin_offsetof(TV_TASK_LOG, State) == 72);
static_assert(__builtin_offsetof(TV_TASK_LOG, SecondId) == 76 && __builtin_offsetof(TV_TASK_LOG, SecondSpare) == 88);
static_assert(__builtin_offsetof(TV_TASK_LOG, CopyRegionStart) == 96);

// The checksummed form, also the first 104 bytes of the task-log sector on the members.
struct __attribute__((packed)) TV_TASK_LOG_IMAGE {
  uint64_t Checksum;  // over the 96 bytes from DeviceId
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint8_t KeyByte0;
  uint8_t KeyByte1;
  uint16_t Zero22;
  uint32_t TaskKind;
  uint64_t NextRegionStart;
  uint64_t SectorStart;
  uint32_t StepSectorCount;
  uint32_t TransformFlags;
  uint32_t NextRegionSectorCount;
  uint32_t CurrentStripe;
  uint32_t StripeLimitA;
  uint32_t StripeLimitB;
  uint32_t State;
  uint64_t SecondId;
  uint16_t SecondHandle;
  uint16_t SecondSubId;
  uint8_t SecondByte0;
  uint8_t SecondByte1;
  uint16_t Zero86;
  uint64_t CopyRegionStart;
  uint64_t CopyRegionLength;
};
static_assert(sizeof(TV_TASK_LOG_IMAGE) == 104);
static_assert(__builtin_offsetof(TV_TASK_LOG_IMAGE, TaskKind) == 24 && __builtin_offsetof(TV_TASK_LOG_IMAGE, State) == 68);
static_assert(__builtin_offsetof(TV_TASK_LOG_IMAGE, SecondId) == 72 && __builtin_offsetof(TV_TASK_LOG_IMAGE, CopyRegionStart) == 88);
#define TV_TASK_LOG_CHECKED_BYTES 96u

// The per-array record at region start + 2 of the first element: the background scan's position
// and pass count.
struct __attribute__((packed)) TV_ArrayScanRecord {
  uint64_t Checksum;  // over the 36 bytes from DeviceId
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint8_t KeyByte0;
  uint8_t KeyByte1;
  uint16_t Zero22;
  uint64_t ArrayScanStart;
  uint32_t Zero32;
  uint32_t ScanPassCount;
  uint32_t One;
};
static_assert(sizeof(TV_ArrayScanRecord) == 44);
static_assert(__builtin_offsetof(TV_ArrayScanRecord, ArrayScanStart) == 24);
static_assert(__builtin_offsetof(TV_ArrayScanRecord, ScanPassCount) == 36);
#define TV_ARRAY_SCAN_RECORD_CHECKED 36u

struct TV_LOG_DESCRIPTOR;

extern uint32_t TV_ScansOutstanding;
extern uint32_t TV_ScansMax;
extern uint32_t TV_TaskShutdownActive;
extern uint32_t TV_BusChangePending;  // a finished task changed what the host sees

// Background array scan; always ends by calling the IOC's Callback.
void TV_ArrayScan(TV_IOC* ioc);
// Clears the touched map of the next idle array; the caller's IOC goes back on the callback queue.
void TV_ClearTouchedMapsNext(TV_IOC* ioc);
// The arrays the scan and the touched-map clear visit, each from after the last one it returned.
uint32_t TV_NextLogicalRoundRobin(void);
TV_CoreLogicalDevice* TV_NextLogicalForScan(void);
// Forgets the scan's cursors and sweeps for a fresh start of the core.
void TV_ResetArrayScan(void);
extern uint32_t TV_LastDataCheckDevice;
extern uint32_t TV_CurrentScanDevice;
extern uint32_t TV_ScanSweepCount;
// Sets the logical-bitmap bits of a host write's range, restores LineLba and SectorCount from the
// saved fields and resumes the caller's continuation.
void TV_SetLogicalBitmap(TV_IOC* ioc);
// ---- Persistent logs ---------------------------------------------------------------------------
// Each log has one pointer slot per record (allocated by the logging area's set-up): slots below
// the replay count hold the records kept from before the start, the slots from there up to the top
// index hold free records (the top one is taken next), the slots above it records handed out.
extern TV_WRITE_LOG_ENTRY** TV_WriteLogStack;
extern uint32_t TV_WriteLogTop;
extern uint32_t TV_WriteLogCount;
extern uint32_t TV_WriteLogReplayCount;
extern uint32_t TV_WriteLogLiveAtStart;  // live entries the last build of the stack found
extern uint32_t TV_WriteLogFree;
extern void** TV_TaskLogStackPtr;
extern uint32_t TV_TaskLogMemoryStackPtr;  // top index
extern uint32_t TV_TaskLogMemoryMaxStackEntries;
extern uint32_t TV_TaskLogReplayCount;
extern uint32_t TV_TaskLogFreeCount;
extern void** TV_Log32Stack;
extern uint32_t TV_Log32Count;
extern uint32_t TV_Log32LiveCount;
extern uint32_t TV_Log32Free;

// Returns a write-log entry taken by a write to the free stack and clears its sector count.
void TV_FreeWriteLogEntry(TV_WRITE_LOG_ENTRY* entry);
// The entry of a write to the handle's array that ended: it stays live until a release pass has
// flushed the caches of the array's member disks, then goes back to the free stack.
void TV_RetireWriteLogEntry(TV_WRITE_LOG_ENTRY* entry, uint32_t handle);
// Starts a release pass over the entries retired so far, unless one runs or none is retired.
void TV_StartWriteLogRelease(void);
// Every disk's cache was flushed with no write in flight: the retired entries go at once.
void TV_ReleaseRetiredWriteLogEntries(void);
// Room for the retired entries of a write log of that many entries (none: 0).
void TV_ResetWriteLogRelease(uint32_t entries);
extern uint32_t TV_WriteLogRetiredCount;
// A write-back destage whose writes reached the members of its array (device key): it goes on at
// `resume` once a release pass flushed their caches, so its lines count clean only when on the
// media; with its status failed when the array cannot do without a disk whose flush failed, after
// the commit of that disk's element failures otherwise.
void TV_AwaitMemberFlush(TV_IOC* ioc, TV_IocCallback resume);
// The release pass's own IOC, taken at the start beside the periodic ones (null: a pass takes one
// from the pool).
extern TV_IOC* TV_ReleasePassIoc;
// Tries of a release pass, a second apart, before a disk whose flush keeps failing counts as one
// that lost what its cache held: longer than a hung command's time-out and retry, in which the
// disk refuses flushes but loses nothing.
#define TV_MEMBER_FLUSH_TRIES 90u
// Whether a member flush that already failed `failedTries` times has its last try now: the tries
// ran out, a STOP or SHUTDOWN is past its watchdog's bound, or no timer could space them.
bool TV_MemberFlushLastTry(uint32_t failedTries);
// Flushes the caches of the member disks of the marked arrays (one byte per handle), their task
// targets and copy peers, each disk once; the IOC then goes on at `done` with 1 or the first
// failure. Its flags and device key are the flushes'; its call arguments are kept.
void TV_FlushMembersOfArrays(TV_IOC* ioc, const uint8_t* marked, TV_IocCallback done);
// The live entries of the copy into the log's first slots, the others zeroed; the live count.
uint32_t TV_CompactWriteLog(uint32_t count, const TV_WRITE_LOG_ENTRY* copy);
uint32_t TV_CompactTaskLogs(uint32_t count, const TV_TASK_LOG* copy);
uint32_t TV_TaskLogEqual(const TV_TASK_LOG* a, const TV_TASK_LOG* b);
uint32_t TV_TaskLogEmpty(const TV_TASK_LOG* record);
// A free task log, zeroed with task kind 1; null when none is free.
TV_TASK_LOG* TV_GetTaskLog(void);
// 1 when a slot of start .. end - 1 holds the record (start 0: the replay count, end 0: top + 1).
uint32_t TV_TaskLogInFreeRange(const void* record, uint32_t start, uint32_t end);
void TV_FreeTaskLog(TV_TASK_LOG* record);
// Unmarks the task log of the handle's array; with free 1 also gives it back and unlinks it.
void TV_ClearTaskLog(uint32_t handle, uint32_t free);
// Zeroes the kept and handed-out records that name the handle.
void TV_ReleaseTaskLogsOfDevice(uint32_t handle);
// The checkpoint of the task of the IOC's array, built from the array and its transform record.
void TV_FillTaskLog(const TV_CoreLogicalDevice* array, TV_TASK_LOG* record, TV_TASK_LOG_IMAGE* image);
void TV_PackTaskLog(const TV_TASK_LOG* record, TV_TASK_LOG_IMAGE* image);
// The memory form of a packed image; the spare words and the u16s after the key bytes are 0.
void TV_UnpackTaskLog(const TV_TASK_LOG_IMAGE* image, TV_TASK_LOG* record);
uint32_t TV_ValidateTaskLog(const TV_TASK_LOG* record);
// The record's checksum made anew after a change of its fields.
void TV_SealTaskLog(TV_TASK_LOG* record);
uint32_t TV_TaskLogChecksumLegacy(const TV_TASK_LOG* record);
// Writes the checkpoint into the array's task log in the logging area; the IOC goes on through the
// callback-ready queue.
void TV_WriteTaskLog(TV_IOC* ioc);
// 1 when the task of the array has no region left.
uint32_t TV_DeviceRegionsDone(const TV_CoreLogicalDevice* array);
// Writes the task-log sector behind the capacity of the layout that carries the task's IO (zeros
// with Flags2 TV_IOC2_ZERO_DISK_LOG) from the sector buffer of the IOC's list; the IOC goes on with
// the write's status.
void TV_TransformDiskLogNextRegion(TV_IOC* ioc);
// Reads the task-log sector of the IOC's array and copies its first 112 bytes to the buffer at
// pCallArgs; writes zeros in its place (from the sector buffer of the IOC's list when it has one;
// an array without a task has the sector behind its own capacity cleared). The IOC goes on with
// the request's status.
void TV_ReadDiskTaskLog(TV_IOC* ioc);
void TV_ClearDiskTaskLog(TV_IOC* ioc);

// ---- Restart ---------------------------------------------------------------------------------------
// Set when a restart changed the configuration; the log replay commits and clears it.
extern uint32_t TV_RestartCommitPending;
// Resumes, restarts, finishes or drops the task of the IOC's array from its task log in the logging
// area (pTaskLog) and the one on disk: 1, 3 (not resumed), 10 (no target and no copy source),
// 29 (no array), 48 (no memory). The IOC's pCallArgs carries the disk log's buffer meanwhile.
void TV_RestartTask(TV_IOC* ioc);
// Whether an interrupted Restore can start again on its target: 0 no, 1 yes, 2 not here.
uint32_t TV_RestoreCompatible(uint32_t handle);
// 1, 29 (no array), 42 (offline) or 40 (a task is running).
uint32_t TV_CheckTaskActive(TV_IOC* ioc);
// Completes the task of the IOC's array without moving data: 1, 3 (no target), 29, or the working
// record's status.
uint32_t TV_CompleteTaskAtOnce(TV_IOC* ioc);
// Rewrites [Lba, Lba + SectorCount) of the IOC's array, widened to whole stripes and cut at its
// capacity, through its entry driver so that the members agree; the IOC goes on with the first
// failure, else 1.
void TV_ResyncRange(TV_IOC* ioc);

// ---- Task control ------------------------------------------------------------------------------
// The array that owns the task of a handle: the source of a copy pair for its target.
TV_CoreLogicalDevice* TV_GetTaskOwnerDevice(uint32_t handle);
// Milliseconds between two regions: by priority on SATA arrays, by the running tasks on NVMe.
uint32_t TV_TaskPriorityDelay(uint32_t priority);
uint32_t TV_TaskNVMeDelay(uint32_t runningTasks);
uint32_t TV_CountRunningTasks(void);
uint32_t TV_TaskRegionDelay(const TV_CoreLogicalDevice* array);
// TV_TASK_CONTINUE, TV_TASK_STOP or TV_TASK_REMOVE after a region of the array's task.
uint32_t TV_TaskContinueDecision(TV_CoreLogicalDevice* array);
uint32_t TV_CreateTaskDecision(const TV_CoreLogicalDevice* array);

// ---- The end of a task ---------------------------------------------------------------------------
// Frees the array's working record once, however many records name it.
void TV_FreeLogicalTransformStruct(TV_CoreLogicalDevice* array);
// The task's target takes the handle's slot; status is the last region's.
void TV_TransformUpdateDriver(uint32_t handle, uint32_t status);
// Drops the task and its target; the IOC's array stays and goes on through the callback queue.
void TV_RemoveTransformUpdateDriver(TV_IOC* ioc);
void TV_RemoveTaskDelayed(TV_IOC* ioc);
// Unlinks the copy pair of the handle's array.
void TV_CompleteCopyTaskStep(TV_IOC* ioc);
// Asks the task of the peer array to end; Status 1, 29 (unknown device) or 3 (no task).
void TV_RemoveLogicalDeviceTask(TV_IOC* ioc);
// The task state machine: entered with the start IOC in a state that is not one of its own; the
// start IOC is called back when the task has ended.
void TV_TransformLogicalDevice(TV_IOC* ioc);
// The region drivers by task kind (minus TV_TASK_TRANSFORM), for RAID5 ([0]) and other levels. A
// driver works through the open region and returns through the IOC's callback with its status.
extern TV_IocCallback TV_RegionDriverTable[TV_TASK_KINDS][2];
void TV_MoveDataNextRegion(TV_IOC* ioc);
void TV_CreateRaid10NextRegion(TV_IOC* ioc);
void TV_ParityNextRegion(TV_IOC* ioc);
void TV_MirrorCheckNextRegion(TV_IOC* ioc);
void TV_ZeroNextRegion(TV_IOC* ioc);
// Gives the IOC's device a new disk signature when its sector 0 carries a boot record; the IOC
// goes on with the last request's status (48 when no memory was had for the sector's copy).
void TV_RenewDiskSignature(TV_IOC* ioc);
// Writes zeros over [Lba, Lba + SectorCount) of the IOC's device through its entry driver (at most
// one segment of 16 KiB buffers, else 7); the IOC goes on with the write's status.
void TV_ZeroLogicalRange(TV_IOC* ioc);
// The data mover's child: its buffers zeroed; the write step run again.
void TV_ZeroMoveBuffers(TV_IOC* ioc);
// The sectors of one Zero piece (128 KiB).
uint32_t TV_ZeroUnit(const TV_CoreLogicalDevice* d);
void TV_RecoverRebuildRegion(TV_IOC* ioc);
// A restore's data-mover child whose read of [start, start + count) failed: the step is rebuilt
// element by element on the target, the sectors no member gives marked unreadable there; `done`
// then runs with the child's status (1, or the failure that ends the region). False, with nothing
// started, when the layout or the step is not one this handles.
bool TV_RestoreStepByElement(TV_IOC* c, uint64_t start, uint32_t count, TV_IocCallback done);
// Tasks that wait for a paused core go on (called when the pause ends).
void TV_ResumeWaitingTasks(void);
extern TV_IOC* TV_TaskRestartWaitHead;

// ---- Task start ------------------------------------------------------------------------------------
// Management write commands 8 (transform) and 35 (copy link) on the command IOC: the task started,
// or the status why not (7 entries outside the block, 29, 40, 42, 48, or the target builders').
void TV_TransformDevice(TV_IOC* command);
// The transform request (244 bytes + 20 per new member) from the command's parameters (from byte 32).
void TV_CopyTransformRequest(void* request, const void* parameters);
// The builders of a transform target and of a copy pair, and the size a transform can reach.
uint32_t TV_CreateTransformRaidArray(const void* request);
// The size query writes its answer into the request and the reply (the query block's parameters).
uint32_t TV_CalculateTransformMaxSize(const void* request, void* reply);
uint32_t TV_StartCopyLink(const void* request);
// Maps the request of the IOC (RequestKind, pCallArgs) to a task, builds its target and starts it;
// status 1, 3 (no target), 47 (a restore without spare), 48 (no memory).
void TV_SetupTransform(TV_IOC* ioc);
// Hands the task of the IOC's array to the engine; status 1 or 43, with the wait-for-end mark the
// task's status once it has ended.
void TV_StartTransform(TV_IOC* ioc);
uint32_t TV_AllocTransformStruct(TV_CoreLogicalDevice* array);
void TV_BuildTransformMaps(TV_CoreLogicalDevice* array);
void TV_SetupTaskRegion(TV_CoreLogicalDevice* array);
// 1, 29 (no array), 42 (offline) or 40 (a task is active or pending).
uint32_t TV_CheckTaskAllowed(TV_IOC* ioc);
// The test of the management Check, Check Bitmap and Create requests (request code in pCallArgs):
// 1, 29, 40, 41 (a check of an array with a failed element), 42 or 43 (nothing to verify).
uint32_t TV_CheckVerifyAllowed(TV_IOC* ioc);
void TV_ClearBasPause(uint32_t handle);
// The target of a create, check, zero or restore task; 1 when the array has a valid one.
uint32_t TV_CreateTransformDevice(TV_CoreLogicalDevice* array, uint32_t useGlobalSpares);
uint32_t TV_CreateTransformProtectDevice(TV_CoreLogicalDevice* array);
// Puts spare extents in place of the target's missing elements; the number replaced.
uint32_t TV_ReplaceMissingElements(TV_CoreLogicalDevice* array, TV_CoreLogicalDevice* target, uint32_t useGlobalSpares);
// The region planners; a planner that cannot plan the task sets the IOC's status.
void TV_PlanNextRegion(TV_IOC* ioc);
void TV_PlanNextRegionUp(TV_IOC* ioc);
void TV_PlanNextRegionStripeUp(TV_IOC* ioc);
void TV_PlanNextRegionDown(TV_IOC* ioc);
void TV_PlanNextRegionStripeDown(TV_IOC* ioc);
void TV_CompleteCopyTask(uint32_t handle);
// Build the stacks over the logs their descriptors name (the stack arrays are allocated).
void TV_InitWriteLogStack(TV_LOG_DESCRIPTOR* descriptor);
void TV_InitTaskLogStack(TV_LOG_DESCRIPTOR* descriptor);
void TV_InitLog32Stack(TV_LOG_DESCRIPTOR* descriptor);
// Zeroes every entry of the write log, the task logs and the third log and fills their free-slot
// stacks again (the management quiesce).
void TV_EmptyPersistentLogs(void);
// ---- Logical bitmap ---------------------------------------------------------------------------
// One bit per region of the array (BitmapRegionSize sectors), least significant bit first; the
// whole block lives on the first element of the first span, 64 KiB into its reserved region.
#define TV_BITMAP_CLEAR 0x400000u       // Flags2 of TV_SetLogicalBitmap: clear instead of set
#define TV_BITMAP_TIB_UNITS 0x2000000u  // Flags2: the count is in units of 2^40 bytes
uint32_t TV_LogicalBitmapBytes(uint64_t capacity, uint32_t is4K);
uint64_t TV_LogicalBitmapRegionSize(TV_CoreLogicalDevice* array);
void TV_MarkBitmapRange(TV_CoreLogicalDevice* array, uint64_t lba, uint64_t count);
void TV_CleanBitmapRange(TV_CoreLogicalDevice* array, uint64_t lba, uint64_t count);
// A zeroed bitmap for the capacity (an old one is freed first); without memory the array keeps
// none and bit 0 of ArrayFlags stays as it was.
void TV_SetupLogicalBitmap(TV_CoreLogicalDevice* array, uint64_t capacity);
// Reads the bitmap of the IOC's array (pLd) from its place on disk into its block; resumes the
// caller through the callback queue. A read that fails sets every bit and ArrayFlags 0x4.
void TV_FlushLogicalBitmap(TV_IOC* ioc);
// Zeroes and writes the bitmaps of the IOC's array, its target and its copy peer.
void TV_ClearTaskBitmaps(TV_IOC* ioc);
// Writes the block of the IOC's task target, bits unchanged, to that layout's first element.
void TV_WriteKeptTaskBitmap(TV_IOC* ioc);
// 1 when a bit covering [start, start + count) of the IOC's array (pLd) is set (a count of
// TV_BITMAP_WHOLE_DEVICE: up to the capacity); 0 without a bitmap.
uint32_t TV_BitmapRegionDirty(TV_IOC* ioc, uint64_t start, uint64_t count);
#define TV_BITMAP_WHOLE_DEVICE 0xFFFFFFFFull
// With a write IOC writes the per-array record of the IOC's array (pLd); with a read IOC reads
// its sector into the IOC's list. The IOC continues with the request's status.
void TV_WriteArrayScanRecord(TV_IOC* ioc);
// 1 when some usable array runs a task.
uint32_t TV_IsAnyTaskRunning(void);
// Every running task of a usable array was asked to shut down and is still ending.
uint32_t TV_RunningTasksAllEnding(void);
void TV_ConfigUpdateAllDriver(void);
void TV_RestartCopyLinks(void);
uint16_t TV_GetSourceDeviceHandle(TV_CoreLogicalDevice* array);
void TV_ShutdownLogicalDeviceTask(TV_IOC* ioc, uint32_t keepTaskLog);
// Log replay of init and rescan; resumes the IOC.
void TV_FlushLogs(TV_IOC* ioc);
void TV_FastClearTouchedMaps(TV_IOC* ioc);
// A Zero task's step on a volume at an element offset: the sectors every element that reaches the
// offset still has (at most 10 MiB), with the count of those elements; 0 for other arrays.
uint32_t TV_GetVolumeZeroLimit(TV_CoreLogicalDevice* array, uint64_t lba, uint32_t* count);
void TV_FreeLogicalBitmap(TV_CoreLogicalDevice* array);
