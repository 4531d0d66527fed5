// The AHCI driver's own records: the private area of a controller with its port records,
// command-slot tables and start queues, and the routines its sources share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ahci_regs.h"
#include "hw/ahci.h"
#include "hw/common.h"
#include "tv/ioc.h"

#define TV_AHCI_PORTS TV_HW_SATA_PORT_RECORDS
#define TV_AHCI_MAX_SLOTS 32
#define TV_AHCI_SLOT_FREE_MARKER 0xF2EE10Cu
#define TV_AHCI_SLOT_BUSY 0x80000000u
#define TV_AHCI_PRD_FORMAT_AHCI 2u
#define TV_AHCI_WORK_AREA_BYTES 448u
#define TV_AHCI_DATA_BUFFER_BYTES 1024u
#define TV_AHCI_BOUNCE_BYTES 16384u
#define TV_AHCI_SMART_BYTES 512u

// Port states.
#define TV_AHCI_PORT_EMPTY 0u
#define TV_AHCI_PORT_CHANGED 1u
#define TV_AHCI_PORT_SPINUP 2u
#define TV_AHCI_PORT_READY 3u
#define TV_AHCI_PORT_INIT 4u
#define TV_AHCI_PORT_RECONNECT 5u
#define TV_AHCI_PORT_LINK_WAIT 7u
#define TV_AHCI_PORT_LINK_UP 8u
#define TV_AHCI_PORT_IDENTIFIED 9u
#define TV_AHCI_PORT_COMRESET_HELD 10u
#define TV_AHCI_PORT_COMRESET_RELEASED 11u
#define TV_AHCI_PORT_LINK_FOUND 15u

// Flag word of a port record.
#define TV_AHCI_PF_RESET_REQUESTED 0x1u
#define TV_AHCI_PF_INTERRUPTS_ON 0x2u
#define TV_AHCI_PF_LINK_UP 0x4u
#define TV_AHCI_PF_RESTART_PENDING 0x10u
#define TV_AHCI_PF_NO_MEMORY 0x100u  // carving failed: out of use for the controller's life
#define TV_AHCI_PF_GONE 0x200u       // its registers read all ones: out of use until re-initialised

// Device flags of a port (also the device record's Flags).
#define TV_AHCI_DEV_GEN1 0x1u
#define TV_AHCI_DEV_GEN2 0x2u
#define TV_AHCI_DEV_GEN3 0x4u
#define TV_AHCI_DEV_DEFAULT 0x100u
#define TV_AHCI_DEV_DEFAULTS 0x101u
#define TV_AHCI_DEV_NCQ 0x200u
#define TV_AHCI_DEV_PACKET 0x400u
#define TV_AHCI_DEV_NONROTATING 0x800u
#define TV_AHCI_DEV_EXTERNAL 0x1000u
#define TV_AHCI_DEV_SMART_ONE_SECTOR 0x10000u
#define TV_AHCI_DEV_ATAPI 0x40000u
#define TV_AHCI_DEV_4K 0x1000000u
#define TV_AHCI_DEV_OEM 0x2000000u
#define TV_AHCI_DEV_KNOWN_MASK 0x7671F0Fu

// Capability word 0.
#define TV_AHCI_CAP0_LBA48 0x1u
#define TV_AHCI_CAP0_NCQ 0x4u
#define TV_AHCI_CAP0_WCACHE 0x20u
#define TV_AHCI_CAP0_WCACHE_ON 0x40u
#define TV_AHCI_CAP0_LOOKAHEAD 0x80u
#define TV_AHCI_CAP0_LOOKAHEAD_ON 0x100u
#define TV_AHCI_CAP0_APM 0x200u
#define TV_AHCI_CAP0_APM_ON 0x400u
#define TV_AHCI_CAP0_AAM 0x800u
#define TV_AHCI_CAP0_AAM_MANAGED 0x1000u
#define TV_AHCI_CAP0_SMART 0x4000u
#define TV_AHCI_CAP0_WRITE_UNC 0x8000u
#define TV_AHCI_CAP0_GEN3 0x10000u

