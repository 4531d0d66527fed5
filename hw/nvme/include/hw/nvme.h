// The NVMe controller driver: the controller record and its queue, command and request records,
// as the driver keeps them inside the adapter's device extension; discovery, memory and queue
// set-up, the start-up state machine, command submission and completion, and the routines the
// common controller layer and the adapter layer call. Register names are those of the NVMe
// standard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"
#include "storport/storport.h"

struct TV_IOC;
struct TV_HW_CommonCtrlInfo;

// Controller registers (offsets into BAR0).
#define NVME_REG_CAP 0x00u
#define NVME_REG_VS 0x08u
#define NVME_REG_INTMS 0x0Cu
#define NVME_REG_INTMC 0x10u
#define NVME_REG_CC 0x14u
#define NVME_REG_CSTS 0x1Cu
#define NVME_REG_AQA 0x24u
#define NVME_REG_ASQ 0x28u
#define NVME_REG_ACQ 0x30u
#define NVME_REG_DOORBELLS 0x1000u

// CAP fields.
#define NVME_CAP_MQES(cap) static_cast<uint32_t>((cap) & 0xFFFFu)
#define NVME_CAP_TO(cap) static_cast<uint32_t>(((cap) >> 24) & 0xFFu)
#define NVME_CAP_DSTRD(cap) static_cast<uint32_t>(((cap) >> 32) & 0xFu)
#define NVME_CAP_MPSMIN(cap) static_cast<uint32_t>(((cap) >> 48) & 0xFu)

// CC and CSTS.
#define NVME_CC_EN 0x1u
#define NVME_CC_START 0x460001u  // EN, NVM command set, 4 KiB pages, round robin, IOSQES 6, IOCQES 4
#define NVME_CSTS_RDY 0x1u
#define NVME_ALL_ONES 0xFFFFFFFFu

// Commands.
#define NVME_ADMIN_DELETE_SQ 0x00u
#define NVME_ADMIN_CREATE_SQ 0x01u
#define NVME_ADMIN_GET_LOG_PAGE 0x02u
#define NVME_ADMIN_DELETE_CQ 0x04u
#define NVME_ADMIN_CREATE_CQ 0x05u
#define NVME_ADMIN_IDENTIFY 0x06u
#define NVME_ADMIN_SET_FEATURES 0x09u
#define NVME_ADMIN_GET_FEATURES 0x0Au
#define NVME_ADMIN_ASYNC_EVENT 0x0Cu
#define NVME_ADMIN_FORMAT_NVM 0x80u
#define NVME_ADMIN_SANITIZE 0x84u
#define NVME_IO_FLUSH 0x00u
#define NVME_IO_WRITE 0x01u
#define NVME_IO_READ 0x02u

#define NVME_FEATURE_ARBITRATION 0x01u
#define NVME_FEATURE_LBA_RANGE_TYPE 0x03u
#define NVME_FEATURE_NUMBER_OF_QUEUES 0x07u
#define NVME_FEATURE_INTERRUPT_COALESCING 0x08u

#define NVME_CNS_NAMESPACE 0u
#define NVME_CNS_CONTROLLER 1u

// Status codes the driver looks at.
#define NVME_SCT_GENERIC 0u
#define NVME_SC_INVALID_FIELD 0x02u
#define NVME_SC_INVALID_NAMESPACE 0x0Bu

// IDENTIFY CONTROLLER data (offsets of the fields the drivers read).
#define NVME_IDC_VID 0
#define NVME_IDC_SSVID 2
#define NVME_IDC_SN 4
#define NVME_IDC_SN_BYTES 20
#define NVME_IDC_MN 24
#define NVME_IDC_MN_BYTES 40
#define NVME_IDC_FR 64
#define NVME_IDC_FR_BYTES 8
#define NVME_IDC_RAB 72
#define NVME_IDC_MDTS 77
#define NVME_IDC_LPA 261
#define NVME_IDC_SANICAP 328
#define NVME_IDC_NN 516
#define NVME_IDC_FUSES 522
#define NVME_IDC_FNA 524
#define NVME_IDC_VWC 525

// IDENTIFY NAMESPACE data.
#define NVME_IDN_NSZE 0
#define NVME_IDN_FLBAS 26
#define NVME_IDN_LBAF 128  // 16 LBA formats of 4 bytes: MS (u16), LBADS (u8), RP (u8)
#define NVME_LBADS_512 9u
#define NVME_LBADS_4K 12u

