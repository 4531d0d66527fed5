// Array management as the core uses it: the management command block, the channel tables that
// pair a management write with the read that follows it, the write-status ring, and the services
// of array management that the core, the configuration store and the controller layer call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv/ioc.h"
#include "tv/model.h"

// ---- Management command block ------------------------------------------------------------------
#define TV_CONFIG_COMMAND_BYTES 1024u       // the copies the controller layer builds
#define TV_CONFIG_COMMAND_MAX_BYTES 65536u  // what a management write may carry
#define TV_CONFIG_PARAMETERS_OFFSET 32u
#define TV_CONFIG_API_MAJOR 2u
#define TV_CONFIG_API_MINOR 1u

struct __attribute__((packed)) TV_CONFIG_COMMAND {
  int32_t Command;
  uint32_t ChannelId;  // write command 1 registers its read command under it
  uint64_t GenerationNumber;
  uint32_t Flags;
  uint32_t Reserved;
  uint32_t ApiMajor;
  uint32_t ApiMinor;
  uint8_t Parameters[TV_CONFIG_COMMAND_BYTES - TV_CONFIG_PARAMETERS_OFFSET];
};
static_assert(sizeof(TV_CONFIG_COMMAND) == TV_CONFIG_COMMAND_BYTES);
static_assert(offsetof(TV_CONFIG_COMMAND, GenerationNumber) == 8 && offsetof(TV_CONFIG_COMMAND, ApiMajor) == 24);
static_assert(offsetof(TV_CONFIG_COMMAND, Parameters) == TV_CONFIG_PARAMETERS_OFFSET);

// Generation of a block that asks for no generation check; the management application uses the
// same value.
#define TV_CONFIG_WILDCARD_GENERATION 0xFFFFFFFFFFFFFFFFull

// Write commands
#define TV_CMD_WRITE_PART_OF_READ 1
#define TV_CMD_CREATE_DEVICE 2
#define TV_CMD_DELETE_DEVICE 3
#define TV_CMD_INITIALIZE_DEVICE_LIST 4
#define TV_CMD_MANAGE_DEVICE 7
#define TV_CMD_TRANSFORM_DEVICE 8
#define TV_CMD_INJECT_DRIVE_ERROR 9
#define TV_CMD_DRIVE_LETTER 10
#define TV_CMD_SET_INJECTION_POINT 12
#define TV_CMD_SET_INJECTION_POINT_BBR 13
#define TV_CMD_SPLIT_MIRROR 14
#define TV_CMD_UPDATE_CONFIG 15
#define TV_CMD_RESCAN 16
#define TV_CMD_QUIESCE 18
#define TV_CMD_DEFERRED_PRINT_OFF 19
#define TV_CMD_DEFERRED_PRINT_ON 20
#define TV_CMD_DEFERRED_PRINT_MARK 21
#define TV_CMD_DEFERRED_PRINT_RESET 22
#define TV_CMD_CHECK_MEMORY 23
#define TV_CMD_SET_CONTROLLER_STATUS 28
#define TV_CMD_MANAGE_PHYSICAL_DEVICE 29
#define TV_CMD_CONFIG_SHUTDOWN 30
#define TV_CMD_SET_INJECTION_POINT_MEM 32
#define TV_CMD_TRANSFORM_DEVICE_ONLINE 35
#define TV_CMD_RESTORE_PREVIOUS_CONFIG 36
#define TV_CMD_UPDATE_CONTROLLER_FIRMWARE 37
#define TV_CMD_POST_EVENT 39
#define TV_CMD_CHECK_CONTROLLER 41
#define TV_CMD_STORE_REQUEST_BLOCK 43
#define TV_CMD_WRITE_PHYSICAL_DEVICE 44
#define TV_CMD_BUZZ_ON 47
#define TV_CMD_BUZZ_OFF 48
#define TV_CMD_CONTROLLER_COMMAND 49
#define TV_CMD_UPDATE_DRIVE_FIRMWARE 50
// Read commands
#define TV_CMD_GET_CONFIG_INFO 4096
#define TV_CMD_GET_EVENTS 4098
#define TV_CMD_READ_REFUSED_NO_CHANNEL 4100
#define TV_CMD_CONFIG_READ_TRANSFORM 4108
#define TV_CMD_CONFIG_READ_CREATE 4109
#define TV_CMD_GET_SMARTLOG_DATA 4116
#define TV_CMD_READ_CONTROLLER_FIRMWARE 4117
#define TV_CMD_GET_WRITE_STATUS 4118
#define TV_CMD_READ_USER_DATA 4120
#define TV_CMD_READ_PHYSICAL_DEVICE 4121
#define TV_CMD_READ_REFUSED 4122
#define TV_CMD_PHYSICAL_DEVICE_COMMAND_IN 4124
#define TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT 4125