// Capability word 1.
#define TV_AHCI_CAP1_SMART 0x1u
#define TV_AHCI_CAP1_SMART_ON 0x2u
#define TV_AHCI_CAP1_ERROR_LOG 0x4u
#define TV_AHCI_CAP1_SELF_TEST 0x8u
#define TV_AHCI_CAP1_GPL 0x10u
#define TV_AHCI_CAP1_SMART_DATA 0x20u
#define TV_AHCI_CAP1_LOG_DIRECTORY 0x40u
#define TV_AHCI_CAP1_AUTOSAVE 0x800u
#define TV_AHCI_CAP1_SMART_POLL 0x20000u
#define TV_AHCI_CAP1_PREDICTED_FAILURE 0x80000000u

// IOC flags of the AHCI paths.
#define TV_AHCI_IOC_FIRMWARE 0x10000u
#define TV_AHCI_IOC_NON_QUEUED 0x200000u
#define TV_AHCI_IOC_PASS_THROUGH (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE)
#define TV_AHCI_IOC_RAW_READ (TV_IOC_BYTE_LENGTH | TV_IOC_READ)
#define TV_AHCI_IOC_SENSE_VALID 0x8000000u

// Statuses given to IOCs here beyond the shared ones.
#define TV_AHCI_STATUS_TIMED_OUT 35u
#define TV_AHCI_STATUS_MEDIUM 37u
#define TV_AHCI_STATUS_IN_PROGRESS 40u
#define TV_AHCI_POLL_NCQ_BUSY 28u

// Events.
#define TV_AHCI_EVENT_TIMEOUT 1040u
#define TV_AHCI_EVENT_WRITE_ERROR 1041u
#define TV_AHCI_EVENT_READY 1042u
#define TV_AHCI_EVENT_REMOVED 1043u
#define TV_AHCI_EVENT_READ_ERROR 1047u
#define TV_AHCI_EVENT_ERROR_LBA 1052u
#define TV_AHCI_EVENT_INSERTED 1057u
#define TV_AHCI_EVENT_NO_MEMORY 1060u
#define TV_AHCI_EVENT_PREDICTED_FAILURE 1061u
#define TV_AHCI_EVENT_FIRMWARE_FAILED 1161u
#define TV_AHCI_EVENT_FIRMWARE_DONE 1162u
#define TV_AHCI_EVENT_NOT_QUALIFIED 1164u

// ---- Command slots -----------------------------------------------------------------------------
#pragma pack(push, 4)
struct TV_HW_AHCI_Slot {
  uint32_t Flags;  // TV_AHCI_SLOT_BUSY
  uint32_t StartSecond;  // second at which the command was first seen running; 0: not yet
  TV_IOC* pIoc;          // or TV_AHCI_SLOT_FREE_MARKER
  uint8_t* pCommandTable;  // command FIS, ATAPI command, then the PRD area at 0x80
  uint64_t CommandTablePhys;
  uint8_t* pWorkArea;  // TV_AHCI_WORK_AREA_BYTES
  uint16_t PrdCount;
  uint8_t Number;
  uint8_t PrdFormat;
};
#pragma pack(pop)

struct TV_HW_AHCI_SlotTable {
  TV_HW_AHCI_Slot Slots[TV_AHCI_MAX_SLOTS];
  TV_HW_AHCI_Slot Polled;  // reserved for polled commands
  uint8_t FreeStack[TV_AHCI_MAX_SLOTS];
  uint32_t FreeTop;  // entries on the stack
  uint32_t Count;    // slots in use on this port
};

// ---- Start queue -------------------------------------------------------------------------------
#define TV_AHCI_QUEUE_HIGH 2u
#define TV_AHCI_SWEEP_LIMIT 12u
struct TV_HW_AHCI_PortStartQueue {
  uint32_t SwitchFlag;
  uint32_t Serving;  // sweep list being served
  uint32_t Filling;  // sweep list being filled
  uint32_t Counts[3];
  TV_IOC* Heads[3];
  TV_IOC* Tails[3];
  TV_IOC* pHighPriorityNextStartIoc;
  TV_IOC* pNextStartIoc;
  uint64_t LastStartedLba;
};