// LBA range type entry (Get Features 3): type, attributes.
#define NVME_RANGE_ATTRIBUTES 1
#define NVME_RANGE_OVERWRITE 0x1u
#define NVME_RANGE_HIDDEN 0x2u

// A submission queue entry.
struct __attribute__((packed)) NVMeCommand {
  uint8_t Opcode;
  uint8_t Flags;  // FUSE in bits 1:0, PSDT in 7:6
  uint16_t CommandId;
  uint32_t Nsid;
  uint64_t Reserved;
  uint64_t Mptr;
  uint64_t Prp1;
  uint64_t Prp2;
  uint32_t Cdw10, Cdw11, Cdw12, Cdw13, Cdw14, Cdw15;
};
static_assert(sizeof(NVMeCommand) == 64);
static_assert(offsetof(NVMeCommand, Nsid) == 4 && offsetof(NVMeCommand, Prp1) == 24 &&
              offsetof(NVMeCommand, Cdw10) == 40 && offsetof(NVMeCommand, Cdw15) == 60);

// A completion queue entry.
struct __attribute__((packed)) NVMeCompletion {
  uint32_t Dw0;
  uint32_t Dw1;
  uint16_t SqHead;
  uint16_t SqId;
  uint16_t CommandId;
  uint16_t Status;  // P in bit 0, SC in 8:1, SCT in 11:9, DNR in 15
};
static_assert(sizeof(NVMeCompletion) == 16);
static_assert(offsetof(NVMeCompletion, SqHead) == 8 && offsetof(NVMeCompletion, Status) == 14);
#define NVME_STATUS_PHASE(s) ((s) & 1u)
#define NVME_STATUS_SC(s) (((s) >> 1) & 0xFFu)
#define NVME_STATUS_SCT(s) (((s) >> 9) & 0x7u)
#define NVME_STATUS_DNR(s) (((s) >> 15) & 1u)
#define NVME_STATUS_ERROR(s) (((s) & 0x0FFEu) != 0)
#define NVME_SCT_MEDIA 2u  // media and data integrity errors

// An entry of the error information log (log page 1); the log lists the newest first.
#define NVME_LOG_ERROR_INFORMATION 0x01u
struct __attribute__((packed)) NVMeErrorLogEntry {
  uint64_t ErrorCount;  // 0: the entry is empty
  uint16_t SqId;
  uint16_t CommandId;
  uint16_t Status;
  uint16_t ParameterLocation;
  uint64_t Lba;  // the first sector that failed
  uint32_t Nsid;
  uint8_t VendorLogPage;
  uint8_t Reserved[35];
};
static_assert(sizeof(NVMeErrorLogEntry) == 64);
static_assert(offsetof(NVMeErrorLogEntry, SqId) == 8 && offsetof(NVMeErrorLogEntry, CommandId) == 10 &&
              offsetof(NVMeErrorLogEntry, Lba) == 16 && offsetof(NVMeErrorLogEntry, Nsid) == 24);

#define NVME_SPIN_FLAGS 129  // queue q uses flag q mod 129
#define NVME_LUNS 2
#define NVME_LUN_AREA_BYTES 8224u
#define NVME_DATA_BUFFER_BYTES 4096u
#define NVME_PRP_BUFFER_BYTES 2048u
#define NVME_MAX_PRP_PAGES 256u
#define NVME_MIN_PRP_LIST_BYTES 256u
#define NVME_DUMP_BUFFER_BYTES 0x50000u
#define NVME_TIMER_PERIOD_US 5000u
#define NVME_COMMAND_TIMEOUT_MS 5000u
#define NVME_POOL_TAG 0x654D564Eu  // "NVMe"

// Start-up states.
#define NVME_START_WAIT_READY 0x20u
#define NVME_START_IDENTIFY_CONTROLLER 0x21u
#define NVME_START_IDENTIFY_NAMESPACES 0x22u
#define NVME_START_SET_FEATURES 0x23u
#define NVME_START_MAP_CORES 0x24u
#define NVME_START_CREATE_CQS 0x26u
#define NVME_START_CREATE_SQS 0x27u
#define NVME_START_LEARN 0x28u
#define NVME_START_DELETE_QUEUES 0x29u
#define NVME_START_READY 0x88u
#define NVME_START_FAILED 0xFFu

