// The common controller layer: the registry of controllers with their type records and operation
// tables, the physical drive table, the bus routine that routes the core's child requests to the
// controller that owns the drive, the IOC lists through which work crosses execution contexts,
// and the interrupt entry, masking and polling of SATA controllers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"
#include "tv/ioc.h"
#include "tv/management.h"

struct NVMeDeviceExtension;
struct TV_HW_CommonCtrlInfo;
struct TV_HW_DiscoveryDescriptor;

// ---- Controllers -------------------------------------------------------------------------------
#define TV_HW_MAX_CONTROLLERS 72
#define TV_HW_TYPE_RECORDS 7
#define TV_HW_TYPE_CODES 8
#define TV_HW_NO_CONTROLLER 255u
#define TV_HW_ALL_CONTROLLERS 0xFFFFu
#define TV_HW_ALL_PORTS (-1)

#define TV_HW_KIND_SATA 1u
#define TV_HW_KIND_NVME 2u

// Controller state words: only active controllers are serviced by the tick, DPCs and interrupts.
#define TV_HW_STATE_ACTIVE 0x33FC3EDAu
#define TV_HW_STATE_SATA_ADDED 0x22339A6Bu  // also a deleted SATA controller
#define TV_HW_STATE_NVME_DELETED 0x44554C9Eu
#define TV_HW_STATE_NVME_REMOVED 0x66775D7Cu

// Controller and descriptor flags.
#define TV_HW_CTRL_PRIMARY 0x2u
#define TV_HW_CTRL_FINAL_INIT_DONE 0x100u
#define TV_HW_CTRL_HOT_PLUGGED 0x200u
#define TV_HW_CTRL_NO_MEMORY 0x400u  // its command memory did not fit: never started

#define TV_HW_PRIMARY_VENDOR 0x8086u
#define TV_HW_SECOND_VENDOR 0x1022u

// ---- Drives ------------------------------------------------------------------------------------
#define TV_HW_DEVICES_PER_CONTROLLER 16
#define TV_HW_ATTACHMENTS_PER_CONTROLLER 4
#define TV_HW_MAX_DRIVES 64
#define TV_HW_MAX_ATTACHMENTS 32
#define TV_HW_MANAGEMENT_DRIVE 0xFFFFu

#define TV_HW_DRIVE_USABLE 0x3000u
#define TV_HW_DRIVE_MISSING 0x3001u
#define TV_HW_DRIVE_PREDICTED_FAILURE 0x3002u
#define TV_HW_DRIVE_UNSUPPORTED 0x3004u

// Device record flags.
#define TV_HW_DEV_NVME_BASE 0x10u
#define TV_HW_DEV_ATAPI 0x40000u
#define TV_HW_DEV_NVME 0x200000u
#define TV_HW_DEV_NVME_LAYOUT 0x400000u  // namespaces are not exactly namespace 1 alone
#define TV_HW_DEV_OEM 0x2000000u
#define TV_HW_DEV_NVME_ALWAYS 0x4000000u

// One per port of a controller.
struct TV_HW_DeviceRecord {
  uint64_t DriveId;
  uint64_t Capacity;  // sectors of the drive's own size
  uint32_t Port;
  uint32_t Flags;
  uint32_t Present;
  uint32_t Attached;
  uint32_t SubType;
  uint32_t PredictedFailure;
  void* PortInfo;  // the controller driver's per-port record
  uint32_t State;
  char Model[40];  // blank padded, not terminated when full
  char Serial[20];
  char FirmwareRevision[8];
  char Vendor[8];
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t Is4K;
  uint32_t NamespaceId;
  uint8_t FormFactor;
};

// Four per controller after its device records; a device-list operation may fill them.
struct TV_HW_AttachmentRecord {
  uint32_t InUse;
  uint32_t Reserved;
  uint64_t Identifier;
  char Text[36];
  uint8_t Spare[12];
};
static_assert(sizeof(TV_HW_AttachmentRecord) == 64);

struct TV_HW_PhysicalDrive {
  uint32_t ControllerIndex;
  uint32_t InjectType;  // 0 none, 1 every IO, 2 reads, 3 writes
  TV_HW_DeviceRecord* Device;
  uint32_t InjectBlock;
  uint32_t InjectCount;
  uint32_t InjectHits;
  uint8_t WorkArea[256];
};

struct TV_HW_AttachmentEntry {
  uint32_t ControllerIndex;
  TV_HW_AttachmentRecord* Record;
};

// ---- Operation tables --------------------------------------------------------------------------
// The flash operations of a controller (slots 11 to 16 of its table).
struct TV_HW_FlashOps {
  uint8_t (*ReadByte)(void* handle, uint32_t address);
  void (*WriteByte)(void* handle, uint32_t address, uint8_t value);
  uint32_t (*SpiIdentify)(void* handle);
  uint32_t (*SpiSectorErase)(void* handle, uint32_t address);
  uint32_t (*SpiReadBuffer)(void* handle, uint32_t address, uint8_t* buffer, uint32_t length);
  uint32_t (*SpiWriteBuffer)(void* handle, uint32_t address, const uint8_t* buffer, uint32_t length);
};