#define TV_EVENT_RESCAN_REQUESTED 1012

// Statuses of the management protocol (the engine's shared ones are in tv/ioc.h).
#define TV_STATUS_UNKNOWN_WRITE_COMMAND 22u
#define TV_STATUS_STALE_GENERATION 38u  // or logical-device support off
#define TV_STATUS_CONFIG_HELD 39u       // the configuration hold is in force
#define TV_STATUS_COMMAND_REFUSED 43u
#define TV_STATUS_API_VERSION 61u

// States of TV_CoreConfigIo, in the order a request meets them.
#define TV_CONFIG_STATE_START 101u
#define TV_CONFIG_FINISH_GET_IOC 102u
#define TV_CONFIG_ASSEMBLE_CONFIG_HANDLES 103u
#define TV_CONFIG_FINISH_DMA 104u
#define TV_CONFIG_TRANSFER_WRITE_COMMAND 105u
#define TV_CONFIG_DECODE_WRITE_COMMAND 106u
#define TV_CONFIG_WRITE_STATUS_REPLY 156u
#define TV_CONFIG_POST_CHECK_LOCK 146u
#define TV_CONFIG_POST_CHECK_RELEASE 143u
#define TV_CONFIG_POST_CHECK_DONE 147u
#define TV_CONFIG_STATE_LAST 276u
// The wait-for-end mark (Flags2) of a command whose block has Flags set.
#define TV_IOC2_WAIT_FOR_END 0x40000000u

// ---- Channel tables ----------------------------------------------------------------------------
struct TV_CONFIG_CHANNEL_SLOT {
  uint32_t ChannelId;  // 0 = free
  uint32_t Sequence;   // the table's Sequence at registration
  void* pRequest;      // copy of the registered read request, from TV_MALLOC
};
static_assert(sizeof(TV_CONFIG_CHANNEL_SLOT) == 16);

struct TV_CONFIG_CHANNEL_TABLE {
  uint32_t SlotCount;
  uint32_t Sequence;  // running registration number, 1 at start
  uint32_t LastChannelId;
  TV_CONFIG_CHANNEL_SLOT* pSlots;
};

#define TV_CONFIG_CHANNEL_SLOTS 20
#define TV_READ_REQUEST_BYTES 172u
#define TV_READ_REQUEST_BYTES_4116 16556u
#define TV_CHANNEL_ID_STEP 16u
#define TV_CHANNEL_ID_LIMIT 0x800000u

extern TV_CONFIG_CHANNEL_TABLE TV_ConfigChannels;  // the core's own table

void TV_ConfigChannelTableInit(TV_CONFIG_CHANNEL_TABLE* table, TV_CONFIG_CHANNEL_SLOT* slots, uint32_t count);
// Registers a copy of a read request under channelId. availableBytes is what the management write
// carried from the request's first byte on; a request that claims more is refused with 48.
// Returns 1, 23 (channelId already registered) or 48 (no slots, no free slot, too large, no memory).
uint32_t TV_ConfigChannelAdd(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId, const void* request,
                             uint16_t requestAreaId, uint32_t availableBytes);
void TV_ConfigChannelRemove(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId);
// The next channel ID of a READ at LBA 0: multiples of 16 below 0x800000, wrapping to 16.
uint32_t TV_ConfigNextChannelId(TV_CONFIG_CHANNEL_TABLE* table);

// ---- Write-status ring -------------------------------------------------------------------------
struct __attribute__((packed)) TV_CONFIG_WRITE_STATUS {
  uint64_t Generation;
  uint32_t Status;
};
static_assert(sizeof(TV_CONFIG_WRITE_STATUS) == 12);