// Interrupt modes.
#define NVME_INTERRUPT_LINE 1u
#define NVME_INTERRUPT_MSI 2u
#define NVME_INTERRUPT_MSIX 4u

// Fatal start-up codes (bit n of the error bits for code 2^n).
#define NVME_FATAL_READY 0x1u
#define NVME_FATAL_COALESCING 0x2u
#define NVME_FATAL_QUEUES 0x4u
#define NVME_FATAL_SQ_INIT 0x8u
#define NVME_FATAL_FEATURES 0x10u
#define NVME_FATAL_LBA_RANGE 0x20u
#define NVME_FATAL_IDENTIFY_CONTROLLER 0x40u
#define NVME_FATAL_IDENTIFY_NAMESPACE 0x80u
#define NVME_FATAL_CREATE_SQ 0x100u
#define NVME_FATAL_CREATE_CQ 0x200u
#define NVME_FATAL_DELETE_SQ 0x400u
#define NVME_FATAL_DELETE_CQ 0x800u
#define NVME_FATAL_POLL 0x4000u
#define NVME_FATAL_STATE 0x8000u
#define NVME_FATAL_TRANSFER_SIZE 0x10000u
#define NVME_FATAL_ARBITRATION 0x20000u
#define NVME_FATAL_TIMEOUT 0x80000000u
#define NVME_ERROR_LOG_CODE 6u

struct NVMeRequestRecord;
struct NVMeDeviceExtension;

// One per submission-queue slot.
struct NVMeCMDEntry {
  SLIST_ENTRY FreeLink;
  uint8_t Pending;
  uint8_t IsIoc;
  uint16_t CommandId;  // the slot index
  uint32_t Reserved;
  void* pOwner;  // an NVMeRequestRecord or a core IOC
  uint8_t* pPrpList;
  uint64_t PrpListPhysical;
  NVMeCMDEntry* pDumpNext;  // crash-dump mode: the circular free list
  NVMeCMDEntry* pDumpPrev;
};
static_assert(sizeof(NVMeCMDEntry) == 64 && offsetof(NVMeCMDEntry, FreeLink) == 0);

struct NVMeSubQueueInfo {
  SLIST_HEADER FreeEntries;  // crash-dump mode: pDumpFree instead
  void* pRingAllocation;
  uint32_t RingAllocationSize;
  void* pPrpAllocation;
  uint32_t PrpAllocationSize;
  uint16_t QueueId;
  uint16_t RequestedEntries;
  uint16_t Entries;
  uint16_t Tail;
  uint16_t Head;  // the controller's last SQHD
  uint16_t CplQueueId;
  volatile uint32_t* pSubTDBL;
  uint8_t* pRing;
  uint64_t RingPhysical;
  uint8_t Shared;
  NVMeCMDEntry* pCmdEntries;
  uint8_t* pPrpArea;
  uint64_t PrpAreaPhysical;
  uint32_t PrpListsPerPage;
  // Core IOCs whose commands sit on this queue, oldest first (linked through the IOC).
  TV_IOC* pPendingHead;
  TV_IOC* pPendingTail;
  uint32_t CommandsIssued;
  volatile LONG FreeEntryCount;
  NVMeCMDEntry* pDumpFree;  // head of the circular free list of crash-dump mode
};

struct NVMeCplQueueInfo {
  uint16_t QueueId;
  uint16_t Entries;
  uint16_t Phase;  // bit 0: the phase bit of the entries already consumed
  uint16_t Head;
  uint8_t* pRing;
  volatile uint32_t* pCplHDBL;
  uint64_t RingPhysical;
  uint16_t MsiMessage;
  uint8_t Shared;
  uint64_t EntriesConsumed;
};

struct NVMeProcessorEntry {
  uint16_t NumaNode;
  uint16_t Group;
  uint16_t MsiMessage;
  uint16_t SubQueueId;
  uint16_t CplQueueId;
  uint16_t Reserved;
  uint32_t Learned;
};
static_assert(sizeof(NVMeProcessorEntry) == 16);

