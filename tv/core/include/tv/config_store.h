// The configuration on the member disks: committing the model (a packet to every online member's
// ring, then a commit record to each, both flushed to the media, and a copy in the configuration
// memory area), preparing a disk (boot record, anchor, wiping its metadata), reading it back at
// start and rescan (anchors, boot records, commit records, configuration groups, one packet per
// group) and assembling the packet's arrays into the array table with their states decided.
#pragma once

#include <cstdint>

#include "tv/config_packet.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"

// ---- Writers ----------------------------------------------------------------------------------
// TV_BuildConfigPacket form flags: the 512-byte header, and the compact 128-byte disk records of
// packets on disk (the management image has the header with the full records).
#define TV_PACKET_FORM_HEADER 0x10u
#define TV_PACKET_FORM_COMPACT 0x80u
#define TV_PACKET_FORM_COMMIT (TV_PACKET_FORM_HEADER | TV_PACKET_FORM_COMPACT)

// The checksum word count covers 512 KiB: a larger packet could not be checked, so none is written.
#define TV_PACKET_MAX_COMMIT_BYTES 0x80000u

// PathFlags of a caller that wants the controller status reported once the commit is done.
#define TV_PATH_REPORT_STATUS 0x80000000u

// Commits the model: resumes the caller through the callback-ready queue with 1, or 3 when
// members were to be written and none took the commit record, or the packet is too large; 48
// without memory. With LdSupport 0 or TV_ConfigHold set nothing is written and the status is 1.
void TV_UpdateConfig(TV_IOC* ioc);
// Commits again the earlier packet at the caller's list cursor (SectorCount sectors of the
// caller's form): 1 once written, 3 for a packet that fails its checks, 48 without memory.
void TV_UpdatePreviousConfig(TV_IOC* ioc);

// What the two write phases of a commit share; hung on the phase IOC's pCallArgs.
struct TV_ConfigDiskWrite {
  TV_CorePhysicalDevice* Disk;
  uint32_t Lba;         // the slot of this commit's packet on the disk
  uint32_t Bytes;       // the packet in the disk's form
  uint32_t Status;      // of the disk's last write or flush
  uint32_t PacketDone;  // the packet reached the media
  uint32_t Failed;      // a write or flush of the running phase failed
};

struct TV_ConfigCommitJob {
  uint8_t* Packet;        // the 4K-form size, zero past the content
  uint32_t Size512, Size4K;
  uint64_t Checksum512, Checksum4K;
  uint64_t Generation;    // the commit records' generation
  uint32_t DiskCount;     // entries of Disks: the members both phases write
  uint32_t Next;          // entry the running phase writes next
  uint32_t Committed;     // members that took the commit record
  uint32_t NoMemory;      // a phase could not have its table or buffer: nothing was written
  TV_ConfigDiskWrite* Disks;
  uint8_t* Sector;        // the commit phase's sector buffer (4096 bytes)
  uint8_t* Command;       // the flush's drive command block
  TV_IocCallback PhaseDone;
  uint32_t PhaseState;
  const char* PhaseName;
};

// The two phases on the job of the IOC's pCallArgs; each resumes the IOC through its Callback.
void TV_WriteAllConfigData(TV_IOC* ioc);
void TV_CommitAllConfigData(TV_IOC* ioc);
// An array of the model (one with metadata) counts an element on a member disk that the commits
// no longer write because it went offline: a disk whose configuration write failed is set
// offline and left out of every later commit, while its elements go on serving the array.
bool TV_ArraysOnUnwrittenDisk(void);
// Builds the packet of the current model into `buffer` (`packetSize` bytes, zeroed by the caller)
// and returns its checksum. `bytesUsed` gets the bytes of content, or 0 when the model did not
// fit the buffer (nothing usable was built).
uint64_t TV_BuildConfigPacket(void* buffer, uint32_t packetSize, uint32_t is4K, uint32_t formFlags,
                              uint32_t* bytesUsed);

// The IOC's DeviceKey (device handle, sub id << 16) names the disk; the caller gets the status of
// the last write (48 without memory, 11 for an unknown disk).
void TV_UpdateMetaData(TV_IOC* ioc);
void TV_ClearMetaData(TV_IOC* ioc);
void TV_WriteTessavonBootRecord(TV_IOC* ioc);
#define TV_CLEAR_METADATA_WRITES 320u
#define TV_CLEAR_METADATA_BYTES 65536u

// The device key word of an IOC for a disk.
uint64_t TV_DiskIocKey(const TV_CorePhysicalDevice* disk);

// The configuration written for another host, and the hold of every write.
extern uint32_t TV_AltHostMode;  // 1 while the configuration is written for another host
extern uint64_t TV_AltHostSerial;
extern uint32_t TV_ConfigHold;  // 1: TV_UpdateConfig writes nothing

