// Array management proper: the free extents of member disks and the placement of new elements,
// the creation of arrays (write command 2 and the size query of read 4109), dedicated and global
// spares, the disks' write-cache policy, and the configuration reads, commit and restore.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/model.h"

// Statuses of creation and of the spare commands.
#define TV_STATUS_DUPLICATE_DEVICES 44u
#define TV_STATUS_NO_SPACE 45u
#define TV_STATUS_NO_HANDLE 46u
#define TV_STATUS_NOT_MEMBER_DISK 55u
#define TV_STATUS_NO_STATE 75u
#define TV_STATUS_SMART_ERROR 76u

// Element flags of a freshly placed element.
#define TV_ELEMENT_NEW_EXTENT 0x40000u

// ---- Free extents --------------------------------------------------------------------------------
// {0, 0}: nothing found; a zero count with a start: the largest free extent is under one MiB.
struct TV_FreeExtent {
  uint64_t Start;
  uint64_t Count;
};

struct TV_FreeSpaceSurvey {
  uint64_t LargestMax, LargestMin;
  uint64_t VolumeFreeSum, VolumeGrowSum;
  uint64_t GrowRoomMax, GrowRoomMin;
  uint64_t ExtentMax, ExtentMin;
};

// Each finder builds the disk's free-space map afresh and drops it; a map that cannot be had
// shows no free extent.
TV_FreeExtent TV_FindLargestFreeExtent(const TV_DeviceKey* key);
TV_FreeExtent TV_FindFreeExtentAt(const TV_DeviceKey* key, uint64_t start);
TV_FreeExtent TV_FindFreeExtentAtOfSize(const TV_DeviceKey* key, uint64_t start, uint64_t count);
TV_FreeExtent TV_FindFirstFitExtent(const TV_DeviceKey* key, uint64_t count);
// Places one element: out holds the extent taken, {0, 0} (element untouched) when none was had.
TV_FreeExtent* TV_AllocateElementExtent(TV_FreeExtent* out, const TV_DeviceKey* key, TV_CoreLogicalElement* element,
                                        uint64_t extentCount, uint64_t dataCount, uint32_t offsetKind, uint32_t level);
// Members: the elements of newDevice when given, else entries span x elementsPerSpan + element of
// the list. source and newDevice may be null.
void TV_SurveyFreeSpace(const TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* newDevice,
                        const TV_DeviceKey* list, TV_FreeSpaceSurvey* survey, uint32_t spans,
                        uint32_t elementsPerSpan, uint32_t level);
uint64_t TV_SizeAfterDistributedSpares(uint32_t level, uint32_t spans, uint32_t elementsPerSpan, uint32_t autoFlag,
                                       uint32_t protect, uint64_t size);

// ---- Array creation ------------------------------------------------------------------------------
#define TV_CREATE_AUTO_PROTECT 0x1u
#define TV_CREATE_OPTION_NO_SCAN 0x400u
#define TV_CREATE_NO_TASK 0x1000u
#define TV_CREATE_SIZE_QUERY 0x2000u
#define TV_CREATE_NO_ZERO 0x4000u
#define TV_CREATE_HIDDEN 0x8000u
#define TV_CREATE_ZERO_TASK 0x10000u

#define TV_POLICY_DISK_CACHE_ON 0x1000000u
#define TV_POLICY_DISK_CACHE_OFF 0x2000000u
#define TV_POLICY_DISK_CACHE_DEFAULT 0x4000000u
#define TV_POLICY_DISK_CACHE_BITS 0x7000000u
#define TV_POLICY_ARRAY_CACHE_BITS 0xC0000000u  // the array's own policy: write-back, read-ahead

#define TV_CREATE_MAX_SPARES 8u
#define TV_CREATE_HOST_SPARES 4u          // spare entries that fit before the device entries
#define TV_CREATE_SPARES_AT 88u           // in the parameters
#define TV_CREATE_DEVICES_AT 152u
#define TV_CREATE_ENTRY_BYTES 16u