// ---- Port record -------------------------------------------------------------------------------
#define TV_AHCI_LED_LOCATE 1u

struct TV_HW_AHCI_PortRecord {
  uint8_t* pRegs;
  AHCI_COMMAND_HEADER* pCommandList;
  uint32_t CommandListLow, CommandListHigh;
  uint8_t* pCommandTables;
  uint32_t CommandTablesLow, CommandTablesHigh;
  uint8_t* pReceivedFis;
  uint32_t ReceivedFisLow, ReceivedFisHigh;
  uint8_t* pDataBuffer;
  uint32_t DataBufferLow, DataBufferHigh;
  uint32_t DataBufferBytes;
  uint8_t* pWorkAreas;
  uint32_t Number;
  uint32_t IssuedMask;
  uint32_t SpinupStartTick, SpinupDueTick;
  uint32_t FlagWord;
  uint32_t DeviceFlags;
  uint64_t DriveId;
  uint64_t Capacity;
  char Model[40];
  char Serial[20];
  char Firmware[8];
  char Vendor[8];
  uint32_t LedCounters[4];  // fault, locate (TV_AHCI_LED_LOCATE), two further states
  uint32_t LocateSecond;    // the controller's second when locate was last set
  uint8_t LedState;
  uint32_t NonQueuedCount;
  uint32_t NonQueuedInProgress;
  FIS_REG_D2H* pLastD2H;
  struct TV_HW_AHCI_ControllerPrivate* pPrivate;
  char IdentifySerial[20];  // serial of the last IDENTIFY (ATAPI: the port's own text)
  uint8_t PolledTimedOut;   // the last polled command ran out of time
  uint8_t AutosaveFailed;   // SMART attribute autosave is not tried again
  uint8_t LogDirectoryRead;
  uint8_t LogSectors[8];    // of SMART logs 0 to 7, from the log directory (0: not listed)
  uint8_t SpinupRestarts;   // engine restarts for drives that spin up on request
  uint8_t SmartPollDue;     // the SMART status poll waits for the port to go idle
};

// Internal operations kept in the private area.
struct TV_HW_AHCI_InternalOps {
  uint32_t (*BuildAndIssue)(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot);
  void (*TimeoutCheck)(TV_HW_AHCI_ControllerPrivate* p);
  void (*DisableInterrupts)(void* priv, int32_t port);
  void (*EnableInterrupts)(void* priv, int32_t port);
  void (*Start)(void* priv, uint32_t argument);
  // The emulated identity (loader, id reader, property).
  uint32_t (*LoadIdentity)(TV_HW_AHCI_ControllerPrivate* p, uint8_t* header);
  uint64_t (*ReadControllerId)(TV_HW_AHCI_ControllerPrivate* p);
  uint32_t (*Property)(void* handle, uint32_t id, uint8_t* value);
};

// The emulated identity header and flash window 2 (ahci_identity.cpp).
#define TV_AHCI_IDENTITY_BYTES 124u
#define TV_AHCI_WINDOW2_BYTES 16u
#define TV_AHCI_IDENTITY_SIGNATURE1 0x2A1Du
#define TV_AHCI_IDENTITY_SIGNATURE2 0x0519u
#define TV_AHCI_IDENTITY_PRIMARY 6u
#define TV_AHCI_IDENTITY_DISPLAY 8u
#define TV_AHCI_IDENTITY_NAME 66u
#define TV_AHCI_IDENTITY_NAME_BYTES 32u
extern uint8_t TV_HW_AHCI_IdentityHeader[TV_AHCI_IDENTITY_BYTES];
extern uint8_t TV_HW_AHCI_IdentityWindow2[TV_AHCI_WINDOW2_BYTES];
// The identity loader (the header into the caller's working copy, a display number already there
// kept; returns the header's closing u32) and the id reader (window 2's first three words).
uint32_t TV_AhciLoadIdentity(TV_HW_AHCI_ControllerPrivate* p, uint8_t* header);
uint64_t TV_AhciReadControllerId(TV_HW_AHCI_ControllerPrivate* p);

