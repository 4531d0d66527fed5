// The StorPort adapter layer of norvix700: driver entry and the registration record, discovery of
// the supported controllers and the election of the global adapter, the adapter initialisation
// state machine that starts the RAID core once, the services record handed to the core and the
// services behind the slots this layer fills; then the I/O side: the global adapter's tick, DPCs
// and interrupt entry, the SCSI targets it presents (arrays, the configuration device,
// pass-through disks), the translation of SCSI requests into core requests and back, and the
// pause and resume of the global adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/common.h"
#include "hw/nvme.h"
#include "storport/storport.h"
#include "tv/events.h"
#include "tv/ioc.h"
#include "tv/management.h"
#include "tv/os_services.h"

// ---- Settings -------------------------------------------------------------------------------------
// The vendor GUID of the NVMEModeRT firmware variable (the same value the co-installer uses):
// {6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246}.
extern const GUID TV_NVMeModeVariableGuid;
#define TV_NVME_MODE_VARIABLE "NVMEModeRT"

// The OEM's PCI vendor id and its platform subsystem ids, in the order the supported-controller
// table uses them: 14 for the primary vendor's 0x1BA6/0x1BF6/0x1BD6, 4 for its 0x7A66 and 5 for
// the second vendor's 0x7916.
extern uint16_t TV_OemPciVendorId;
#define TV_OEM_PRIMARY_PLATFORMS 14
#define TV_OEM_7A66_PLATFORMS 4
#define TV_OEM_SECOND_VENDOR_PLATFORMS 5
#define TV_OEM_PLATFORMS (TV_OEM_PRIMARY_PLATFORMS + TV_OEM_7A66_PLATFORMS + TV_OEM_SECOND_VENDOR_PLATFORMS)
extern const uint16_t (&TV_OemPlatformSubsystemIds)[TV_OEM_PLATFORMS];

// ---- The table of supported controllers -------------------------------------------------------------
#define TV_SUPPORTED_ROWS 57
#define TV_SUPPORTED_COLUMNS 9
#define TV_COL_VENDOR 0
#define TV_COL_DEVICE 1
#define TV_COL_SUBSYSTEM_VENDOR 2
#define TV_COL_SUBSYSTEM 3
#define TV_COL_TYPE_CODE 4
#define TV_COL_SECOND_TYPE 5
#define TV_COL_MODEL 6
#define TV_COL_DOWNLOAD 7
#define TV_COL_SATA_EXPECTED 8
#define TV_NO_SUPPORTED_ROW 57u  // no row matches vendor and device alone

#define TV_SECOND_VENDOR_DEVICE 0x7916u
#define TV_NVME_TYPE_CODE 22u
#define TV_SECOND_TYPE_WORD 9u

extern const uint16_t (&TVSupportedControllerTable)[TV_SUPPORTED_ROWS][TV_SUPPORTED_COLUMNS];
#define TV_MODEL_NAMES 5
extern const char* const TVControllerModelNames[TV_MODEL_NAMES];

// The first row of 1..56 that matches vendor, device and subsystem id, or 0.
uint32_t TVMatchSupportedController(uint16_t vendor, uint16_t device, uint16_t subsystem);

// ---- The device extension -----------------------------------------------------------------------------
#define TV_DEVICE_EXTENSION_BYTES 10720u
#define TV_PORT_DPCS 8

#define TV_KIND_AHCI 1u
#define TV_KIND_NVME 2u

// DPC objects in the order they lie in the extension.
enum TV_DPC_INDEX : uint32_t {
  TV_DPC_DEFERRED_IO = 0,
  TV_DPC_NVME_START = 1,
  TV_DPC_DONE_LIST = 2,
  TV_DPC_CONTINUATION = 3,
  TV_DPC_MIRROR_FANOUT = 4,
  TV_DPC_PORT0 = 5,  // 8 per-port DPCs
  TV_DPC_TIMER = TV_DPC_PORT0 + TV_PORT_DPCS,
  TV_DPC_NVME_BUFFER_WAITER,
  TV_DPC_CALLBACK_READY,
  TV_DPC_IOC_CALLBACK,
  TV_DPC_PAUSE,  // pauses and resumes asked for above dispatch level
  TV_DPC_COUNT,
};
static_assert(TV_DPC_COUNT == 18);