#define TV_WRITE_STATUS_ENTRIES 32
extern TV_CONFIG_WRITE_STATUS TV_ConfigWriteStatusRing[TV_WRITE_STATUS_ENTRIES];
void TV_ConfigWriteStatusReset(void);  // every entry {0, 1}
void TV_ConfigRecordWriteStatus(uint64_t generation, uint32_t status);

// ---- Management command processor ---------------------------------------------------------------
// A handler gets the command IOC with State set to its command's finish state and Callback to
// TV_CoreConfigIo, and ends the command by setting Status and calling the callback. A write's
// block (64 KiB, zero past what was written) is the command IOC's only list entry; a read's
// pCallArgs points at its registered read request, and the IOC carries the request's list,
// count and cursor. The processor owns that request copy through the list's user area until the
// command ends: a handler leaves the user area alone.
typedef void (*TV_ConfigHandler)(TV_IOC* command);
// Fills a read reply of ReplyBytes into one 16 KiB buffer; returns the status.
typedef uint32_t (*TV_ConfigReplyFill)(TV_IOC* command, const uint8_t* readRequest, uint8_t* reply);

enum TV_ConfigRowKind : uint8_t {
  TV_CONFIG_ROW_HANDLER,     // the handler runs to the finish state; none yet: 22 (writes), 20 (reads)
  TV_CONFIG_ROW_REGISTER,    // write 1
  TV_CONFIG_ROW_DONE,        // Done gives the status at once
  TV_CONFIG_ROW_DONE_REPORT, // completes, then reports memory leaks
  TV_CONFIG_ROW_CONTROLLER,  // a controller of TV_ControllerRecords, then the handler
  TV_CONFIG_ROW_PAUSE_DELETE,
  TV_CONFIG_ROW_PAUSE_INITIALIZE,
  TV_CONFIG_ROW_PAUSE_TRANSFORM,
  TV_CONFIG_ROW_REFUSED,     // reads: Status at once
  TV_CONFIG_ROW_REPLY,       // reads: Fill into a buffer, then moved to the request
};

struct TV_ConfigWriteRow {
  int32_t Command;
  TV_ConfigRowKind Kind;
  uint16_t FinishState;
  TV_ConfigHandler Handler;
  uint32_t (*Done)(const TV_CONFIG_COMMAND* block, uint32_t receivedBytes);
};

struct TV_ConfigReadRow {
  uint32_t Command;
  TV_ConfigRowKind Kind;
  uint16_t State;  // finish state of a handler; state of a reply's fill
  uint32_t Status;      // refused reads
  uint32_t ReplyBytes;  // replies
  TV_ConfigHandler Handler;
  TV_ConfigReplyFill Fill;
};

// The bytes a write command's block holds from the write: the rest of the 64 KiB is zero.
uint32_t TV_ConfigWrittenBytes(const TV_IOC* command);
// The row of a command code; null for a code the processor does not know.
TV_ConfigWriteRow* TV_ConfigWriteRowOf(int32_t command);
TV_ConfigReadRow* TV_ConfigReadRowOf(uint32_t command);
// The pause sequences of writes 3, 4 and 8 (the adapter paused at dispatch through the adapter
// layer's hooks), and the finish's share of write 8: the last such command to finish resumes.
void TV_ConfigStartPausedCommand(TV_IOC* command, const TV_ConfigWriteRow* row);
uint32_t TV_ConfigTakeResumeAtFinish(TV_IOC* command);

extern uint64_t TV_LastConfigGeneration;  // of the last decoded block
// Write 8 commands that paused the adapter and have not finished; the last to finish resumes it
// 1500 time units later.
extern uint32_t TV_ConfigResumePending;
extern uint32_t TV_RescanResumeWanted;     // write 3 started: the next bus rescan resumes the adapter
extern uint32_t TV_ResumeAfterInitialize;  // write 4 started: the device-list initialisation resumes it
extern void* TV_StoredRequestBlock;        // of write 43, read once by read 4120
extern uint32_t TV_StoredRequestBytes;
void TV_ResetManagementState(void);

// Frees the slot of channelId and gives its request copy to the caller (null when none).
void* TV_ConfigChannelTake(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId);

