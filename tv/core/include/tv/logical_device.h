// The configuration model: physical disks, arrays (logical devices) with their element, parent
// and spare tables, the array table indexed by handle, the summary list handed to the adapter
// layer, the change check after a configuration read, lookups, and the random generator that
// makes disk ids, array ids and lock handles. Everything runs on the serialised core path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"
#include "tv/ioc.h"
#include "tv/model.h"
#include "tv/tasks.h"

struct TV_TRANSFORM_STRUCT;

// ---- Codes ---------------------------------------------------------------------------------
#define TV_LEVEL_STRIPED 7157u   // RAID0, RAID5, RAID50
#define TV_LEVEL_MIRRORED 7158u  // RAID0, RAID1, RAID10N
#define TV_LEVEL_VOLUME 7159u    // concatenation of its elements
#define TV_LEVEL_RESERVED 7160u  // counted with the non-redundant levels, refused by the geometry
#define TV_LEVEL_LEGACY 7161u    // one disk without metadata, passed through

#define TV_CLASS_PARITY 11248u
#define TV_CLASS_MIRROR 11249u
#define TV_CLASS_NONE 11250u

#define TV_LD_NORMAL 512u
#define TV_LD_CRITICAL 513u
#define TV_LD_OFFLINE 514u

// Element flags
#define TV_ELEMENT_FAILED 0x10u
#define TV_ELEMENT_OFFLINE 0x20u
#define TV_ELEMENT_FAILED_NOT_PERMANENT 0x4000u
#define TV_ELEMENT_UPDATED 0x8000u
#define TV_ELEMENT_MISSING_MASK 0xC030u  // any of the four: the element does not count
#define TV_ELEMENT_TASK_MARKS 0xFFFF0000u

// A device handle at or above this value is a placeholder for a disk that was not found.
#define TV_PLACEHOLDER_HANDLE 0x8000u

// TaskFlags
#define TV_TASKF_DRAINING 0x1u
#define TV_TASKF_DRAINED 0x2u
#define TV_TASKF_REGION_DRAINED 0x4u
#define TV_TASKF_DRAIN_TIMED_OUT 0x8u
#define TV_TASKF_FIRST_REGION 0x10u  // not yet planned: the planner starts from the beginning
#define TV_TASKF_PLANNED 0x20u       // the first region was planned
#define TV_TASKF_RESUME 0x800u       // resumed from its task log
#define TV_TASKF_PARTNER_BUSY 0x80u  // the planner found no region left; read with RegionSize by the protect-zone map
#define TV_TASKF_HAS_PARTNER 0x100u
#define TV_TASKF_PAUSE 0x40u
#define TV_TASKF_SHUTDOWN 0x400u
#define TV_TASKF_REMOVE 0x1000u
#define TV_TASKF_KEEP_TASK_LOG 0x4000u
#define TV_TASKF_RESTART_DELAY 0x8000u  // the task waits for the core's restart to finish
#define TV_TASKF_REGION_ACTIVE 0x2000u  // a region is being processed
#define TV_TASKF_RESTORE_REMOVED 0x10000u  // a removed restore ends with 1152
#define TV_TASKF_SCAN_PAUSE 0x20000u

// TransformFlags
#define TV_TRANSFORM_UP 0x1u
#define TV_TRANSFORM_DOWN 0x2u
#define TV_TRANSFORM_MANAGEMENT_IMAGE 0x10000000u

// ConfigMarks
#define TV_CONFIG_MARK_SEEN 0x8000u
#define TV_CONFIG_MARK_PENDING_VERSION 0x4000u
#define TV_CONFIG_MARK_MEMORY_COPY_ONLY 0x2000u  // installed from the memory copy, named by no disk packet yet

// ArrayFlags (one word with the bitmap flags and the management option bits)
#define TV_ARRAY_HAS_BITMAP 0x1u
#define TV_ARRAY_BITMAP_DIRTY 0x4u
#define TV_ARRAY_TASK_DUE 0x10u  // a task that makes the layout consistent has not completed     // set bits after the read, or another host's bitmap: not trusted
#define TV_ARRAY_PARITY_DIRTY 0x100u   // with 0x4 on a parity array: steers the parity engine
#define TV_ARRAY_NOT_PRESENTED 0x200u
#define TV_ARRAY_NO_SCAN 0x400u        // no background array scan, no per-array record