struct TVDeviceExtension {
  void* ActiveRequest;  // the request the start-I/O path is working on
  void* ParkedRequest;  // one request held until the core is ready
  STOR_DPC Dpcs[TV_DPC_COUNT];
  uint32_t ControllerRow;  // row of TVSupportedControllerTable (0 for NVMe)
  NVMeDeviceExtension NVMe;
  uint8_t Kind;  // TV_KIND_AHCI, TV_KIND_NVME
  uint8_t Ready;
  uint8_t CoreReady;
  TV_HW_CommonCtrlInfo Controller;
};
static_assert(sizeof(TVDeviceExtension) <= TV_DEVICE_EXTENSION_BYTES, "the registered extension size holds it");

// ---- What the normal instance records for the crash-dump instance --------------------------------------
struct __attribute__((packed)) TVDumpControllerRecord {
  uint8_t Kind;  // 0 free, 1 AHCI, 2 NVMe
  uint8_t Reserved1[3];
  uint64_t MappedAddress;  // the BAR mapped for the controller
  uint8_t Function;
  uint8_t Unused;
  uint16_t VendorId;
  uint16_t DeviceId;
  uint16_t SubsystemVendorId;
  uint16_t SubsystemId;
  uint8_t Reserved2[2];
  uint32_t Slot;  // PCI_SLOT_NUMBER form
  uint32_t Bus;
  uint8_t BaseClass;  // NVMe only
  uint8_t SubClass;
  uint8_t ProgIf;
  uint8_t Reserved3;
  uint32_t Primary;  // 1: its extension became the global adapter
};
static_assert(sizeof(TVDumpControllerRecord) == 40);
static_assert(offsetof(TVDumpControllerRecord, MappedAddress) == 4 && offsetof(TVDumpControllerRecord, Function) == 12);
static_assert(offsetof(TVDumpControllerRecord, VendorId) == 14 && offsetof(TVDumpControllerRecord, SubsystemId) == 20);
static_assert(offsetof(TVDumpControllerRecord, Slot) == 24 && offsetof(TVDumpControllerRecord, Bus) == 28);
static_assert(offsetof(TVDumpControllerRecord, BaseClass) == 32 && offsetof(TVDumpControllerRecord, Primary) == 36);

#define TV_DUMP_RECORDS 37
#define TV_DUMP_IMAGE_BYTES 10736u
struct __attribute__((packed)) TVDumpBarTableLayout {
  TVDumpControllerRecord Records[TV_DUMP_RECORDS];
  uint8_t Images[TV_DUMP_RECORDS][TV_DUMP_IMAGE_BYTES];  // an image starts at the next 16-byte boundary
  uint8_t RecordCount;
  uint8_t Reserved[3];
};
static_assert(sizeof(TVDumpBarTableLayout) == 398716);
static_assert(offsetof(TVDumpBarTableLayout, Images) == 1480 && offsetof(TVDumpBarTableLayout, RecordCount) == 398712);
static_assert(TV_DUMP_IMAGE_BYTES >= sizeof(TVDeviceExtension) + 15, "an aligned image fits its slot");

#define TV_DUMP_TABLE_TAG 0x64697257u   // "Wrid"
#define TV_NVME_LARGE_POOL_TAG 0x6C70564Eu  // "NVpl"
#define TV_DUMP_BUFFER_BYTES 0x17E8000u
#define TV_DUMP_MAPPABLE_BYTES 0x50000u
#define TV_DUMP_DATA_BYTES 0xC00000u
#define TV_DUMP_NVME_SLICES_AT 0xC58000u
#define TV_DUMP_NVME_SLICE_BYTES 0x50000u

extern TVDumpBarTableLayout* TVDumpBarTable;
// The extension image of a record, aligned to 16 bytes inside its slot.
TVDeviceExtension* TVDumpImageOf(TVDumpBarTableLayout* table, uint32_t record);