// State of the last commit.
extern uint32_t TV_ConfigPacketSize512;
extern uint32_t TV_ConfigPacketSize4K;
extern uint64_t TV_ConfigPacketChecksum512;
extern uint64_t TV_ConfigPacketChecksum4K;
// The commit in force: the last one members took from this instance or the one its last read
// took, whichever came later. A member that carries its generation with other records took a commit of its own under
// that number (it was away, and a start without it counted on to the same number): it is read
// behind, never as the current one.
extern uint64_t TV_InForceGeneration;
extern uint64_t TV_InForceChecksum512;
extern uint64_t TV_InForceChecksum4K;
extern TV_IOC* TV_UpdateConfigRunning;  // the update in progress: one at a time, the others wait
#define TV_UPDATE_WAITERS 16u
extern TV_IOC* TV_UpdateConfigWaiting[TV_UPDATE_WAITERS];  // in arrival order
extern uint32_t TV_UpdateConfigWaitingCount;

// The adapter layer's firmware one-shot request: 1 when it is pending and no bus change has been
// reported to Windows yet (the request is then taken and cleared). Null: never pending.
extern uint32_t (*TV_TakeOneShotBeforeBusChange)(void);

// ---- Readers ----------------------------------------------------------------------------------
// Per-disk reading steps over the active list; each resumes the caller with Status 1, or 48
// without memory.
void TV_ReadMetaData(TV_IOC* ioc);
void TV_ReadMBR(TV_IOC* ioc);
void TV_ReadConfig(TV_IOC* ioc);
void TV_ScanDisk(TV_IOC* ioc);
void TV_FlushCacheAllPhysicalDevice(TV_IOC* ioc);
// The same, where a disk whose flush failed may have lost what it held: its elements fail in
// every array, as under a failed write, and its failure counts only where an array cannot do
// without it. The failures are not committed yet.
void TV_FlushCacheAllDisksFailingMembers(TV_IOC* ioc);
// The cache flush of the disks holding present elements of the IOC's array (device key), of its
// task target and of its copy peer; the first failure, else 1.
void TV_FlushCacheArrayDisks(TV_IOC* ioc);
void TV_UpdateAllPhysicalDeviceFeatures(TV_IOC* ioc);
// A raw read or write of a disk (DeviceKey, Lba, SectorCount, list) kept inside the reserved
// metadata area: 7 outside it, 29 without disks.
void TV_MetadataAreaIo(TV_IOC* ioc);
#define TV_STATUS_OUTSIDE_METADATA 7u

// ---- Configuration groups ------------------------------------------------------------------------
#define TV_CONFIG_MEMORY_COPY 4951u
#define TV_CONFIG_LOCAL 4952u
#define TV_CONFIG_FOREIGN 4953u
#define TV_CONFIG_LOCAL_CONFLICT 4955u
#define TV_CONFIG_FOREIGN_CONFLICT 4956u
#define TV_CONFIG_LOCAL_OUTDATE 4958u

// ConfigFlags of a disk after the read of its commit record.
#define TV_CONFIGF_INVALID 0x1u
#define TV_CONFIGF_VALID 0x2u
#define TV_CONFIGF_OUTDATED 0x4u
#define TV_CONFIGF_CURRENT 0x8u
#define TV_CONFIGF_CHECKSUM_DIFFERS 0x10u
#define TV_CONFIGF_CHECKSUM_MATCHES 0x20u
#define TV_CONFIGF_DUPLICATE_ID 0x80u
// Flags of a disk whose last commit record came from another host.
#define TV_PHYS_FLAG_FOREIGN 0x1002u
#define TV_PHYS_FLAG_ID_KEPT 0x4000u

struct TV_ConfigGroup {
  uint64_t PacketChecksum;
  uint64_t Generation;
  uint64_t HostSerial;
  uint32_t DiskCount;
  TV_CorePhysicalDevice** Disks;
  TV_ConfigGroup* Next;
};

struct TV_ConfigHostEntry {  // a foreign host, or an outdated generation of this host
  uint64_t PacketChecksum;
  uint64_t Generation;
  uint64_t HostSerial;
};