struct TV_HW_AHCI_ControllerPrivate {
  uint32_t PortState[TV_AHCI_PORTS];
  uint32_t PolledCountdown[TV_AHCI_PORTS];
  uint32_t InFlight[TV_AHCI_PORTS];
  uint32_t NcqMask[TV_AHCI_PORTS];
  uint32_t CapWords[TV_AHCI_PORTS][8];  // words 0 and 1 are used
  TV_HW_AHCI_SlotTable* pSlotTable[TV_AHCI_PORTS];
  uint8_t SmartData[TV_AHCI_PORTS][TV_AHCI_SMART_BYTES];
  uint8_t SmartThresholds[TV_AHCI_PORTS][TV_AHCI_SMART_BYTES];
  uint32_t TickCount;
  uint32_t SecondsCount;
  uint32_t ControllerInFlight;
  uint32_t PortCount;
  TV_HW_AHCI_InternalOps Ops;
  TV_HW_DiscoveryDescriptor Config;
  TV_HW_AHCI_PortRecord Ports[TV_AHCI_PORTS];
  uint8_t* pHba;
  uint32_t BarIndex;
  uint32_t ImplementedPorts;  // PI
  uint32_t PortsPerCap;
  uint32_t SlotsPerCap;  // CAP.NCS + 1
  uint32_t InterfaceSpeed;
  uint32_t FeatureFlags;
  uint8_t* pFirmwareBuffer;
  uint64_t FirmwareBufferPhys;
  uint32_t SavedInterruptStatus;
  uint32_t ResetPending;
  uint32_t Signature;
  uint32_t InterruptsLeftMasked;  // the crash-dump start left them off
  uint32_t Carved;
  uint32_t OneWireBit;       // position in the emulated ROM of the next bit read
  uint32_t OneWirePresence;  // a reset pulse was given: the next read is the presence pulse
  uint32_t DisplayNumber;    // from the identity header, else 1
  char Name[TV_AHCI_IDENTITY_NAME_BYTES];
  TV_HW_AHCI_PortStartQueue Queues[TV_AHCI_PORTS];
  TV_HW_AHCI_SlotTable SlotTables[TV_AHCI_PORTS];
};
#define TV_AHCI_PRIVATE_SIGNATURE 0x49484341u  // "ACHI"
static_assert(sizeof(TV_HW_AHCI_ControllerPrivate) <= TV_HW_AHCI_PRIVATE_SIZE, "private area too small");

// Feature flags from CAP.
#define TV_AHCI_FEAT_SNCQ 0x800u
#define TV_AHCI_FEAT_S64A 0x1000u
#define TV_AHCI_FEAT_EMS 0x2000u
// A controller with the alternate port register layout (none of the supported ones).
#define TV_AHCI_FEAT_ALT_LAYOUT 0x80000000u

// The driver's messages go to the core's debug print, or to the kernel's before the core is up.
#define TV_AHCI_PRINT(...)                                  \
  do {                                                      \
    if (TV_Services && TV_Services->OsDebugPrint)           \
      TV_Services->OsDebugPrint(__VA_ARGS__);               \
    else                                                    \
      DbgPrint(__VA_ARGS__);                                \
  } while (0)

// ---- Checked access ------------------------------------------------------------------------------
// The private area behind a device handle, or null when its signature is wrong.
TV_HW_AHCI_ControllerPrivate* TV_AhciPrivate(void* priv);
// A port record of an implemented port number, or null.
TV_HW_AHCI_PortRecord* TV_AhciPort(TV_HW_AHCI_ControllerPrivate* p, uint32_t port);
uint32_t TV_AhciControllerIndex(TV_HW_AHCI_ControllerPrivate* p);
bool TV_AhciImplemented(TV_HW_AHCI_ControllerPrivate* p, uint32_t port);