// ---- Driver entry ---------------------------------------------------------------------------------------
extern uint32_t TV_AhciDumpSlotLimit;  // the AHCI driver's; set here to 2 in the crash-dump instance
extern uint8_t TV_NVMeNotRaidMode;
extern uint8_t TV_ExpectedAdapterCount;
extern uint32_t TV_ExpectedAdapterCountSet;
extern uint32_t TV_ExpectedAdapterCountValid;
extern uint8_t TV_NVMeModeOneShot;
extern uint32_t TV_HW_IocContextSize;        // controller-layer bytes per core IOC (from the AHCI type)
extern uint32_t TV_AdapterIocExtensionSize;  // that plus the adapter layer's 24

namespace norvix700 {
// The driver's entry: returns StorPortInitialize's status. Two null arguments: the crash-dump instance.
ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);
// Makes the driver known to the port under the package name "norvix700", so that an emulated
// server whose controllers name driver=norvix700 loads it at start (once per process).
void RegisterDriverPackage();
}  // namespace norvix700

// ---- Discovery and the global adapter ------------------------------------------------------------------
extern TVDeviceExtension* TV_GlobalDeviceExtension;
extern uint32_t TV_AdapterFound;
extern uint32_t TV_NVMeAdapterFound;
extern uint32_t TV_NVMeAdaptersRefused;  // NVMe functions left to the OS driver (counted in TV_AdapterFound)
extern uint8_t TV_NVMeAdapterPresent;
extern uint32_t TV_SataAdapterExpected;
extern uint32_t TV_SataInitCount;
extern uint32_t TV_AdapterInitState;
extern uint32_t TV_AllFoundArmed;
extern uint32_t TV_AllFoundSuppressed;
extern uint32_t TV_AllFoundDelay;
extern uint32_t TV_PassiveInitRan;
extern uint32_t TV_SataControllerMatched;
extern uint32_t TV_SecondVendorSataMatched;
extern uint32_t TV_AdapterPausePending;
extern uint32_t TV_NVMeHotPlugSeen;
extern uint32_t TV_AdapterPauseRetry;  // the pause chain found no IOC; the tick tries again
extern uint32_t TV_AdapterRestartPending;
extern void* TV_NVMeLargePool;
extern uint32_t TV_NVMeLargePoolSize;
extern uint32_t TV_NVMeLargePoolPresent;
extern uint8_t* TV_MappableMemoryStart;
extern uint32_t TV_ModelRow;
extern uint32_t TV_TickEnabled;
extern uint32_t TV_CoreStartRequested;
extern uint32_t TV_CoreReady;
extern uint32_t TV_BusChangeReported;
extern uint32_t TV_DataMemoryReduced;
extern uint32_t TV_DataMemSize;  // wanted, then obtained; 0 until the Data area exists
extern uint64_t TV_DataMemBase;
extern uint64_t TV_CpuMemBase;

#define TV_DATA_SIZE_WANTED 0x10000000u
#define TV_DATA_REQUEST_FLOOR 0x10E00000u
#define TV_CPU_AREA_BYTES 0x5000000u
#define TV_UNCACHED_LOG_ID 0x700u
// No SATA controller came to run the RAID core on: the NVMe adapters present nothing.
#define TV_NO_SATA_CONTROLLER_LOG_ID 0x701u
#define TV_NO_SATA_CONTROLLER_WAIT_S 30u
// An NVMe adapter saw no global adapter first at this system time (100 ns units; 0: not yet), and
// logged, once, that no SATA controller came to run the core on.
extern LONGLONG TV_NoGlobalAdapterSince;
extern uint32_t TV_NoSataControllerLogged;
#define TV_ALL_FOUND_DELAY_LOAD 10000000u
#define TV_ALL_FOUND_DELAY_PASSIVE 5000000u
#define TV_LATE_ADAPTER_DELAY 120000000u
#define TV_ADAPTER_TIMER_FIRST 16000u
#define TV_NVME_LARGE_POOL_LOAD 0xA00000u

ULONG TVMiniportFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation, PCCHAR ArgumentString,
                            PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
