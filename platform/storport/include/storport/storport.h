// The port driver the miniports run under: the records, constants and routines a miniport uses.
// Everything here is this project's own definition, shaped after what the drivers need: request
// blocks (classic and extended), the initialisation and port-configuration records, the
// callbacks, notifications, spin locks, DPCs, timers, work items, memory, bus data, registers,
// processor and NUMA queries, interrupts, logging, and the SCSI basics requests carry.
//
// Levels the port calls a miniport at (checked by the services that require a level):
//   HwFindAdapter, HwAdapterControl, HwUnitControl, passive init, work items ... PASSIVE_LEVEL
//   HwBuildIo, HwStartIo (under the start-I/O lock), DPCs, timers .............. DISPATCH_LEVEL
//   HwInitialize, HwInterrupt, HwMSInterruptRoutine (under the interrupt lock
//   or the message's lock) ...................................................... DEVICE_LEVEL
#pragma once

#include <cstddef>

#include "kernel/nt.h"

// ---------------------------------------------------------------------------------------------
// Status codes of the port's routines.
#define STOR_STATUS_SUCCESS 0x00000000u
// Success is zero and every failure has its top bit set, but the routines return these codes as an
// unsigned ULONG, so a test for a negative value never fires. Compare with STOR_STATUS_SUCCESS.
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001u
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002u
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003u
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004u
#define STOR_STATUS_ACCESS_DENIED 0xC1000005u
#define STOR_STATUS_INVALID_PARAMETER 0xC1000006u
#define STOR_STATUS_INVALID_DEVICE_REQUEST 0xC1000007u
#define STOR_STATUS_INVALID_IRQL 0xC1000008u
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000009u
#define STOR_STATUS_INVALID_BUFFER_SIZE 0xC100000Au
#define STOR_STATUS_UNSUPPORTED_VERSION 0xC100000Bu
#define STOR_STATUS_BUSY 0xC100000Cu

// ---------------------------------------------------------------------------------------------
// Basic platform types the port uses beyond the kernel's.
typedef ULONG_PTR KAFFINITY, *PKAFFINITY;
typedef const char* PCSTR;
typedef char* PCCHAR;
typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS, *PSTOR_PHYSICAL_ADDRESS;

// Bit n of Mask stands for processor n of the group, not of the whole system: a mask of 0x0C in
// group 1 names processors 2 and 3 of that group.
typedef struct _GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;
// 8 bytes of mask, 2 of group and 6 reserved leave no padding. The record is used in arrays, such
// as the message targets and the group masks below, so its size is also their stride.
static_assert(sizeof(GROUP_AFFINITY) == 16);

// Number counts within Group, so two processors of different groups can share it; compare both
// fields to tell whether two records name the same processor.
typedef struct _PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;
static_assert(sizeof(PROCESSOR_NUMBER) == 4);

typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
} INTERFACE_TYPE;

// The PCI value here is 4, while PCIBus in INTERFACE_TYPE is 5. The bus-data routines take a plain
// ULONG, so the compiler accepts the wrong one without a word.
typedef enum _BUS_DATA_TYPE {
  Cmos = 0,
  EisaConfiguration = 1,
  Pos = 2,
  CbusConfiguration = 3,
  PCIConfiguration = 4,
} BUS_DATA_TYPE;

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef ULONG NODE_REQUIREMENT;
// This is the top bit of the 32-bit value, far above real node numbers, so it cannot be mistaken
// for a node.
#define MM_ANY_NODE_OK 0x80000000u

// PCI slot number as the bus-data routines and the port configuration carry it.
typedef struct _PCI_SLOT_NUMBER {
  // The device takes the low five bits and the function the next three: device 3, function 1 is
  // 0x23. This is the reverse of the device/function byte of PCI configuration addressing, where
  // the same function is 0x19.
  union {
    struct {
      ULONG DeviceNumber : 5;
      ULONG FunctionNumber : 3;
      ULONG Reserved : 24;
    } bits;
    ULONG AsULONG;
  } u;
} PCI_SLOT_NUMBER, *PPCI_SLOT_NUMBER;

// A configuration read from a slot with no device returns all ones, so this vendor ID means that
// nothing is there.
#define PCI_INVALID_VENDORID 0xFFFF

// ---------------------------------------------------------------------------------------------
// SCSI basics carried in requests.

// CDB operation codes.
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_CAPACITY 0x25
// The top three bits of an opcode give the CDB length for the common groups: 0x28 is a 10-byte
// command, 0x88 a 16-byte one and 0xA8 would be a 12-byte one. The 6-byte commands lie below 0x20.
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_UNMAP 0x42
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN 0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT 0x5F
#define SCSIOP_ATA_PASSTHROUGH16 0x85
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_ATA_PASSTHROUGH12 0xA1
#define SCSIOP_SECURITY_PROTOCOL_IN 0xA2
#define SCSIOP_MAINTENANCE_IN 0xA3
#define SCSIOP_SECURITY_PROTOCOL_OUT 0xB5
// Not an opcode of its own: it goes into the low five bits of CDB byte 1 when byte 0 is
// SCSIOP_SERVICE_ACTION_IN16. A handler must check both bytes before it answers with the 16-byte
// command's capacity data.
#define SERVICE_ACTION_READ_CAPACITY16 0x10

// SCSI status bytes.
#define SCSISTAT_GOOD 0x00
// The SCSI status comes from the device and is kept apart from SrbStatus. A check condition is
// explained by the sense data, which may be read only when SrbStatus carries
// SRB_STATUS_AUTOSENSE_VALID.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// Sense keys and the additional sense codes the drivers use.
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_MISCOMPARE 0x0E
#define SCSI_ADSENSE_NO_SENSE 0x00
// Additional sense codes refine a sense key and are used in pairs with it. Under ILLEGAL_REQUEST,
// 0x20 means an unknown opcode, 0x21 a block address out of range and 0x24 a bad field in the CDB.
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_UNRECOVERED_ERROR 0x11
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_INTERNAL_TARGET_FAILURE 0x44

#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
// Equal to sizeof(SENSE_DATA), as asserted below. A requester may offer a smaller buffer in
// SenseInfoBufferLength, so a miniport copies no more than the lesser of the two.
#define SENSE_BUFFER_SIZE 18
#define SCSI_MAXIMUM_TARGETS_PER_BUS 128
#define SCSI_MAXIMUM_LOGICAL_UNITS 8
#define SCSI_MAXIMUM_BUSES 8