#define TV_MAX_LOGICAL_DEVICES 256  // table slots; slot 0 is never used
#define TV_MAX_SPANS 256u
#define TV_MAX_ELEMENTS_PER_SPAN 64u
#define TV_MAX_PARENTS 16u
#define TV_MAX_SPARES 256u

// ---- Driver slots of an array record -------------------------------------------------------
// A map driver returns 0 when it mapped the IO onto a member, 1 when it refused it.
typedef uint32_t (*TV_MapRoutine)(TV_IOC* ioc);

struct TV_ArrayDriverSlots {
  TV_IocCallback AltEntryDriver;     // the source's own share of a protect-pair IO
  TV_IocCallback EntryDriver;        // entry into this layout for the region hold
  TV_MapRoutine MapDriver;           // the active map
  TV_MapRoutine LevelMapDriver;      // the level's own map
  TV_MapRoutine ElementIndexDriver;  // the span or element serving an IO's LineLba
};

// ---- Element and array records --------------------------------------------------------------
struct TV_CoreLogicalElement {
  TV_DeviceKey Key;  // member disk: id, device handle, sub id (route)
  uint64_t RegionStart;
  uint64_t RegionSize;
  uint64_t DataStart;
  uint64_t DataSize;
  uint32_t Flags;
  uint32_t Words[3];  // carried through the on-disk record
};

struct TV_StripeLockTable;