// An empty slot is never called: callers test it. "priv" is the controller's private area (the
// device handle of the get-private operation).
struct TV_HW_ControllerOps {
  uint32_t (*Init)(TV_HW_DiscoveryDescriptor* descriptor);
  void (*DeviceList)(void* priv, TV_HW_DeviceRecord* devices, TV_HW_AttachmentRecord* attachments);
  void (*StartIo)(void* priv, void* portInfo, TV_IOC* ioc);
  void (*ProcessInterrupt)(void* priv);
  uint32_t (*IsrCheck)(void* priv, uint32_t previous);
  void (*Spare)(void* priv);
  void (*DisableInterrupts)(void* priv, int32_t port);
  void (*EnableInterrupts)(void* priv, int32_t port);
  void (*Timer)(void* priv);
  uint32_t (*Feature)(void* priv, void* portInfo, uint32_t code, uint32_t arg1, uint32_t arg2);
  TV_HW_FlashOps Flash;  // slots 11 to 16, copied into the controller record
  void (*FirmwareReload)(void* handle, uint16_t flashTypeIndex);
  void (*Start)(void* priv, uint32_t argument);
  void (*Reinit)(void* priv);
  uint32_t (*DriveReset)(void* priv, void* portInfo);
  uint32_t (*OneWireBit)(void* handle);
  void (*OneWireReset)(void* handle, BOOLEAN release);
  uint32_t (*OneWireIds)(void* handle, uint8_t* buffer, uint32_t typeCode);  // 0 = success
  uint32_t (*AtaPassThrough)(void* priv, void* portInfo, uint32_t command, uint32_t features, uint32_t count,
                             uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
  uint32_t (*ReadLogExt)(void* priv, void* portInfo, uint32_t count, uint32_t log, uint32_t zero, uint8_t* buffer);
  void (*LedControl)(void* priv, uint32_t value);
  void (*LedUpdate)(void* priv, uint32_t port, const uint32_t* words);  // {set, clear}
  void* (*GetPrivate)(void* priv);
  uint32_t (*Property)(void* handle, uint32_t id, uint8_t* value);
  void (*ControllerInfo)(void* handle, uint8_t* info);  // 128 bytes; the name at bytes 66..97
  void* Reserved31;
  uint32_t (*VendorDriveOp1)(void* priv, uint32_t port);  // drive subcommand 0x401D
  uint32_t (*VendorDriveOp2)(void* priv, uint32_t port);  // drive subcommand 0x401E
  void* Reserved34;
  uint32_t (*ControllerCommand)(void* priv, uint64_t* out, uint64_t* in);  // 0 = failed
  uint32_t (*DebugData)(uint8_t* buffer, uint32_t bytesLeft);              // bytes written
};

#define TV_HW_CONTROLLER_INFO_BYTES 128
#define TV_HW_CONTROLLER_NAME_OFFSET 66
#define TV_HW_CONTROLLER_NAME_BYTES 32

struct TV_HW_ControllerType {
  uint32_t TypeCodes[TV_HW_TYPE_CODES];
  uint32_t CodeValues[TV_HW_TYPE_CODES];
  uint32_t PortCounts[TV_HW_TYPE_CODES];
  uint32_t ChipsetWord;  // 5 for the primary vendor, 0 for the second
  uint32_t MemoryNeed;   // uncached bytes per controller
  uint32_t PrivateSize;
  uint32_t TimerPeriod;  // microseconds
  uint32_t ContextSize;  // controller-layer bytes in every core IOC
  TV_HW_ControllerOps Ops;
};

// What the adapter layer found, handed to TV_HW_CMN_DiscoverAdapter and kept in the record.
struct TV_HW_DiscoveryDescriptor {
  uint8_t* MappableMemory;  // filled by the final initialisation
  uint16_t MappableMemId;
  uint32_t TypeCode;
  uint32_t SecondTypeWord;
  void* Bars[6];
  uint32_t BarFlags[6];
  uint64_t ControllerId;  // out
  uint32_t Flags;         // TV_HW_CTRL_PRIMARY, TV_HW_CTRL_HOT_PLUGGED
  void* AdapterExtension;
  TV_HW_CommonCtrlInfo* ControllerRecord;
  NVMeDeviceExtension* NVMeRecord;  // NVMe controllers: the record inside the adapter extension
  uint16_t VendorId;
  uint16_t DeviceId;
  uint16_t SubsystemVendorId;
  uint16_t SubsystemId;
  uint32_t Bus;
  uint32_t Slot;
  uint32_t Function;
  uint32_t SupportedRow;
  uint32_t AlignedMemoryNeed;  // out
  uint32_t PrivateSize;        // out
  uint32_t ContextSize;        // out
  uint32_t Kind;
  void* pPrivate;  // out: the private area
};

struct TV_HW_CommonCtrlInfo {
  uint32_t Index;  // slot in TV_AllControllerInfo
  uint32_t State;  // TV_HW_STATE_*
  uint32_t PortCount;
  uint32_t TimerAccumulator;  // microseconds toward the next timer call
  TV_HW_ControllerType Type;  // NVMe: only the timer slot and TimerPeriod are set
  TV_HW_DiscoveryDescriptor Descriptor;
  uint32_t Flags;
  char Name[32];
  void* AdapterExtension;
  NVMeDeviceExtension* pNVMe;
  uint32_t PciBus;
  uint32_t PciSlot;
  uint16_t VendorId;
  uint16_t DeviceId;
  uint32_t MappedMemory;
  uint32_t PrivateSize;
  uint32_t ContextSize;
  uint32_t Kind;
  TV_HW_DeviceRecord Devices[TV_HW_DEVICES_PER_CONTROLLER];
  TV_HW_AttachmentRecord Attachments[TV_HW_ATTACHMENTS_PER_CONTROLLER];
  TV_HW_FlashOps Flash;
  uint16_t FlashTypeIndex;
  uint64_t ControllerId;  // 48-bit one-wire id
  void* FirmwareBuffer;    // the drive image buffer of a SATA controller
  uint32_t DriveImageBytes;  // size of the drive image being reassembled
  void* ImageBuffer;         // the controller image being reassembled (TV_MALLOC)
  uint32_t ImageBytes;
  uint8_t* MappableEnd;
  void* pControllerPrivate;
};

// Rows of the flash-part table: the first two words identify a part; a row of zeros ends it.
struct __attribute__((packed)) TV_HW_FlashPart {
  uint16_t ManufacturerId;
  uint16_t DeviceId;
  uint32_t SizeBytes;
  uint32_t SectorBytes;
  char Name[18];
};
static_assert(sizeof(TV_HW_FlashPart) == 30);

// ---- Registry ----------------------------------------------------------------------------------
extern TV_HW_CommonCtrlInfo* TV_AllControllerInfo[TV_HW_MAX_CONTROLLERS];
extern uint32_t TV_HW_CMN_ControllerCount;  // highest used index + 1
extern uint32_t PrimaryIndex;
extern TV_HW_ControllerType TV_HW_ControllerTypeTable[TV_HW_TYPE_RECORDS];
extern uint16_t TV_HW_CMN_PrimaryVendor;  // vendor of the last matched AHCI controller
extern uint32_t TV_HW_CMN_TimersPresent;
extern uint32_t TV_HW_CMN_ControllersStarted;
extern volatile LONG TV_HW_CMN_HwLock;
extern const TV_HW_FlashPart TV_HW_CMN_FlashPartTable[];

// Registers a found controller; returns its aligned memory need (0: not registered, or no device
// handle to be had).
uint32_t TV_HW_CMN_DiscoverAdapter(TV_HW_DiscoveryDescriptor* descriptor);
void TV_HW_CMN_StartControllers(void);
void TV_HW_CMN_FinalHWInitialization(void);
// Empties the registry so that discovery can run again after an adapter stop.
void TV_HW_CMN_ResetRegistry(void);
// Takes a registered controller out of its slot (its adapter was given up during discovery).
void TV_HW_CMN_UnregisterController(TV_HW_CommonCtrlInfo* record);
// Puts the layer's registry, drive table, lists and change words at their load values (a fresh
// image of the driver).
void TV_HW_CMN_ResetLayer(void);
// The extension of the primary controller when its record carries the primary flag, else null.
void* TV_HW_CMN_GetGlobalDeviceExtension(void);
// Index of the first controller whose private area (rounded up to 16) is this one; 255 when none.
uint32_t TV_HW_CMN_ControllerIndexOfPrivate(void* priv);
// The record of an active controller at an index, or null.
TV_HW_CommonCtrlInfo* TV_HW_CMN_ActiveController(uint32_t index);

// The hardware spin flag, always held with local interrupts disabled.
BOOLEAN TV_HW_CMN_AcquireHwLock(void);
void TV_HW_CMN_ReleaseHwLock(BOOLEAN saved);
BOOLEAN TV_HW_CMN_InterruptsOff(void);
void TV_HW_CMN_RestoreInterrupts(BOOLEAN saved);

// ---- Controller serial number ------------------------------------------------------------------
extern TV_HW_CommonCtrlInfo* TV_HW_CMN_OneWireController;
// 1 when a valid id was read into the 8-byte buffer.
uint32_t TV_ReadOneWireSerialNumber(TV_HW_CommonCtrlInfo* controller, uint8_t* buffer, uint32_t typeCode);
// The line of the selected controller (types with direct line access): release, drive low, sample.
#define TV_HW_ONE_WIRE_RELEASE 1u
#define TV_HW_ONE_WIRE_DRIVE_LOW 2u
#define TV_HW_ONE_WIRE_SAMPLE 3u
uint32_t TV_HW_CMN_OneWireLine(uint32_t op);
// One byte, least significant bit first; fed into the CRC while a ROM read runs.
uint8_t TV_HW_CMN_OneWireReadByte(void);
void TV_HW_CMN_OneWireCrcBit(uint32_t bit);

// ---- Physical drive table ----------------------------------------------------------------------
extern TV_HW_PhysicalDrive TV_HW_CMN_PhysicalDriveTable[TV_HW_MAX_DRIVES];
extern uint32_t TV_HW_CMN_PhysicalDriveCount;
extern TV_HW_AttachmentEntry TV_HW_CMN_AttachmentList[TV_HW_MAX_ATTACHMENTS];
extern uint32_t TV_HW_CMN_AttachmentCount;
extern uint32_t TV_HW_CMN_ControllerRestarted;

void TV_HW_CMN_RescanAll(void);
uint64_t TV_HW_CMN_SerialToDriveId(const char* serial);  // 20 bytes
void TV_HW_CMN_RestartController(uint32_t index);
void TV_HW_CMN_DeleteController(TV_HW_CommonCtrlInfo* controller);
void TV_NVME_RemoveDrive(void* adapterExtension);
void TV_HW_CMN_CheckNVMeSurpriseRemoval(void);
void TV_HW_CMN_NotifyArraysOfRemoval(uint32_t driveIndex);
void TV_HW_CMN_RescanAfterPause(TV_IOC* ioc);
void TV_HW_CMN_LogLunResetEvent(uint32_t target);
void TV_HW_CMN_PostDriveEvent(uint32_t code, TV_IOC* ioc);
// Table index of a drive number (0 and 1 both name the first entry), or TV_HW_MAX_DRIVES when the
// number names no entry.
uint32_t TV_HW_CMN_DriveIndex(uint32_t driveNumber);

// ---- What other layers ask about arrays and drives -------------------------------------------
// 1 when the array's first member naming a drive (device handle 0 to 64) sits on an NVMe drive.
uint32_t TV_HW_CMN_IsNVMeLogicalDevice(uint32_t handle);
// 1 when any member drive of the array is on a controller with PCI device id 0x0B60.
uint32_t TV_HW_CMN_ArrayOnDevice0B60(uint32_t handle);

// An ATAPI drive as the pass-through targets present it.
#define TV_HW_MAX_ATAPI 8
struct __attribute__((packed)) TV_HW_AtapiRecord {
  uint64_t DriveId;
  uint16_t DriveNumber;  // table index + 1
  uint16_t One;
  uint16_t Port;
  char Vendor[8];
  char Product[16];  // the model's first 16 bytes, space padded after its first NUL
  char Revision[4];
  char Serial[20];
  uint8_t Reserved[10];
};
static_assert(sizeof(TV_HW_AtapiRecord) == 72);
static_assert(offsetof(TV_HW_AtapiRecord, Port) == 12 && offsetof(TV_HW_AtapiRecord, Vendor) == 14);
static_assert(offsetof(TV_HW_AtapiRecord, Serial) == 42);
// Fills at most 8 records, in drive-table order; returns how many.
uint32_t TV_HW_CMN_ListAtapiDevices(TV_HW_AtapiRecord* output);

// ---- Hardware changes (words shared with the rescan request) -----------------------------------
extern uint32_t TV_HW_CMN_HwConfigChanged;
extern uint32_t TV_HW_CMN_DeviceRemovalPending;
extern uint32_t TV_HW_CMN_RemovalRescanArmed;
extern uint32_t TV_HW_CMN_RemovalArraysListed;
// Arrays hit by an NVMe removal: those without a running task, and the others.
#define TV_HW_REMOVAL_LIST 255
extern struct TV_CoreLogicalDevice* TV_HW_CMN_RemovalArraysIdle[TV_HW_REMOVAL_LIST];
extern uint32_t TV_HW_CMN_RemovalArraysIdleCount;
extern struct TV_CoreLogicalDevice* TV_HW_CMN_RemovalArraysBusy[TV_HW_REMOVAL_LIST];
extern uint32_t TV_HW_CMN_RemovalArraysBusyCount;
// SATA port changes kept with the AHCI timer.
extern uint32_t TV_HW_CMN_PortDriveRemoved;
extern uint32_t TV_HW_CMN_PortDriveInserted;
extern uint32_t TV_HW_CMN_PortChangeWaitRunning;
extern uint32_t TV_HW_CMN_PortChangeWaitDone;
// Enclosure-LED requests waiting for the AHCI timer (first word of an entry is the link).
struct TV_HW_LedWriteQueue {
  void* Head;
  void* Tail;
};
extern TV_HW_LedWriteQueue TV_PendingLedWriteQueue;

// The removal of a SATA drive from a port: its work is failed, the drive marked gone and a rescan
// wanted.
void TV_HW_CMN_SataDriveRemoved(void* priv, uint32_t port);
// Pauses the global adapter for 30 s (retried up to five times 500 us apart) before a rescan,
// through the adapter layer's pause bookkeeping: a pause the rescan's completion resumes.
void TV_HW_CMN_PauseGlobalAdapter(void);

// ---- Core rescan requests ------------------------------------------------------------------------
// The request is in the core; the removal wait's count of 1000 ms waits.
extern uint32_t TV_HW_CMN_RescanRequestActive;
extern uint32_t TV_HW_CMN_RemovalWaitCount;
// How long the AHCI timer lets SATA port changes settle before the rescan request.
#define TV_HW_PORT_CHANGE_WAIT_MS 1500u
// Callback of the rescan request, and of the port-change wait (which then asks for the rescan).
void TV_HW_CMN_RescanRequestDone(TV_IOC* ioc);
void TV_HW_CMN_PortChangeDone(TV_IOC* ioc);
// Starts the port-change wait on an IOC of the core pool (none: the next tick tries again).
void TV_HW_CMN_StartPortChangeWait(void);
// True while a hardware change is still to reach the core's disk list: a drive coming up on its
// port, a change waiting for its rescan request, or the request in the core.
bool TV_HW_CMN_ChangeToBeScanned(void);

// What a pass-through or packet command to a SATA drive carries beside its IOC (pHwCommandBlock):
// the command FIS a pass-through sends and the task file it ends with, the packet command of an
// ATAPI device, and where the device's sense data go.
struct TV_HW_AtaCommandBlock {
  uint8_t TaskFile[16];          // pass-through: the Register H2D FIS
  uint8_t ReturnedTaskFile[16];  // pass-through: the D2H FIS with the ending status and error
  uint8_t Cdb[16];               // packet command
  uint8_t CdbLength;
  uint8_t Reserved[3];
  uint32_t SenseLength;  // bytes at pSense; the sense data that came back
  void* pSense;
};

// A raw NVMe command that wants the drive's answer (pHwCommandBlock of an IOC with
// TV_IOC_RAW_ANSWER): the 64-byte command as it goes out, then what its last completion said and
// where the sense data of a failure go.
struct TV_HW_NVMeRawCommand {
  uint8_t Command[64];
  uint32_t Result;       // completion dword 0
  uint32_t SenseLength;  // bytes at pSense; the sense data that came back
  void* pSense;
};

// ---- Controller-layer services -----------------------------------------------------------------
// Physical address of a buffer of an IOC and the length that is contiguous from it (0 and 0 when
// there is none). The first and fifth arguments are not used.
PHYSICAL_ADDRESS TV_HW_CMN_GetPhysicalAddress(void* ignored, TV_IOC* ioc, void* virtualAddress, ULONG* length,
                                              uint32_t ignored2, uint32_t wanted);
// The ATA subcommand or opcode of drive command subcode 0x4000..0x4004 in the low byte (0: the
// drive lacks the feature), the capability word as the command leaves it in the upper bits; the
// word is updated in place.
uint32_t TV_HW_CMN_DriveFeatureCode(uint32_t subcode, uint32_t* capability);
// A drive's predicted failure: the adapter paused for a rescan when it is new, the device record
// flagged, bit 31 of the SMART word set when one is given, event 1061.
void TV_HW_CMN_PredictedFailure(uint32_t* smartWord, uint32_t controllerIndex, uint32_t slot);
// The completion of an NVMe SMART / Health log poll.
void TV_HW_CMN_SmartStatusDone(TV_IOC* ioc);
// The end of an NVMe controller recovery, under the interrupt lock: time-out checks on again and,
// unless a queue of a controller not being reset holds a command older than 5000 ms (its elapsed
// time is returned), a configuration rescan whose completion counts the finished resets down and,
// at 0, resumes the global adapter. Without a free core IOC, or with such a command, the
// controller timer tries again on a later tick (TV_NVMeEndRecoveryRetry).
uint32_t TV_HW_CMN_EndNVMeRecovery(void);
void TV_HW_CMN_EndNVMeRecoveryDone(TV_IOC* ioc);
extern uint32_t TV_NVMeEndRecoveryRetry;
// The result of the last pass-through or SMART command.
#define TV_HW_PASS_THROUGH_BYTES 16384u
extern uint8_t TV_HW_CMN_PassThroughBuffer[TV_HW_PASS_THROUGH_BYTES];

// ---- Events ------------------------------------------------------------------------------------
// Posts through TV_PostEvent once the core has its services record, else into the early ring.
void TV_HW_CMN_PostEvent(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);

// ---- Routing and lists -------------------------------------------------------------------------
#define TV_IOC_BYTE_LENGTH 0x4000000u      // SectorCount holds bytes
#define TV_IOC_MARK_UNCORRECTABLE 0x20000000u
#define TV_IOC_RAW_QUEUE 0x2000u            // with TV_IOC_BYTE_LENGTH: the IOC picks its queue
#define TV_IOC_RAW_ANSWER 0x40000000u       // a raw NVMe command's block is a TV_HW_NVMeRawCommand
#define TV_PATH_REMOVAL_NOTICE 0x200u

// An IOC list: head and tail, a spin flag where the list has one, and which of the IOC's three
// links it uses (an IOC can sit on the done list and on one list of the shared link at once).
#define TV_HW_LINK_SHARED 0
#define TV_HW_LINK_START 1
#define TV_HW_LINK_DONE 2
struct TV_HW_IocList {
  TV_IOC* Head;
  TV_IOC* Tail;
  volatile LONG Flag;
  uint32_t Link;
};

extern TV_HW_IocList TV_HW_CMN_NVMeStartDpcList;
extern TV_HW_IocList TV_HW_CMN_ContinuationDpcList;
extern TV_HW_IocList TV_HW_CMN_MirrorFanoutDpcList;
extern TV_HW_IocList TV_HW_CMN_DoneList;
extern TV_HW_IocList TV_HW_CMN_DeferredIoList;
extern TV_HW_IocList TV_HW_CMN_CompletionList;  // no flag: used under the interrupt lock only
extern TV_HW_IocList TV_HW_CMN_PolledList;
extern TV_HW_IocList TV_HW_CMN_RetryListA;
extern TV_HW_IocList TV_HW_CMN_RetryListB;
extern TV_HW_IocList TV_HW_CMN_RetryListC;

#define TV_HW_RETRY_A 0
#define TV_HW_RETRY_B 1
#define TV_HW_RETRY_C 2
#define TV_HW_RETRY_C_LIMIT 30

extern uint32_t TV_HW_CMN_DeviceIoCount;
extern volatile LONG TV_HW_CMN_ClaimedInterrupts;
extern volatile LONG TV_HW_CMN_UnclaimedInterrupts;
extern uint32_t TV_HW_CMN_ForcedPolls;
extern uint32_t TV_HW_CMN_StrayInterruptCount;
extern uint32_t TV_HW_CMN_InterruptsMasked;
extern uint32_t TV_HW_CMN_PollPending;

// The bus routine: always completes the IOC, now or later.
void TV_HW_CMN_DeviceIO(TV_IOC* ioc);

// Leaves an IOC to the start DPC, which starts it on its NVMe controller at dispatch level,
// outside the interrupt lock.
void TV_HW_CMN_QueueNVMeStart(NVMeDeviceExtension* nvme, TV_IOC* ioc);
void TV_HW_CMN_QueueContinuationDpc(TV_IOC* ioc, TV_IocCallback continuation);
void TV_HW_CMN_IssueContinuationDpc(void);
void TV_HW_CMN_QueueMirrorFanoutDpc(TV_IOC* ioc);
void TV_HW_CMN_IssueMirrorFanoutDpc(void);
void TV_HW_CMN_QueueDone(TV_IOC* ioc, TV_IocCallback continuation);
void TV_HW_CMN_QueueCompletion(TV_IOC* ioc, TV_IocCallback continuation);
void TV_HW_CMN_DrainCompletions(void);
void TV_HW_CMN_QueueDeferredIo(TV_IOC* ioc);
void TV_HW_CMN_IssueDeferredIoDpc(void);
void TV_HW_CMN_RunDeferredIos(void);
void TV_HW_CMN_QueuePolled(TV_IOC* ioc);
// Calls back what the polled list holds; an NVMe-path IOC goes to the IOC-callback DPC when the
// caller holds the interrupt lock.
void TV_HW_CMN_RunPolledList(void);
void TV_HW_CMN_QueueRetryA(TV_IOC* ioc);
void TV_HW_CMN_QueueRetryB(TV_IOC* ioc);
void TV_HW_CMN_QueueRetryC(TV_IOC* ioc);
void TV_TimedoutIoActivateCallback(void);
void TV_HW_CMN_ReissueRetryListB(void);
void TV_HW_CMN_ReissueRetryListC(void);
// For the adapter layer's DPCs: take one IOC off a list under its flag (null when empty; moreLeft
// tells whether the DPC must issue itself again), or the whole list at once, walked with
// TV_HW_CMN_ListNext (the successor is read before the IOC is handed on).
TV_IOC* TV_HW_CMN_TakeOne(TV_HW_IocList* list, bool* moreLeft);
// Appends under the list's flag (also for the adapter layer's own lists).
void TV_HW_CMN_Append(TV_HW_IocList* list, TV_IOC* ioc);
TV_IOC* TV_HW_CMN_TakeAll(TV_HW_IocList* list, TV_IOC** tail);
TV_IOC* TV_HW_CMN_ListNext(const TV_HW_IocList* list, TV_IOC* ioc, TV_IOC* tail);
// Runs the continuation stored in an IOC.
void TV_HW_CMN_RunContinuation(TV_IOC* ioc);

// A top IOC: a request record of the adapter layer (not from a core pool).
bool TV_HW_CMN_IsTopIoc(const TV_IOC* ioc);
bool TV_HW_CMN_IsNVMePathIoc(const TV_IOC* ioc);

// Milliseconds since a stamp of TV_TimerNowMs, right across a rebase of the count and across a
// plain 32-bit wrap.
uint32_t TV_HW_CMN_StampAge(uint32_t stamp);
// The count the adapter layer's rebase of TV_TimerNowMs subtracted from every expiry (0: none yet).
extern uint32_t TV_TimerRebaseFrom;

// The get-private operation of the AHCI operation table: returns its argument.
void* TV_HW_AHCI_GetPrivate(void* priv);

// ---- Interrupts --------------------------------------------------------------------------------
void TV_HW_CMN_DisableAllInterrupts(void);
void TV_HW_CMN_EnableAllInterrupts(uint32_t all, TV_HW_CommonCtrlInfo* controller);
void TV_HW_CMN_PollControllers(uint32_t index);
void TV_HW_CMN_ServiceAndDrain(uint32_t index);
// The SATA interrupt entry; 1 when the interrupt is claimed.
uint32_t TV_HW_CMN_ServiceInterrupts(TV_HW_CommonCtrlInfo* controller);
// The NVMe command time-out scan (once per second per NVMe controller).
void TV_HW_CMN_NvmeQueueTimeoutScan(void* priv);

// ---- What the controller layer calls in other parts of the driver ------------------------------
// The adapter layer fills this record while it has a global adapter; an empty slot does nothing
// (and answers 0), so the layer works the same before the adapter layer is there.
struct TV_HW_AdapterCalls {
  void (*IssueNVMeStartDpc)(void);
  void (*IssueContinuationDpc)(void);
  void (*IssueMirrorFanoutDpc)(void);
  void (*IssueDoneListDpc)(void);
  void (*IssueDeferredIoDpc)(void);
  void (*IssuePortDpc)(void* argument, uint32_t portIndex);
  // Completes the request parked in the extension holding the record: 1, or 0 when none was.
  uint32_t (*CompleteParkedSrb)(TV_HW_CommonCtrlInfo* controller);
  // Resumes an owned pause of the global adapter (flag 0) as the adapter layer's bookkeeping does.
  uint32_t (*ResumeAdapter)(uint32_t flag);
  // Clears the presence byte of an adapter's extension.
  void (*ClearExtensionPresent)(void* adapterExtension);
  // Pauses the global adapter as the adapter layer's bookkeeping does (flag 0: a pause that the
  // rescan's completion resumes), and whether such a pause holds now.
  uint32_t (*PauseAdapter)(uint32_t flag);
  uint32_t (*AdapterPaused)(void);
  // The core's NVMe side: the buffer-waiter DPC, and an IOC handed across execution contexts
  // (run by the IOC-callback DPC, or moved to the callback-ready queue under the interrupt lock).
  void (*IssueNVMeBufferWaiterDpc)(void);
  void (*QueueIocCallbackDpc)(TV_IOC* ioc);
  void (*QueueCallbackReadyDpc)(TV_IOC* ioc);
  // Pause and resume of the SCSI device that presents an array (by its handle) for 30 seconds;
  // 0 when no target slot presents it.
  uint32_t (*PauseDevice)(uint32_t arrayHandle);
  uint32_t (*ResumeDevice)(uint32_t arrayHandle);
  // Grants every target slot one UNMAP again (the AHCI timer, every 20th tick).
  void (*SetAllUnmapGrants)(void);
};
extern TV_HW_AdapterCalls TV_HW_CMN_Adapter;

// Words the adapter layer keeps.
extern uint32_t TVAdapterRestartPolling;
extern uint32_t TV_NVMeHotPlugSeen;
extern uint32_t TV_DataMemoryReduced;  // the adapter layer got less Data memory than it asked for
extern uint32_t TV_BusRescanPending;  // an adapter appeared after the core started
extern uint32_t TV_CoreReady;         // the core finished its start
extern uint16_t TV_OemPciVendorId;
extern uint8_t* TV_MappableMemoryStart;
extern uint8_t* TV_MappableMemoryEnd;  // null: no bound known

// NVMe removal bookkeeping.
extern uint32_t TV_NVMeRemovalCount;
void TV_HW_CMN_NVMeRemovalWait(TV_IOC* ioc);
void TV_HW_CMN_RequestCoreRescan(void);
// ---- Management I/O to drive 0xFFFF ------------------------------------------------------------
// A write carries a 1024-byte request block (16 KiB for the firmware frames of opcodes 37 and 50);
// a read at LBA 0 hands out a channel ID, a read at LBA = channel ID collects the read request
// registered under it (opcode 1) and removes the channel. Sets the IOC's status and calls its
// callback exactly once.
void TV_HW_CMN_ManagementIo(TV_IOC* ioc);

#define TV_HW_CMN_CONFIG_CHANNELS 32
extern TV_CONFIG_CHANNEL_TABLE TV_HW_CMN_ConfigChannels;
extern TV_CONFIG_CHANNEL_SLOT TV_HW_CMN_ConfigChannelSlots[TV_HW_CMN_CONFIG_CHANNELS];
// The word every controller record of the inventory carries (set by the services-record start).
extern uint64_t TV_HW_CMN_InventoryWord;

// One row per drive number (index = number - 1), written for every drive the inventory reports.
struct __attribute__((packed)) TV_HW_DriveSummaryRow {
  uint64_t DriveId;
  uint16_t DriveNumber;
  uint16_t Zero;
  uint8_t NotWritten[8];
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t Zero23;
};
static_assert(sizeof(TV_HW_DriveSummaryRow) == 24);
extern TV_HW_DriveSummaryRow TV_HW_CMN_DriveSummaryTable[TV_HW_MAX_DRIVES];

// Statuses of the management path beside the shared ones.
#define TV_HW_STATUS_BAD_READ_BUFFER 6u
#define TV_HW_STATUS_FRAME_OUTSIDE 22u
#define TV_HW_STATUS_BAD_DRIVE 29u
#define TV_HW_STATUS_NO_CONTROLLER 65u
#define TV_HW_STATUS_BAD_CRC 66u
#define TV_HW_STATUS_BAD_FRAME_NUMBER 67u
#define TV_HW_STATUS_UNALIGNED_OFFSET 68u
#define TV_HW_STATUS_SHORT_IMAGE 69u
#define TV_HW_STATUS_FIRMWARE_READ_FAILED 70u
#define TV_HW_STATUS_FLASH_WRITE_FAILED 71u
#define TV_HW_STATUS_WRONG_CONTROLLER 74u
#define TV_HW_STATUS_UNALIGNED_SIZE 77u
#define TV_HW_STATUS_NVME_DRIVE 56u

// Read commands of registered read requests.
#define TV_HW_READ_INVENTORY 0x1000u
#define TV_HW_READ_PASS_THROUGH 0x1013u
#define TV_HW_READ_CONTROLLER_FIRMWARE 0x1015u

// The read-side workers: the inventory report, the result of the last pass-through or SMART
// command, and a copy of bytes into the request's buffer (its first segment's entries in order).
void TV_HW_CMN_InventoryReport(TV_IOC* ioc);
void TV_HW_CMN_ReturnPassThroughData(TV_IOC* ioc);
uint32_t TV_HW_CMN_CopyRequestData(TV_IOC* ioc, const void* data, uint32_t length);

// Drive commands (management opcode 29): a subcommand for each listed drive. Sets the IOC status
// only for refusals; the caller completes the IOC.
void TV_HW_CMN_DriveCommand(const uint8_t* block, TV_IOC* ioc);
#define TV_HW_DRIVE_LIST_MAX 61u  // entries of 16 bytes from offset 40 inside the 1024-byte block
// 0x4000 enables, 0x4001 disables a drive's write cache: 1 done, 3 failed or bad request, 11 no
// active controller, 56 NVMe drive.
uint32_t TV_HW_CMN_SetDriveWriteCache(uint16_t driveNumber, uint32_t subcommand);
// The debug data of the controller types that have the operation, in type order, one behind the
// other in `buffer` (at most `bytes`); returns the bytes written.
uint32_t TV_HW_CMN_CollectDebugData(uint8_t* buffer, uint32_t bytes);
#define TV_HW_LED_LIST_MAX 60u
// The cryptographic erase of NVMe drives (0x4023-0x4025): the answers of 0x4023, the management
// results of the erase steps and the codes of its result word.
#define TV_HW_ERASE_BY_SANITIZE 87u
#define TV_HW_ERASE_BY_FORMAT 88u
#define TV_HW_ERASE_NONE 89u
#define TV_HW_ERASE_SANITIZE_ACCEPTED 100u
#define TV_HW_ERASE_SANITIZE_REISSUED 101u
#define TV_HW_ERASE_SANITIZE_RUNNING 102u
#define TV_HW_ERASE_SANITIZE_PMR 103u
#define TV_HW_ERASE_SANITIZE_REFUSED 104u
#define TV_HW_ERASE_COMPLETED 110u
#define TV_HW_ERASE_FAILED 111u
#define TV_HW_ERASE_FORMAT_COMPLETED 112u
#define TV_HW_ERASE_FORMAT_FAILED 113u
#define TV_HW_ERASE_STATUS_UNKNOWN 114u
// The generation of the last drive command, under which the erase writes its results.
extern uint64_t TV_HW_CMN_LastCommandGeneration;
// The event of an erase result code (none for most), with the drive number as argument.
void TV_HW_CMN_PostEraseEvent(uint32_t code, uint32_t driveNumber);
// The continuation of the re-check IOC of a running sanitize: the status log read again.
void TV_HW_CMN_EraseRecheck(TV_IOC* ioc);

// ---- Firmware update -----------------------------------------------------------------------------
// The CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial all ones, result inverted).
uint32_t TV_Crc32(const uint8_t* data, uint32_t length);
// One controller image frame (request block and its frame data): a status; the controller's
// index, or 0xFFFFFFFF when no controller has the frame's id, for the event of a failure.
uint32_t TV_HW_CMN_UpdateControllerFirmware(const uint8_t* block, const uint8_t* frame, uint32_t* controllerIndex);
// One drive image frame (the 16 KiB request): sets the IOC status; true when the last frame's
// download was handed to the drive's controller, which completes the IOC.
bool TV_HW_CMN_DriveFirmwareFrame(TV_IOC* ioc, const uint8_t* request);
#define TV_HW_IOC_FIRMWARE_DOWNLOAD 0x10000u  // LED requests (0x4021): entries of 16 bytes from offset 56

// ---- Enclosure-LED requests ----------------------------------------------------------------------
// An event with a row in the event-to-LED table becomes a drive command 0x4021 naming the drives
// whose LEDs change; it waits on TV_PendingLedWriteQueue until the AHCI timer sends it as a
// management write through the core.
struct __attribute__((packed)) TV_LedDriveEntry {
  uint64_t DriveId;
  uint16_t DeviceHandle;  // or the controller index, for a drive not known
  uint16_t SubId;         // or the port
  uint32_t Reserved;
};
struct __attribute__((packed)) TV_LedRequest {
  uint32_t Command;  // 29
  uint32_t ChannelId;
  uint64_t GenerationNumber;
  uint64_t Reserved;
  uint32_t ApiMajor, ApiMinor;
  uint32_t Subcode;  // 0x4021
  uint32_t DeviceCount;
  uint32_t LEDSetFields;
  uint32_t LEDClearFields;
  uint32_t Control;  // bit 1: one drive by controller and port
  uint32_t Reason;   // the event code
  TV_LedDriveEntry Entries[TV_HW_LED_LIST_MAX];
  uint8_t Tail[8];
};
static_assert(sizeof(TV_LedRequest) == 1024);
static_assert(offsetof(TV_LedRequest, Subcode) == 32 && offsetof(TV_LedRequest, LEDSetFields) == 40);
static_assert(offsetof(TV_LedRequest, Entries) == 56 && sizeof(TV_LedDriveEntry) == 16);

struct TV_AenLedEntry {
  uint32_t LEDSetFields, LEDClearFields, Control, Reason;
};

struct TV_PendingLedWrite {
  TV_PendingLedWrite* Next;  // the queue link, first
  void* Request;             // the 1024-byte request buffer (TV_MALLOC)
  const void* Row;           // the matched table row; null: no row
  uint32_t EventCode;
  uint32_t ArrayIndex;
  uint32_t ControllerIndex;
  uint32_t PortIndex;
};
static_assert(sizeof(TV_PendingLedWrite) == 40);

// Clears the record; for an event with a row fills it and builds the request (null when there is
// nothing to send or no memory).
void* AENToCfgWrite(uint16_t code, const uint32_t* arguments, TV_PendingLedWrite* pending);
bool BuildManageLEDDevice(TV_LedRequest* request, const TV_AenLedEntry* row, uint32_t arrayIndex,
                          uint32_t controllerIndex, uint32_t portIndex);
// A management IOC for the request when the core can take one (*out stays null otherwise); 1.
uint32_t CfgWriteToIOC(void* request, TV_IOC** out);
void TV_LED_CfgWriteDone(TV_IOC* ioc);
// Event 1147 (one drive) or 1148 (an array) and the request buffer freed.
void TV_LED_RequestFailed(TV_PendingLedWrite* pending);
// The LED subcommands on a drive (entry null: the drive the request's first entry locates).
void TV_LED_ManageRequest(const uint8_t* block, TV_HW_CommonCtrlInfo* controller, const TV_HW_PhysicalDrive* entry,
                          uint32_t subcode);
// A drive's port capability word (0 or 1) as its controller driver keeps it; 0 when unknown.
uint32_t TV_HW_CMN_PortCapability(const TV_HW_PhysicalDrive* entry, uint32_t word);
// Hands an IOC marked 0x20000000 to the SATA controller's StartIo; events 1158 (marked) or 1159
// (failed) and 1052 follow from its completion, before its own callback runs.
void TV_HW_CMN_StartUncorrectableMark(TV_IOC* ioc, TV_HW_PhysicalDrive* entry, TV_HW_CommonCtrlInfo* controller);
// Core: continue an IOC after a delay of milliseconds (the periodic work); take the element
// error of an NVMe-pool IOC and free it (the drive-error commit).
void TV_ScheduleDelay(TV_IOC* ioc, uint32_t ms);
void TV_DriveErrorNotify(TV_IOC* ioc);