struct NVMeMessageEntry {
  uint32_t MessageId;
  uint32_t MessageData;
  uint64_t MessageAddress;
  uint16_t CplQueueId;
  uint8_t Shared;  // one message serves every queue
  uint32_t Learned;
};
static_assert(sizeof(NVMeMessageEntry) == 24);

#define NVME_NODE_GROUPS 4
struct NVMeNodeEntry {
  uint32_t Node;
  uint32_t ProcessorCount;
  uint16_t GroupCount;
  struct {
    uint16_t Group;
    uint64_t AffinityMask;
  } Groups[NVME_NODE_GROUPS];
};

struct NVMeGroupEntry {
  uint32_t FirstProcessor;
  uint32_t ProcessorCount;
  uint64_t AffinityMask;
  uint16_t Group;
};

// Per LUN: the namespace's IDENTIFY NAMESPACE data and what the start-up learned of it.
struct NVMeLunExtension {
  uint8_t IdentifyNamespace[4096];
  uint32_t NamespaceId;
  uint8_t ReadOnly;
  uint8_t Reserved1[3];
  uint32_t Visible;
  uint32_t Reserved2;
};
static_assert(sizeof(NVMeLunExtension) == 4112);
static_assert(offsetof(NVMeLunExtension, NamespaceId) == 4096 && offsetof(NVMeLunExtension, ReadOnly) == 4100 &&
              offsetof(NVMeLunExtension, Visible) == 4104);
static_assert(NVME_LUNS * sizeof(NVMeLunExtension) == NVME_LUN_AREA_BYTES);

// The completion of a driver request: true when its SRB may be completed now.
typedef BOOLEAN (*NVMeRequestCallback)(NVMeDeviceExtension* nvme, NVMeRequestRecord* request);

#define NVME_REQUEST_PRPS 512  // 4096 bytes of PRP entries
struct NVMeRequestRecord {
  NVMeDeviceExtension* pNVMe;
  PSCSI_REQUEST_BLOCK pSrb;  // or none
  NVMeCommand Command;
  NVMeCompletion* pCompletion;  // set when it completes: points at CompletionEntry
  NVMeCompletion CompletionEntry;
  NVMeRequestCallback Callback;
  // Entries of the PRP list, the pages after the first two; PrpCount counts every page.
  uint64_t PrpEntries[NVME_REQUEST_PRPS];
  uint32_t PrpCount;
  void* pLearningBuffer;
  uint32_t PartsOutstanding;  // requests that complete in several commands
  uint32_t PartsCounted;
  uint32_t PartErrors;
};

