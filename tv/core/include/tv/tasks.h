// Background tasks as the core uses them: the array scan, touched maps, logical bitmaps, the
// persistent logs and the task state machine, with the records the core reads of them.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/model.h"

#define TV_TASK_NONE 0u
#define TV_TASK_TRANSFORM 21332u
#define TV_TASK_CREATE 21333u
#define TV_TASK_CHECK 21334u
#define TV_TASK_COPY 21335u
#define TV_TASK_RESTORE 21336u
#define TV_TASK_CHECK_BITMAP 21337u
#define TV_TASK_ZERO 21339u
#define TV_TASK_RUNNING 41377u  // task marker while a task runs; also the running task status
#define TV_TASK_COMPLETED 41382u
#define TV_TASK_SCAN_RUNNING 0xA1A9u

// One write-log record in the logging area.
struct __attribute__((packed)) TV_WRITE_LOG_ENTRY {
  uint64_t LogicalDeviceUid;
  uint64_t Lba;
  uint32_t SectorCount;  // non-zero: in use
};
static_assert(sizeof(TV_WRITE_LOG_ENTRY) == 20);

// The working record of a running task, hung from the array while the task runs: the region in
// work, and the sizes the level rules read and plan.
struct TV_TRANSFORM_STRUCT {
  uint64_t RegionStartLba;  // the region in work; also the task's position
  uint32_t RegionSize;      // sectors; all ones: to the end of the array
  uint32_t StepSectorCount;   // the piece size, in three copies
  uint32_t IoSectorCount;
  uint32_t PieceSectorCount;
  uint32_t NextRegionSectorCount;  // the planned region the distribution splits
  uint32_t StripeLimitA;           // the piece count, in two copies
  uint32_t StripeLimitB;
  uint32_t TargetStripeSectors;    // the granule: one full stripe of the target
  uint32_t TargetDataWidth;        // the stripe unit of a parity target
  uint64_t TargetCapacity;         // the task's total count
};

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
// Sets the logical-bitmap bits of a host write's range, restores LineLba and SectorCount from the
// saved fields and resumes the caller's continuation.
void TV_SetLogicalBitmap(TV_IOC* ioc);
void TV_FreeWriteLogEntry(TV_WRITE_LOG_ENTRY* entry);
// The free stack of write-log entries: slots up to TV_WriteLogTop hold free entries, the top one
// is taken next; TV_WriteLogFree of them are free.
extern TV_WRITE_LOG_ENTRY** TV_WriteLogStack;
extern uint32_t TV_WriteLogTop;
extern uint32_t TV_WriteLogFree;
// The pointer stacks of the task logs and the third log (one slot per record, allocated by the
// logging area's set-up).
extern void** TV_TaskLogStackPtr;
extern void** TV_Log32Stack;
// Asks the task of the peer array to end; Status 1, 29 (unknown device) or 3 (no task).
void TV_RemoveLogicalDeviceTask(TV_IOC* ioc);
// The task state machine.
void TV_TransformLogicalDevice(TV_IOC* ioc);
void TV_CompleteCopyTask(TV_CoreLogicalDevice* source, TV_CoreLogicalDevice* target);
// Build the stacks over the logs their descriptors name (the stack arrays are allocated).
void TV_InitWriteLogStack(TV_LOG_DESCRIPTOR* descriptor);
void TV_InitTaskLogStack(TV_LOG_DESCRIPTOR* descriptor);
void TV_InitLog32Stack(TV_LOG_DESCRIPTOR* descriptor);
// Zeroes every entry of the write log, the task logs and the third log and fills their free-slot
// stacks again (the management quiesce).
void TV_EmptyPersistentLogs(void);
// A zeroed bitmap for the capacity (an old one is freed first); without memory the array keeps
// none and bit 0 of ArrayFlags stays as it was.
void TV_SetupLogicalBitmap(TV_CoreLogicalDevice* array, uint64_t capacity);
// Reads the bitmap of the IOC's array (pLd) from its place on disk into its block; resumes the
// caller through the callback queue.
void TV_ReadLogicalBitmap(TV_IOC* ioc);
// 1 when a bit covering [start, start + count) of the IOC's array (pLd) is set (a count of
// TV_BITMAP_WHOLE_DEVICE: up to the capacity); 0 without a bitmap.
uint32_t TV_BitmapRegionDirty(TV_IOC* ioc, uint64_t start, uint64_t count);
#define TV_BITMAP_WHOLE_DEVICE 0xFFFFFFFFull
// With a write IOC writes the per-array record of the IOC's array (pLd); with a read IOC reads
// its sector into the IOC's list. The IOC continues with the request's status.
void TV_WriteArrayScanRecord(TV_IOC* ioc);
// 1 when some usable array runs a task.
uint32_t TV_IsAnyTaskRunning(void);
void TV_ConfigUpdateAllDriver(void);
void TV_RestartCopyLinks(void);
uint16_t TV_GetSourceDeviceHandle(TV_CoreLogicalDevice* array);
void TV_ShutdownLogicalDeviceTask(TV_IOC* ioc, uint32_t keepTaskLog);
// Log replay of init and rescan; resumes the IOC.
void TV_FlushLogs(TV_IOC* ioc);
void TV_FastClearTouchedMaps(TV_IOC* ioc);
uint32_t TV_GetVolumeZeroLimit(TV_CoreLogicalDevice* array, uint64_t lba, uint32_t* count);
void TV_FreeLogicalBitmap(TV_CoreLogicalDevice* array);