// The create request built from write 2's parameters.
struct __attribute__((packed)) TV_CoreCreateLogicalDevice {
  uint32_t Unused;
  uint32_t Level;
  uint32_t DeviceCount;
  uint32_t SpareCount;
  uint32_t Policy;
  uint32_t CreateFlags;
  uint64_t SizeMiB;
  uint64_t DeviceId;
  uint32_t SpanCount;
  uint32_t ElementsPerSpan;
  uint32_t ProtectLevel;
  uint32_t PreferredElement;
  uint32_t Priority;
  uint8_t HostData[32];
  uint64_t CreatedId;
  uint16_t CreatedHandle;
  uint16_t CreatedSubId;
  uint32_t CreatedWord;
  uint32_t Output;
  TV_DeviceKey Spares[TV_CREATE_MAX_SPARES];
  TV_DeviceKey Devices[1];  // DeviceCount entries
};
static_assert(__builtin_offsetof(TV_CoreCreateLogicalDevice, SizeMiB) == 24);
static_assert(__builtin_offsetof(TV_CoreCreateLogicalDevice, HostData) == 60);
static_assert(__builtin_offsetof(TV_CoreCreateLogicalDevice, Spares) == 112);
static_assert(__builtin_offsetof(TV_CoreCreateLogicalDevice, Devices) == 272);
// The request's bytes for a device count: 292 + 20 per device.
#define TV_CREATE_REQUEST_BYTES(count) (292u + 20u * (count))

// A host device entry (16 bytes) as a key: the reserved word zero.
TV_DeviceKey TV_KeyOfHostEntry(const uint8_t* entry);
// Fills the request from the parameters (write 2's byte 32 on); spares past the room are dropped.
uint32_t TV_ImportCreateRequest(TV_CoreCreateLogicalDevice* request, const uint8_t* parameters);
// Validates, places and installs (or, with the size query, answers in `reply`, the parameter area).
uint32_t TV_CreateRaidArray(TV_CoreCreateLogicalDevice* request, uint16_t* handle, uint8_t* reply);
// Write command 2 and the size query of read 4109 on the command IOC, whose first list entry holds
// the command block.
void TV_CreateDevice(TV_IOC* ioc);

// ---- Deletion -------------------------------------------------------------------------------------
#define TV_EVENT_ARRAY_DELETED 1014u
// Write command 3 on the command IOC: the listed arrays deleted, the listed foreign partitioned
// disks wiped and made members; the first failure, else 1.
void TV_DeleteDevice(TV_IOC* command);
// Removes a drained array from the model (spare events, 1014, task logs, target, bitmap, copy
// link, record, failing driver row; its held requests fail with 25): 1, or 0 for a free handle.
uint32_t TV_DeleteLogicalDevice(uint32_t handle);
// 1 when the array's task (or its copy pair's) came back after its shutdown: a task waiting out its
// delay while the core was paused answers the shutdown at once and resumes later.
uint32_t TV_TaskRunsAfterShutdown(const TV_CoreLogicalDevice* d);

// ---- Handle swap, mirror split, export and task control ---------------------------------------------
// Write command 40 on the command IOC: the two listed arrays trade handles; 7 unless the entries
// name two different arrays, 48, 60 or 35 when one could not be quiesced (nothing changed), else
// the commit's status.
void TV_SwapDeviceHandles(TV_IOC* command);
// The split request built from write 14's parameters.
struct TV_SplitRequest {
  TV_DeviceKey Mirror;
  TV_DeviceKey NewDevice;  // the split-off array; TV_CoreDeviceKey when none was made
  uint32_t Result;         // of TV_SplitMirror
  uint32_t Refusal;        // why TV_SplitMirror changed nothing: 46 (no free handle), 48 or 7
  uint32_t Count, SplitSpans, SplitPerSpan, NewDeviceOption;
  TV_DeviceKey Disks[1];  // Count entries: the disks the mirror keeps, span by span
};
// Write command 14 on the command IOC: the mirror split (7 for a request that names no idle,
// usable mirror or a list that does not name each span's kept disks once; 48; 35 or 60 when the
// mirror could not be quiesced), or why TV_SplitMirror made nothing (46 or 7), uncommitted;
// else the commit's status.
void TV_SplitDevice(TV_IOC* command);
// Replaces the drained mirror at the request's handle by the part it keeps and installs the part
// split off, when usable, at the lowest free handle (event 1031, else 1112): 1, or 0 with nothing
// changed.
uint32_t TV_SplitMirror(TV_SplitRequest* request);
// Write command 17 on the command IOC: the listed arrays and their member disks written as a
// configuration of their own under a new host serial, then taken out of the model and the rest
// committed without them; 7 for a list past the block, 3 when a listed array shares a disk with
// one not listed, 48, 60 or 35 when one could not be quiesced, or a failed write-back or export
// commit (nothing changed in these cases); else the second commit's status.
void TV_ExportDevices(TV_IOC* command);
// Takes a drained, exported array and its member disk records out of the model (its held
// requests fail with 25): 1, or 0 for a free handle.
uint32_t TV_RemoveExportedDevice(uint32_t handle);
// Write command 34 on the command IOC: the tasks of the listed arrays paused (0x6000), resumed
// (0x6001) or removed (0x6002), then the configuration committed; 7 for a list past the block or
// an unknown subcode, 48, else the status of the last child that failed (3 for a pause without a
// running task or a resume of a running one), else the commit's.
void TV_ControlDeviceTasks(TV_IOC* command);
// Points the copy links whose target is the array at its record and handle (its own link, when it
// is its own target, is cleared).
void TV_RepointCopyPeers(TV_CoreLogicalDevice* device);