struct TV_CoreLogicalDevice {
  uint32_t State;
  uint32_t Level;
  uint32_t TaskKind;
  uint32_t TaskNext;
  uint32_t TaskStatus;
  uint32_t TaskMarker;
  TV_DeviceKey FirstKey;
  TV_DeviceKey Key;  // LogicalDeviceId, Handle (its table slot), SubId
  TV_DeviceKey ParentKey;
  uint16_t CoreHandle;
  uint16_t CoreSubId;
  uint64_t Capacity;
  uint64_t Watermark;
  uint64_t TaskWord1;
  uint64_t TaskWord2;  // carried through the on-disk record
  uint64_t CopyRegionStart;
  uint64_t CopyRegionSize;
  uint64_t CopySourceId;
  uint64_t CopyTargetId;
  uint32_t StripeSize;  // a volume keeps its element count here
  uint32_t SpanCount;
  uint32_t ElementsPerSpan;
  uint32_t ParentCount;
  uint32_t TransformFlags;
  uint32_t RegionSize;
  uint32_t CacheSetting;  // OR-ed into the flags of every IO the maps map
  uint32_t TaskFlags;
  uint32_t ConfigMarks;
  uint32_t DrainCount;  // in-flight IO counted by a whole-device drain
  uint32_t SpareCount;
  uint32_t ParentCapacity;
  uint32_t SpareCapacity;
  uint32_t TaskWord3;
  uint64_t BitmapRegionSize;
  uint32_t ArrayFlags;
  uint32_t BitmapBytes;
  uint32_t TaskWord4;
  uint32_t DistributedSpare;
  uint32_t Priority;
  uint32_t ArrayWord;
  uint32_t FlushTick;
  uint32_t LastEvent;
  uint32_t LastEventTick;
  uint32_t RedundancyClass;
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t Is4K;
  uint8_t* Bitmap;
  TV_ArrayDriverSlots Slots;
  // Pointer area
  TV_TRANSFORM_STRUCT* pTransform;
  TV_IOC* pShutdownChain;  // linked through pWaitNext
  void* pTaskLog;
  TV_CoreLogicalDevice* TransformPartner;  // the second layout of a transform or protect copy
  TV_CoreLogicalDevice* CopyPeer;          // the other array of a copy pair
  TV_CoreLogicalDevice* PendingVersion;    // a newer version that could not be merged
  // IO queues
  TV_IOC* HeldIoHead;  // linked through pNextInQueue
  TV_IOC* HeldIoTail;
  uint32_t HeldIoCount;
  uint32_t AsideIoCount;
  TV_IOC* AsideIoHead;
  volatile LONG DeferredDrainCount;  // held IOs handed to the deferred list by a drain release
  volatile LONG DeferredCopyCount;   // ... and by the completion of a copy task
  uint32_t RegionDrainCount;
  uint32_t NVMeRegionSize;  // all ones: to the end of the array; 0: no region
  TV_IOC* pDrainIoc;
  uint64_t NVMeRegionStart;
  TV_IOC* pFlushRequestHead;
  TV_IOC* pFlushRequestTail;
  uint32_t IoCount;
  uint32_t FailNextIo;
  uint64_t LastWriteEndLba;
  uint32_t PreferredReadCopy;  // copy + 1; 0 balances the copies
  uint32_t IoCountLastSecond;
  TV_CoreLogicalElement** SpanTable;  // SpanCount pointers, each to ElementsPerSpan records
  TV_DeviceKey* ParentTable;          // ParentCapacity entries
  TV_DeviceKey* SpareTable;           // SpareCapacity entries
  char Text[32];
  uint64_t FailedLba;
  uint64_t ArrayScanStart;
  uint32_t ArrayScanPasses;  // passes of the background array scan started
  TV_StripeLockTable* ParityWorkArea;
  TV_DeviceKey SourceKey;  // the disk the array's packet was read from
  // The logical bitmap's writer: one write of the block in flight, and the requests whose change
  // the next write carries (linked through pWaitNext). A clear made in memory marks the next write:
  // the members' caches are flushed before that image may reach the disk.
  void* pBitmapWrite;
  TV_IOC* BitmapWaitHead;
  TV_IOC* BitmapWaitTail;
  uint32_t BitmapClearPending;
  uint32_t Progress;  // of the task, on a scale of 100000
  uint32_t RepairCount;  // rows and steps a Check rewrote
  // Held in memory only, never stored: nonzero while the marked regions of this parity layout may
  // hold rows whose parity does not match their data because a stop without shutdown left them so.
  // The start sets it when it finds marks an unclean stop may have left (no task was running that
  // keeps its marks across an orderly stop, or a Check Bitmap was); a Check Bitmap or Check that
  // ends sets it to the rows it could not make consistent. Nothing is rebuilt from the parity of
  // such rows, and their marks are not cleared, while it is set.
  uint32_t StaleParityMarks;
  uint32_t ArrayScanProgress;  // ArrayScanStart x 100 / capacity, as last reported
  uint32_t ArrayScanReserved;
};
static_assert(sizeof(TV_CoreLogicalDevice) % 8 == 0, "the tables start on an 8-byte boundary behind it");

extern TV_CoreLogicalDevice* TV_CoreLogicalDeviceTable[TV_MAX_LOGICAL_DEVICES];

// The array a handle names (bit 15, the parity-child mark, ignored); null outside 1-255.
TV_CoreLogicalDevice* TV_LdOfHandle(uint32_t handle);
// The element of a span, or null outside the record's tables.
TV_CoreLogicalElement* TV_LdElement(const TV_CoreLogicalDevice* array, uint32_t span, uint32_t element);
// Flags & 0xC030: the element does not count.
uint32_t TV_ElementIsMissing(const TV_CoreLogicalElement* element);

// ---- Physical disks -------------------------------------------------------------------------
#define TV_PHYS_UNTYPED 0u
#define TV_PHYS_MEMBER 0x1200u
#define TV_PHYS_CORE 0x1201u
#define TV_PHYS_UNKNOWN 0x1202u
#define TV_PHYS_LEGACY 0x1203u

#define TV_PHYS_ONLINE 0x3000u
#define TV_PHYS_OFFLINE 0x3001u
#define TV_PHYS_SMART_ERROR 0x3002u
#define TV_PHYS_ONLINE_OTHER 0x3004u

#define TV_PHYS_MARK_GLOBAL_SPARE 0x100u
#define TV_PHYS_FLAG_MARKED 0x8000u

struct TV_PreviousDeviceKey {
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint32_t Word;
};