// Hung on the IOC of a reading step (pCallArgs) from its first state to its last.
struct TV_ReadConfigStruct {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_PhysicalDeviceListHead* List;  // the list the step works on
  uint32_t DiskCount;               // entries of pDeviceIocList
  TV_IOC** pDeviceIocList;
  uint8_t* Sectors;                 // one sector per disk in list order (+ one spare)
  uint32_t SectorBytes;
  uint8_t* DiskRead;                // per disk: a request of the running pass went to it
  uint32_t Issued;                  // reads out in the running pass
  uint32_t Rewrites;                // anchors to write back
  uint8_t* Packet;
  uint32_t PacketBytes;
  TV_ConfigHostEntry* ForeignHosts;
  TV_ConfigHostEntry* Outdated;
  TV_ConfigGroup* LocalConflicts;
  TV_ConfigGroup* ForeignConflicts;
  TV_ConfigGroup* CurrentConflict;
  uint32_t GroupType;
  uint32_t GroupIndex;
  uint64_t GroupSerial;      // the commit serial of the group being read
  uint64_t GroupGeneration;  // and its generation (outdated groups)
  uint32_t OutdatedCount, OutdatedIndex;
  uint32_t ForeignCount, ForeignIndex;
  uint32_t LocalConflictCount, LocalConflictIndex;
  uint32_t ForeignConflictCount, ForeignConflictIndex;
  uint32_t MemoryCopyTried;
  uint64_t MemoryCopyGeneration;  // of the memory copy assembled, 0 when none was
  uint64_t LocalGeneration;       // of the local group's disk packet assembled, 0 when none was
  uint32_t PacketRead;
  uint32_t UpdateNeeded;
  uint32_t LocalTried;
  uint32_t ForeignDisks;     // TV_UpdateCorePhysicalDevice's counts
  uint32_t OutdatedDisks;
  TV_DeviceKey SourceKey;    // the disk the packet was read from
  uint32_t SourceIs4K;       // and its form
  TV_IOC* Child;             // the conflict check's IOC
};

// The configuration being read: the chosen disk's commit, the checksums of both forms and the
// disk it came from; the array states are decided against it.
extern uint64_t TV_ReadConfigGeneration;
extern uint64_t TV_ReadConfigHostSerial;
extern uint64_t TV_ReadCommittedChecksum512;
extern uint64_t TV_ReadCommittedChecksum4K;
extern uint32_t TV_ConfigGroupTypeRecorded;
extern TV_DeviceKey TV_ConfigSourceKey;

void TV_UpdateCorePhysicalDevice(TV_ReadConfigStruct* rs, uint32_t* foreignCount, uint32_t* outdatedCount);
void TV_ConfigGroupsBuild(TV_ReadConfigStruct* rs);
uint32_t TV_ConfigGroupMatchForeign(TV_ReadConfigStruct* rs);
uint32_t TV_ConfigGroupListOutdated(TV_ReadConfigStruct* rs);
// 1, or 0 when the group or its grown disk array could not be had (the disk is then in no group).
uint32_t TV_ConfigGroupAddLocalConflict(TV_ReadConfigStruct* rs, TV_CorePhysicalDevice* disk);
uint32_t TV_ConfigGroupAddForeignConflict(TV_ReadConfigStruct* rs, TV_CorePhysicalDevice* disk);
void TV_ConfigGroupsFree(TV_ReadConfigStruct* rs);
// A fresh nonzero 64-bit id (two draws, the low word first) that no disk of either list carries.
uint64_t TV_NewPhysicalDeviceId(void);

// ---- Assembly -----------------------------------------------------------------------------------
// The arrays of the packet being assembled, from 1; partners hang on their arrays.
extern TV_CoreLogicalDevice* TV_PacketArrayTable[TV_MAX_LOGICAL_DEVICES];
// Set once the first assembly with arrays of the initial read has run (the init sequence sets it
// at its end too); cleared at core start, with the record of a local assembly.
extern uint32_t TV_FirstAssemblyDone;
extern uint32_t TV_LocalAssemblyDone;
// Set while a local disk packet newer than the memory copy assembled before it is assembled.
extern uint32_t TV_AssemblingPastTheCopy;
// Set while an outdated generation of this host is assembled after the current local packet.
extern uint32_t TV_AssemblingBehindTheLocal;
// Records of TV_ConfigPhysicalDeviceList's block.
extern uint32_t TV_ConfigPhysicalDeviceCapacity;

// Parses a packet of `bytes` bytes (already measured) into the disk-record block and the array
// blocks; returns the arrays parsed into the first block.
uint32_t TV_BuildConfigMetadataFromRing(const uint8_t* packet, uint32_t bytes, TV_CorePhysicalDevice* diskRecords,
                                        uint32_t diskCapacity, uint8_t* firstBlock, uint32_t firstBytes,
                                        uint8_t* secondBlock, uint32_t secondBytes, const TV_DeviceKey* sourceKey,
                                        uint32_t fillConfigList);
// Assembles a packet (`bytes` held); 1 when the configuration must be committed again.
uint32_t TV_BuildConfigArrays(const uint8_t* packet, uint32_t bytes, uint32_t group, const TV_DeviceKey* sourceKey,
                              uint32_t firstRead, const TV_ConfigGroup* keyUpdates);