// Registers.
uint32_t TV_AhciRead(TV_HW_AHCI_ControllerPrivate* p, uint32_t offset);
void TV_AhciWrite(TV_HW_AHCI_ControllerPrivate* p, uint32_t offset, uint32_t value);
uint32_t TV_AhciPortRead(TV_HW_AHCI_PortRecord* port, uint32_t offset);
void TV_AhciPortWrite(TV_HW_AHCI_PortRecord* port, uint32_t offset, uint32_t value);
void TV_AhciStall(uint32_t microseconds);
void TV_AhciLogRegisters(TV_HW_AHCI_PortRecord* port);

// ---- Controller (ahci_controller.cpp) ----------------------------------------------------------------
void TV_AhciGlobalPciError(TV_HW_AHCI_ControllerPrivate* p, uint32_t line);
// The fatal path of a port: logs, hands the port to the drive removal and clears its masks.
void TV_AhciPortFatal(TV_HW_AHCI_PortRecord* port, const char* routine, uint32_t line);
// HBA initialisation: 1, or 0 when the controller does not answer.
uint32_t TV_HW_AHCI_ReInitDevHandle(TV_HW_AHCI_ControllerPrivate* p);
uint32_t TV_HW_AHCI_CarveCommandMemory(TV_HW_AHCI_ControllerPrivate* p);

// ---- Engine, links and resets (ahci_port.cpp) ---------------------------------------------------
uint32_t TV_HW_AHCI_StopAHCI(TV_HW_AHCI_PortRecord* port);
uint32_t TV_HW_AHCI_RestartAHCI(TV_HW_AHCI_PortRecord* port);
void TV_AhciComReset(TV_HW_AHCI_PortRecord* port);
// 2 stopped after COMRESET, 3 stopped after an HBA reset, 4 could not stop (fatal).
uint32_t TV_AhciPortReset(TV_HW_AHCI_PortRecord* port);
bool TV_AhciLinkUp(TV_HW_AHCI_PortRecord* port);
uint32_t TV_HW_AHCI_HardReset(TV_HW_AHCI_PortRecord* port);
void TV_AhciProgramPort(TV_HW_AHCI_PortRecord* port);
uint32_t TV_AhciLinkCheck(TV_HW_AHCI_PortRecord* port);
// The hard reset, with or without the fatal path when no link comes.
uint32_t TV_AhciHardResetLink(TV_HW_AHCI_PortRecord* port, bool fatal);
void TV_AhciClearCounters(TV_HW_AHCI_PortRecord* port);
// After an HBA reset every port lost its programming: set up the HBA and the ports again and
// re-queue what was in flight without counting a retry.
void TV_AhciRecoverFromHbaReset(TV_HW_AHCI_ControllerPrivate* p);

// ---- Bring-up (ahci_bringup.cpp) --------------------------------------------------------------
void TV_AhciStartAllPorts(TV_HW_AHCI_ControllerPrivate* p);
void TV_HW_AHCI_InitAndSpinup(TV_HW_AHCI_PortRecord* port);
uint32_t TV_AhciIdentify(TV_HW_AHCI_PortRecord* port, uint32_t timeoutMs);
void TV_AhciDriveSetup(TV_HW_AHCI_PortRecord* port);
uint32_t TV_AhciReadLogExt(TV_HW_AHCI_PortRecord* port, uint8_t log, uint32_t timeoutMs);
void TV_HW_AHCI_StartAHCI(TV_HW_AHCI_PortRecord* port);
bool TV_AhciPassiveStart(void);

// ---- IDENTIFY data (ahci_identify.cpp) ------------------------------------------------------------
struct TV_AhciIdentity {
  uint64_t Capacity;
  bool Lba48;
  bool Is4K;
  bool Packet;
  bool Incomplete;
  bool NeedsSpinupFeature;
  bool NonRotating;
  uint32_t QueueDepth;  // word 75 + 1
  bool Ncq;
  uint16_t RotationRate;
  uint8_t TrimFlags;
  uint8_t FormFactor;
  char Model[40];
  char Serial[20];
  char Firmware[8];
};
void TV_AhciParseIdentify(const uint16_t* words, TV_AhciIdentity* out);
void TV_AhciIdentifyText(const uint16_t* words, uint32_t first, uint32_t count, char* out);
// Highest UDMA mode of word 88, or -1.
int TV_AhciHighestUdma(uint16_t word88);