#pragma pack(push, 1)
// Fixed-format sense data.
typedef struct _SENSE_DATA {
  // The response code takes the low seven bits and Valid the top one, so current fixed-format
  // sense starts with 0x70, or with 0xF0 when the Information field holds a value.
  UCHAR ErrorCode : 7;
  UCHAR Valid : 1;
  UCHAR SegmentNumber;
  UCHAR SenseKey : 4;
  UCHAR Reserved : 1;
  UCHAR IncorrectLength : 1;
  UCHAR EndOfMedia : 1;
  UCHAR FileMark : 1;
  // Big-endian, and meaningful only when Valid is set. Block 0x00012345 is stored as the bytes 00
  // 01 23 45.
  UCHAR Information[4];
  // Counts the bytes that follow this one. It is byte 7, so a full 18-byte record has 18 - 8 = 10
  // here.
  UCHAR AdditionalSenseLength;
  UCHAR CommandSpecificInformation[4];
  UCHAR AdditionalSenseCode;
  UCHAR AdditionalSenseCodeQualifier;
  UCHAR FieldReplaceableUnitCode;
  UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;

// Standard INQUIRY data (the first 36 bytes).
typedef struct _INQUIRYDATA {
  // Type and qualifier share byte 0, with the qualifier in the top three bits. Qualifier 3 with
  // type 0x1F makes 0x7F, the answer for a logical unit that cannot exist.
  UCHAR DeviceType : 5;
  UCHAR DeviceTypeQualifier : 3;
  UCHAR DeviceTypeModifier : 7;
  UCHAR RemovableMedia : 1;
  UCHAR Versions;
  UCHAR ResponseDataFormat : 4;
  UCHAR HiSupport : 1;
  UCHAR NormACA : 1;
  UCHAR TerminateTask : 1;
  UCHAR AERC : 1;
  // Counts the bytes after byte 4, so INQUIRY data of exactly this record's 36 bytes has 31 here.
  UCHAR AdditionalLength;
  UCHAR Reserved;
  UCHAR Addr16 : 1;
  UCHAR Addr32 : 1;
  UCHAR AckReqQ : 1;
  UCHAR MediumChanger : 1;
  UCHAR MultiPort : 1;
  UCHAR ReservedBit2 : 1;
  UCHAR EnclosureServices : 1;
  UCHAR ReservedBit3 : 1;
  UCHAR SoftReset : 1;
  UCHAR CommandQueue : 1;
  UCHAR TransferDisable : 1;
  UCHAR LinkedCommands : 1;
  UCHAR Synchronous : 1;
  UCHAR Wide16Bit : 1;
  UCHAR Wide32Bit : 1;
  UCHAR RelativeAddressing : 1;
  // The three text fields have fixed width, are padded with spaces and carry no terminator, so
  // string functions must be given their length.
  UCHAR VendorId[8];
  UCHAR ProductId[16];
  UCHAR ProductRevisionLevel[4];
} INQUIRYDATA, *PINQUIRYDATA;

// READ CAPACITY(10) and READ CAPACITY(16) answers: big-endian on the wire.
typedef struct _READ_CAPACITY_DATA {
  // This is the address of the last block, not the number of blocks: a disk of 1000 blocks answers
  // 999, stored as the bytes 00 00 03 E7. When the last address does not fit in 32 bits,
  // 0xFFFFFFFF sends the host to READ CAPACITY(16).
  ULONG LogicalBlockAddress;
  ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;

typedef struct _READ_CAPACITY_DATA_EX {
  // The one-byte packing matters here: with natural alignment the record would grow from 12 to 16
  // bytes. It covers only the start of the 32-byte answer to READ CAPACITY(16), so a full answer
  // needs the rest of the buffer filled as well.
  LARGE_INTEGER LogicalBlockAddress;
  ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;
#pragma pack(pop)
static_assert(sizeof(SENSE_DATA) == 18);
static_assert(offsetof(SENSE_DATA, AdditionalSenseCode) == 12);
static_assert(sizeof(INQUIRYDATA) == 36);
static_assert(offsetof(INQUIRYDATA, VendorId) == 8);
static_assert(sizeof(READ_CAPACITY_DATA) == 8);
static_assert(sizeof(READ_CAPACITY_DATA_EX) == 12);

#define DIRECT_ACCESS_DEVICE 0x00
#define PROCESSOR_DEVICE 0x03
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
// This is the whole first byte of INQUIRY data, qualifier included. Stored in the five-bit
// DeviceType field it would be cut to 0x1F, so compare or write the byte as a whole.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03

// ---------------------------------------------------------------------------------------------
// Request blocks.

// SRB functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
// The data buffer starts with an SRB_IO_CONTROL, defined below, whose signature and control code
// say what is asked; nothing in the request block itself does.
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_QUIESCE_DEVICE 0x1A
// The three resets differ in reach: RESET_LOGICAL_UNIT covers one LUN, RESET_DEVICE a whole target
// and RESET_BUS every target on a path. Each ends outstanding requests within its reach, so the
// miniport has to account for those before it completes the reset.
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26
#define SRB_FUNCTION_FREE_DUMP_POINTERS 0x27
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK 0x28  // the header's Function of every extended request

// SRB status (low six bits) and its two flag bits.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INSUFFICIENT_RESOURCES 0x26
#define SRB_STATUS_THROTTLED_REQUEST 0x27
#define SRB_STATUS_INTERNAL_ERROR 0x30
// This and the next constant are flags added to the status code, not codes of their own. An error
// with valid sense data is 0x84, and 0xC4 if the queue is frozen as well.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flags before a comparison: SRB_STATUS(0x84) is 0x04, SRB_STATUS_ERROR. Comparing the
// raw byte with a code would miss every completion that carries sense data.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// SRB flags.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero, so it cannot be tested with a bitwise and. A request moves no data when neither direction
// bit is set, that is when SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION is 0.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits together, 0xC0, mean that the direction is not stated. A test of
// SRB_FLAGS_DATA_IN alone is also true for such a request, so code that needs a definite direction
// has to check the pair.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_D3_PROCESSING 0x00000800
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_ALLOCATED_FROM_ZONE 0x00020000
#define SRB_FLAGS_SGLIST_FROM_POOL 0x00040000
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00080000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000

// Queue actions (classic QueueAction, extended RequestAttribute).
#define SRB_SIMPLE_TAG_REQUEST 0x20
// The tag values are shared by both request forms. In a classic block QueueAction counts only when
// SrbFlags has SRB_FLAGS_QUEUE_ACTION_ENABLE.
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// The classic request block.
typedef struct _SCSI_REQUEST_BLOCK {
  USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  // Used in both directions: on entry the bytes the buffer offers, on completion the bytes
  // actually moved. A miniport that transfers less lowers it, or the short transfer looks
  // complete.
  ULONG DataTransferLength;
  ULONG TimeOutValue;  // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  // Per-request memory for the miniport, as large as SrbExtensionSize asked for. It belongs to the
  // request, so nothing may point into it once the request has completed.
  PVOID SrbExtension;
  // One 32-bit field under three names; which one applies depends on the function and on who is
  // looking, so writing one name destroys the others.
  union {
    ULONG InternalStatus;
    ULONG QueueSortKey;
    ULONG LinkTimeoutValue;
  };
  ULONG Reserved;
  UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;
// These two offsets are the same in every request block here, so Function and SrbStatus can be
// read or set before it is known which form the pointer leads to.
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3);

// Power and PnP values of requests.
typedef enum _STOR_POWER_ACTION {
  StorPowerActionNone = 0,
  StorPowerActionReserved = 1,
  StorPowerActionSleep = 2,
  StorPowerActionHibernate = 3,
  StorPowerActionShutdown = 4,
  StorPowerActionShutdownReset = 5,
  StorPowerActionShutdownOff = 6,
  StorPowerActionWarmEject = 7,
} STOR_POWER_ACTION, *PSTOR_POWER_ACTION;

// The values are one above the state's number: D0 is 1 and D3 is 4, because 0 means unspecified.
// Do not treat a zero as full power.
typedef enum _STOR_DEVICE_POWER_STATE {
  StorPowerDeviceUnspecified = 0,
  StorPowerDeviceD0 = 1,
  StorPowerDeviceD1 = 2,
  StorPowerDeviceD2 = 3,
  StorPowerDeviceD3 = 4,
} STOR_DEVICE_POWER_STATE, *PSTOR_DEVICE_POWER_STATE;

// The values are those of the system's PnP minor functions, hence the gaps; a table indexed by
// them needs 0x18 entries for these seven actions.
typedef enum _STOR_PNP_ACTION {
  StorStartDevice = 0x0,
  StorRemoveDevice = 0x2,
  StorStopDevice = 0x4,
  StorQueryCapabilities = 0x9,
  StorQueryResourceRequirements = 0xB,
  StorFilterResourceRequirements = 0xD,
  StorSurpriseRemoval = 0x17,
} STOR_PNP_ACTION, *PSTOR_PNP_ACTION;

// With this flag the request concerns the adapter itself and the address in it names no unit;
// without it, the request is meant for the unit at that address. Code that ignores the flag may
// shut down the adapter when only one disk is removed.
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x00000001
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x00000001
#define SRB_WMI_FLAGS_ADAPTER_REQUEST 0x01

// Classic power and PnP requests share the head of SCSI_REQUEST_BLOCK.
typedef struct _SCSI_POWER_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;  // SRB_FUNCTION_POWER
  UCHAR SrbStatus;
  // Lies at offset 4, where the classic block has ScsiStatus. Code that writes a SCSI status into
  // every completed request would overwrite these flags.
  UCHAR SrbPowerFlags;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  // Takes the four bytes from offset 8 that hold QueueTag, QueueAction, CdbLength and
  // SenseInfoBufferLength in the classic block, so those fields must not be read in a power
  // request.
  STOR_DEVICE_POWER_STATE DevicePowerState;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  STOR_POWER_ACTION PowerAction;
  ULONG Reserved;
  UCHAR Reserved5[16];
} SCSI_POWER_REQUEST_BLOCK, *PSCSI_POWER_REQUEST_BLOCK;

typedef struct _SCSI_PNP_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;  // SRB_FUNCTION_PNP
  UCHAR SrbStatus;
  UCHAR PnPSubFunction;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  // At offset 8, over the classic queue and length fields, while SrbPnPFlags sits at offset 64
  // where the classic block has its union. Check Function before reading either.
  STOR_PNP_ACTION PnPAction;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;
  PVOID SrbExtension;
  ULONG SrbPnPFlags;
  ULONG Reserved;
  UCHAR Reserved4[16];
} SCSI_PNP_REQUEST_BLOCK, *PSCSI_PNP_REQUEST_BLOCK;
// Equal sizes and shared offsets let one pointer type carry all three classic forms, which the
// callbacks rely on: they take a PSCSI_REQUEST_BLOCK and cast it by Function.
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbExtension) == offsetof(SCSI_REQUEST_BLOCK, SrbExtension));

// Addresses of extended requests.
#define STOR_ADDRESS_TYPE_UNKNOWN 0x0
#define STOR_ADDRESS_TYPE_BTL8 0x1
#define STOR_ADDRESS_ALIGN alignas(8)

// The common head of every address form. Read Type first and cast to the matching record;
// AddressLength leaves out these 8 bytes.
typedef struct STOR_ADDRESS_ALIGN _STOR_ADDRESS {
  USHORT Type;
  USHORT Port;
  ULONG AddressLength;  // bytes of the address after this header
} STOR_ADDRESS, *PSTOR_ADDRESS;