struct NVMeDeviceExtension {
  void* AdapterExtension;  // the handle passed to every StorPort call
  volatile LONG SubQueueFlags[NVME_SPIN_FLAGS];
  volatile LONG CplQueueFlags[NVME_SPIN_FLAGS];
  uint32_t ResetPending;  // new core I/O is parked while set
  uint32_t ResetRetry;
  uint32_t ReadyWaitCarry;
  uint32_t ReadyTimeoutSeconds;
  uint32_t ResetRequested;
  uint8_t* pRegisters;  // mapped BAR0
  PPORT_CONFIGURATION_INFORMATION pPortConfig;
  uint32_t SubQueuesSupported;
  uint32_t CplQueuesSupported;
  uint32_t IoSubQueuesAllocated;
  uint32_t IoCplQueuesAllocated;
  uint16_t IoQueueEntries;
  uint16_t AdminQueueEntries;
  uint16_t SubQueuesCreated;
  uint16_t CplQueuesCreated;
  uint32_t QueuesLearned;
  NVMeSubQueueInfo* pSubQueueInfo;  // index = queue id, 0 = admin
  NVMeCplQueueInfo* pCplQueueInfo;
  uint8_t IoQueuesAllocated;
  uint32_t PrpListBytes;
  uint32_t InterruptMode;  // NVME_INTERRUPT_*
  uint32_t ActiveProcessors;
  NVMeProcessorEntry* pProcessorTable;
  uint32_t MsiMessagesGranted;
  NVMeMessageEntry* pMessageTable;
  uint32_t NumaNodes;
  NVMeNodeEntry* pNodeTable;
  uint16_t ProcessorGroups;
  NVMeGroupEntry* pGroupTable;
  uint8_t CoresMappedToMessages;
  // Registry values, then the PCI location from the port configuration.
  uint32_t Namespaces;
  uint32_t MaxTXSize;
  uint32_t AdQEntries;
  uint32_t IoQEntries;
  uint32_t IntCoalescingTime;
  uint32_t IntCoalescingEntries;
  uint32_t PciBus;
  uint32_t PciSlot;
  uint32_t LunExtensionSize;  // 8224
  NVMeLunExtension* pLunExtension;  // LUN 0 and LUN 1
  uint32_t VisibleLuns;
  uint8_t IdentifyController[4096];
  uint64_t ErrorBits;
  uint32_t TimerPeriod;
  uint8_t StartState;  // NVME_START_*
  uint32_t StartElapsed;
  uint32_t StateElapsed;
  NVMeRequestRecord* pStartRequest;
  uint8_t* pDataBuffer;
  uint8_t PowerUpPending;
  void* pPowerUpSrb;
  uint32_t NamespacesIdentified;
  uint32_t LunBeingProcessed;
  uint32_t NamespaceIndex;
  uint8_t CoalescingDone;
  uint8_t ArbitrationDone;
  uint32_t LunsProcessed;
  uint8_t DumpMode;
  uint32_t DumpBufferOffset;
  uint8_t* pDumpBuffer;
  uint32_t ReadyTimeoutUs;
  uint32_t DoorbellStride;
  STOR_DPC FreeBufferDpc;
  STOR_DPC RecoveryDpc;
  uint8_t Running;
  STOR_DPC* pMessageDpcs;
  uint32_t MessageDpcCount;
  uint8_t InterruptPathMasked;
  uint8_t LayerMasked;  // INTMS written by the controller layer's masking
  uint8_t Shutdown;     // takes no more commands: shut down, removed or failed
  uint32_t FormatRunning;
  uint8_t FormatLun;
  uint8_t FormatWholeNamespace;
  uint32_t CoresMapped;
  uint8_t AllShareQueue1;
  uint8_t RestartInProgress;
  uint32_t VersionAtDiscovery;
  uint8_t DeviceRemoved;
  uint32_t NamespacesFound;  // namespaces of non-zero size
  // The cryptographic erase: its log buffer, state (NVME_ERASE_*), result word (102 running,
  // 110 completed, 111 failed, 114 status unknown), the drive number its events carry, the
  // generation of the management request whose result it writes, and whether a failed sanitize
  // was already issued again.
  uint8_t* pSanitizeLog;
  uint32_t SanitizeState;
  uint32_t SanitizeResult;
  uint32_t SanitizeDriveNumber;
  uint64_t SanitizeGeneration;
  uint8_t SanitizeReissued;
  // Kept beside the record's own fields: the controller's capabilities, the length of its
  // register range (no queue gets doorbells beyond it), and a reset asked for while a queue spin
  // flag was held (queue + 1), made once every flag is released.
  uint64_t Capabilities;
  uint32_t RegisterLength;
  volatile LONG ResetWanted;
  // A reset counted in TV_NVMeResetCount until its end-of-recovery step completes, and the pause
  // of this adapter left to the recovery DPC when the reset was asked for above dispatch level.
  uint8_t ResetCounted;
  uint8_t PauseInRecoveryDpc;
};

// The single port record of an NVMe controller, in its private area.
struct NVMePortRecord {
  uint32_t State;          // 3 ready, 0 no usable drive
  uint32_t Capability[2];  // capability words 0 and 1; word 1 is the drive's SMART word
};

// The private area of an NVMe controller (one slot of the controller registry's pool).
struct NVMeControllerPrivate {
  uint32_t TickCount;
  uint32_t SecondsCount;
  uint32_t PortCount;  // drives of the controller: 1
  NVMePortRecord Port;
};

// Capability word bits of an NVMe drive.
#define NVME_CAP0_WRITE_CACHE 0x20u
#define NVME_CAP0_FUSED 0x80000000u
#define NVME_CAP1_SMART 0x20043u
#define NVME_CAP1_OWN_NAMESPACE_LOG 0x40000000u

// A command parked for reissue keeps pool copies of its command and PRP list in the IOC; they come
// from StorPortAllocatePool on the record's adapter extension, and the retry drains of the common
// layer give them back with StorPortFreePool.