struct TV_CorePhysicalDevice {
  TV_CorePhysicalDevice* Next;
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;  // sub id x 8 + bus number
  uint32_t KeyReserved;
  uint8_t DeviceFlagByte;
  uint8_t DeviceFlagByte2;
  uint16_t KeyWordHigh;
  TV_PreviousDeviceKey PreviousDeviceKey;
  uint32_t PreviousFlagWord;
  uint32_t Type;      // TV_PHYS_*
  uint32_t Presence;  // 0x2000 usable kind, 0x2001 reported with a sub type
  uint32_t State;
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t Is4K;
  uint32_t Marks;
  uint32_t ConfigPacketLba;
  uint32_t ConfigPacketSize;
  uint32_t Reserved1;
  uint32_t ConfigFlags;
  uint32_t Flags;
  uint64_t Capacity;
  int64_t CommitCount;
  uint64_t Generation;
  uint64_t HostSerial;
  uint64_t PacketChecksum;
  uint64_t BootRecordChecksum;
  uint8_t Reserved2[32];
  uint32_t Features;
  uint32_t DriveFlags;
  uint8_t DiskWriteCacheFlag;
  char IdentityText[64];
  uint8_t IdentityBytes[8];   // firmware revision
  uint8_t IdentityBytes2[8];  // vendor
  uint8_t IdentityByte;       // form factor
};

// A list of disk records with its three counts.
struct TV_PhysicalDeviceListHead {
  TV_CorePhysicalDevice* pHead;
  uint16_t Count;       // all records: the lookups walk no more than this
  uint16_t CoreCount;   // records of type 0x1201
  uint16_t OtherCount;  // the others
};

extern TV_PhysicalDeviceListHead TV_PhysicalDeviceList;
extern TV_PhysicalDeviceListHead TV_RescanPhysicalDeviceList;
// The configuration's own disk records of the last read, linked through Next.
extern TV_CorePhysicalDevice* TV_ConfigPhysicalDeviceList;
// The packet's arrays as read, before assembly: the first record starts the block.
extern TV_CoreLogicalDevice* TV_PacketArraySnapshot[TV_MAX_LOGICAL_DEVICES];
extern uint32_t TV_GlobalSpareCount;

// ---- Physical-disk record (kind 9660) ---------------------------------------------------------
// Full form in management images, the change list and the controllers' inventory replies; packets
// on disk keep only the first 128 bytes (and 0 at 88 to 94).
#define TV_RECORD_KIND_PHYSICAL 9660u
#define TV_PHYSICAL_RECORD_FULL_BYTES 256u

struct __attribute__((packed)) TV_PhysicalDeviceRecord {
  uint32_t Kind;
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint8_t DeviceFlagByte;
  uint8_t DeviceFlagByte2;
  uint16_t Zero18;
  uint16_t PreviousDeviceHandle;
  uint16_t PreviousSubId;
  uint32_t Zero24;
  uint64_t Capacity;
  uint32_t Type;
  uint32_t Presence;
  uint32_t State;
  uint32_t Marks;
  uint8_t Zero52[32];
  uint32_t Features;
  uint32_t DriveFlags;
  uint16_t RotationRate;  // replies only
  uint8_t TrimFlags;      // replies only
  uint8_t Is4K;
  uint32_t WriteCachePolicy;  // the low three bits of DiskWriteCacheFlag
  uint32_t NamespaceId;       // replies only
  uint8_t Zero104[24];
  uint8_t FirmwareRevision[8];
  char IdentityText[64];
  uint64_t LargestFree;
  uint64_t TotalFree;
  uint8_t Vendor[8];
  uint8_t ControllerBytes[3];
  uint8_t Zero227;
  uint8_t FormFactor;
  uint8_t Zero229[27];
};
static_assert(sizeof(TV_PhysicalDeviceRecord) == TV_PHYSICAL_RECORD_FULL_BYTES);
static_assert(offsetof(TV_PhysicalDeviceRecord, DeviceId) == 4 && offsetof(TV_PhysicalDeviceRecord, SubId) == 14);
static_assert(offsetof(TV_PhysicalDeviceRecord, PreviousDeviceHandle) == 20);
static_assert(offsetof(TV_PhysicalDeviceRecord, Capacity) == 28 && offsetof(TV_PhysicalDeviceRecord, Type) == 36);
static_assert(offsetof(TV_PhysicalDeviceRecord, Presence) == 40 && offsetof(TV_PhysicalDeviceRecord, Marks) == 48);
static_assert(offsetof(TV_PhysicalDeviceRecord, Features) == 84 && offsetof(TV_PhysicalDeviceRecord, Is4K) == 95);
static_assert(offsetof(TV_PhysicalDeviceRecord, RotationRate) == 92 && offsetof(TV_PhysicalDeviceRecord, NamespaceId) == 100);
static_assert(offsetof(TV_PhysicalDeviceRecord, FirmwareRevision) == 128);
static_assert(offsetof(TV_PhysicalDeviceRecord, IdentityText) == 136 && offsetof(TV_PhysicalDeviceRecord, Vendor) == 216);
static_assert(offsetof(TV_PhysicalDeviceRecord, FormFactor) == 228);