// The fields take 12 bytes, but the 8-byte alignment rounds the record up to 16. Reserve 16 bytes
// for it in a request block.
typedef struct STOR_ADDRESS_ALIGN _STOR_ADDR_BTL8 {
  USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
  USHORT Port;
  ULONG AddressLength;  // 4
  UCHAR Path;
  UCHAR Target;
  UCHAR Lun;
  UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;
// Must be stated as a constant, because sizeof(STOR_ADDR_BTL8) - 8 would give 8 with the alignment
// padding, not the 4 address bytes that AddressLength has to hold.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// Data blocks of extended requests: each starts with its type and length.
typedef enum _SRBEXDATATYPE {
  SrbExDataTypeUnknown = 0,
  SrbExDataTypeBidirectional = 1,
  // A CDB can arrive in any of three block types, so a miniport that takes extended requests has
  // to look for each of them and not just the 16-byte one.
  SrbExDataTypeScsiCdb16 = 0x40,
  SrbExDataTypeScsiCdb32 = 0x41,
  SrbExDataTypeScsiCdbVar = 0x42,
  SrbExDataTypeWmi = 0x60,
  SrbExDataTypePower = 0x61,
  SrbExDataTypePnP = 0x62,
  SrbExDataTypeIoInfo = 0x80,
} SRBEXDATATYPE;

// Generic view for walking the data blocks. Data is a placeholder for a tail of Length bytes, and
// sizeof gives 16 because of alignment, so take the header's size as 8 and not from sizeof.
typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA {
  SRBEXDATATYPE Type;
  ULONG Length;  // bytes after the header
  UCHAR Data[1];
} SRBEX_DATA, *PSRBEX_DATA;

// SCSI status, sense buffer and CDB of an extended request live in this block and not in the main
// request block, so completing with sense means finding the data block first.
typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_SCSI_CDB16 {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb16
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[16];
} SRBEX_DATA_SCSI_CDB16, *PSRBEX_DATA_SCSI_CDB16;
// The record takes 40 bytes and the header 8, so Length is 32.
#define SRBEX_DATA_SCSI_CDB16_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB16) - 8)

// Laid out like the 16-byte form up to Cdb, which starts at offset 24 in both. Only the room for
// the CDB differs, so Length is 48.
typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_SCSI_CDB32 {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdb32
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[32];
} SRBEX_DATA_SCSI_CDB32, *PSRBEX_DATA_SCSI_CDB32;
#define SRBEX_DATA_SCSI_CDB32_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB32) - 8)

typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_SCSI_CDB_VAR {
  SRBEXDATATYPE Type;  // SrbExDataTypeScsiCdbVar
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR Reserved[2];
  // A 32-bit field at offset 12, unlike the single byte at offset 10 of the fixed forms; the sense
  // pointer moves as well, from offset 16 to 24. A pointer to this block must not be used as one
  // of the other two.
  ULONG CdbLength;
  ULONG Reserved1[2];
  PVOID SenseInfoBuffer;
  UCHAR Cdb[1];  // CdbLength bytes
} SRBEX_DATA_SCSI_CDB_VAR, *PSRBEX_DATA_SCSI_CDB_VAR;
// Uses the offset of Cdb and not the size of the record, which includes the one-byte placeholder
// and padding. The minimum is 32 - 8 = 24, and a block with a 64-byte CDB has Length 24 + 64 = 88.
#define SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN (offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) - 8)

typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_WMI {
  SRBEXDATATYPE Type;  // SrbExDataTypeWmi
  ULONG Length;
  UCHAR WMISubFunction;
  UCHAR WMIFlags;  // SRB_WMI_FLAGS_ADAPTER_REQUEST
  UCHAR Reserved[2];
  ULONG Reserved1;
  // For WMI requests this takes the role that a CDB has for SCSI ones: it says what the request is
  // about, while the data itself stays in the main block's DataBuffer.
  PVOID DataPath;
} SRBEX_DATA_WMI, *PSRBEX_DATA_WMI;
#define SRBEX_DATA_WMI_LENGTH (sizeof(SRBEX_DATA_WMI) - 8)

// The extended counterpart of SCSI_POWER_REQUEST_BLOCK, holding only the power fields; the unit's
// address is found through AddressOffset of the main block. The record is 40 bytes, so Length is
// 32.
typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_POWER {
  SRBEXDATATYPE Type;  // SrbExDataTypePower
  ULONG Length;
  UCHAR SrbPowerFlags;  // SRB_POWER_FLAGS_ADAPTER_REQUEST
  UCHAR Reserved[3];
  STOR_DEVICE_POWER_STATE DevicePowerState;
  STOR_POWER_ACTION PowerAction;
  ULONG Reserved1[5];
} SRBEX_DATA_POWER, *PSRBEX_DATA_POWER;
#define SRBEX_DATA_POWER_LENGTH (sizeof(SRBEX_DATA_POWER) - 8)

typedef struct STOR_ADDRESS_ALIGN _SRBEX_DATA_PNP {
  SRBEXDATATYPE Type;  // SrbExDataTypePnP
  ULONG Length;
  UCHAR PnPSubFunction;
  UCHAR Reserved[3];
  STOR_PNP_ACTION PnPAction;
  // At offset 16 of the data block, whereas the classic PnP block has its flags at offset 64. Each
  // request form needs its own code to read them.
  ULONG SrbPnPFlags;  // SRB_PNP_FLAGS_ADAPTER_REQUEST
  ULONG Reserved1[5];
} SRBEX_DATA_PNP, *PSRBEX_DATA_PNP;
#define SRBEX_DATA_PNP_LENGTH (sizeof(SRBEX_DATA_PNP) - 8)

// The extended request block: the header matches SCSI_REQUEST_BLOCK's first four bytes, so a
// miniport tells the forms apart by Function. Offsets (address, data blocks) count from the
// start of the block; SrbExDataOffset has NumSrbExData entries.
#define SRB_SIGNATURE 0x53524258  // 'SRBX'
#define STORAGE_REQUEST_BLOCK_VERSION_1 0x1

// Only four bytes are declared, but the alignment makes the record 8 bytes long. That 8 is what
// Length holds in an extended block; the size of the whole request is in SrbLength.
typedef struct STOR_ADDRESS_ALIGN _STORAGE_REQUEST_BLOCK_HEADER {
  USHORT Length;
  UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
  UCHAR SrbStatus;
} STORAGE_REQUEST_BLOCK_HEADER, *PSTORAGE_REQUEST_BLOCK_HEADER;

// With one data block the record is 128 bytes. Followed by a 16-byte address and a 40-byte CDB16
// block, AddressOffset is 128, SrbExDataOffset[0] is 144 and SrbLength is 184.
typedef struct STOR_ADDRESS_ALIGN _STORAGE_REQUEST_BLOCK {
  USHORT Length;  // sizeof(STORAGE_REQUEST_BLOCK_HEADER)
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ReservedUchar[4];
  ULONG Signature;  // SRB_SIGNATURE
  ULONG Version;    // STORAGE_REQUEST_BLOCK_VERSION_1
  ULONG SrbLength;  // the whole block with address and data blocks
  // The function really asked for. Function above only marks the form and reads 0x28 for every
  // extended request, so a switch on it alone would never see EXECUTE_SCSI.
  ULONG SrbFunction;
  ULONG SrbFlags;
  ULONG ReservedUlong;
  ULONG RequestTag;
  USHORT RequestPriority;
  USHORT RequestAttribute;  // queue action (SRB_SIMPLE_TAG_REQUEST ...)
  ULONG TimeOutValue;       // seconds
  ULONG SystemStatus;
  ULONG ZeroGuard1;
  ULONG AddressOffset;
  // May be zero for functions that need no data block, so check it before SrbExDataOffset[0] is
  // used; an offset is worth following only if it lies within SrbLength.
  ULONG NumSrbExData;
  ULONG DataTransferLength;
  PVOID DataBuffer;
  PVOID ZeroGuard2;
  PVOID OriginalRequest;
  PVOID ClassContext;
  PVOID PortContext;
  PVOID MiniportContext;  // the request's SRB extension
  struct _STORAGE_REQUEST_BLOCK* NextSrb;
  // Declared with one entry but NumSrbExData long. A second entry still fits in the record's tail
  // padding at offset 124; from the third on the array grows past sizeof, and the address has to
  // be placed further back.
  ULONG SrbExDataOffset[1];
} STORAGE_REQUEST_BLOCK, *PSTORAGE_REQUEST_BLOCK;
static_assert(offsetof(STORAGE_REQUEST_BLOCK, Function) == 2);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbStatus) == 3);

// Miniport IOCTLs carried by SRB_FUNCTION_IO_CONTROL: this header, then the payload.
typedef struct _SRB_IO_CONTROL {
  ULONG HeaderLength;  // sizeof(SRB_IO_CONTROL)
  // Eight characters with no terminator: "FIRMWARE" fills it completely. Compare with a fixed
  // length of 8; a string compare would run on into Timeout.
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  // The header is left out, so the data buffer must hold 28 bytes more than this says.
  ULONG Length;  // payload bytes after the header
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// The miniport firmware IOCTL: signature "FIRMWARE", this control code; behind the header a
// FIRMWARE_REQUEST_BLOCK, and its data buffer at DataBufferOffset (from the header's start).
#define IOCTL_SCSI_MINIPORT_FIRMWARE 0x1B0780
#define FIRMWARE_FUNCTION_GET_INFO 0x01
#define FIRMWARE_FUNCTION_DOWNLOAD 0x02
#define FIRMWARE_FUNCTION_ACTIVATE 0x03
#define FIRMWARE_REQUEST_FLAG_CONTROLLER 0x00000001
// Marks the first piece of a new image, so that the miniport drops what an earlier, unfinished
// download left behind.
#define FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT 0x00000004
// Return codes in the header.
#define FIRMWARE_STATUS_SUCCESS 0x0
// These go into ReturnCode of the header and are separate from SrbStatus: a request can complete
// with SRB_STATUS_SUCCESS and still report here that the firmware operation failed. Callers have
// to check both.
#define FIRMWARE_STATUS_ERROR 0x1
#define FIRMWARE_STATUS_ILLEGAL_REQUEST 0x2
#define FIRMWARE_STATUS_INVALID_PARAMETER 0x3
#define FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL 0x5
#define FIRMWARE_STATUS_INVALID_SLOT 0x6
#define FIRMWARE_STATUS_INVALID_IMAGE 0x7
#define FIRMWARE_STATUS_CONTROLLER_ERROR 0x10

#pragma pack(push, 1)
typedef struct _FIRMWARE_REQUEST_BLOCK {
  ULONG Version;
  ULONG Size;
  ULONG Function;  // FIRMWARE_FUNCTION_*
  ULONG Flags;     // FIRMWARE_REQUEST_FLAG_*
  // The 28-byte header and this 24-byte record end at 52; the data begins at 56, the next multiple
  // of 8, so that the 64-bit fields of the download record are aligned.
  ULONG DataBufferOffset;
  ULONG DataBufferLength;
} FIRMWARE_REQUEST_BLOCK, *PFIRMWARE_REQUEST_BLOCK;
static_assert(sizeof(FIRMWARE_REQUEST_BLOCK) == 24 && offsetof(FIRMWARE_REQUEST_BLOCK, Function) == 8 &&
              offsetof(FIRMWARE_REQUEST_BLOCK, Flags) == 12);
// Where the data buffer begins behind the header and the request block.
#define FIRMWARE_DATA_BUFFER_OFFSET 56

typedef struct _STORAGE_FIRMWARE_SLOT_INFO_V2 {
  UCHAR SlotNumber;
  UCHAR ReadOnly;
  UCHAR Reserved[6];
  UCHAR Revision[16];
} STORAGE_FIRMWARE_SLOT_INFO_V2, *PSTORAGE_FIRMWARE_SLOT_INFO_V2;
static_assert(sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2) == 24 && offsetof(STORAGE_FIRMWARE_SLOT_INFO_V2, Revision) == 8);

// GET_INFO's answer: the information and, behind it, SlotCount slot records.
typedef struct _STORAGE_FIRMWARE_INFO_V2 {
  ULONG Version;
  // Covers the slot records too: 24 bytes before Slot and 24 for each slot, so an answer with
  // three slots takes 96 bytes. sizeof includes just one slot. If the caller's buffer is smaller,
  // the code to return is FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL.
  ULONG Size;
  UCHAR UpgradeSupport;
  UCHAR SlotCount;
  UCHAR ActiveSlot;
  UCHAR PendingActivateSlot;
  UCHAR FirmwareShared;
  UCHAR Reserved[3];
  ULONG ImagePayloadAlignment;
  ULONG ImagePayloadMaxSize;
  STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[1];
} STORAGE_FIRMWARE_INFO_V2, *PSTORAGE_FIRMWARE_INFO_V2;
static_assert(offsetof(STORAGE_FIRMWARE_INFO_V2, UpgradeSupport) == 8 &&
              offsetof(STORAGE_FIRMWARE_INFO_V2, ImagePayloadAlignment) == 16 &&
              offsetof(STORAGE_FIRMWARE_INFO_V2, Slot) == 24 && sizeof(STORAGE_FIRMWARE_INFO_V2) == 48);