// ---- Disk initialisation and feature update -------------------------------------------------------
// Write command 4 on the command IOC: every listed disk (found by its 64-bit id) leaves its arrays
// and is made clean; the adapter paused by the command is resumed first. 7 for an empty or
// oversized list; otherwise the first failure of a disk (29 for an unknown id), else 1.
void TV_InitializeDeviceList(TV_IOC* command);
// One disk on its child of the list's IOC.
void TV_InitializeDevice(TV_IOC* ioc);
// The records of the disks of the drive-command block at the head of the IOC's list, after the
// controller layer carried out its feature subcode; member disks get their anchors rewritten.
void TV_UpdateDeviceFeature(TV_IOC* ioc);
// 1 when the block's drive entries lie inside its first `bytes`.
uint32_t TV_FeatureEntriesFit(const uint8_t* block, uint32_t bytes);

// ---- Device management ------------------------------------------------------------------------------
#define TV_EVENT_PRIORITY_COPIED 1030u
// Write command 7 on the command IOC: one request code on one array.
void TV_ManageDevice(TV_IOC* command);
// The manage request from write 7's parameters (count entries).
void TV_ImportManageRequest(uint8_t* request, const uint8_t* parameters, uint32_t count);
// Writes 9, 37, 41, 49 and 50: the block to the management device of its route's bus, under the
// configuration write lock; the controller layer's status (36 for a route without a bus).
void TV_ForwardControllerCommand(TV_IOC* command);
// Sends the block at the head of the IOC's list to the bus of its route; the IOC resumes with the
// status.
void TV_SendControllerCommandBlock(TV_IOC* ioc);

// ---- Configuration reads ----------------------------------------------------------------------------
// Read handlers on the command IOC (the request's list, count and cursor; pCallArgs the read
// request): the changed disks (4107) and the size queries (4108, 4109).
void TV_GetConfigChange(TV_IOC* command);
void TV_ConfigRead(TV_IOC* command);
void TV_GetEvents(TV_IOC* command);
// Write 15 on the command IOC: the hold ends and the configuration is committed; the commit's status.
void TV_CommitConfigCommand(TV_IOC* command);
// Write 36 on the command IOC: the packet of the generation at byte 32, found in the ring of the
// disk the configuration was read from, is committed as the current configuration (none found: 1,
// nothing written; generation 0: 3).
void TV_RestorePreviousConfig(TV_IOC* command);
// Read 4123: the controllers' debug data, in a zeroed 64 KiB block, as much as the read holds.
void TV_GetDebugData(TV_IOC* command);
// Reply fills of the status reads (the processor's reply rows).
uint32_t TV_FillSystemStatus(TV_IOC* command, const uint8_t* request, uint8_t* reply);
uint32_t TV_FillStatistics(TV_IOC* command, const uint8_t* request, uint8_t* reply);
uint32_t TV_FillDeferredPrintCounters(TV_IOC* command, const uint8_t* request, uint8_t* reply);
uint32_t TV_FillFirstDeferredPrint(TV_IOC* command, const uint8_t* request, uint8_t* reply);
uint32_t TV_FillTunables(TV_IOC* command, const uint8_t* request, uint8_t* reply);