// 1 when a supported function was found and registered, 2 for an NVMe function left to the OS
// driver, 0 otherwise.
uint32_t TV_WinMiniPortDiscoverAdapter(TVDeviceExtension* extension, PPORT_CONFIGURATION_INFORMATION config);
uint32_t TV_WinMiniPortDiscoverAdapterSecondaryInDumpMode(TVDeviceExtension* image, TVDumpControllerRecord* record);
uint64_t TVMiniportGetUncachedMemory(TVDeviceExtension* extension, PPORT_CONFIGURATION_INFORMATION config);
void TVAllocNVMeLargePool(void);
void TV_NVMeLargeR5BufferSlistInitialize(void);

BOOLEAN TVMiniportHwInitialize(PVOID HwDeviceExtension);
BOOLEAN TVPassiveInitRoutine(PVOID HwDeviceExtension);
BOOLEAN TVNVMeRestartInit(PVOID HwDeviceExtension);
VOID TVAllAdaptersFound(PVOID HwDeviceExtension);
BOOLEAN TVAdapterInitStateMachine(TVDeviceExtension* extension);
// The state choice of the machine: what follows from state, found count F, expected count E.
enum TV_INIT_CHOICE : uint32_t {
  TV_INIT_ACT = 0,          // act on the returned state
  TV_INIT_WAIT_MORE = 1,    // F < E outside states 1 and 2: the global extension is Ready, state kept
  TV_INIT_BEYOND_EXPECTED = 2,  // F >= E after the start: state 5, an NVMe adapter is one more present
};
uint32_t TVChooseAdapterInitState(uint32_t state, uint32_t found, uint32_t expected, uint32_t dump,
                                  uint32_t restartPending, uint32_t* choice);
// Starts the delayed pause chain for NVMe functions that arrived after the bus change; 0 when no
// IOC was free (the pending count stays and the tick retries).
uint32_t TVStartAdapterPauseChain(void);

// ---- Services record -------------------------------------------------------------------------------------
extern TV_OsServices TV_OsServicesRecord;
extern uint32_t TV_CoreStartCount;  // core starts of this image
// The word every controller record of the hardware inventory carries.
#define TV_INVENTORY_WORD 0x4E37303000010001ull

#define TV_CPU_MEM_ID 40
#define TV_DATA_MEM_ID 50
#define TV_STACK_MEM_ID 10
#define TV_GLOBAL_MEM_ID 20
#define TV_THIRD_MEM_ID 30
#define TV_MIN_IOC_OS_EXTENSION 28u
#define TV_ADAPTER_IOC_BYTES 24u

uint32_t TVMiniportStartCore(void);
void TVCoreStarted(uint32_t ignored);

uint32_t TVMiniportGetBatteryStatus(uint32_t* batteryOk, uint32_t* secondFlag, uint32_t* third, uint32_t* valueA,
                                    uint32_t* valueB, uint32_t* table);
#define TV_BATTERY_TABLE_WORDS 20
void TVMiniportMemCopy(void* destination, const void* source, uint16_t destinationAreaId, uint16_t sourceAreaId,
                       uint32_t length);
void TVMiniportMemZero(void* address, uint16_t areaId, uint32_t length);
void TVMiniportStartTimer(TV_IOC* ioc);
void TVMiniportNotifyState(uint32_t bits, uint32_t zero, uint32_t bitsAgain);
void TVMiniportPostEvent(uint16_t code, const uint32_t* arguments);
uint32_t TVMiniportDebugPrint(const char* format, ...);

// The core's timer list: nodes ordered by ascending expiry. A pool IOC keeps its node in the
// adapter's part of its extension, after the controller layer's context. Expiries count on
// TV_TimerNowMs64, which never wraps: a delay that would pass the top of the 32-bit count does not
// sort before a shorter one.
struct TVTimerNode {
  TV_IOC* Ioc;
  uint64_t Expiry;
  TVTimerNode* Next;
};
static_assert(sizeof(TVTimerNode) == TV_ADAPTER_IOC_BYTES);
extern TVTimerNode* TV_TimerList;
TVTimerNode* TVTimerNodeOf(TV_IOC* ioc);  // null for an IOC without an extension