// DOWNLOAD's record: a piece of the image at Offset, BufferSize bytes from ImageBuffer.
typedef struct _STORAGE_FIRMWARE_DOWNLOAD_V2 {
  ULONG Version;
  ULONG Size;
  // Position of this piece within the image, not within the buffer. A 128 KiB image sent in 64 KiB
  // pieces arrives with offsets 0 and 65536.
  ULONGLONG Offset;
  ULONGLONG BufferSize;
  UCHAR Slot;
  UCHAR Reserved[3];
  ULONG ImageSize;
  // Placeholder for BufferSize bytes from offset 32. Packing makes sizeof 33, so compute the size
  // of a download record from the offset of this field.
  UCHAR ImageBuffer[1];
} STORAGE_FIRMWARE_DOWNLOAD_V2, *PSTORAGE_FIRMWARE_DOWNLOAD_V2;
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, BufferSize) == 16 &&
              offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, Slot) == 24 && offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer) == 32);
#pragma pack(pop)

// Device capabilities answered to a PnP query-capabilities request.
typedef struct _STOR_DEVICE_CAPABILITIES {
  USHORT Version;
  USHORT Reserved;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG NoDisplayInUI : 1;
} STOR_DEVICE_CAPABILITIES, *PSTOR_DEVICE_CAPABILITIES;
static_assert(sizeof(STOR_DEVICE_CAPABILITIES) == 8);

// Crash-dump pointers the normal instance answers to SRB_FUNCTION_DUMP_POINTERS. The port hands
// MiniportPrivateDumpData to the dump instance as PORT_CONFIGURATION_INFORMATION.MiniportDumpData.
#define DUMP_MINIPORT_VERSION_1 0x0100
#define DUMP_MINIPORT_NAME_LENGTH 15
typedef struct _MINIPORT_DUMP_POINTERS {
  USHORT Version;
  USHORT Size;  // sizeof(MINIPORT_DUMP_POINTERS)
  // Fifteen 16-bit characters end at offset 34, and the next pointer is aligned to 40. The six
  // bytes between are padding, which is why the offsets asserted below matter to both instances.
  WCHAR DriverName[DUMP_MINIPORT_NAME_LENGTH];
  PVOID AdapterObject;
  PVOID MappedRegisterBase;
  ULONG CommonBufferSize;
  // The dump instance reads this memory after the normal instance has been frozen, so it must stay
  // allocated and hold everything the second instance cannot ask the first one for.
  PVOID MiniportPrivateDumpData;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  PVOID AccessRanges;
  ULONG NumberOfBuses;
  BOOLEAN Master;
  BOOLEAN MapBuffers;
  UCHAR MaximumNumberOfTargets;
} MINIPORT_DUMP_POINTERS, *PMINIPORT_DUMP_POINTERS;
static_assert(offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) == 64);
static_assert(sizeof(MINIPORT_DUMP_POINTERS) == 0x70);

// ---------------------------------------------------------------------------------------------
// Callbacks of a miniport.
typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
  // Asked to learn which of the other types the miniport handles; the miniport answers by filling
  // a list and need not support them all.
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter = 1,
  ScsiRestartAdapter = 2,
  ScsiSetBootConfig = 3,
  ScsiSetRunningConfig = 4,
  ScsiPowerSettingNotification = 5,
  ScsiAdapterPower = 6,
  ScsiAdapterPoFxPowerRequired = 7,
  ScsiAdapterPoFxPowerActive = 8,
  ScsiAdapterPoFxPowerSetFState = 9,
  ScsiAdapterPoFxPowerControl = 10,
  ScsiAdapterPrepareForBusReScan = 11,
  ScsiAdapterSystemPowerHints = 12,
  ScsiAdapterFilterResourceRequirements = 13,
  ScsiAdapterPoFxMaxOperationalPower = 14,
  ScsiAdapterPoFxSetPerfState = 15,
  ScsiAdapterSurpriseRemoval = 16,
  ScsiAdapterSerialNumber = 17,
  // One past the last type, so it serves as the size of a table and is not a request to be
  // handled.
  ScsiAdapterControlMax = 18,
} SCSI_ADAPTER_CONTROL_TYPE, *PSCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
  // Success is 0, the reverse of the BOOLEAN callbacks. Testing the result of HwAdapterControl as
  // a truth value turns its meaning around; HwUnitControl follows the same rule.
  ScsiAdapterControlSuccess = 0,
  ScsiAdapterControlUnsuccessful = 1,
} SCSI_ADAPTER_CONTROL_STATUS, *PSCSI_ADAPTER_CONTROL_STATUS;

// Parameters of ScsiQuerySupportedControlTypes: the port gives MaxControlType entries.
typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  // The number of entries in SupportedTypeList, which is declared with one but extends past the
  // record. The miniport may write entries 0 to MaxControlType - 1 only: with 16, it must not mark
  // type 16 even if it supports it.
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[1];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

// Parameters of ScsiAdapterPower.
typedef struct _STOR_ADAPTER_CONTROL_POWER {
  ULONG Version;
  ULONG Size;
  STOR_DEVICE_POWER_STATE PowerState;
  STOR_POWER_ACTION PowerAction;
} STOR_ADAPTER_CONTROL_POWER, *PSTOR_ADAPTER_CONTROL_POWER;

// Parameters of ScsiAdapterSerialNumber.
#define STOR_ADAPTER_SERIAL_NUMBER_LENGTH 130
typedef struct _STOR_ADAPTER_SERIAL_NUMBER {
  ULONG Version;  // 1
  ULONG Size;     // sizeof(STOR_ADAPTER_SERIAL_NUMBER)
  WCHAR SerialNumber[STOR_ADAPTER_SERIAL_NUMBER_LENGTH];
} STOR_ADAPTER_SERIAL_NUMBER, *PSTOR_ADAPTER_SERIAL_NUMBER;
// 4 + 4 + 130 * 2 = 268, which also fixes WCHAR at two bytes. A host wchar_t string with wider
// characters cannot be copied in as it is.
static_assert(sizeof(STOR_ADAPTER_SERIAL_NUMBER) == 268);

typedef enum _SCSI_UNIT_CONTROL_TYPE {
  // Same protocol as for the adapter, but the numbers differ: removal is 9 here, while 9 is an
  // F-state call in the adapter list. The two sets must not share a switch.
  ScsiQuerySupportedUnitControlTypes = 0,
  ScsiUnitUsage = 1,
  ScsiUnitStart = 2,
  ScsiUnitPower = 3,
  ScsiUnitPoFxPowerInfo = 4,
  ScsiUnitPoFxPowerRequired = 5,
  ScsiUnitPoFxPowerActive = 6,
  ScsiUnitPoFxPowerSetFState = 7,
  ScsiUnitPoFxPowerControl = 8,
  ScsiUnitRemove = 9,
  ScsiUnitSurpriseRemoval = 10,
  ScsiUnitRichDescription = 11,
  ScsiUnitQueryBusType = 12,
  ScsiUnitQueryFruId = 13,
  ScsiUnitControlMax = 14,
} SCSI_UNIT_CONTROL_TYPE, *PSCSI_UNIT_CONTROL_TYPE;

typedef enum _SCSI_UNIT_CONTROL_STATUS {
  ScsiUnitControlSuccess = 0,
  ScsiUnitControlUnsuccessful = 1,
} SCSI_UNIT_CONTROL_STATUS, *PSCSI_UNIT_CONTROL_STATUS;

typedef enum _STORAGE_BUS_TYPE {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeSpaces = 16,
  BusTypeNvme = 17,
} STORAGE_BUS_TYPE;

// Parameters of ScsiQuerySupportedUnitControlTypes.
typedef struct _SCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST {
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[1];
} SCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST;

// Parameters of ScsiUnitQueryBusType (and the address every unit request names).
typedef struct _STOR_UNIT_CONTROL_QUERY_BUS_TYPE {
  PSTOR_ADDRESS Address;
  // Filled in by the miniport, while Address is given by the port. The bus type belongs to one
  // unit, so units behind the same adapter can give different answers.
  STORAGE_BUS_TYPE BusType;
} STOR_UNIT_CONTROL_QUERY_BUS_TYPE, *PSTOR_UNIT_CONTROL_QUERY_BUS_TYPE;

// Return values of HwFindAdapter.
#define SP_RETURN_NOT_FOUND 0
// The only value that means an adapter was found. ERROR and BAD_CONFIG are nonzero too, so compare
// with this constant and do not test for truth.
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// Declared ahead because the callback types below name these records before they are defined.
struct _PORT_CONFIGURATION_INFORMATION;
struct _STOR_DPC;

