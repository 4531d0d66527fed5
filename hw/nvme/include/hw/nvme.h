// The NVMe controller record and its queue, command and request records, as the NVMe driver keeps
// them inside the adapter's device extension, with the driver routines the common controller
// layer calls. Register names are those of the NVMe standard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"
#include "storport/storport.h"

struct TV_IOC;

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
#define NVME_IDC_NN 516
#define NVME_IDC_FUSES 522
#define NVME_IDC_VWC 525

// IDENTIFY NAMESPACE data.
#define NVME_IDN_NSZE 0
#define NVME_IDN_FLBAS 26
#define NVME_IDN_LBAF 128  // 16 LBA formats of 4 bytes: MS (u16), LBADS (u8), RP (u8)

#define NVME_SPIN_FLAGS 129  // queue q uses flag q mod 129
#define NVME_START_READY 0x88u
#define NVME_START_FAILED 0xFFu

struct NVMeRequestRecord;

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
};

struct NVMeSubQueueInfo {
  SLIST_HEADER FreeEntries;  // crash-dump mode: a plain circular list through FreeLink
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
};

struct NVMeCplQueueInfo {
  uint16_t QueueId;
  uint16_t Entries;
  uint16_t Phase;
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
  uint8_t Shared;
  uint32_t Learned;
};

struct NVMeNodeEntry {
  uint32_t Node;
  uint32_t ProcessorCount;
  uint16_t GroupCount;
  struct {
    uint16_t Group;
    uint64_t AffinityMask;
  } Groups[4];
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
#define NVME_LUNS 2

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
  uint32_t InterruptMode;  // 1 line, 2 MSI, 4 MSI-X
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
  uint8_t StartState;  // 0x20-0x29, 0x88 ready, 0xFF failed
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
  uint8_t* pSanitizeLog;
  uint32_t SanitizeState;
  uint32_t* pSanitizeResult;
  uint32_t SanitizeDriveNumber;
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

// NVMe driver routines the common controller layer calls.
uint32_t TV_HW_NVMe_Internal_StartIo(NVMeDeviceExtension* nvme, TV_IOC* ioc);
uint32_t TVProcessIo(NVMeDeviceExtension* nvme, void* command, TV_IOC* ioc, void* prpList, uint32_t prpCount,
                     uint32_t queueSelector);
BOOLEAN NVMeDetectPendingCmds(NVMeDeviceExtension* nvme, BOOLEAN complete, uint8_t srbStatus);
BOOLEAN NVMeResetController(NVMeDeviceExtension* nvme, uint32_t queue);
void NVMeControllerTimer(void* controllerPrivate);

// Recovery and start-up words of the NVMe driver.
extern uint32_t TV_NVMeTimeoutChecksOff;
extern uint32_t TV_NVMeLegacyInterrupts;