// Header of the change list that the management read of configuration changes returns.
struct __attribute__((packed)) TV_ChangeListHeader {
  uint32_t TotalSize;  // 256 x entries + 272
  uint32_t MissingCount;
  uint32_t NewCount;
  uint32_t MovedCount;
};
static_assert(sizeof(TV_ChangeListHeader) == 16);

// ---- Summary list -----------------------------------------------------------------------------
struct TV_LogicalSummary {
  uint32_t State;
  TV_LogicalSummary* Next;
  uint64_t LogicalDeviceId;
  uint64_t KeyWord;  // handle, sub id and reserved word of the array's key
  uint8_t KeyFlag;   // bit 0 of the key word's low byte
  uint8_t KeyByte2;  // the key word's second byte
  uint16_t KeyHigh;  // the key word's upper half
  uint64_t Capacity;
  uint32_t ArrayFlags;
  uint32_t CacheSetting;
  uint32_t Level;
  uint16_t SpanCount;
  uint16_t ElementsPerSpan;
  char IdentityText[64];       // Legacy arrays only: from the member disk
  uint8_t IdentityBytes2[8];
  uint8_t IdentityBytes[4];
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t Is4K;
};

// ---- Change level -----------------------------------------------------------------------------
#define TV_CHANGE_DISKS 1u
#define TV_CHANGE_MOVED 2u
#define TV_CHANGE_DEGRADED 3u
#define TV_CHANGE_OFFLINE 4u
#define TV_CHANGE_HOLD_DISABLED 5u
extern uint32_t TV_ConfigChangeLevel;
extern uint32_t TV_ConfigChangeHold;
// Set by the init sequence once the first configuration read has finished.
extern uint32_t TV_ConfigInitDone;

// ---- Interfaces -------------------------------------------------------------------------------
// Empties the model for a fresh start of the core (the generator's seed stays).
void TV_ResetConfigModel(void);
TV_CoreLogicalDevice* TV_AllocLogicalDevice(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents,
                                            uint32_t spares);
void TV_FreeLogicalDevice(TV_CoreLogicalDevice* array);
void TV_FreeLogicalDeviceInstance(TV_CoreLogicalDevice* array);
void TV_RebuildLogicalSummaryList(void);
void TV_FreeLogicalSummaryList(void);
void TV_CheckConfigChange(void);
uint32_t TV_CountChangedPhysicalDevices(void);
// The buffer holds 16 + 256 x (TV_CountChangedPhysicalDevices() + 1) bytes.
void TV_BuildChangePhysicalDeviceList(void* buffer);