// These are function types, not pointers: a miniport can declare its routine with "HW_INITIALIZE
// MyInitialize;" and the compiler checks the definition against it. The registration record takes
// the pointer types that follow.
typedef BOOLEAN HW_INITIALIZE(PVOID DeviceExtension);
// Runs before HwStartIo and without the start-I/O lock, so calls can overlap on several processors
// and must not touch shared state unguarded. Returning FALSE keeps the request from going on to
// HwStartIo; the miniport then has to complete it itself.
typedef BOOLEAN HW_BUILDIO(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);  // Srb may be extended
typedef BOOLEAN HW_STARTIO(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Returns FALSE when the adapter did not raise the interrupt. A line interrupt may be shared, so
// the routine has to check its device before it claims it.
typedef BOOLEAN HW_INTERRUPT(PVOID DeviceExtension);
typedef ULONG HW_FIND_ADAPTER(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PCCHAR ArgumentString,
                              struct _PORT_CONFIGURATION_INFORMATION* ConfigInfo, PBOOLEAN Again);
typedef BOOLEAN HW_RESET_BUS(PVOID DeviceExtension, ULONG PathId);
typedef BOOLEAN HW_DMA_STARTED(PVOID DeviceExtension);
typedef BOOLEAN HW_ADAPTER_STATE(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);
typedef SCSI_ADAPTER_CONTROL_STATUS HW_ADAPTER_CONTROL(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                       PVOID Parameters);
typedef SCSI_UNIT_CONTROL_STATUS HW_UNIT_CONTROL(PVOID DeviceExtension, SCSI_UNIT_CONTROL_TYPE ControlType,
                                                 PVOID Parameters);
typedef VOID HW_FREE_ADAPTER_RESOURCES(PVOID DeviceExtension);
typedef BOOLEAN HW_PASSIVE_INITIALIZE_ROUTINE(PVOID DeviceExtension);
typedef BOOLEAN HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE(PVOID DeviceExtension, ULONG MessageId);
// SystemArgument1 and SystemArgument2 are the values given when the DPC was issued. The port holds
// the DPC's own lock during the call, so the routine must not acquire DpcLock for the same DPC
// again.
typedef VOID HW_DPC_ROUTINE(struct _STOR_DPC* Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                            PVOID SystemArgument2);
typedef VOID HW_TIMER(PVOID DeviceExtension);
typedef VOID HW_TIMER_EX(PVOID DeviceExtension, PVOID Context);
// Gets the work item as its last argument, so the routine can free it or queue it again without
// keeping the handle elsewhere.
typedef VOID HW_WORKITEM(PVOID HwDeviceExtension, PVOID Context, PVOID WorkItem);

typedef HW_INITIALIZE* PHW_INITIALIZE;
typedef HW_BUILDIO* PHW_BUILDIO;
typedef HW_STARTIO* PHW_STARTIO;
typedef HW_INTERRUPT* PHW_INTERRUPT;
typedef HW_FIND_ADAPTER* PHW_FIND_ADAPTER;
typedef HW_RESET_BUS* PHW_RESET_BUS;
typedef HW_DMA_STARTED* PHW_DMA_STARTED;
typedef HW_ADAPTER_STATE* PHW_ADAPTER_STATE;
typedef HW_ADAPTER_CONTROL* PHW_ADAPTER_CONTROL;
typedef HW_UNIT_CONTROL* PHW_UNIT_CONTROL;
typedef HW_FREE_ADAPTER_RESOURCES* PHW_FREE_ADAPTER_RESOURCES;
typedef HW_PASSIVE_INITIALIZE_ROUTINE* PHW_PASSIVE_INITIALIZE_ROUTINE;
typedef HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE* PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE;
typedef HW_DPC_ROUTINE* PHW_DPC_ROUTINE;
typedef HW_TIMER* PHW_TIMER;
typedef HW_TIMER_EX* PHW_TIMER_EX;
typedef HW_WORKITEM* PHW_WORKITEM;

// ---------------------------------------------------------------------------------------------
// Registration: DriverEntry fills this record and calls StorPortInitialize.
#define STOR_FEATURE_VIRTUAL_MINIPORT 0x00000001
#define STOR_FEATURE_ATA_PASS_THROUGH 0x00000002
#define STOR_FEATURE_FULL_PWR_FX_SUPPORT 0x00000004
// Announces that the miniport answers SRB_FUNCTION_DUMP_POINTERS with a MINIPORT_DUMP_POINTERS
// record. The flags of this group are combined into FeatureSupport.
#define STOR_FEATURE_DUMP_POINTERS 0x00000008
#define STOR_FEATURE_DEVICE_NAME_NO_SUFFIX 0x00000010
#define STOR_FEATURE_DUMP_RESUME_CAPABLE 0x00000020
#define STOR_FEATURE_DEVICE_DESCRIPTOR_FROM_ATA_INFO_VPD 0x00000040
#define STOR_FEATURE_ENABLE_NVME_PASS_THROUGH 0x00000080

#define SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK 0x1
// A bit for a mask in which the miniport lists every form it can take. The port's choice comes
// back in SrbType of the configuration, where the extended form is 1 and not 2.
#define SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK 0x2
#define ADDRESS_TYPE_FLAG_BTL8 0x1

// MapBuffers values.
#define STOR_MAP_NO_BUFFERS 0
#define STOR_MAP_ALL_BUFFERS 1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2
#define STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE 3

typedef struct _HW_INITIALIZATION_DATA {
  // Clear the whole record before filling it: optional callbacks that are left out must read as
  // null, and the reserved fields as zero.
  ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  // The three extension sizes are for memory the port provides: one device extension per adapter,
  // one LU extension per logical unit and one SRB extension per request. Large SRB extensions are
  // therefore multiplied by the number of requests.
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  USHORT VendorIdLength;
  PVOID VendorId;
  USHORT PortVersionFlags;
  USHORT DeviceIdLength;
  PVOID DeviceId;
  PHW_ADAPTER_CONTROL HwAdapterControl;
  PHW_BUILDIO HwBuildIo;
  PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
  PVOID HwProcessServiceRequest;
  PVOID HwCompleteServiceIrp;
  PVOID HwInitializeTracing;
  PVOID HwCleanupTracing;
  PVOID HwTracingEnabled;
  ULONG FeatureSupport;       // STOR_FEATURE_...
  ULONG SrbTypeFlags;         // SRB_TYPE_FLAG_...
  ULONG AddressTypeFlags;     // ADDRESS_TYPE_FLAG_...
  ULONG Reserved1;
  PHW_UNIT_CONTROL HwUnitControl;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;
static_assert(sizeof(HW_INITIALIZATION_DATA) == 208);

// ---------------------------------------------------------------------------------------------
// Port configuration: the port fills it before HwFindAdapter; the miniport writes back the
// fields marked "out".
typedef struct _ACCESS_RANGE {
  STOR_PHYSICAL_ADDRESS RangeStart;  // the BAR's address in configuration space
  // The range is mapped with StorPortGetDeviceBase, whose last argument asks the opposite question
  // of RangeInMemory: pass InIoSpace as TRUE when RangeInMemory is FALSE.
  ULONG RangeLength;
  BOOLEAN RangeInMemory;  // FALSE: an I/O-space BAR
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _MEMORY_REGION {
  // Two views of one block: offset n from VirtualBase is the memory the device reaches at
  // PhysicalBase + n, so no address query is needed for memory carved out of it.
  PUCHAR VirtualBase;
  PHYSICAL_ADDRESS PhysicalBase;
  ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

typedef enum _STOR_SYNCHRONIZATION_MODEL {
  // As the value 0 this is what a configuration means if the miniport does not choose. Shared
  // state between HwStartIo and the interrupt routine is then covered by one lock; a switch to
  // full duplex takes that cover away.
  StorSynchronizeHalfDuplex = 0,  // HwStartIo runs under the interrupt lock
  StorSynchronizeFullDuplex = 1,  // HwStartIo runs under the start-I/O lock only
} STOR_SYNCHRONIZATION_MODEL;

typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
  InterruptSupportNone = 0,
  // Messages exclude one another under this mode, so their routines may share data without further
  // locks. With one lock per message, two routines can run at the same time on different
  // processors.
  InterruptSynchronizeAll = 1,         // one lock (the interrupt lock) for every message
  InterruptSynchronizePerMessage = 2,  // one lock per message
} INTERRUPT_SYNCHRONIZATION_MODE;

// Dma64BitAddresses: the port offers SCSI_DMA64_SYSTEM_SUPPORTED; the miniport answers.
#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
#define SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED 0x02
#define SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ 0x04
// Offered by the port in the same byte that the miniport answers in. Test it first, then overwrite
// the byte with one of the miniport values.
#define SCSI_DMA64_SYSTEM_SUPPORTED 0x80

// Values the port presets in fields the miniport is expected to fill.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)

// SrbType and AddressType of the configuration: the form of requests the port sends.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
// The same address form has three encodings: 0 here, the flag 0x1 in AddressTypeFlags at
// registration, and STOR_ADDRESS_TYPE_BTL8, also 1, in the address record itself. They are not
// interchangeable.
#define STORAGE_ADDRESS_TYPE_BTL8 0

// DumpMode of a dump instance's configuration.
#define DUMP_MODE_NONE 0
#define DUMP_MODE_CRASH 1
#define DUMP_MODE_HIBER 2
#define DUMP_MODE_MARK_MEMORY 3
#define DUMP_MODE_RESUME 4

typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG Length;  // sizeof(PORT_CONFIGURATION_INFORMATION)
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG MaximumTransferLength;   // out
  // Bounds a transfer together with MaximumTransferLength, and a buffer need not start on a page.
  // 64 KiB starting 512 bytes into a 4 KiB page touches 17 pages, so 16 breaks are not enough for
  // every 64 KiB request.
  ULONG NumberOfPhysicalBreaks;  // out
  ULONG DmaChannel;
  ULONG DmaPort;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  // The low address bits that must be zero in a data buffer: 0 allows any address and 3 asks for a
  // multiple of 4.
  ULONG AlignmentMask;  // out
  ULONG NumberOfAccessRanges;
  // A pointer to an array, not an array of pointers: range i is (*AccessRanges)[i], with i below
  // NumberOfAccessRanges.
  ACCESS_RANGE (*AccessRanges)[];
  PVOID MiniportDumpData;  // dump instance: the normal instance's MiniportPrivateDumpData
  UCHAR NumberOfBuses;     // out
  UCHAR InitiatorBusId[8];  // out
  BOOLEAN ScatterGather;    // out
  BOOLEAN Master;
  BOOLEAN CachesData;  // out
  BOOLEAN AdapterScansDown;
  BOOLEAN AtdiskPrimaryClaimed;
  BOOLEAN AtdiskSecondaryClaimed;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN RealModeInitialized;
  BOOLEAN BufferAccessScsiPortControlled;
  // A count and not the highest ID: 8 makes targets 0 to 7 addressable. NumberOfBuses and
  // MaximumNumberOfLogicalUnits work the same way.
  UCHAR MaximumNumberOfTargets;  // out
  UCHAR SrbType;
  UCHAR AddressType;
  UCHAR ReservedUchars[1];
  // Pass it unchanged as the slot argument of the bus-data routines, together with
  // SystemIoBusNumber, to reach the adapter's own configuration space.
  ULONG SlotNumber;  // PCI_SLOT_NUMBER form
  ULONG BusInterruptLevel2;
  ULONG BusInterruptVector2;
  KINTERRUPT_MODE InterruptMode2;
  ULONG DmaChannel2;
  ULONG DmaPort2;
  ULONG DmaWidth2;
  ULONG DmaSpeed2;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;  // out: may be raised during HwFindAdapter
  UCHAR Dma64BitAddresses;  // in SCSI_DMA64_SYSTEM_SUPPORTED; out the miniport's answer
  BOOLEAN ResetTargetSupported;  // out
  UCHAR MaximumNumberOfLogicalUnits;  // out
  BOOLEAN WmiDataProvider;            // out
  STOR_SYNCHRONIZATION_MODEL SynchronizationModel;  // out
  // Leaving this null keeps the adapter on HwInterrupt and the line interrupt. When it is set,
  // InterruptSynchronizationMode should be chosen with it, as that decides which lock the routine
  // runs under.
  PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;  // out
  INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;  // out
  MEMORY_REGION DumpRegion;  // dump instance: the memory the dump driver may use
  ULONG RequestedDumpBufferSize;  // out
  BOOLEAN VirtualDevice;
  UCHAR DumpMode;  // DUMP_MODE_...
  UCHAR Reserved2[2];
  ULONG ExtendedFlags1;
  // Applies on top of the depth of each LUN, so a request must fit both: with 100 here and a depth
  // of 32, four busy LUNs share 100 requests and not 128.
  ULONG MaxNumberOfIO;  // out: adapter-wide outstanding limit (0: none)
  ULONG MaxIOsPerLun;   // out
  ULONG InitialLunQueueDepth;  // out: queue depth of every LUN until changed
  ULONG BusResetHoldTime;      // out, microseconds
  ULONG FeatureSupport;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// ---------------------------------------------------------------------------------------------
// Notifications (StorPortNotification). Arguments after the extension, by type:
//   RequestComplete            PSCSI_REQUEST_BLOCK (classic or extended, cast)
//   NextRequest, ResetDetected none
//   NextLuRequest              UCHAR PathId, UCHAR TargetId, UCHAR Lun
//   RequestTimerCall           PHW_TIMER Routine, ULONG MicroSeconds (0 cancels)
//   BusChangeDetected          UCHAR PathId (STOR_ALL_PATHS: every bus)
//   WMIEvent                   PVOID Event, UCHAR PathId, UCHAR TargetId, UCHAR Lun
//   EnablePassiveInitialization PHW_PASSIVE_INITIALIZE_ROUTINE, PBOOLEAN Enabled
//   InitializeDpc, InitializeThreadedDpc  struct _STOR_DPC*, PHW_DPC_ROUTINE
//   IssueDpc                   struct _STOR_DPC*, PVOID Arg1, PVOID Arg2, PBOOLEAN NewlyQueued
//   AcquireSpinLock            STOR_SPINLOCK, PVOID LockContext (the DPC of DpcLock), PSTOR_LOCK_HANDLE
//   ReleaseSpinLock            PSTOR_LOCK_HANDLE
//   RequestCompleteOnProcessor PSCSI_REQUEST_BLOCK: completes and delivers on the request's processor
typedef enum _SCSI_NOTIFICATION_TYPE {
  // The type is all that tells the port which arguments follow. They are passed through an
  // ellipsis, so neither a wrong count nor a wrong type is caught when compiling.
  RequestComplete = 0,
  NextRequest = 1,
  NextLuRequest = 2,
  ResetDetected = 3,
  CallDisableInterrupts = 4,
  CallEnableInterrupts = 5,
  RequestTimerCall = 6,
  BusChangeDetected = 7,
  WMIEvent = 8,
  WMIReregister = 9,
  LinkUp = 10,
  LinkDown = 11,
  QueryTickCount = 12,
  BufferOverrunDetected = 13,
  TraceNotification = 14,
  EnablePassiveInitialization = 0x1000,
  InitializeDpc = 0x1001,
  IssueDpc = 0x1002,
  AcquireSpinLock = 0x1003,
  ReleaseSpinLock = 0x1004,
  RequestCompleteOnProcessor = 0x1008,
  InitializeThreadedDpc = 0x100A,
} SCSI_NOTIFICATION_TYPE;

// Larger than any real path, since there are at most SCSI_MAXIMUM_BUSES of them; a routine that
// receives it must not use it as an index.
#define STOR_ALL_PATHS 0xFF

// Spin locks of an adapter.
typedef enum _STOR_SPINLOCK {
  DpcLock = 1,        // the lock of one DPC (LockContext = the DPC); held while the DPC runs
  // Taken at dispatch level, below the device level of InterruptLock. Code that needs both takes
  // this one first and releases it last.
  StartIoLock = 2,    // serialises HwStartIo; dispatch level
  InterruptLock = 3,  // the line interrupt's lock; device level
} STOR_SPINLOCK;

// One handle belongs to one acquisition and must go unchanged to the matching release, which
// restores the level in OldIrql. It can live on the stack, but two locks held together need two
// handles.
typedef struct _STOR_LOCK_HANDLE {
  STOR_SPINLOCK Lock;
  KIRQL OldIrql;
  PVOID LockObject;  // set by the port
  ULONG_PTR Reserved[2];
} STOR_LOCK_HANDLE, *PSTOR_LOCK_HANDLE;

// A DPC object: the miniport provides the memory (in its extension), the port fills it.
typedef struct _STOR_DPC {
  ULONG Signature;
  // Nonzero while the DPC waits to run. Issuing it again in that time does not add a second run,
  // so a DPC routine should drain all the work it finds and not expect one call per issue.
  volatile LONG Queued;
  PHW_DPC_ROUTINE Routine;
  PVOID HwDeviceExtension;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  KSPIN_LOCK Lock;
  // The processor the DPC is to run on, set with StorPortSetTargetProcessorDpc. The port owns the
  // record once it is initialised, so use the routines and do not write its fields.
  PROCESSOR_NUMBER Target;
  ULONG Flags;
  ULONGLONG EventId;
  ULONG_PTR Reserved;
} STOR_DPC, *PSTOR_DPC;
static_assert(sizeof(STOR_DPC) == 72);

// ---------------------------------------------------------------------------------------------
// Scatter-gather lists of requests.
typedef struct _STOR_SCATTER_GATHER_ELEMENT {
  STOR_PHYSICAL_ADDRESS PhysicalAddress;
  // Bytes in this one physically contiguous piece. The device's own descriptors may allow less per
  // entry, in which case the miniport has to split the element.
  ULONG Length;
  ULONG_PTR Reserved;
} STOR_SCATTER_GATHER_ELEMENT, *PSTOR_SCATTER_GATHER_ELEMENT;

typedef struct _STOR_SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  // Placeholder for NumberOfElements entries. The list starts at offset 16 and an element takes 24
  // bytes, so three elements make 88 bytes; copying sizeof bytes would take only the first.
  STOR_SCATTER_GATHER_ELEMENT List[1];
} STOR_SCATTER_GATHER_LIST, *PSTOR_SCATTER_GATHER_LIST;

// ---------------------------------------------------------------------------------------------
// Interrupt messages and performance options.
typedef struct _MESSAGE_INTERRUPT_INFORMATION {
  ULONG MessageId;
  ULONG MessageData;
  STOR_PHYSICAL_ADDRESS MessageAddress;
  ULONG InterruptVector;
  ULONG InterruptLevel;
  KINTERRUPT_MODE InterruptMode;
} MESSAGE_INTERRUPT_INFORMATION, *PMESSAGE_INTERRUPT_INFORMATION;

// Query first, keep only the flags that are both reported and wanted, then apply those. The port
// may support fewer than the miniport knows.
#define STOR_PERF_DPC_REDIRECTION 0x00000001
#define STOR_PERF_CONCURRENT_CHANNELS 0x00000002
#define STOR_PERF_INTERRUPT_MESSAGE_RANGES 0x00000004
#define STOR_PERF_ADV_CONFIG_LOCALITY 0x00000008
#define STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO 0x00000010
#define STOR_PERF_DPC_REDIRECTION_CURRENT_CPU 0x00000020
#define STOR_PERF_NO_SGL 0x00000040
#define STOR_PERF_COMPLETE_ON_REQUEST_PROCESSOR 0x00000080

#define STOR_PERF_VERSION 6
typedef struct _PERF_CONFIGURATION_DATA {
  ULONG Version;  // 1..STOR_PERF_VERSION
  ULONG Size;     // sizeof(PERF_CONFIGURATION_DATA)
  ULONG Flags;    // query: what the port supports; apply: what the miniport enables
  ULONG ConcurrentChannels;
  // First and last are both included. A controller that keeps message 0 for its own events and
  // completes I/O on messages 1 to 8 sets 1 here and 8 below.
  ULONG FirstRedirectionMessageNumber;
  ULONG LastRedirectionMessageNumber;
  ULONG DeviceNode;
  ULONG Reserved;
  // The miniport supplies the array, which must have room for every connected message before the
  // options are applied. Its entries let each queue be paired with the processor that its message
  // interrupts.
  PGROUP_AFFINITY MessageTargets;  // STOR_PERF_ADV_CONFIG_LOCALITY: one entry per message, filled by the port
} PERF_CONFIGURATION_DATA, *PPERF_CONFIGURATION_DATA;
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40);

#define STOR_STARTIO_PERF_VERSION 2
typedef struct _STARTIO_PERFORMANCE_PARAMETERS {
  ULONG Version;
  ULONG Size;  // sizeof(STARTIO_PERFORMANCE_PARAMETERS)
  // The message whose processor suits this request. A miniport with one queue per message can use
  // it to choose the queue, so that the completion arrives near the issuing processor.
  ULONG MessageNumber;
  ULONG ChannelNumber;
  PROCESSOR_NUMBER ProcessorNumber;  // the processor the request was issued on
} STARTIO_PERFORMANCE_PARAMETERS, *PSTARTIO_PERFORMANCE_PARAMETERS;
static_assert(sizeof(STARTIO_PERFORMANCE_PARAMETERS) == 20);

// DPC time budget of the current processor, in clock ticks.
typedef struct _STOR_DPC_WATCHDOG_INFORMATION {
  ULONG DpcTimeLimit;
  // A long completion loop can compare this with a small reserve and, when little is left, stop
  // and issue the DPC again instead of running into the limit.
  ULONG DpcTimeCount;  // ticks left before the DPC time limit
  ULONG DpcWatchdogLimit;
  ULONG DpcWatchdogCount;  // ticks left before the watchdog limit
} STOR_DPC_WATCHDOG_INFORMATION, *PSTOR_DPC_WATCHDOG_INFORMATION;

// ---------------------------------------------------------------------------------------------
// Processor topology.
typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
  RelationProcessorDie = 5,
  RelationNumaNodeEx = 6,
  RelationAll = 0xffff,
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef struct _PROCESSOR_RELATIONSHIP {
  UCHAR Flags;
  UCHAR EfficiencyClass;
  UCHAR Reserved[20];
  USHORT GroupCount;
  GROUP_AFFINITY GroupMask[1];
} PROCESSOR_RELATIONSHIP, *PPROCESSOR_RELATIONSHIP;

typedef struct _NUMA_NODE_RELATIONSHIP {
  ULONG NodeNumber;
  UCHAR Reserved[18];
  // Code that loops up to GroupCount would read no mask at all for the older relation; treat 0 as
  // 1 there.
  USHORT GroupCount;  // RelationNumaNode: 0, and GroupMask holds the one group
  GROUP_AFFINITY GroupMask[1];
} NUMA_NODE_RELATIONSHIP, *PNUMA_NODE_RELATIONSHIP;

typedef struct _PROCESSOR_GROUP_INFO {
  UCHAR MaximumProcessorCount;
  UCHAR ActiveProcessorCount;
  UCHAR Reserved[38];
  // May have holes, so the count does not give the highest processor number. A mask of 0x15 has
  // three active processors, and the highest is number 4, not 2.
  KAFFINITY ActiveProcessorMask;
} PROCESSOR_GROUP_INFO, *PPROCESSOR_GROUP_INFO;

typedef struct _GROUP_RELATIONSHIP {
  USHORT MaximumGroupCount;
  USHORT ActiveGroupCount;
  UCHAR Reserved[20];
  PROCESSOR_GROUP_INFO GroupInfo[1];
} GROUP_RELATIONSHIP, *PGROUP_RELATIONSHIP;

typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  // Records follow one another at this distance. sizeof is 80 because of the largest union member,
  // while a NUMA record with one group is 48 bytes, so stepping by sizeof would skip into the
  // middle of a later record.
  ULONG Size;  // bytes of this record
  union {
    PROCESSOR_RELATIONSHIP Processor;
    NUMA_NODE_RELATIONSHIP NumaNode;
    GROUP_RELATIONSHIP Group;
  };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, NumaNode) == 8);