// ---- Services of array management --------------------------------------------------------------
// The management command processor: called by TV_PerformIo for the control handle with State 101;
// completes the request through its saved Callback with Status set.
void TV_CoreConfigIo(TV_IOC* ioc);
// Drains, flushes and re-enables the array of the low 16 bits of DeviceKey; completes through
// Callback with Status (1 on success).
void TV_DrainFlushLogicalDevice(TV_IOC* ioc);
// Steps on a drained array of the IOC's DeviceKey (low 16 bits), the new value from the u32 at
// offset 28 of the request: status 1, 40 (the array has a task), 29 (no array), 48 (no memory);
// the preferred element 7 when it passes the elements per span (held requests released either way).
void TV_SetLogicalCachePolicy(TV_IOC* ioc, const void* request);
// Option bits := w | (bits & ~(w >> 16)); 0x4000000 in w posts 1116/1117, 0x2000000 1136/1135.
void TV_SetLogicalOptions(TV_IOC* ioc, const void* request);
void TV_SetPreferElement(TV_IOC* ioc, const void* request);
// Brings the elements of present disks back online (the target's too during a task): 1, or 3
// when the array or its target stays offline, 29 without array.
void TV_ForceLogicalOnline(TV_IOC* ioc);
// Removes the task of an array whose task does not run, under the configuration write lock (taken
// unless the IOC's line holds it): status 1.
void TV_RemoveTaskNow(TV_IOC* ioc);
// Drains the IOC's array, writes its cache back, flushes its members' disk caches and clears its
// whole touched map (in memory and on disk); the IOC goes on with the first failure, else 1.
void TV_DrainClearTouchedMap(TV_IOC* ioc);
// Sends the caller's data as a 1 KiB controller command block; Status = the command's status,
// then the saved State and Callback are restored and called.
void TV_ControllerCommandFromBuffer(TV_IOC* ioc);
// Drains the array of the IOC's Handle (both arrays of a copy pair) and resumes the IOC, with its
// State and Callback restored, when nothing counted is in flight: status 1, or 48 without memory.
// The hold drivers stay in the row until the caller reinstalls the drivers and releases.
void TV_DrainLogicalDevice(TV_IOC* ioc);
// Before a drain of the array `handle` (both arrays of a copy pair): while another drain holds it
// (one still waiting when `waitingOnly`, else its hold too), the IOC looks again every 100 ms on
// the adapter timer, its Callback set to `again`, and true is returned. Past the bound that
// drain's wait is ended, past twice the bound the array is taken as it is, each with event 1185
// kind 3. False: drain now. `looks` counts the looks, 0 at the first.
bool TV_WaitForOtherDrain(TV_IOC* ioc, uint32_t handle, uint64_t* looks, bool waitingOnly, TV_IocCallback again);
// Resumes the adapter's owned pause through the adapter layer, then frees the IOC: the delayed
// end of write 8 and of a rescan after an NVMe hot-plug.
void TV_ConfigResumeStorPort(TV_IOC* ioc);
// Runs the conflict check of every array that kept a pending version; resumes the caller.
void TV_CheckConflictAllDevices(TV_IOC* ioc);
void TV_CheckConflict(TV_IOC* ioc);
// 0x4000 enables, 0x4001 disables the disk's write cache; 3 for a bad key, disk or command.
uint32_t TV_UpdateDiskWriteCachePolicy(const TV_DeviceKey* key, uint32_t command, uint32_t keep);
// Flushes the disk's cache when the IOC carries the flush flag; resumes the caller with the status.
void TV_FlushPhysicalDeviceCache(TV_IOC* ioc);
void TV_SetPhysicalDeviceFeatures(TV_IOC* ioc);
// Write command 29: LED, log, SMART, self-test and reset subcommands go to the controller layer of
// the disk's route as they are; the others through the feature update.
void TV_ManagePhysicalDevice(TV_IOC* command);
void TV_DriveCommandWithFeatureUpdate(TV_IOC* command);
// Management read of the whole configuration.
void TV_GetConfigInfo(TV_IOC* ioc);
// Starts a restore task when the array needs and can take one; resumes through the callback queue.
void TV_CheckRebuild(TV_IOC* ioc);
void TV_CheckRebuildAll(TV_IOC* ioc);
void TV_ClearBasPauseAll(void);
// 1 when the array's dedicated-spare table held the key's disk and it was removed.
uint32_t TV_DeleteSpareEntry(TV_CoreLogicalDevice* array, const TV_DeviceKey* key, uint32_t postEvent);
uint64_t TV_GetFirstElementSize(TV_CoreLogicalDevice* array);