// ---- Discovery, memory, processors and queues --------------------------------------------------
// The find-adapter step: 1 on success, 0 on failure.
uint32_t NVMeDiscoverAdapter(NVMeDeviceExtension* nvme, void* registers, PPORT_CONFIGURATION_INFORMATION config,
                             uint32_t accessRange);
// The crash-dump instance's rediscovery of a controller the normal instance recorded: no registry,
// fixed tunables. 1 on success.
uint32_t NVMeDiscoverAdapterInDumpMode(NVMeDeviceExtension* nvme, void* registers, uint32_t bus, uint32_t slot);
BOOLEAN NVMeReadRegistry(NVMeDeviceExtension* nvme);
void* NVMeAllocateMem(NVMeDeviceExtension* nvme, uint32_t size, uint32_t node);
void* NVMeAllocatePool(NVMeDeviceExtension* nvme, uint32_t size);
uint64_t NVMeGetPhysAddr(NVMeDeviceExtension* nvme, void* address);
BOOLEAN NVMeEnumNumaCores(NVMeDeviceExtension* nvme);
uint32_t NVMeMapCore2Queue(NVMeDeviceExtension* nvme, PPROCESSOR_NUMBER processor, uint16_t* subQueue,
                           uint16_t* cplQueue);
uint32_t NVMeAllocQueues(NVMeDeviceExtension* nvme, uint32_t queue, uint32_t entries, uint32_t node);
uint32_t NVMeInitSubQueue(NVMeDeviceExtension* nvme, uint32_t queue);
uint32_t NVMeInitCplQueue(NVMeDeviceExtension* nvme, uint32_t queue);
uint32_t NVMeInitCmdEntries(NVMeDeviceExtension* nvme, uint32_t queue);
BOOLEAN NVMeAllocIoQueues(NVMeDeviceExtension* nvme);
void NVMeFreeBuffers(NVMeDeviceExtension* nvme);

// ---- Start-up ----------------------------------------------------------------------------------
BOOLEAN NVMeInitialize(NVMeDeviceExtension* nvme);
BOOLEAN NVMePassiveInitialize(NVMeDeviceExtension* nvme);
BOOLEAN NVMeRunningStartAttempt(NVMeDeviceExtension* nvme, BOOLEAN powerUp, PVOID srb);
void NVMeRunning(NVMeDeviceExtension* nvme);
BOOLEAN NVMeInitCallback(NVMeDeviceExtension* nvme, NVMeRequestRecord* request);
BOOLEAN NVMeResetAdapter(NVMeDeviceExtension* nvme);
BOOLEAN NVMeEnableAdapter(NVMeDeviceExtension* nvme);
BOOLEAN NVMeWaitOnReady(NVMeDeviceExtension* nvme, uint32_t wanted);
uint32_t NVMeInitAdminQueues(NVMeDeviceExtension* nvme);
void NVMeDriverFatalError(NVMeDeviceExtension* nvme, uint32_t code);
void NvmeLogError(NVMeDeviceExtension* nvme, uint32_t code);
void NVMeStall(uint32_t microseconds, uint8_t dumpMode);

// ---- Submission --------------------------------------------------------------------------------
// The driver's own commands; selector 1 = the queue of the current processor, 0 = admin queue.
BOOLEAN ProcessIo(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, uint32_t queueSelector);
// Core IOCs: non-zero when submitted.
uint32_t TVProcessIo(NVMeDeviceExtension* nvme, void* command, TV_IOC* ioc, void* prpList, uint32_t prpCount,
                     uint32_t queueSelector);
// Starts a core IOC; always completes or parks it.
uint32_t TV_HW_NVMe_Internal_StartIo(NVMeDeviceExtension* nvme, TV_IOC* ioc);
uint32_t NVMeGetCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, void* owner, NVMeCMDEntry** entry,
                         BOOLEAN isIoc);
uint32_t NVMeIssueCmd(NVMeDeviceExtension* nvme, uint32_t queue, const NVMeCommand* command);
// newHead -1: the head stays. True when the id had a pending command; its owner comes back.
BOOLEAN NVMeCompleteCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, int32_t newHead, uint16_t commandId,
                             void** owner);
BOOLEAN InterlockedNVMeCMDEntryPush(NVMeDeviceExtension* nvme, NVMeSubQueueInfo* queue, NVMeCMDEntry* entry,
                                    volatile LONG* freeCount);