static_assert(8 + sizeof(NUMA_NODE_RELATIONSHIP) == 48);
static_assert(8 + sizeof(GROUP_RELATIONSHIP) == 80);

// ---------------------------------------------------------------------------------------------
// Logging.
#define SP_BUS_PARITY_ERROR 0x0001
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007
#define SP_IRQ_NOT_RESPONDING 0x0008
#define SP_BAD_FW_WARNING 0x0009
#define SP_BAD_FW_ERROR 0x000a
#define SP_LOST_WMI_MINIPORT_REQUEST 0x000b

// Says how much of the address in the log record counts: nothing for the adapter, path and target
// for a target, and the LUN as well for a unit.
typedef enum _STOR_EVENT_ASSOCIATION_ENUM {
  StorEventAdapterAssociation = 0,
  StorEventLunAssociation = 1,
  StorEventTargetAssociation = 2,
} STOR_EVENT_ASSOCIATION_ENUM;

#define STOR_CURRENT_LOG_INTERFACE_REVISION 0x100
#define STOR_LOG_MAX_STRINGS 8
#define STOR_LOG_MAX_DUMP_DATA 256
typedef struct _STOR_LOG_EVENT_DETAILS {
  ULONG InterfaceRevision;  // STOR_CURRENT_LOG_INTERFACE_REVISION
  ULONG Size;               // sizeof(STOR_LOG_EVENT_DETAILS)
  ULONG Flags;
  STOR_EVENT_ASSOCIATION_ENUM EventAssociation;
  ULONG PathId;
  ULONG TargetId;
  ULONG LunId;
  BOOLEAN StorportSpecificErrorCode;
  ULONG ErrorCode;
  ULONG UniqueId;
  ULONG DumpDataSize;
  PVOID DumpData;
  // Number of pointers in StringList, at most STOR_LOG_MAX_STRINGS; DumpDataSize is bounded in the
  // same way by STOR_LOG_MAX_DUMP_DATA.
  ULONG StringCount;
  PCSTR* StringList;
} STOR_LOG_EVENT_DETAILS, *PSTOR_LOG_EVENT_DETAILS;

