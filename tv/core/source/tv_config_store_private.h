// What the writers, readers and assembly of the configuration share: the fixed places of a
// member disk's metadata in either sector size, one-disk internal requests on a child IOC, the
// anchor sector of a disk record and the walks over a disk list.
#pragma once

#include <cstdint>

#include "tv/config_store.h"
#include "tv/metadata.h"

uint32_t TV_DiskSectorBytes(const TV_CorePhysicalDevice* disk);
uint32_t TV_AnchorLba(const TV_CorePhysicalDevice* disk);
uint32_t TV_CommitLba(const TV_CorePhysicalDevice* disk);
uint32_t TV_ProbeLba(const TV_CorePhysicalDevice* disk);
uint32_t TV_RingStartLba(const TV_CorePhysicalDevice* disk);
uint32_t TV_RingEndLba(const TV_CorePhysicalDevice* disk);
// 512 MiB plus whole 128 MiB pieces of what the disk holds beyond them.
uint64_t TV_UserAreaEnd(uint64_t capacity, uint32_t is4K);

// Points the IOC's list (and its cursor) at one buffer of core memory.
void TV_IocUseBuffer(TV_IOC* ioc, void* buffer, uint32_t bytes);
// Prepares `child` as an internal request of `sectors` sectors of the disk's own size at `lba`,
// moving `buffer` (core memory); TV_InternalIo sends it and calls child->Callback with Status.
void TV_DiskIoPrepare(TV_IOC* child, const TV_CorePhysicalDevice* disk, uint32_t write, uint64_t lba, void* buffer,
                      uint32_t sectors);
// The disk of an IOC's DeviceKey in the main list, or null.
TV_CorePhysicalDevice* TV_DiskOfIocKey(uint64_t deviceKey);
// The disk's anchor into a zeroed sector of the disk's size, checksummed over the whole sector.
void TV_FillAnchor(uint8_t* sector, const TV_CorePhysicalDevice* disk, uint32_t marks);
// The checksum of a metadata sector after its checksum field.
uint64_t TV_MetadataSectorChecksum(const uint8_t* sector, uint32_t sectorBytes);

// The n-th record of a list, bounded by its count; null past it.
TV_CorePhysicalDevice* TV_ListDisk(const TV_PhysicalDeviceListHead* list, uint32_t n);
// The next record after `disk` within the list's count (`walked` counts the records seen).
TV_CorePhysicalDevice* TV_ListNext(const TV_PhysicalDeviceListHead* list, TV_CorePhysicalDevice* disk,
                                   uint32_t* walked);
// The list the anchor and boot-record steps work on.
TV_PhysicalDeviceListHead* TV_ActiveDeviceList(void);

// The caller a sub-operation keeps while it works on the caller's IOC: the first member of the
// sub-operation's work block, which hangs on the IOC's pCallArgs meanwhile.
struct TV_SavedCaller {
  TV_IocCallback Callback;
  void* CallArgs;
  uint32_t State;
};
// A zeroed work block of `bytes` bytes that keeps the caller; null (the IOC untouched) without
// memory.
void* TV_BeginSubOperation(TV_IOC* ioc, uint32_t bytes);
// Frees the IOC's work block and resumes the caller it kept through the callback-ready queue.
void TV_EndSubOperation(TV_IOC* ioc, uint32_t status);

// A disk's location digit ('0'-'9' of its identity text) as a number; 0 for any other byte.
uint32_t TV_LocationDigit(char digit);

// What a member's metadata was refused for (the third argument of its event).
enum : uint32_t { TV_REFUSED_COMMIT_RECORD = 1, TV_REFUSED_PACKET = 2 };
// A member whose commit record or packet fails its checks is not read for the configuration: its
// configuration is marked invalid and an event names it; the next commit writes it anew.
void TV_RefuseMemberMetadata(TV_CorePhysicalDevice* disk, uint32_t what);
// A packet of `bytes` bytes read whole: its size lies within them and its checksum holds.
bool TV_ConfigPacketSound(const uint8_t* packet, uint32_t bytes);
// Cache lines of arrays a start installs under another handle: noted as they install, moved at
// the end of the read.
void TV_ForgetCacheTagMoves(void);
void TV_MoveCacheTags(void);
// A fresh start of the core: the list of stored-offline elements is dropped with the pool it was in.
void TV_DropStoredOffline(void);

// Resumes a caller whose Callback, State and pCallArgs were saved.
void TV_ResumeSaved(TV_IOC* ioc, TV_IocCallback callback, uint32_t state, void* callArgs, uint32_t status,
                    bool queued);

// A 9661 record of `available` bytes that the configuration takes: well formed, a level it knows,
// a stripe size and a capacity.
bool TV_LdRecordUsable(const uint8_t* record, uint32_t available);
// A fresh nonzero 64-bit array id (two draws, the low word first) that no installed array carries.
uint64_t TV_NewLogicalDeviceId(void);

// The memory-copy packet: the area's copy of the packet its commit record names, read into a
// fresh buffer (bytes in `size`); null when the record fails its checks or the packet leaves the
// area.
uint8_t* TV_NvConfigPacketRead(const TV_ConfigCommitRecord* commit, uint32_t is4K, uint32_t* size);

// ---- The per-disk reading steps ---------------------------------------------------------------
// Allocates the step's structure for `list` (one IOC and one sector per disk, `extra` more of
// each), saves the caller and asks for the IOCs; the IOC continues at `granted`. Null when there
// is nothing to hold (the caller resumed with 1) or memory is short (resumed with 48).
TV_ReadConfigStruct* TV_ReadStructBegin(TV_IOC* ioc, TV_PhysicalDeviceListHead* list, uint32_t extra,
                                        TV_IocCallback granted);
TV_ReadConfigStruct* TV_ReadStructOf(TV_IOC* ioc);
// Returns the IOCs, frees the structure and resumes the caller through the callback-ready queue.
void TV_ReadStructEnd(TV_IOC* ioc, uint32_t status);

typedef bool (*TV_DiskWanted)(const TV_CorePhysicalDevice* disk);
typedef uint32_t (*TV_DiskLba)(const TV_CorePhysicalDevice* disk);
// Marks the disks the next pass goes to; returns how many.
uint32_t TV_ReadStructMark(TV_ReadConfigStruct* rs, TV_DiskWanted wanted);
// One sector to or from each marked disk's place in the block, all at once; the IOC continues at
// `back` when every one is back. Returns the requests sent (0: nothing sent, nothing will call).
uint32_t TV_ReadStructIssue(TV_IOC* ioc, TV_DiskLba lba, uint32_t write, TV_IocCallback back);

// A disk of the step's list with its IOC and sector.
struct TV_StepDisk {
  uint32_t Index;
  uint32_t Offset;  // of its sector in the block
  TV_CorePhysicalDevice* Disk;
};
bool TV_StepFirst(const TV_ReadConfigStruct* rs, TV_StepDisk* at);
bool TV_StepNext(const TV_ReadConfigStruct* rs, TV_StepDisk* at);
// The status of the disk's request in the last pass.
uint32_t TV_StepStatus(const TV_ReadConfigStruct* rs, const TV_StepDisk& at);
uint8_t* TV_StepSector(const TV_ReadConfigStruct* rs, const TV_StepDisk& at);
// The NVMe removal or hot-add that leaves a disk that does not answer without a state.
bool TV_NVMeChangeSeen(void);