void TV_HW_NVMe_BuildRwCommand(TV_IOC* ioc, NVMeCommand* command);
BOOLEAN TV_HW_NVMe_BuildPrpList(TV_IOC* ioc, uint64_t* prpList, NVMeCommand* command, uint32_t* count);
// PRP1, PRP2 and the request's list entries for a buffer of a driver request.
BOOLEAN NVMePreparePrpBuffer(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, void* buffer, uint32_t length);
void TV_HW_NVMe_ParkChainForReissue(NVMeDeviceExtension* nvme, TV_IOC* chain);
void TV_HW_NVMe_ParkForReissue(NVMeDeviceExtension* nvme, TV_IOC* ioc);
// A command that failed with a retryable status, `failedAt` where the drive said it failed.
void TV_HW_NVMe_ParkRetryable(NVMeDeviceExtension* nvme, TV_IOC* ioc, uint64_t failedAt);
// A raw command with TV_IOC_RAW_ANSWER keeps its completion's dword 0 and, for a failure, fixed-format
// sense data of its status (the status code type and code in the information bytes); the IOC's
// sense flag follows the last completion.
void TV_HW_NVMe_StoreRawAnswer(TV_IOC* ioc, const NVMeCompletion& entry);
// A flush IOC sent to the namespace of a drive-table entry, waited for polled (a drive command):
// its status, or 35 when it did not complete in time.
uint32_t TV_HW_NVMe_FlushDrive(uint32_t driveIndex);

// ---- Completion and interrupts -----------------------------------------------------------------
BOOLEAN NVMeInterruptHandler(NVMeDeviceExtension* nvme, ULONG message, ULONG queue);
// The DPC of every message; message and record come as the DPC's arguments.
VOID IoCompletionRoutine(PSTOR_DPC dpc, PVOID adapterExtension, PVOID message, PVOID record);
// Polled: one completion queue (crash-dump mode, restart, polled commands); true when an entry
// was consumed.
BOOLEAN IoCompletionRoutine(NVMeDeviceExtension* nvme, BOOLEAN* seen, ULONG queue);
BOOLEAN NVMeMapStatusToSrb(NVMeRequestRecord* request);
BOOLEAN NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, uint8_t scsiStatus, uint8_t senseKey, uint8_t asc, uint8_t ascq);
void TV_HW_CMN_NVMe_Set_Data_Error(TV_IOC* ioc);
// The same, the position event naming `failedAt` where the drive named a sector of the transfer
// (NVME_NO_LBA: it named none).
#define NVME_NO_LBA (~0ull)
void TV_HW_NVMe_SetDataErrorAt(TV_IOC* ioc, uint64_t failedAt);
extern volatile LONG TV_HW_CMN_NVMeReadErrorCount;
extern volatile LONG TV_HW_CMN_NVMeWriteErrorCount;

// ---- Recovery (the controller reset) -----------------------------------------------------------
// Every pending command: true when a driver request other than an Asynchronous Event Request is
// among them; with complete, each is finished (core IOCs with 42 for SRB status 0x08, else with
// the SRB status as their status).
BOOLEAN NVMeDetectPendingCmds(NVMeDeviceExtension* nvme, BOOLEAN complete, uint8_t srbStatus);
// Pauses the adapter and schedules the recovery DPC; true when the reset was scheduled or nothing
// was to be done (crash-dump mode, a reset already pending). Entered with no queue spin flag held.
BOOLEAN NVMeResetController(NVMeDeviceExtension* nvme, uint32_t queue);
// After the controller reset: driver requests completed with bus reset, core IOCs collected, the
// admin queue and the start-up state machine started again and the collection reissued 5000 ms
// later (NVMeResubmitDelayed); true when a driver request other than an Asynchronous Event
// Request was pending.
BOOLEAN NVMeResubmitPendingCmds(NVMeDeviceExtension* nvme, PVOID request);
// The core timer's continuation of a resubmission: an NVMe-pool IOC naming the record
// (pHwNVMe) and the collected chain (pHwPendingNext).
void NVMeResubmitDelayed(TV_IOC* ioc);
// The 11 s step of the controller timer for a controller whose reset failed: another reset while
// the ready-wait total stays below the ready time-out, else the controller is given up.
void NVMeRecoveryRetry(NVMeDeviceExtension* nvme, TV_HW_CommonCtrlInfo* controller);
// The restart (power-up) of an NVMe adapter: the controller reset, every pending command finished
// with bus reset and the start-up run polled; false when the controller did not come up (its
// buffers are freed).
BOOLEAN NvmeAdapterControlPowerUp(NVMeDeviceExtension* nvme);
// The power-down of an NVMe adapter: pending commands finished with bus reset, the controller
// disabled and its buffers freed; the caller deletes the controller record. Returns the value the
// message reports: 1 when the controller was already stopped, else 0.
uint32_t NvmeAdapterControlPowerDown(NVMeDeviceExtension* nvme);
// The timer operation of an NVMe controller (ten times a second) and its SMART / Health poll.
void NVMeControllerTimer(void* controllerPrivate);
void NVMeSmartPoll(void* controllerPrivate);
// Requests addressed to the NVMe adapter's own extension: whether one may proceed (false: it was
// completed here), and the SRB status of a PnP request.
BOOLEAN NVMeExtensionStatusCheck(NVMeDeviceExtension* nvme, UCHAR path, UCHAR target, UCHAR lun,
                                 PSCSI_REQUEST_BLOCK request);