#define STOR_ETW_MAX_MESSAGE_LENGTH 72
#define STOR_ETW_MAX_DATA_LENGTH 64

// Debug print levels of StorPortDebugPrint.
#define STOR_DEBUG_ERROR 0
// Lower numbers are more severe, so a filter that shows a level also shows all those below it.
#define STOR_DEBUG_WARNING 1
#define STOR_DEBUG_TRACE 2
#define STOR_DEBUG_INFO 3

// ---------------------------------------------------------------------------------------------
// Extended functions (StorPortExtendedFunction). Arguments after the extension follow the named
// routine below that carries the same code.
typedef enum _STORPORT_FUNCTION_CODE {
  // The codes have gaps, and several routines below have no code at all; those can be reached only
  // by name.
  ExtFunctionAllocatePool = 0,
  ExtFunctionFreePool = 1,
  ExtFunctionGetSystemAddress = 5,
  ExtFunctionAcquireMSISpinLock = 11,
  ExtFunctionReleaseMSISpinLock = 12,
  ExtFunctionGetMessageInterruptInformation = 13,
  ExtFunctionInitializePerformanceOptimizations = 14,
  ExtFunctionGetStartIoPerformanceParameters = 15,
  ExtFunctionLogSystemEvent = 16,
  ExtFunctionGetCurrentProcessorNumber = 17,
  ExtFunctionGetActiveGroupCount = 18,
  ExtFunctionGetGroupAffinity = 19,
  ExtFunctionGetActiveNodeCount = 20,
  ExtFunctionGetNodeAffinity = 21,
  ExtFunctionGetHighestNodeNumber = 22,
  ExtFunctionGetLogicalProcessorRelationship = 23,
  ExtFunctionAllocateContiguousMemorySpecifyCacheNode = 24,
  ExtFunctionFreeContiguousMemorySpecifyCache = 25,
  ExtFunctionInitializeWorkItem = 29,
  ExtFunctionQueueWorkItem = 30,
  ExtFunctionFreeWorkItem = 31,
  ExtFunctionInitializeTimer = 32,
  ExtFunctionRequestTimer = 33,
  ExtFunctionFreeTimer = 34,
  ExtFunctionThreadedDpcSupported = 92,
  ExtFunctionGetDpcWatchdogInformation = 106,
  ExtFunctionMaskMsixInterrupt = 108,
  ExtFunctionEtwLogError = 120,
  ExtFunctionSetTargetProcessorDpc = 121,
} STORPORT_FUNCTION_CODE;

// ---------------------------------------------------------------------------------------------
// Registry values (StorPortRegistryRead): REG_DWORD driver parameters.
#define MINIPORT_REG_SZ 1
#define MINIPORT_REG_BINARY 3
#define MINIPORT_REG_DWORD 4

// A pause of the adapter or of a device without time limit.
#define STOR_PAUSE_NO_TIME_LIMIT 0

extern "C" {

// Registration.
ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                         PVOID HwContext);

// Notifications (see the table above) and the extended-function entry.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
// Arguments after the extension are not converted to the routine's parameter types. A plain 0 for
// a pointer, or an int for a 64-bit size, passes the wrong width, so cast each one to the type the
// named routine declares.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...);

// Requests and devices.
BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut);  // seconds; STOR_PAUSE_NO_TIME_LIMIT
// Ends a pause early. A pause without a time limit has nothing else to end it, so every path that
// starts one must reach this call, error paths included.
BOOLEAN StorPortResume(PVOID HwDeviceExtension);
BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG TimeOut);
BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
// Holds new requests until RequestsToComplete of the outstanding ones have finished or
// StorPortReady is called; the port also lets go after kBusyHoldUs, 250 ms. It does not answer a
// request the miniport already has: that one still has to be completed, usually with
// SRB_STATUS_BUSY.
BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete);
BOOLEAN StorPortReady(PVOID HwDeviceExtension);
BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                           ULONG RequestsToComplete);
BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
// The depth limits the requests the port keeps in the miniport for one unit; kMaxLunQueueDepth in
// port.h, 254, is the upper bound. On FALSE the request for a new depth was not met, so do not
// size per-unit resources by it.
BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                    ULONG Depth);
// Returns the unit's memory of SpecificLuExtensionSize bytes, which the port allocates. It can be
// null for a unit the port does not know, so test it before use.
PVOID StorPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);

// Registers and bus data. A base comes from StorPortGetDeviceBase on an access range; reads and
// writes reach the device model.
PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType, ULONG SystemIoBusNumber,
                            STOR_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN InIoSpace);
VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
// Reads from the start of configuration space, as there is no offset: to see the register at 0x10,
// Length must be at least 0x14. Returns the bytes read, so a short count means the rest of Buffer
// is not valid.
ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber, ULONG SlotNumber,
                         PVOID Buffer, ULONG Length);
// Unlike the read, this takes an offset, so one field can be written without rewriting the header
// in front of it.
ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                 ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length);
UCHAR StorPortReadRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register);
USHORT StorPortReadRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register);
ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register);
// One access of 64 bits. Two 32-bit reads are no substitute for a register that changes between
// them.
ULONG64 StorPortReadRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register);
VOID StorPortWriteRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register, UCHAR Value);
VOID StorPortWriteRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register, USHORT Value);
VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value);
VOID StorPortWriteRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register, ULONG64 Value);
// Count is in elements of the routine's width, not in bytes: a count of 4 moves 4 bytes here and
// 16 in the Ulong form.
VOID StorPortReadRegisterBufferUchar(PVOID HwDeviceExtension, PUCHAR Register, PUCHAR Buffer, ULONG Count);
VOID StorPortReadRegisterBufferUshort(PVOID HwDeviceExtension, PUSHORT Register, PUSHORT Buffer, ULONG Count);
VOID StorPortReadRegisterBufferUlong(PVOID HwDeviceExtension, PULONG Register, PULONG Buffer, ULONG Count);
VOID StorPortWriteRegisterBufferUchar(PVOID HwDeviceExtension, PUCHAR Register, PUCHAR Buffer, ULONG Count);
VOID StorPortWriteRegisterBufferUshort(PVOID HwDeviceExtension, PUSHORT Register, PUSHORT Buffer, ULONG Count);
VOID StorPortWriteRegisterBufferUlong(PVOID HwDeviceExtension, PULONG Register, PULONG Buffer, ULONG Count);
// The port routines are for ranges mapped with InIoSpace TRUE, the register routines for memory
// ranges; the pointer type does not show which kind a base is.
UCHAR StorPortReadPortUchar(PVOID HwDeviceExtension, PUCHAR Port);
USHORT StorPortReadPortUshort(PVOID HwDeviceExtension, PUSHORT Port);
ULONG StorPortReadPortUlong(PVOID HwDeviceExtension, PULONG Port);
VOID StorPortWritePortUchar(PVOID HwDeviceExtension, PUCHAR Port, UCHAR Value);
VOID StorPortWritePortUshort(PVOID HwDeviceExtension, PUSHORT Port, USHORT Value);
VOID StorPortWritePortUlong(PVOID HwDeviceExtension, PULONG Port, ULONG Value);

