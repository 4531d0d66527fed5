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

// Write commands
#define TV_CMD_WRITE_PART_OF_READ 1
#define TV_CMD_SET_INJECTION_POINT 12
#define TV_CMD_SET_INJECTION_POINT_BBR 13
#define TV_CMD_RESCAN 16
#define TV_CMD_MANAGE_PHYSICAL_DEVICE 29
#define TV_CMD_SET_INJECTION_POINT_MEM 32
#define TV_CMD_RESTORE_PREVIOUS_CONFIG 36
#define TV_CMD_WRITE_PHYSICAL_DEVICE 44
// Read commands
#define TV_CMD_READ_PHYSICAL_DEVICE 4121

#define TV_EVENT_RESCAN_REQUESTED 1012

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

// ---- State kept by array management ------------------------------------------------------------
extern uint32_t TV_AltHostMode;  // 1 while the configuration is written for another host
extern uint64_t TV_AltHostSerial;
extern uint32_t TV_ConfigHold;  // 1: TV_UpdateConfig writes nothing

// ---- Services of array management --------------------------------------------------------------
// The management command processor: called by TV_PerformIo for the control handle with State 101;
// completes the request through its saved Callback with Status set.
void TV_CoreConfigIo(TV_IOC* ioc);
// Drains, flushes and re-enables the array of the low 16 bits of DeviceKey; completes through
// Callback with Status (1 on success).
void TV_DrainFlushLogicalDevice(TV_IOC* ioc);
// Sends the caller's data as a 1 KiB controller command block; Status = the command's status,
// then the saved State and Callback are restored and called.
void TV_ControllerCommandFromBuffer(TV_IOC* ioc);
// Drains the array of the IOC's Handle (both arrays of a copy pair) and resumes the IOC, with its
// State and Callback restored, when nothing counted is in flight: status 1, or 48 without memory.
// The hold drivers stay in the row until the caller reinstalls the drivers and releases.
void TV_DrainLogicalDevice(TV_IOC* ioc);
// Continues an IOC after a rescan that followed an NVMe hot-plug; frees the IOC.
void TV_ConfigResumeStorPort(TV_IOC* ioc);
// Runs the conflict check of every array that kept a pending version; resumes the caller.
void TV_CheckConflictAllDevices(TV_IOC* ioc);
void TV_CheckConflict(TV_IOC* ioc);
// 0x4000 enables, 0x4001 disables the disk's write cache; 3 for a bad key, disk or command.
uint32_t TV_UpdateDiskWriteCachePolicy(const TV_DeviceKey* key, uint32_t command, uint32_t keep);
// Flushes the disk's cache when the IOC carries the flush flag; resumes the caller with the status.
void TV_FlushPhysicalDeviceCache(TV_IOC* ioc);
void TV_SetPhysicalDeviceFeatures(TV_IOC* ioc);
// Management read of the whole configuration.
void TV_GetConfigInfo(TV_IOC* ioc);
// Starts a restore task when the array needs and can take one; resumes through the callback queue.
void TV_CheckRebuild(TV_IOC* ioc);
void TV_CheckRebuildAll(TV_IOC* ioc);
void TV_ClearBasPauseAll(void);
// 1 when the array's dedicated-spare table held the key's disk and it was removed.
uint32_t TV_DeleteSpareEntry(TV_CoreLogicalDevice* array, const TV_DeviceKey* key, uint32_t postEvent);
uint64_t TV_GetFirstElementSize(TV_CoreLogicalDevice* array);