// ---- Commands (ahci_command.cpp) ----------------------------------------------------------------
TV_HW_AHCI_Slot* TV_AhciTakeSlot(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, bool polled);
void TV_AhciReleaseSlot(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, TV_HW_AHCI_Slot* slot);
uint32_t TV_BuildPRDTable(TV_IOC* ioc, TV_HW_AHCI_Slot* slot, uint64_t bytes);
uint32_t TV_AhciBuildAndIssue(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot);
// Polled commands through the reserved slot: 1 success, 3 failure, 28 NCQ commands would not drain.
uint32_t TV_AhciNonDataCommand(TV_HW_AHCI_PortRecord* port, uint8_t features, uint8_t count, uint8_t lbaLow,
                               uint8_t lbaMid, uint8_t lbaHigh);
// The data command moves transferBytes through the port's data buffer (0: no data).
uint32_t TV_AhciDataCommand(TV_HW_AHCI_PortRecord* port, uint8_t command, uint8_t features, uint16_t count,
                            uint64_t lba, uint8_t device, uint32_t transferBytes, uint32_t timeoutMs, bool write);
// A data command of count 512-byte sectors with the usual time-out and write bit.
uint32_t TV_AhciPolledData(TV_HW_AHCI_PortRecord* port, uint8_t command, uint8_t features, uint16_t count,
                           uint64_t lba, uint8_t device);
uint32_t TV_HW_AHCI_WaitCommandComplete(TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, uint32_t timeoutMs,
                                        bool issue);
// A polled PACKET command to a packet device, bytes into the port's data buffer.
bool TV_AhciPacketCommand(TV_HW_AHCI_PortRecord* port, const uint8_t* cdb, uint32_t cdbLength, uint32_t bytes,
                          uint32_t timeoutMs);
bool TV_AhciWaitNotBusy(TV_HW_AHCI_PortRecord* port, uint32_t microseconds, uint32_t step);
uint32_t TV_AhciDriveSectorBytes(const TV_HW_AHCI_PortRecord* port);
// The drive's sectors and the transfer bytes of a data IOC.
uint64_t TV_AhciTransferBytes(const TV_IOC* ioc, const TV_HW_AHCI_PortRecord* port);

// ---- Start queue (ahci_queue.cpp) ----------------------------------------------------------------
void TV_AhciQueuePush(TV_HW_AHCI_PortStartQueue* q, TV_IOC* ioc);
TV_IOC* TV_AhciQueuePop(TV_HW_AHCI_PortStartQueue* q);
bool TV_AhciQueueEmpty(const TV_HW_AHCI_PortStartQueue* q);
void TV_FlushQueueList(TV_HW_AHCI_PortStartQueue* q);
// Pops one IOC of the port's queue onto the completion list with the bus routine as continuation.
void TV_AhciStartNext(TV_HW_AHCI_ControllerPrivate* p, uint32_t port);

// ---- Interrupts and recovery (ahci_interrupt.cpp) -----------------------------------------------
void TV_AhciTimeoutCheck(TV_HW_AHCI_ControllerPrivate* p);
// Events and status of a failed IOC; `failedAt` is where the device said it failed, or
// TV_AHCI_NO_LBA.
#define TV_AHCI_NO_LBA (~0ull)
void TV_AhciReportFailure(TV_IOC* ioc, uint32_t port, uint32_t controllerIndex, uint64_t failedAt);
// Re-queues every issued slot of a mask through the bus routine. An IOC's retry count is raised
// always (a counted retry), only when it is still 0 (the first re-queue of a recovery), or never
// (work an HBA reset cut off).
enum TV_AhciRetry { TV_AHCI_RETRY_COUNTED, TV_AHCI_RETRY_FIRST, TV_AHCI_RETRY_NONE };
void TV_AhciRequeue(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, uint32_t mask, TV_AhciRetry retry);
// Counts a command off the controller and the port.
void TV_AhciCountOff(TV_HW_AHCI_ControllerPrivate* p, uint32_t port);