// Memory and addresses. The uncached extension can be had only inside HwFindAdapter.
PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                   ULONG NumberOfBytes);
// Length returns how many bytes from there are physically contiguous. That can be less than the
// block is long, so larger areas need a loop that moves on by Length each time.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, PULONG Length);
PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension, STOR_PHYSICAL_ADDRESS PhysicalAddress);
PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Gives an address through which the processor can read or write the request's data. It is needed
// when MapBuffers leaves read and write buffers unmapped, because DataBuffer cannot then be used
// directly.
ULONG StorPortGetSystemAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, PVOID* SystemAddress);
ULONG StorPortAllocatePool(PVOID HwDeviceExtension, ULONG NumberOfBytes, ULONG Tag, PVOID* BufferPointer);
ULONG StorPortFreePool(PVOID HwDeviceExtension, PVOID BufferPointer);
// The block lies between the lowest and highest address and does not cross a multiple of
// BoundaryAddressMultiple; 0 sets no such limit. PreferredNode is a preference, so memory from
// another node may be returned.
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID HwDeviceExtension, SIZE_T NumberOfBytes,
                                                       PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                       PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                       MEMORY_CACHING_TYPE CacheType, NODE_REQUIREMENT PreferredNode,
                                                       PVOID* BufferPointer);
// Size and caching type must be the ones used for the allocation, so keep both with the pointer.
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID HwDeviceExtension, PVOID BaseAddress, SIZE_T NumberOfBytes,
                                               MEMORY_CACHING_TYPE CacheType);
// The destination comes first, as with memmove, and the two areas may overlap.
VOID StorPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length);

// Interlocked singly-linked lists through the port.
ULONG StorPortInitializeSListHead(PVOID HwDeviceExtension, PSLIST_HEADER SListHead);
ULONG StorPortInterlockedPushEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY ListEntry,
                                        PSLIST_ENTRY* Result);
// The status tells whether the call worked, the result whether there was an entry: an empty list
// gives success and a null entry. After a failure the list is unchanged, so do not treat that as
// empty.
ULONG StorPortInterlockedPopEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result);
// Detaches the whole chain in one step and returns its first entry; the caller then walks the Next
// links without further locking. Entries come out newest first.
ULONG StorPortInterlockedFlushSList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result);
ULONG StorPortQueryDepthSList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PUSHORT Result);

// Time.
VOID StorPortStallExecution(ULONG Delay);  // microseconds; advances the virtual clock
VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID StorPortQueryTickCount(PVOID HwDeviceExtension, PLARGE_INTEGER TickCount);
ULONG StorPortQueryTimerMinInterval(PVOID HwDeviceExtension, PULONG TimerMinInterval);

// The system's SCSI port number of the adapter (Address->Port), numbered in the order adapters start.
ULONG StorPortGetSystemPortNumber(PVOID HwDeviceExtension, PSTOR_ADDRESS Address);

// DPCs and locks (StorPortNotification underneath).
VOID StorPortInitializeDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PHW_DPC_ROUTINE HwDpcRoutine);
// TRUE only when the DPC was newly queued. FALSE is no error: the run already pending will also
// see work that was added before this call.
BOOLEAN StorPortIssueDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Affects later issues, so set the target after StorPortInitializeDpc and before the first
// StorPortIssueDpc.
ULONG StorPortSetTargetProcessorDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc, PPROCESSOR_NUMBER ProcNumber);
ULONG StorPortThreadedDpcSupported(PVOID HwDeviceExtension);
VOID StorPortAcquireSpinLock(PVOID DeviceExtension, STOR_SPINLOCK SpinLock, PVOID LockContext,
                             PSTOR_LOCK_HANDLE LockHandle);
VOID StorPortReleaseSpinLock(PVOID DeviceExtension, PSTOR_LOCK_HANDLE LockHandle);
// Raises to device level and stores the earlier level, which goes back by value with the same
// MessageId. Under InterruptSynchronizeAll all messages share one lock, so taking a second
// message's lock while holding the first would wait for itself.
ULONG StorPortAcquireMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, PULONG OldIrql);
ULONG StorPortReleaseMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, ULONG OldIrql);
// Asks for a callback at passive level once initialisation allows it. HwInitialize runs at device
// level and cannot allocate or wait there, so such work moves into Routine. On FALSE the routine
// will not be called.
BOOLEAN StorPortEnablePassiveInitialization(PVOID DeviceExtension, PHW_PASSIVE_INITIALIZE_ROUTINE Routine);

// Timers: the per-adapter timer call (one per extension and routine) and extended timers.
VOID StorPortRequestTimerCall(PVOID HwDeviceExtension, PHW_TIMER TimerRoutine, ULONG MicroSeconds);
ULONG StorPortInitializeTimer(PVOID HwDeviceExtension, PVOID* TimerHandle);
// Asking again for a handle that is already pending replaces its time. Cancel the timer before
// StorPortFreeTimer, so that no callback arrives for a handle that is gone.
ULONG StorPortRequestTimer(PVOID HwDeviceExtension, PVOID TimerHandle, PHW_TIMER_EX TimerCallback,
                           PVOID CallbackContext, ULONGLONG TimerValue, ULONGLONG TolerableDelay);  // 0 cancels
ULONG StorPortFreeTimer(PVOID HwDeviceExtension, PVOID TimerHandle);

// Work items (run at passive level on another processor).
ULONG StorPortInitializeWorkItem(PVOID HwDeviceExtension, PVOID* WorkItem);
// Here the work item comes before the context, but the callback receives the context first. Both
// are PVOID, so a mix-up compiles.
ULONG StorPortQueueWorkItem(PVOID HwDeviceExtension, PHW_WORKITEM WorkItemCallback, PVOID WorkItem, PVOID Context);
ULONG StorPortFreeWorkItem(PVOID HwDeviceExtension, PVOID WorkItem);

// Interrupt messages, performance options, MSI-X masking.
ULONG StorPortGetMSIInfo(PVOID HwDeviceExtension, ULONG MessageId, PMESSAGE_INTERRUPT_INFORMATION InterruptInfo);
// Call it with Query TRUE to read the supported flags and again with FALSE to apply the chosen
// ones. Version and Size must be set before each call.
ULONG StorPortInitializePerfOpts(PVOID HwDeviceExtension, BOOLEAN Query, PPERF_CONFIGURATION_DATA PerfConfigData);
ULONG StorPortGetStartIoPerfParams(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                   PSTARTIO_PERFORMANCE_PARAMETERS StartIoPerfParams);
// Masking is per message and needs a matching unmask. A miniport that masks in its interrupt
// routine and completes in a DPC unmasks at the end of the DPC, or the queue stays silent.
ULONG StorPortMaskMsixInterrupt(PVOID HwDeviceExtension, ULONG MessageId);
ULONG StorPortUnMaskMsixInterrupt(PVOID HwDeviceExtension, ULONG MessageId);
ULONG StorPortGetDpcWatchdogInformation(PVOID HwDeviceExtension, PSTOR_DPC_WATCHDOG_INFORMATION Information);

// Processors and NUMA.
ULONG StorPortGetCurrentProcessorNumber(PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcNumber);
ULONG StorPortGetActiveGroupCount(PVOID HwDeviceExtension, PUSHORT NumberGroups);
ULONG StorPortGetGroupAffinity(PVOID HwDeviceExtension, USHORT GroupNumber, PKAFFINITY GroupAffinityMask);
// A count, and node numbers need not be dense. With nodes 0 and 2 the count is 2, so a loop over
// nodes should run up to the number from StorPortGetHighestNodeNumber, included, and skip nodes
// with an empty mask.
ULONG StorPortGetActiveNodeCount(PVOID HwDeviceExtension, PULONG NumberNodes);
ULONG StorPortGetNodeAffinity(PVOID HwDeviceExtension, ULONG NodeNumber, PGROUP_AFFINITY NodeAffinity);
ULONG StorPortGetHighestNodeNumber(PVOID HwDeviceExtension, PULONG HighestNode);
// Length is the buffer's size on entry and the size needed on return. Ask first with a small
// buffer, allocate what is reported and call again; the answer varies with groups and nodes.
ULONG StorPortGetLogicalProcessorRelationship(PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcessorNumber,
                                              LOGICAL_PROCESSOR_RELATIONSHIP RelationshipType,
                                              PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Buffer, PULONG Length);

// Registry: REG_DWORD values of the driver's parameters ("Parameters\Device" when Global, else
// "Parameters\Device<adapter number>"). The buffer comes from StorPortAllocateRegistryBuffer.
PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length);
VOID StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer);
// BufferLength goes in as the buffer's size and comes back as the length of the value. FALSE is
// normal for a parameter nobody has set, so the caller keeps its default in that case.
BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type, PUCHAR Buffer,
                             PULONG BufferLength);

// Logging and debug output.
VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                      ULONG ErrorCode, ULONG UniqueId);
ULONG StorPortLogSystemEvent(PVOID HwDeviceExtension, PSTOR_LOG_EVENT_DETAILS LogDetails, PULONG MaximumSize);
// Message and Data are short by design: STOR_ETW_MAX_MESSAGE_LENGTH and STOR_ETW_MAX_DATA_LENGTH,
// 72 and 64, are the bounds to check before calling.
ULONG StorPortEtwLogError(PVOID HwDeviceExtension, PSTOR_ADDRESS Address, ULONG ErrorCode, PCSTR Message,
                          PVOID Data, ULONG DataLength);
VOID StorPortDebugPrint(ULONG DebugPrintLevel, PCSTR DebugMessage, ...);

}  // extern "C"