// The controller layer's timed trace: the line is formatted and kept, not output.
#define TV_TRACE_LINE_BYTES 256
extern char TV_TimedTraceLine[TV_TRACE_LINE_BYTES];
void TVFormatTimedTrace(const char* format, ...);
void TVFormatTimedTraceLevel(uint32_t level, const char* format, ...);

// ---- Interrupt lock of the global extension (the serialised side of the core runs under it) --------------
extern STOR_LOCK_HANDLE TV_InterruptLockHandle;
void TVAcquireInterruptLock(void);
void TVReleaseInterruptLock(void);

// ---- Callbacks and routines of the later parts of this layer -----------------------------------------------
BOOLEAN TVMiniportStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN TVMiniportBuildIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN TVMiniportInterrupt(PVOID HwDeviceExtension);
BOOLEAN TVMiniportResetBus(PVOID HwDeviceExtension, ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS TVMiniportAdapterControl(PVOID HwDeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                     PVOID Parameters);
VOID TVAdapterTimer(PVOID HwDeviceExtension);
extern PHW_DPC_ROUTINE const TVDpcRoutines[TV_DPC_COUNT];
void TVResetTargetTable(void);
void TVInitLogicalArrays(void);
void TV_TopIocSlistInitialize(void);
void TVBusRescan(void);
void TVBusRescanDone(TV_IOC* ioc);
// A bus rescan or a core rescan that found no core IOC: the timer DPC asks again.
extern uint32_t TV_BusRescanRetry;
extern uint32_t TV_RescanRetry;
// Adapter stops in progress, and the internal STOP sent to the core.
extern uint32_t TV_StopCount;
extern uint32_t TV_CoreStopSent;
// 1 while any submission-queue command entry of the extension's NVMe controller is busy.
uint32_t TVNVMeAnyCommandOutstanding(TVDeviceExtension* extension);
void TV_Rescan(void);
void TV_RescanComplete(TV_IOC* ioc);
void TV_AdapterPauseTimer(TV_IOC* ioc);
#define TV_IOC_FLAG_REBUILD_TARGETS 0x8000u

// ---- Timers, DPCs and interrupts ------------------------------------------------------------------
#define TV_TICK_US 30000u
#define TV_TICK_MS 30u
#define TV_TIMER_REBASE_AT 0xFFFFF000u

extern uint64_t TV_TimerNowMs64;  // TV_TimerNowMs without wrap or rebase

void TVIssueCallbackReadyDpc(void);
void TVIssueIocCallbackDpc(void);
void TVIssueDoneListDpc(void);
void TVIssuePortDpc(void* argument, uint32_t portIndex);
BOOLEAN TVNVMeIssueQueueDpc(PVOID extension, ULONG messageId);

// Inserts a timer node; the tick fires it once its delay has passed.
void TVTimerListInsert(TVTimerNode* node, TV_IOC* ioc, uint32_t delayMs);

VOID TVGlobalTick(PVOID extension);
VOID TVNVMeTimerCallback(PVOID extension);
VOID TVNVMeHotRemovePause(PVOID extension);
void TVMiniportTimerTick(void);
// Time passes for the core's timers while the stop path has the tick off (its waits run them).
void TVCoreTimersWhileTickOff(uint32_t elapsedMs);

HW_DPC_ROUTINE TVDeferredIoDpc;
HW_DPC_ROUTINE TVNVMeStartDpc;
HW_DPC_ROUTINE TVDoneListDpc;
HW_DPC_ROUTINE TVContinuationDpc;
HW_DPC_ROUTINE TVMirrorFanoutDpc;
HW_DPC_ROUTINE TVPortDpc;
HW_DPC_ROUTINE TVTimerDpc;
HW_DPC_ROUTINE TVNVMeBufferWaiterDpc;
HW_DPC_ROUTINE TVCallbackReadyDpc;
HW_DPC_ROUTINE TVIocCallbackDpc;
HW_DPC_ROUTINE TVNVMeFreeBufferDpc;
HW_DPC_ROUTINE RecoveryDpcRoutine;

// IOCs of the NVMe path that continue on the serialised side, and those whose callback runs in a
// DPC of their own (shared link of the controller layer's lists).
extern TV_HW_IocList TV_CallbackReadyDpcList;
extern TV_HW_IocList TV_IocCallbackDpcList;

// ---- SCSI targets ---------------------------------------------------------------------------------
#define TV_TARGET_SLOTS 70
#define TV_TARGET_CONFIG_SLOT 0
#define TV_TARGET_MAX_ARRAY 60
#define TV_TARGET_PASS_FIRST 61  // pass-through disks use 61..68
#define TV_TARGET_PASS_LAST 68
#define TV_TARGET_NONE 69        // always empty: stands in for an unknown address
#define TV_TARGET_EMPTY 0xFFFFu
#define TV_TARGET_CONTROL 0xFFFFu  // LdIndex of the configuration device

#define TV_PERIPHERAL_DISK 0u
#define TV_PERIPHERAL_CONFIG 3u
#define TV_PERIPHERAL_PASS 5u

#define TV_PATH_ARRAYS 0u
#define TV_PATH_CONFIG 1u
#define TV_PATH_PASS 2u

#define TV_PROVISION_UNMAP 0x1u
#define TV_PROVISION_ZEROES 0x6u  // both bits: unmapped blocks read as zeros

struct TVTarget {
  uint64_t Id;
  uint64_t Capacity;  // sectors of the target's sector size
  uint32_t Address;   // LUN << 16 | PathId << 8 | TargetId; 0xFFFF empty
  uint32_t State;
  uint16_t ArrayNumber;
  uint16_t LdIndex;  // 0: slot unused
  uint16_t Route;
  uint8_t PeripheralType;
  char Kind[7];
  uint32_t CachePolicy;  // bit 30 write cache on, bit 31 read cache on
  char Vendor[8];
  char Product[16];
  char Revision[4];
  char Serial[20];
  uint16_t RotationRate;
  uint8_t ProvisioningFlags;
  uint32_t UnmapOutstanding;
  volatile LONG Outstanding;
  uint8_t SectorSize4K;
  uint8_t QueueDepthHint;
};

extern TVTarget TVTargetTable[TV_TARGET_SLOTS];
extern uint32_t TV_ArrayInquirySeen;
extern uint32_t TV_ReportLunsSeen;
extern uint32_t TV_ReadCapacitySeen;
// The first-INQUIRY bus change of platforms with several SATA adapters: armed by a request to
// another adapter; bit 0 sent once the core is ready, bit 1 sent before.
extern uint32_t TV_InquiryBusChangeArmed;
extern uint32_t TV_InquiryBusChangeSent;

uint32_t TVArrayQueueDepthClass(uint32_t handle);
void TVBusChangeOnFirstInquiry(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);
void TVZeroBuffer(void* buffer, uint32_t length);
// The slot serving an address key (TV_TARGET_NONE when none); sameTarget counts the in-use slots
// of the same path and target whatever their LUN.
uint32_t TVLookupTarget(uint32_t key, uint32_t* sameTarget);
// The queue depth of an array on NVMe members.
uint32_t TVNVMeArrayQueueDepth(uint32_t slot);
// The answers of the global extension to commands that never reach the core; 1 when the request
// was answered (its status set), 0 when it goes on to the core.
uint32_t TVAnswerScsiCommand(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot,
                             uint32_t sameTarget);
BOOLEAN TVMiniportNonGlobalDeviceStartIo(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);

// ---- Requests -------------------------------------------------------------------------------------
// The adapter's part of a request's SRB extension.
struct TVSrbExtension {
  void* SystemAddress;
  uint32_t Length;
  uint8_t AddressValid;
  uint8_t CompletedInBuildIo;
  uint8_t Counted;      // the target counters this request raised
  uint8_t CountedSlot;  // on this slot
  void* PassThroughAddress;
};
#define TV_SRB_EXTENSION_SIZE 4772u
static_assert(sizeof(TVSrbExtension) <= TV_SRB_EXTENSION_SIZE);

#define TV_TOP_IOC_SIGNATURE 0x70F71C0Cu

// A request record: a whole TV_IOC followed by the adapter's fields.
struct TVTopIoc {
  TV_IOC Ioc;
  PVOID Request;
  TVDeviceExtension* Extension;
  const uint8_t* Cdb;  // pass-through
  uint32_t CdbLengthPlusOne;
  void* SenseBuffer;
  uint32_t SenseLength;
  uint32_t TargetSlot;  // internal commands: a running sequence number
  volatile uint8_t Done;
  uint8_t FlushAfterWrite;  // a write with FUA: the array's flush follows before the answer
  volatile LONG CompletionCount;
  void* TrimRanges;  // the UNMAP range list this record owns, freed once
  uint32_t DataBytes;  // an array read or write: the bytes its CDB moves
  TV_HW_AtaCommandBlock PassThroughBlock;  // pass-through: the packet command the drive gets
  uint8_t OsExtension[48];  // what pOsExtension of a pool IOC would point to
};

#define TV_TOP_IOC_STACK 350
#define TV_NVME_TOP_IOCS 1024
extern TVTopIoc* TVTopIocStack[TV_TOP_IOC_STACK];
extern uint32_t TVTopIocStackTop;
extern SLIST_HEADER TVNVMeTopIocSList;
extern volatile LONG TV_NVMeTopIocFreeCount;

// One bit per target slot: the AHCI controller's timer sets them all every 20th of its ticks.
#define TV_UNMAP_GRANT_WORDS 3
extern uint32_t TV_UnmapGrantMask[TV_UNMAP_GRANT_WORDS];
extern uint32_t TV_UnmapGrant;  // grants used
void TVSetAllUnmapGrants(void);

void TV_InterlockedNVMeTopIocPush(TVTopIoc* record);

#define TV_CORE_IOC_DATA 0u
#define TV_CORE_IOC_SHUTDOWN 1u
#define TV_CORE_IOC_FLUSH 2u  // a flush request of the target's array
uint32_t TVBuildCoreIocFromSrb(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot,
                               uint32_t kind);
uint32_t TVBuildNVMeTopIoc(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot);
void TVStartIoIocDone(TV_IOC* ioc);
// A WRITE (10) or (16) whose FUA bit asks for the data on the media before the answer.
bool TVCdbForcesUnitAccess(const uint8_t* cdb, uint32_t length);
void TVNVMeTopIocDone(TV_IOC* ioc);

#define TV_INTERNAL_RESTART 4u
#define TV_INTERNAL_STOP 8u
uint32_t TVSendInternalCommand(TVDeviceExtension* extension, uint32_t kind);
void TVInternalCommandDone(TV_IOC* ioc);

// UNMAP: the TRIM range list of a Legacy target (size in 512-byte sectors, 0 on failure with the
// request's status set) and the conversion of one descriptor.
uint32_t TVBuildUnmapIoc(PSCSI_REQUEST_BLOCK request, uint32_t slot, TVTopIoc* record);
uint32_t TVUnmapToTrimRanges(uint8_t* descriptor, uint8_t* output, uint32_t room);
#define TV_UNMAP_MAX_RANGES 63u  // a range list holds fewer than 64 entries

PVOID TVGetSrbSystemAddress(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);

// Puts the words of the I/O side back at their load values (at every driver entry).
void TVResetIoGlobals(void);

// ---- Adapter control -------------------------------------------------------------------------------
extern uint32_t TV_PowerAction;
extern uint32_t TV_PnpRemoveCount;
extern uint32_t TV_AdapterPaused;
extern uint32_t TV_AdapterResumePending;
extern uint32_t TV_AdapterResumeFailed;
extern uint32_t TV_AdapterResumeRetryKind;

// Both run at once at dispatch level or below; asked for above it (the serialised core under the
// interrupt lock) they wait for the pause DPC, in the order asked, and answer 1.
uint32_t TVPauseAdapter(uint32_t flag);
uint32_t TVResumeAdapter(uint32_t flag);
// 30-second pause and the resume of the SCSI device that presents an array.
uint32_t TVPauseArrayDevice(uint32_t handle);
uint32_t TVResumeArrayDevice(uint32_t handle);
VOID TVPauseDpc(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1, PVOID SystemArgument2);
void TVResetPauseRequests(void);
uint8_t TVHandlePnpSrb(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);