TV_CorePhysicalDevice* TV_FindPhysicalDeviceByHandle(uint16_t deviceHandle, uint16_t subId);
TV_CorePhysicalDevice* TV_FindPhysicalDeviceById(uint64_t deviceId);
uint32_t TV_IsPhysicalDevice4K(uint64_t deviceId);
uint64_t TV_GetDeviceWord(uint64_t deviceId);
uint64_t TV_FindLogicalHandleById(uint64_t logicalDeviceId);
uint32_t TV_CountNewPhysicalDevicesOfType(uint32_t type);
void TV_CountGlobalSpares(void);
uint32_t TV_AnyDeviceHasSmartError(const TV_DeviceKey* keys, uint32_t count);
uint32_t TV_RequestHasDuplicateDevices(const TV_DeviceKey* keys, uint32_t count);
// 1 when the named array is a usable mirror without a task whose elements hold every listed disk
// (an empty list asks only about the array).
uint32_t TV_FindLogicalForRequest(const TV_DeviceKey* arrayKey, const TV_DeviceKey* disks, uint32_t count);
uint32_t TV_DeviceKeyEqual(const TV_DeviceKey* a, const TV_DeviceKey* b);

const char* TV_LdLevelName(const TV_CoreLogicalDevice* array);
const char* TV_LdStateName(uint32_t state);
void TV_PrintLogicalDevice(const TV_CoreLogicalDevice* array);

uint32_t TV_Random(void);
#define TV_RANDOM_SEED_MARKER 12345678u
extern uint32_t TV_RandomSeed;
// The controller layer's two interrupt counters, a seed source of the generator.
extern volatile LONG TV_HW_CMN_ClaimedInterrupts;
extern volatile LONG TV_HW_CMN_UnclaimedInterrupts;
// The adapter layer's millisecond count, advanced by the 30 ms tick.
extern uint32_t TV_TimerNowMs;

// ---- Deferred debug prints ----------------------------------------------------------------------
// Messages kept for later: a format and eight 32-bit arguments each. The adapter layer asks for
// them to be printed when it has the time.
struct TV_DeferredPrintEntry {
  const char* Format;  // null: an empty entry
  uint32_t Arguments[8];
};
static_assert(sizeof(TV_DeferredPrintEntry) == 40);
#define TV_DEFERRED_PRINT_ENTRIES 64
extern TV_DeferredPrintEntry TV_DeferredPrintRing[TV_DEFERRED_PRINT_ENTRIES];
extern uint32_t TV_DeferredPrintCount;
extern uint32_t TV_DeferredPrintMark;
extern uint32_t TV_DeferredPrintSwitch;
extern uint32_t TV_DeferredPrintReserved;
void TV_FlushDeferredPrints(void);

// ---- Level rules and sizes ----------------------------------------------------------------------
uint8_t* TV_LdCarveElementTables(TV_CoreLogicalDevice* array, uint8_t* area, uint32_t spans,
                                 uint32_t elementsPerSpan, uint32_t parents, uint32_t spares);
uint32_t TV_LogicalDeviceSize(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents, uint32_t spares);
void TV_LdSetRedundancyClass(TV_CoreLogicalDevice* array);
uint32_t TV_LdIsOffline(const TV_CoreLogicalDevice* array);
uint32_t TV_LdHasFailedElement(const TV_CoreLogicalDevice* array);
// Copies that a check can still compare: no element failed, or a mirror span keeps two or more.
uint32_t TV_LdHasComparableCopies(const TV_CoreLogicalDevice* array);
// An element of the layout (none: false) that is not missing lies on the disk.
uint32_t TV_LdHasElementOnDisk(const TV_CoreLogicalDevice* layout, uint64_t deviceId);
// Level 7157 or 7158 with one element per span.
uint32_t TV_LdIsSingleElementStripeOrMirror(const TV_CoreLogicalDevice* array);
// Not a Volume, reserved or Legacy level, not of class 11250, not a single-element stripe or mirror.
uint32_t TV_LdIsRedundant(const TV_CoreLogicalDevice* array);
// A level the configuration knows, counts in range, a stripe size and a capacity.
uint32_t TV_LdGeometryValid(const TV_CoreLogicalDevice* array);
// Elements' worth of data the array's capacity is spread over.
uint32_t TV_DataElementsTotal(const TV_CoreLogicalDevice* array);
// How far an element's data starts behind its region: 10 MiB, 1 MiB, or 0 when no element says.
typedef uint32_t TV_ElementGapKind;
#define TV_GAP_10MIB 0x20000u
#define TV_GAP_1MIB 0x10000u
TV_ElementGapKind TV_LdElementDataOffsetKind(const TV_CoreLogicalDevice* array);