// ---- Data and raw pass-through ------------------------------------------------------------------
#define TV_STATUS_NO_CONTROLLER 65u
#define TV_STATUS_READ_TOO_LONG 72u  // a data read above 128 KiB
// Read handlers on the command IOC (4120, 4121, 4117, 4116, 4124 and 4125) and write 44: the
// stored block of write 43, the metadata area of a disk, a controller's firmware read, the SMART
// result of the controller layer, and raw drive commands with data in or out.
void TV_ReadStoredRequestBlock(TV_IOC* command);
void TV_ReadPhysicalDevice(TV_IOC* command);
void TV_WritePhysicalDevice(TV_IOC* command);
void TV_ReadControllerFirmware(TV_IOC* command);
void TV_GetSmartLogData(TV_IOC* command);
void TV_PhysicalDeviceCommand(TV_IOC* command);

// ---- Write cache -----------------------------------------------------------------------------------
#define TV_DRIVE_CACHE_FIXED 0x4000000u
#define TV_DRIVE_CACHE_DEFAULT_ON 0x802u  // either bit
#define TV_DRIVE_CACHE_DEFAULT_OFF 0x4u
#define TV_DISK_CACHE_SET 0x1u
#define TV_DISK_CACHE_ON 0x2u
#define TV_DISK_CACHE_FOLLOWS_DEFAULT 0x4u
#define TV_WRITE_CACHE_ENABLE 0x4000u
#define TV_WRITE_CACHE_DISABLE 0x4001u
// The controller layer's SET FEATURES switch of one drive, filled by the adapter layer with the
// services record (null: no controllers, every switch fails with 25).
extern uint32_t (*TV_SetDriveWriteCacheRoutine)(uint16_t driveNumber, uint32_t subcommand);
// The controller layer's gathering of its controller types' debug data into `buffer` (at most
// `bytes`), filled by the adapter layer like the switch above (null: no debug data).
extern uint32_t (*TV_DebugDataRoutine)(uint8_t* buffer, uint32_t bytes);
// 3 not switchable, 1 default on, 2 default off, 0 neither (or no key).
uint32_t TV_GetDiskWriteCacheDefault(const TV_DeviceKey* key);

// ---- Spares --------------------------------------------------------------------------------------
#define TV_EVENT_SPARE_ADDED 1156u
#define TV_EVENT_SPARE_REMOVED 1157u
#define TV_EVENT_GLOBAL_SPARE_SET 1132u
#define TV_EVENT_GLOBAL_SPARE_CLEARED 1133u
#define TV_SPARE_ASSIGN 31908u
#define TV_SPARE_REMOVE 31909u
// The manage request the spare commands read: code at 0, the device key at 4 (handle at 12),
// the entry count at 24, keys from 64.
#define TV_MANAGE_REQUEST_HEADER 64u
// Posts a disk's event: its two location digits, then `third`.
void TV_PostDiskEvent(uint16_t code, const TV_CorePhysicalDevice* disk, uint32_t third);
uint32_t TV_IsMemberDevice(const TV_CoreLogicalDevice* device, const TV_DeviceKey* key);
uint32_t TV_LdHasElementHandle(const TV_CoreLogicalDevice* device, const TV_DeviceKey* key);
uint64_t TV_GetFirstElementDataSize(TV_CoreLogicalDevice* device);
uint32_t TV_RemoveMemberDisk(TV_CoreLogicalDevice* device, const TV_DeviceKey* key);
uint32_t TV_FindAndUpdatePDWriteCacheForDHS(const TV_CoreLogicalDevice* device, const TV_DeviceKey* spare);
void TV_DeleteAllSpares(TV_CoreLogicalDevice* device);
uint32_t TV_SetGlobalSpare(const TV_DeviceKey* entry);
uint32_t TV_ClearGlobalSpare(const TV_DeviceKey* entry);
// On an IOC whose pCallArgs is the manage request; each resumes through the callback queue.
void TV_AddSpare(TV_IOC* ioc);
void TV_DeleteSpares(TV_IOC* ioc);
void TV_ManageGlobalSpare(TV_IOC* ioc);
// A global spare that became a member of the IOC's array (a rebuild onto it completed) is a spare
// no more: its mark goes, with its event, and its anchor is rewritten; the IOC then goes on with
// its status and call arguments unchanged.
void TV_RetireUsedGlobalSpares(TV_IOC* ioc);