uint32_t TV_LdInstallFromConfig(TV_CoreLogicalDevice* array, uint32_t group);
void TV_GetLegacyLogicalDevice(TV_CorePhysicalDevice* disk);
uint32_t TV_ValidateLogicalElementSpace(TV_CoreLogicalDevice* array);
uint32_t TV_RepairLogicalElementSpace(TV_CoreLogicalDevice* array);
void TV_RemoveConflictSpaceElement(TV_CoreLogicalDevice* array);
uint32_t TV_ValidateLogicalElement(TV_CoreLogicalDevice* array, uint32_t clearOffline, uint32_t checkCommit,
                                   uint32_t clearUpdated);
uint32_t TV_ValidateLogicalDevice(TV_CoreLogicalDevice* array, uint32_t clearOffline, uint32_t checkCommit,
                                  uint32_t clearUpdated);
void TV_SendCriticalOfflineMessage(uint32_t withDriveEvents);
uint32_t TV_LdMerge(TV_CoreLogicalDevice* installed, const TV_CoreLogicalDevice* other);
void TV_PruneDedicatedSpares(TV_CoreLogicalDevice* array);

#define TV_EVENT_DRIVE_MISSING 1013u
// A member's commit record or packet was refused (location digits, what was refused).
#define TV_EVENT_MEMBER_METADATA_REFUSED 1180u
#define TV_EVENT_ARRAY_CRITICAL 1015u
#define TV_EVENT_ARRAY_OFFLINE 1016u

// Placeholder handles of elements whose disk was not found count down from here.
#define TV_PLACEHOLDER_HANDLE_TOP 0x9000u
extern uint32_t TV_NextPlaceholderHandle;

// ---- Bitmaps and per-array records at configuration time ----------------------------------------
// Sets up and loads the write-intent bitmap of every array that keeps one, then marks the arrays
// whose bitmaps have dirty regions; resumes the IOC (48 without memory).
void TV_ConfigBitmap(TV_IOC* ioc);
// What the transform partner of an array does about a bitmap (the partner takes the array's
// Is4K and both their bitmap bits are decided): none, one of its own, or the array's.
#define TV_BITMAP_NONE 0u
#define TV_BITMAP_OWN 1u
#define TV_BITMAP_SHARED 2u
uint32_t TV_TransformBitmapSource(TV_CoreLogicalDevice* array);
// Restores the background scan's position and pass count of every usable array from its
// per-array record; resumes the IOC with the last read's status.
void TV_ReadPerLdRecords(TV_IOC* ioc);

// ---- Previous-configuration recovery ------------------------------------------------------------
// One packet of a disk's history, newest first.
struct __attribute__((packed)) TV_RingHistoryEntry {
  uint32_t RingOffset;  // sectors from the ring start
  uint32_t PacketSize;
  uint64_t GenerationNumber;
  uint64_t HostId;
  uint64_t Checksum;
};
static_assert(sizeof(TV_RingHistoryEntry) == 32);

// A ring image is an IOC whose list's first entry holds the whole ring of a disk as read (Status
// 1), in the sector size of its 4K flag.
// The packets from `start` backwards through their previous offsets, at most `maximum`; a walk
// ends at a packet that does not lie whole inside the image, and at an offset outside the ring
// or equal to the current one.
uint32_t TV_RingReadPrevious(const TV_IOC* ring, uint32_t start, TV_RingHistoryEntry* entries, uint32_t maximum);
// A new array holding the record of the array's LD id in a packet of `bytes` bytes, or null.
TV_CoreLogicalDevice* TV_PacketFindLd(const uint8_t* packet, uint32_t bytes, const TV_CoreLogicalDevice* array);
// 1 when, from entry n (the common packet) to the newest, a record of the array differs from the
// one before it and names a transform or restore task as the change's maker.
uint32_t TV_PreviousConfigScan(const TV_CoreLogicalDevice* array, uint32_t n, const TV_RingHistoryEntry* entries,
                               const TV_IOC* ring);
// Installs the array's pending version as an array of its own (a free handle, a new LD id), or
// drops it when its extents do not fit or it would be offline.
void TV_PreviousConfigApply(TV_CoreLogicalDevice* array);
// Decides from the ring of the array's source disk (A) and of its pending version's (B).
void TV_PreviousConfigRecover(const TV_IOC* ringA, const TV_IOC* ringB, TV_CoreLogicalDevice* array);

// Empties what the store keeps between reads and commits, for a fresh start of the core.
void TV_ResetConfigStore(void);
// The elements the newest packets of a read stored offline, which no outdated member's packet
// brings back: forgotten (and freed) at the start and the end of every read and at unload.
void TV_ForgetStoredOffline(void);

// Releases each missing element whose disk is present and online but not in the array: a member
// that came back outside it, or a disk without member metadata (blank, initialised since or
// foreign), which the read presents as a Legacy array of its own.
void TV_LdResolveElementDisks(void);
// The element leaves its array: the core's key in place of its disk's, no extents, offline.
void TV_LdReleaseElement(TV_CoreLogicalElement* element);