// TV_LdCompare results
#define TV_LD_SAME 0x8807EEu
#define TV_LD_ID_DIFFERS 0x8807EFu
#define TV_LD_CAPACITY_DIFFERS 0x8807F0u
#define TV_LD_LEVEL_DIFFERS 0x8807F1u
#define TV_LD_SHAPE_DIFFERS 0x8807F2u
#define TV_LD_DISK_IDS_DIFFER 0x8807F3u
#define TV_LD_EXTENTS_DIFFER 0x8807F4u
#define TV_LD_KEYS_DIFFER 0x8807F5u
#define TV_LD_MERGE_REFUSED 0x8807F6u
uint32_t TV_LdCompare(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b);

// Class by level and elements per span alone (0 where the level gives none).
uint32_t TV_RedundancyClassFor(uint32_t level, uint32_t elementsPerSpan);
// Level 7158 with one span of more than one element.
uint32_t TV_LdIsPlainMirror(const TV_CoreLogicalDevice* array);
// A span index beyond the array, or a span with a missing element (0 for arrays without elements).
uint32_t TV_LdSpanHasFailedElement(const TV_CoreLogicalDevice* array, uint32_t span);
// Zeroes the task marks (the upper half of the flags) of every element.
void TV_LdClearElementField(TV_CoreLogicalDevice* array);
uint32_t TV_DataElementsPerSpan(uint32_t level, uint32_t elementsPerSpan);

// ---- Comparisons of two arrays (array management before a transform or copy) --------------------
#define TV_ELEMENT_SHARED 0x10000u   // on both layouts of a transform
#define TV_ELEMENT_COPIED 0x20000u   // extents copied from the source
#define TV_ELEMENT_COPIED2 0x80000u
uint32_t TV_IsGeometryCompatible(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b);
// The 1-based span of the last element matched before the first different disk id (0: the first
// differs, or b's stripe is smaller, or a has no spans).
uint32_t TV_CompareElements(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b);
uint32_t TV_MirrorHoldsDiskOf(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b);
// 1 when an element of each lies on the same disk; every such pair gets TV_ELEMENT_SHARED.
uint32_t TV_SharesElements(TV_CoreLogicalDevice* a, TV_CoreLogicalDevice* b);
TV_CoreLogicalElement* TV_FindElement(const TV_CoreLogicalDevice* array, const TV_DeviceKey* key);
// 8192, 0x4000 or 4096 from the marks of the shared elements.
uint32_t TV_ElementStateSummary(const TV_CoreLogicalDevice* array);
uint32_t TV_CompareGrowthKind(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b);

// ---- Sizes of tasks and layouts ---------------------------------------------------------------------
// Sectors (of the source's size) per task region: a common multiple of both layouts' rows.
uint32_t TV_RegionSize(TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* destination);
// Progress on a scale of 100000: done, or (done 0) what remains.
uint32_t TV_TaskProgress(const TV_TRANSFORM_STRUCT* task, uint32_t done);
// Splits the planned region into pieces of at most 1 MiB, whole stripes where the granule allows.
void TV_UpdateDistribution(TV_TRANSFORM_STRUCT* task, uint32_t level, uint32_t is4K);
uint64_t TV_MapOffset1(uint32_t a, uint32_t b, uint64_t c);
uint64_t TV_MapOffset2(uint32_t a, uint32_t b, uint64_t c);
uint32_t TV_StripeUnits(uint32_t level, uint32_t spans, uint32_t elementsPerSpan);
uint32_t TV_StripeMap(uint32_t level, uint32_t shape, uint32_t spans, uint32_t elements, uint32_t units,
                      uint32_t protect);

// ---- Per-array IO dispatch ------------------------------------------------------------------------
void TV_LdSelectIoDispatch(uint32_t handle);
// Whether the array is the source of a linked copy: its host writes must reach the target too,
// which only its serialised entry driver does.
uint32_t TV_LdIsLinkedCopySource(uint32_t handle);
void TV_LdSetLevelRoutines(TV_CoreLogicalDevice* array);