uint8_t TVHandleNVMePnP(NVMeDeviceExtension* nvme, PSCSI_REQUEST_BLOCK request);
// Recovery and start-up words of the NVMe driver.
extern uint32_t TV_NVMeTimeoutChecksOff;
extern uint32_t TV_NVMeLegacyInterrupts;
extern uint32_t TV_NVMeRecoveryRunning;
extern uint32_t TV_NVMeResetCount;          // resets whose end-of-recovery step has not completed
extern uint32_t TV_NVMeRecoveryTasksDown;   // background tasks were shut down for this recovery
extern uint32_t TV_NVMeRingBoundaryMoves;  // rings reallocated to keep off an 8 MiB boundary
// Puts the driver's words at their load values (a fresh image of the driver).
void TV_HW_NVMe_ResetDriver(void);

// ---- Cryptographic erase -------------------------------------------------------------------------
// The erase runs its admin commands on the start-up request record, whose completion is
// NVMeSanitizeCompletion; the management result of each step goes into the core's write-status
// ring under the request's generation, the long-running outcome into the result word.
#define NVME_ERASE_SANITIZE 1u
#define NVME_ERASE_FORMAT 2u
#define NVME_ERASE_LOG 3u
#define NVME_ERASE_LOG_UNREADABLE 114u
#define NVME_SANITIZE_LOG_BYTES 4096u
// Sanitize, crypto erase (with unrestricted exit when asked).
BOOLEAN NVMeIssueSanitize(NVMeDeviceExtension* nvme, BOOLEAN allowUnrestrictedExit);
// Format NVM of namespace 1 with cryptographic erase.
BOOLEAN NVMeIssueCryptoFormat(NVMeDeviceExtension* nvme);
// Get Log Page of the Sanitize Status log into the log buffer (taken with the start-up buffers,
// kept until they go: the erase runs above the level at which the port hands out memory).
BOOLEAN NVMeReadSanitizeLog(NVMeDeviceExtension* nvme);
// State 3 and the log read; when it cannot be issued the status is unknown (114, event 1192).
void NVMeRequestSanitizeLog(NVMeDeviceExtension* nvme);
void NVMeFreeSanitizeLog(NVMeDeviceExtension* nvme);
BOOLEAN NVMeSanitizeCompletion(NVMeDeviceExtension* nvme, NVMeRequestRecord* request);
// Whether a command of the erase is on the start-up request record now.
BOOLEAN NVMeEraseCommandOut(const NVMeDeviceExtension* nvme);

// ---- What the NVMe driver hands the port of the adapter layer's routines ------------------------
BOOLEAN TVNVMeIssueQueueDpc(PVOID extension, ULONG messageId);
VOID TVNVMeTimerCallback(PVOID extension);
VOID TVNVMeHotRemovePause(PVOID extension);
BOOLEAN TVNVMeRestartInit(PVOID extension);
VOID TVNVMeFreeBufferDpc(PSTOR_DPC dpc, PVOID extension, PVOID argument1, PVOID argument2);
VOID RecoveryDpcRoutine(PSTOR_DPC dpc, PVOID extension, PVOID argument1, PVOID argument2);
