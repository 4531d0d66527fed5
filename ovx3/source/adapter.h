// The adapter record of ovx3drv (StorPort's device extension), the caller context every routine
// passes on, and the routines the driver's files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message_interface.h"
#include "storport/storport.h"
#include "storport/wmilib.h"

namespace ovx3 {

// ---- calling paths and the caller context ----
enum CallerKind : uint32_t {
  kCallerBuildIo = 0,
  kCallerAdapterControl = 1,
  kCallerUnitControl = 2,
  kCallerReplyDpc = 4,
  kCallerStartIo = 5,
  kCallerTimer = 6,
  kCallerWatchdog = 7,
  kCallerBusReset = 8,
  kCallerInterrupt = 9,
  kCallerFindAdapter = 11,
  kCallerHwInitialize = 12,
  kCallerPassiveInit = 13,
};

struct CallerContext {
  uint32_t Kind;
  uint8_t LockNesting;
};

// ---- event codes of every message ----
constexpr uint32_t kEventInformation = 0x4004AF00;
constexpr uint32_t kEventWarning = 0x8004AF01;
constexpr uint32_t kEventError = 0xC004AF02;

// ---- initialisation failure codes ----
enum InitFailure : uint32_t {
  kInitNoMemoryRange = 1,
  kInitRegistersNotMapped = 2,
  kInitNotInitiator = 4,
  kInitIocInitFailed = 6,
  kInitEventsNotPosted = 7,
  kInitNoUncachedExtension = 10,
  kInitNotReady = 11,
  kInitAdminQueueFull = 12,
  kInitNoAdminReply = 13,
  kInitAdminReplyFailed = 14,
  kInitEntrySizeMismatch = 15,
  kInitNoVirtualArea = 16,
  kInitNoDmaArea = 17,
  kInitPortEnableTimeout = 18,
  kInitPortEnableFailed = 19,
  kInitReplyQueueNoMemory = 20,
  kInitReplyQueueTimeout = 21,
  kInitReplyQueueFailed = 22,
  kInitRequestQueueNoMemory = 23,
  kInitRequestQueueTimeout = 24,
  kInitRequestQueueFailed = 25,
  kInitUnlockFailed = 26,
  kInitNoResetHistoryAfterSoftReset = 27,
  kInitNoResetHistoryAfterUnitReset = 28,
  kInitBadFacts = 29,  // facts that cannot size the driver's tables
  kInitResetHistoryAtEnable = 30,  // the IOC showed reset history instead of becoming ready
};

// AdapterState values.
constexpr uint8_t kAdapterOperational = 1;
constexpr uint8_t kAdapterFaulted = 2;
constexpr uint8_t kAdapterResetting = 3;
constexpr uint8_t kAdapterDead = 4;

// Kill reasons.
constexpr uint32_t kKillHostTagZero = 0xFF01;
constexpr uint32_t kKillHostTagZeroAddressReply = 0xFF02;
constexpr uint32_t kKillBadTaskMgmtTag = 0xFF03;
constexpr uint32_t kKillBadMsix = 0xFF04;
constexpr uint32_t kKillBadScsiFunction = 0xFF05;
constexpr uint32_t kKillNoTagSlot = 0xFF06;
constexpr uint32_t kKillBadAddressReply = 0xFF07;
constexpr uint32_t kKillBadSuccessDescriptor = 0xFF08;
constexpr uint32_t kKillBadDeviceSetup = 0xFF09;
constexpr uint32_t kKillFreePool = 0xFF0A;
constexpr uint32_t kKillFreeDma = 0xFF0B;
constexpr uint32_t kKillFreeRequestQueue = 0xFF0C;
constexpr uint32_t kKillFreeReplyQueue = 0xFF0D;
constexpr uint32_t kKillBadResetState = 0xFF0E;
constexpr uint32_t kKillBadShutdownState = 0xFF0F;
constexpr uint32_t kKillResetFailed = 0xFF10;
constexpr uint32_t kKillBadReplyField = 0xFF11;  // a reply names a frame or queue the driver never gave out

// ---- limits ----
constexpr uint32_t kMaxVectors = 128;
constexpr uint32_t kTagPools = 64;
constexpr uint32_t kTagsPerPool = 256;
constexpr uint32_t kProcessorsPerGroup = 64;
constexpr uint32_t kEventLogEntries = 400;
constexpr uint32_t kEventLogEntriesDump = 4;
constexpr uint32_t kEventLogEntrySize = 108;
constexpr uint32_t kEventMessageSlots = 20;
constexpr uint32_t kEventMessageChars = 72;
constexpr uint32_t kLogInfoEntries = 10;
constexpr uint32_t kEventAckEntries = 32;
constexpr uint32_t kPendingResetEntries = 100;
constexpr uint32_t kAdminRequestEntries = 64, kAdminReplyEntries = 1024;
constexpr uint32_t kAdminRequestEntriesDump = 32, kAdminReplyEntriesDump = 512;
constexpr uint16_t kNoVector = 0xFFFF, kNoNode = 0xFFFF;
constexpr uint32_t kVirtualAreaTag = 0x74726976;  // 'virt'
constexpr uint32_t kRuntimeTraceDefault = 204800;
constexpr uint32_t kRuntimeTraceDump = 128;
constexpr uint32_t kTraceBufferOverhead = 3968;  // header page beyond the entry area

// Parameter bounds that keep sizes and 16-bit fields sound.
constexpr uint32_t kMaxSgListCeiling = 2048;
constexpr uint32_t kQueueEntriesCeiling = 0xFFFF;
constexpr uint32_t kRuntimeTraceCeiling = 64u << 20;
// "defaulttimeout" in seconds: no admin or ready wait may exceed the longest wait of bring-up,
// the 300 s of PORT ENABLE.
constexpr uint32_t kDefaultTimeoutCeiling = 300;

// ---- table records (in the virtual area) ----
struct ProcessorQueueMapEntry {
  uint16_t Vector;
  uint16_t Node;
  uint16_t ReplyQueueId;
  uint16_t RequestQueueId;
};
static_assert(sizeof(ProcessorQueueMapEntry) == 8);

struct TicketLock {
  volatile LONG NextTicket;
  volatile LONG NowServing;
};

struct OperationalRequestQueue {
  uint64_t Physical;
  void* Virtual;
  uint32_t Size;
  TicketLock Lock;
  uint16_t ProducerIndex;
  uint16_t ConsumerIndex;
  uint16_t ReplyQueueId;
};
static_assert(sizeof(OperationalRequestQueue) == 40);

struct OperationalReplyQueue {
  uint64_t Physical;
  void* Virtual;
  uint32_t Size;
  uint16_t ConsumerIndex;
  uint8_t Phase;
};
static_assert(sizeof(OperationalReplyQueue) == 24);
// Both queue records begin alike, so one routine frees either.
static_assert(offsetof(OperationalRequestQueue, Virtual) == 8 && offsetof(OperationalReplyQueue, Virtual) == 8 &&
              offsetof(OperationalRequestQueue, Size) == 16 && offsetof(OperationalReplyQueue, Size) == 16);

struct HostTagSlot {
  void* volatile Srb;
  uint16_t HostTag;
  uint8_t Path;
  uint8_t Lun;
  uint16_t DevHandle;
  uint8_t SrbTag;
  uint8_t Reserved;
};
static_assert(sizeof(HostTagSlot) == 16);

struct DeviceEntry {
  uint16_t DevHandle;
  uint16_t PersistentId;
  uint16_t DeviceInfo;
  uint16_t WantedQueueDepth;
  uint8_t Form;
  uint8_t PageShift;
  uint16_t Flags;
  uint16_t ThrottleGroup;
  uint16_t CurrentQueueDepth;
};
static_assert(sizeof(DeviceEntry) == 16);
constexpr uint8_t kFormSasSata = 0, kFormPcie = 1, kFormVirtualDisk = 2;
constexpr uint16_t kDevicePortPaused = 0x0100;  // flags: StorPort holds the device's requests
constexpr uint16_t kDepthAttempt = 0x20, kDepthAttempts = 0xE0;  // flags: failed queue-depth changes

struct RemovalEntry {
  uint32_t State;
  uint16_t DevHandle;
  uint8_t Reason;
  uint8_t Reserved;
};
static_assert(sizeof(RemovalEntry) == 8);

struct ThrottleGroup {
  volatile LONG64 PendingSectors;
  uint32_t LowWatermark;
  uint32_t HighWatermark;
  volatile LONG Active;
  uint8_t QueueDepthFigure;
  uint8_t Reserved[43];
};
static_assert(sizeof(ThrottleGroup) == 64);

// The request context (StorPort's SRB extension): the driver's fields, the SCSI IO frame, and
// behind it the chain segments of long SGLs (one of 4096 bytes per 255 further elements).
constexpr uint32_t kRequestSignature = 0xC1D2E3F4;
constexpr uint32_t kChainSegmentSize = 4096;
constexpr uint32_t kChainSegmentSges = 255;
struct RequestContext {
  uint8_t Path;
  uint8_t Target;
  uint8_t Lun;
  uint8_t Cdb0, Cdb1;
  uint8_t ThrottleAccounted;
  uint8_t VirtualDisk;  // accounted against a throttle group too
  uint8_t Reserved7;
  uint16_t Vector;     // of the queue pair used
  uint16_t Processor;  // map entry
  uint16_t ThrottleGroupIndex;
  uint16_t Reserved14;
  uint32_t Signature;
  uint32_t Reserved20;
  int64_t ThrottleSectors;  // signed amount to give back
  void* CdbBlock;           // the request's CDB data block
  void* PowerBlock;         // the request's power data block
  uint8_t Reserved48[80];
  uint8_t Frame[kAdminFrameSize];
};
static_assert(offsetof(RequestContext, Frame) == 128 && sizeof(RequestContext) == 256);

// One slot of the event-message ring: the message widened to 16-bit characters.
struct EventMessageSlot {
  uint32_t Value;
  uint32_t EventCode;
  uint16_t Text[123];
  uint8_t Length;
  uint8_t Reserved;
};
static_assert(sizeof(EventMessageSlot) == 256 && offsetof(EventMessageSlot, Text) == 8 &&
              offsetof(EventMessageSlot, Length) == 254);

// ---- per-adapter records ----
struct PerVectorState {
  volatile LONG Outstanding;
  volatile LONG InService;
  uint8_t Reserved[24];
};
static_assert(sizeof(PerVectorState) == 32);

struct IoRateRecord {
  uint8_t Samples[16];
  uint32_t Sum;
  uint8_t Oldest;
  uint8_t Newest;
  uint8_t Reserved[2];
};
static_assert(sizeof(IoRateRecord) == 24);

struct EventAckEntry {
  uint8_t Event;
  uint8_t Reserved[3];
  uint32_t Context;
};
static_assert(sizeof(EventAckEntry) == 8);

struct LogInfoEntry {
  uint32_t Value;  // 0: free
  uint32_t Count;
  uint32_t Age;  // seconds since it was last seen
};

struct DiagBuffer {
  uint8_t State;  // 1 not in use, 2 posted, 3 paused, 4 released
  uint8_t ReleaseType;
  uint8_t ReleaseRequested;
  uint32_t Size;
  uint64_t ReleaseValue;
  void* Virtual;
  uint64_t Physical;
  // From driver page 1, in bytes.
  uint32_t MaxSize, MinSize, Decrement;
};
constexpr unsigned kDiagTrace = 0, kDiagFirmware = 1;
// DiagBuffer states and release types.
constexpr uint8_t kDiagNotInUse = 1, kDiagPosted = 2, kDiagPaused = 3, kDiagReleased = 4;
constexpr uint8_t kReleaseFault = 1, kReleaseTrigger = 2, kReleaseGlobal = 3, kReleaseReset = 4,
                  kReleaseByIoc = 5;

struct DiagRequestQueue {
  uint8_t Types[8];
  uint8_t Count;
};

struct TraceDescriptor {
  uint8_t* Buffer;
  uint8_t* InfoBlock;  // null while no buffer exists
  uint8_t* End;
  uint8_t* First;
  uint8_t* Oldest;
  uint8_t* Write;
  uint8_t* Reader;
  uint32_t Size;
  uint32_t Marker;
};

// A piece of DMA-capable memory the driver laid out.
struct DmaPiece {
  uint8_t* Virtual;
  uint64_t Physical;
  uint32_t Size;
};

// The free-queue producer side: slots are taken by compare-and-swap, stored, and published in
// order, so the host index never passes a slot that is not yet written.
struct FreeQueue {
  FreeQueueEntry* Entries;
  uint64_t Physical;
  uint16_t EntryCount;
  volatile LONG Reserve;     // next slot to take
  volatile LONG Published;   // host index as last written
  volatile LONG* Stored;     // per slot: 1 stored, not yet published
  PULONG HostIndexRegister;
};

constexpr char kAdapterTag[8] = {'o', 'v', 'x', '3', 'd', 'r', 'v', 0};

struct Ovx3AdapterExtension {
  char Tag[8];

  // bring-up
  uint32_t InitFailureCode;
  uint8_t RetryFlag;
  uint8_t RetryCount;
  uint8_t ResetHistorySeen;
  uint8_t AdapterState;
  uint8_t UncountedRepeatTaken;  // the one repeat per attempt that does not count

  // registers
  uint8_t* RegisterBase;
  uint32_t RegisterLength;
  PULONG IocInformation, IocInformationHigh, IocConfig, IocStatus, AdminQueueEntries;
  PULONG AdminRequestQueueAddressLow, AdminRequestQueueAddressHigh;
  PULONG AdminReplyQueueAddressLow, AdminReplyQueueAddressHigh, CoalesceControl;
  PUSHORT AdminRequestQueuePI, AdminReplyQueueCI;
  PULONG WriteSequence, HostDiagnostic, FaultCode, FaultInfo[3];
  PULONG ReplyFreeHostIndex, SenseBufferFreeHostIndex, Scratchpad0, Scratchpad1;
  uint8_t PciConfig[256];
  uint32_t PciBusNumber;
  uint32_t BusSlot;

  // adapter identity
  uint32_t SiliconRevision;
  uint32_t ReadyTimeout;  // 100 ms ticks
  uint32_t InterfaceVersion;
  uint8_t FirmwareVersion[8];
  uint32_t SgeModifierMask, SgeModifierValue, SgeModifierShift;
  uint8_t ScsiInitiator;
  uint16_t ShutdownTimeout;
  char BoardTracer[33];
  uint16_t PciVendorId, PciDeviceId, PciSubsystemVendorId, PciSubsystemId;
  uint8_t PciRevision;
  uint32_t PciSlot;

  // modes
  uint8_t CrashDump;
  uint8_t IocEnabled;  // the IOC has been given the admin queue and enabled
  uint8_t AdapterUp;
  uint8_t AdapterStarted;
  uint8_t AdapterKilled;
  volatile LONG StopRequested;
  uint8_t BusyReturned;
  volatile LONG ResetActive;
  uint8_t AdapterPaused;
  uint8_t InterruptsQuiesced;
  uint8_t AdminPolling;
  uint8_t BusRescanPending;
  uint8_t QueueDepthPending;

  // parameters
  uint16_t RequestQueueDepth;  // "ReqQEntries"
  uint16_t ReplyQueueDepth;    // "RepQEntries"
  uint32_t AdminReplyTimeout;  // 100 ms ticks
  uint8_t DefaultTimeoutCapped;  // "defaulttimeout" asked for more than the ceiling
  uint8_t BlockSyncCache;
  uint32_t MaxSgList;
  uint16_t MaxSasQueueDepth, MaxSataQueueDepth, MaxNvmeQueueDepth, MaxLdQueueDepth;  // 0: not set
  uint32_t RuntimeTraceSize;
  uint16_t IoThrottleThreshold;  // sectors; 0xFFFF: switched off by "DisableIOThrottle"

  // sizes from IOC FACTS
  uint16_t MaxHostRequests;
  uint16_t ReplyFrameCount, ReplyFrameSize;
  uint16_t ReplyFreeEntries, SenseFreeEntries;
  uint16_t SenseBufferCount;
  uint16_t RequestEntrySize, RequestEntryWords, ReplyEntrySize;
  uint16_t MaxDevices;
  uint16_t BusCount;
  uint16_t MaxOpRequestQueues, MaxOpReplyQueues;
  uint32_t IocTraceBufferSize, IocFwBufferSize;  // the IOC's own buffers

  // interrupts
  uint16_t MsixVectors;
  uint32_t PlacedVectors;
  uint8_t PerRequestVector;
  PERF_CONFIGURATION_DATA PerfOptions;
  uint8_t NumaDisabled;
  uint8_t CompleteOnProcessor;
  uint8_t InterruptRoutineOnly;
  uint8_t MsixMaskSupport;
  uint8_t MsiAvailable;
  uint32_t MsixTableOffset;
  uint32_t SavedVectorControl[kMaxVectors];

  // processor topology
  uint16_t ActiveGroups;
  uint32_t ActiveProcessors;
  uint16_t MapEntries;  // groups × 64
  uint16_t HighestMapEntry;

  // admin queue
  uint16_t AdminRequestEntries, AdminReplyEntries;
  uint16_t AdminRequestPIShadow;
  uint16_t AdminRequestCI;  // the IOC's, from the last reply descriptor
  uint16_t AdminReplyCIShadow;
  uint32_t AdminReplyPhase;
  DmaPiece AdminRequestQueue, AdminReplyQueue;

  // operational queues
  OperationalRequestQueue* RequestQueues;  // index = queue id, 0 unused
  OperationalReplyQueue* ReplyQueues;
  uint16_t* VectorToReplyQueue;
  ProcessorQueueMapEntry* ProcessorMap;
  ProcessorQueueMapEntry* QueueMapSaved;
  uint16_t RequestQueuesCreated, ReplyQueuesCreated, LastMapEntry;
  uint8_t SingleQueue;
  uint8_t OtherNodeWarned;
  DmaPiece DumpRequestQueue, DumpReplyQueue;  // laid out at bring-up in crash-dump mode

  // free queues
  FreeQueue ReplyFree, SenseFree;

  // host tags
  HostTagSlot* TagPools[kTagPools];
  uint16_t PoolHints[kTagPools];
  uint16_t PoolsInUse;
  uint16_t TagsPerPool;
  uint32_t DumpTagCount;
  uint32_t* HostRequestList;

  // per vector
  PerVectorState Vectors[kMaxVectors];
  volatile LONG LineInService;  // vector 0 served by the line interrupt
  STOR_DPC VectorDpcs[kMaxVectors];
  IoRateRecord IoRate[kMaxVectors];
  uint8_t CoalescingOn[kMaxVectors];
  uint32_t LastCoalesceControl;
  uint8_t CoalescingDisabled;

  // I/O throttling
  uint16_t ThrottleGroups;
  uint8_t DevicesPerGroup;
  uint32_t ThrottleLowWatermark, ThrottleHighWatermark;
  volatile LONG64 PendingSectors;
  volatile LONG ThrottlingActive;
  ThrottleGroup* ThrottleGroupTable;

  // devices and events
  DeviceEntry* Devices;
  RemovalEntry* Removals;
  volatile LONG PendingRemovals;
  uint8_t RemovalPassRunning;
  volatile LONG PausedDevices;
  STOR_DPC PauseDpcObject;  // StorPort's pauses, asked for on the interrupt path, run here
  uint8_t PauseDpcReady;
  EventAckEntry EventAcks[kEventAckEntries];
  uint8_t EventAckWrite, EventAckRead, EventAckInFlight;
  uint16_t EventAckCount;
  volatile LONG EventAckSpin;
  uint8_t* EventLogRing;
  uint16_t EventLogRingEntries;
  uint16_t EventLogIndex;
  uint16_t IocChangeCount;
  volatile LONG PrepareForResetActive;
  uint16_t PrepareForResetTicks;
  uint8_t Event10Seen;
  void* volatile HeldTmRequest;  // 0xFAFAFAFA while the removal machine holds it
  uint32_t TmTimeoutTicks;
  uint8_t TmIssuedByDriver;

  // persistent event log
  uint16_t PelLocaleMask;
  uint8_t PelClass;
  uint32_t PelNewestSequence;
  uint8_t PelWaitPending;

  // SCSI I/O
  volatile LONG UnmapWorkaroundSent, UnmapWorkaroundAnswered;
  uint8_t SavedSenseValid;
  uint8_t SavedSensePath, SavedSenseTarget, SavedSenseLun;

  // configuration pages
  DmaPiece DriverPage;
  DmaPiece DriverPageFrame;
  uint32_t MfgPageState;
  uint32_t ConfigReplyState;
  uint32_t ConfigPageNumber;
  uint8_t ConfigAction;
  uint8_t DriverPage2Valid;  // the triggers: driver page 2 was read successfully
  DmaPiece MfgPageData;
  DmaPiece MfgPageFrame;
  uint32_t MfgPageDataLeft;
  // The triggers' copy of driver page 2 (the page buffer is read into again later).
  uint8_t DriverPage2Copy[kConfigPageMaxBytes];
  uint32_t DriverPage2Size;
  uint32_t TriggerEntries;        // entries inside the page read
  uint16_t TriggersOfKind[3];     // event, sense, reply: checks with none of their kind end at once

  // locks
  volatile LONG InterruptPathSpin;
  ULONG* SavedMsiIrqls;  // one per message
  ULONG LineLockIrql;         // message 0's level when no vector is placed
  STOR_LOCK_HANDLE LineLock;  // the interrupt lock on a line interrupt

  // WMI
  SCSI_WMILIB_CONTEXT WmiLibContext;
  uint8_t WmiEventEnabled;

  // reset, shutdown, diagnostics (their machines build on these)
  uint32_t ResetState, ResetNextState, ResetType, ResetReason, LastResetReason;
  uint8_t ResetRetryCount;
  uint8_t KillRequested;
  uint32_t SavedFaultCode;
  uint64_t WatchdogTicks;
  uint32_t ShutdownState;
  PSCSI_REQUEST_BLOCK ShutdownSrb;
  uint8_t SystemPoweringDown;
  uint32_t PauseReasons;
  volatile LONG IoctlBusy;
  uint8_t PassThroughResetActive;
  uint8_t PortEnablePending, PortEnableOk;
  uint8_t QueueCreatePending, QueueCreateOk;
  uint8_t DiagPostPending;
  uint8_t DiagPostOk;  // the last post's reply
  uint32_t DiagReleaseState;
  uint32_t DiagUploadState;
  // The buffer types of posts and releases sent and not yet answered, oldest first: status
  // replies carry only the host tag.
  DiagRequestQueue DiagPostsSent, DiagReleasesSent;
  PVOID ResetTimer, ShutdownTimer, IoRateTimer;
  DiagBuffer Diag[2];
  uint32_t ResetWaitTicks;
  uint8_t KillRedirected;  // a kill came while the machine ran: it turns to the dead state
  // The dead state was reached without a fault (the fault never came, or the register stayed
  // locked): the IOC may still run, so it is disabled before its requests are completed.
  // 1 to disable, 2 waiting for it to leave ready.
  uint8_t DeadDisableState;
  volatile LONG BusResetPending;
  uint8_t IoctlResetPending;
  uint8_t PelWaitRequested;  // asked for through the IOCTL; started once the reset ends
  // The reset machine's queue-creation cursor.
  uint16_t QueuesToCreate, NextReplyQueueId, NextRequestQueueId, CursorEntry;
  uint8_t CursorKind;  // 1 reply, 0 request
  uint32_t ShutdownWaitTicks;

  // task management and IOCTLs
  PSTORAGE_REQUEST_BLOCK PendingResets[kPendingResetEntries];
  uint8_t PendingResetWrite, PendingResetRead;
  PSTORAGE_REQUEST_BLOCK volatile PendingIoctlSrb;
  uint32_t IoctlTimeoutTicks;
  uint32_t PassThroughState;
  uint16_t PassThroughDevHandle;
  // What a pass-through's completion writes back: the areas behind the header, by kind.
  uint32_t PassThroughReplyLength, PassThroughResponseLength, PassThroughResponseOffset, PassThroughDataInOffset,
      PassThroughDataInLength;
  uint8_t PassThroughFunction;

  // firmware download
  uint32_t FwFsmState;
  uint8_t FwHeaderBuffer[256];
  uint32_t FwComponentSize, FwPieceLeft, FwPiecePosition, FwComponentOffset, FwComponentSent;
  uint32_t FwHeaderMissing;
  uint8_t FwContinues, FwHeaderIncomplete, FwInFlight;
  uint8_t ActivationPending;

  // event log
  EventMessageSlot* EventRing;
  uint16_t EventRingWrite, EventRingRead, EventRingEnd;
  uint8_t EventRingOverflow;
  STOR_DPC EventLogDpcObject;
  uint8_t EventLogDpcReady;  // the DPC has been initialised
  LogInfoEntry LogInfoTable[kLogInfoEntries];
  uint8_t LogInfoArmed;
  volatile LONG LogInfoSpin;
  PVOID LogInfoTimer;

  // trace
  TraceDescriptor Trace;
  uint32_t LastTraceId;

  // memory areas
  DmaPiece Uncached;  // StorPort's uncached extension, from its 4096-aligned start
  uint32_t UncachedCarved;
  DmaPiece FactsBuffer, BringUpFrame, DriverInfoBuffer, RemovalFrame, DiagFrame;
  DmaPiece PelFrame, PelData, RelationBuffer, SavedSense, FwDownloadArea;
  DmaPiece PrpPage;  // the PRP list of an encapsulated NVMe pass-through
  void* VirtualArea;
  uint32_t VirtualAreaSize;
  uint8_t* DmaArea;
  uint64_t DmaAreaPhysical;
  uint64_t DmaAreaSize;
  int64_t DmaOffset;  // virtual − physical of the DMA area
  DmaPiece ReplyFramePool, SenseBufferPool;
  DmaPiece RuntimeTraceBuffer;
  uint8_t RuntimeAllocated;
  // What the tables and pools were laid out for; later attempts must fit in them.
  struct {
    uint16_t MaxHostRequests, ReplyFrameCount, ReplyFrameSize, SenseBufferCount, MaxDevices;
    uint16_t MaxOpRequestQueues, MaxOpReplyQueues, MsixVectors, ThrottleGroups;
    uint32_t DiagSize[2];
  } LaidOut;
};

// ---- routines shared between the driver's files ----

// Locks (entry.cpp).
void AcquireAdapterLocks(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ReleaseAdapterLocks(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);

// Parameters (parameters.cpp).
bool ParseParameter(const char* string, const char* key, uint32_t* value);
void ReadDriverParameters(Ovx3AdapterExtension* adapter, const char* string);

// Register access through the port.
inline uint32_t ReadRegister(Ovx3AdapterExtension* adapter, PULONG reg) {
  return StorPortReadRegisterUlong(adapter, reg);
}
void WriteRegister(Ovx3AdapterExtension* adapter, PULONG reg, uint32_t value);
void WriteRegister16(Ovx3AdapterExtension* adapter, PUSHORT reg, uint16_t value);
PULONG OperationalRequestPIRegister(Ovx3AdapterExtension* adapter, uint16_t queueId);
PULONG OperationalReplyCIRegister(Ovx3AdapterExtension* adapter, uint16_t queueId);

// Event log (eventlog.cpp).
void LogAdapterEvent(Ovx3AdapterExtension* adapter, uint32_t value, uint32_t eventCode, const char* message,
                     uint16_t callerTag, CallerContext* ctx);
void EtwLogMessage(Ovx3AdapterExtension* adapter, const uint32_t* data, uint32_t dataLength, uint32_t eventCode,
                   const char* message, uint16_t callerTag, CallerContext* ctx);
HW_DPC_ROUTINE EventLogDpc;
void InitEventLogRing(Ovx3AdapterExtension* adapter);
void ReportLogInfo(Ovx3AdapterExtension* adapter, uint32_t logInfo, uint16_t value16, uint8_t a, uint8_t b,
                   uint8_t c, uint16_t callerTag, CallerContext* ctx);
void InitLogInfoSuppression(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
HW_TIMER_EX LogInfoTimerCallback;

// Trace points (trace.cpp).
void TracePoint(Ovx3AdapterExtension* adapter, uint32_t id, const void* payload, uint32_t length,
                CallerContext* ctx);
void SetLastTraceId(Ovx3AdapterExtension* adapter, uint32_t id);
void InitTraceBufferDefaultFilter(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ImportFirmwareTrace(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void SetTraceEnable(TraceDescriptor* trace, uint8_t enable);
void PostTraceDiagBuffer(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ClearTraceDescriptor(TraceDescriptor* trace);
// Records one entry without the enable and mask test (the machinery's own entries).
void TraceEvent(Ovx3AdapterExtension* adapter, TraceDescriptor* trace, uint32_t id, const void* payload,
                uint32_t length, uint16_t flags, uint16_t callerTag, CallerContext* ctx);
void InitTraceBuffer(Ovx3AdapterExtension* adapter, TraceDescriptor* trace, uint16_t callerTag, CallerContext* ctx);
void SetTraceBufferSize(TraceDescriptor* trace, uint32_t size);
// 15 characters and a zero from the 8-byte firmware version of IOC FACTS.
void FormatFirmwareVersion(const uint8_t version[8], char output[16]);
// The "RTTrace" IOCTL on the request's buffer; false when it could not be done.
bool IoctlRtTrace(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag, CallerContext* ctx);

// Queues (queues.cpp).
bool AdminQueueRequestPost(Ovx3AdapterExtension* adapter, const void* frame, uint16_t callerTag, CallerContext* ctx);
bool AdminRequestPostAndPoll(Ovx3AdapterExtension* adapter, const void* frame, uint16_t hostTag, uint32_t ticks,
                             uint16_t callerTag, CallerContext* ctx);
void ProgramAdminQueues(Ovx3AdapterExtension* adapter);
bool DecodeAdminReply(Ovx3AdapterExtension* adapter, const ReplyDescriptor* descriptor, uint16_t* iocStatus,
                      uint32_t* logInfo, ReplyHeader** replyFrame, uint16_t* hostTag, uint16_t callerTag,
                      CallerContext* ctx);
ReplyHeader* ReplyFrameFromAddress(Ovx3AdapterExtension* adapter, uint64_t address);
bool CreateOperationalQueues(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool CreateOperationalReplyQueue(Ovx3AdapterExtension* adapter, uint16_t queueId, uint16_t vector, uint32_t size,
                                 uint16_t node, uint16_t callerTag, CallerContext* ctx);
bool CreateOperationalRequestQueue(Ovx3AdapterExtension* adapter, uint16_t queueId, uint16_t replyQueueId,
                                   uint32_t size, uint16_t node, uint16_t callerTag, CallerContext* ctx);
void* AllocateQueueMemory(Ovx3AdapterExtension* adapter, uint32_t size, uint16_t node, uint64_t* physical,
                          uint16_t callerTag, CallerContext* ctx);
void TicketLockInit(TicketLock* lock);
void TicketLockAcquire(TicketLock* lock);
void TicketLockRelease(TicketLock* lock);
void RefillFreeQueues(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ReturnReplyFrame(Ovx3AdapterExtension* adapter, const ReplyDescriptor* descriptor, uint16_t callerTag);
void ReturnFreeQueueEntry(Ovx3AdapterExtension* adapter, FreeQueue* queue, uint64_t physical);

// Replies (reply.cpp, scsi_reply.cpp, interrupts.cpp).
bool ProcessReplyQueue(Ovx3AdapterExtension* adapter, uint8_t interruptMode, int64_t deadline, uint16_t vector,
                       CallerContext* ctx);
bool PollAdminReplies(Ovx3AdapterExtension* adapter, CallerContext* ctx);
void RouteAdminReply(Ovx3AdapterExtension* adapter, ReplyDescriptor* descriptor, uint16_t callerTag,
                     CallerContext* ctx);
void CompleteScsiIoReply(Ovx3AdapterExtension* adapter, ScsiIoReply* frame, HostTagSlot* slot, uint16_t callerTag,
                         CallerContext* ctx);
HW_INTERRUPT HwInterrupt;
HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
HW_DPC_ROUTINE ReplyQueueDpc;
HW_TIMER_EX IoRateTimerCallback;

// Interrupt set-up and passive initialisation (interrupt_setup.cpp).
HW_INITIALIZE HwInitialize;
ULONG InitializeInterrupts(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
HW_PASSIVE_INITIALIZE_ROUTINE HwPassiveInitializeRoutine;

// SCSI I/O (build_io.cpp, sgl.cpp, start_io.cpp).
HW_BUILDIO HwBuildIo;
HW_STARTIO HwStartIo;
void CompleteSrb(Ovx3AdapterExtension* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status);
bool BuildScsiIoSgl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, const void* bufferStart,
                    uint8_t* frame, uint64_t framePhysical, uint16_t callerTag, CallerContext* ctx);
bool BuildMessageSgl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, const void* bufferStart,
                     uint8_t* frame, uint64_t framePhysical, uint16_t callerTag, CallerContext* ctx);
// Lays out `length` bytes of `list` from byte `skip` as SGEs at `sgl` (4 in the frame, then chain
// segments from framePhysical + 128, whose virtual start is `chain`); false when the list is short
// of the length or holds more elements than `chainSegments` segments take.
bool LayOutSgl(const STOR_SCATTER_GATHER_LIST* list, uint64_t skip, uint64_t length, Sge* sgl, uint8_t* chain,
               uint64_t framePhysical, uint32_t chainSegments);
uint32_t ApplyUnmapWorkaround(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint8_t* cdb,
                              const uint8_t* parameterData, uint16_t callerTag, CallerContext* ctx);
uint32_t CountOutstandingIo(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ThrottleCompletion(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                        CallerContext* ctx);
RequestContext* ContextOf(PSTORAGE_REQUEST_BLOCK srb);
// The first data block of a type that lies whole inside the request, or null.
PSRBEX_DATA FindDataBlock(PSTORAGE_REQUEST_BLOCK srb, SRBEXDATATYPE type, size_t size);
void SetScsiStatus(RequestContext* context, uint8_t status);

// Events and devices (events.cpp, device_removal.cpp, persistent_log.cpp).
void ProcessEvent(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag, CallerContext* ctx);
bool UpdateDeviceFromPage0(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag, CallerContext* ctx);
void ProcessDeviceStatusChange(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                               CallerContext* ctx);
void ProcessTopologyChangeList(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                               CallerContext* ctx);
uint32_t QueueDeviceRemoval(Ovx3AdapterExtension* adapter, uint16_t devHandle, uint8_t reason, uint16_t callerTag,
                            CallerContext* ctx);
uint32_t DeviceRemovalFsm(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void PostPelGetSeqNum(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void PostPelWait(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void PostPelAbort(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void RoutePelReply(Ovx3AdapterExtension* adapter, PelReply* frame, uint16_t callerTag, CallerContext* ctx);
constexpr uintptr_t kHeldByRemoval = 0xFAFAFAFA;
constexpr uint8_t kRemovalRemove = 0, kRemovalAckHidden = 1;

// Timers, pause and resume, the watchdog (timers.cpp).
void InitAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
HW_TIMER WatchdogTimerCallback;
void PauseAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx);
void ResumeAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx);
// Brings StorPort's pauses of the adapter and of each device in line with what the driver wants:
// at once up to dispatch level, else through the pause DPC.
void UpdatePauses(Ovx3AdapterExtension* adapter, CallerContext* ctx);
void ApplyPauses(Ovx3AdapterExtension* adapter, CallerContext* ctx);
HW_DPC_ROUTINE PauseDpc;
constexpr uint32_t kPauseSoftReset = 0, kPausePassThrough = 1, kPausePrepareForReset = 2;

// Kill and the flush of held requests (kill.cpp).
void KillAdapter(Ovx3AdapterExtension* adapter, uint32_t reason, uint16_t callerTag, CallerContext* ctx);
void FlushOutstandingIo(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);

// Polled resets (polled_reset.cpp).
void AckResetHistory(Ovx3AdapterExtension* adapter);
uint32_t UnlockHostDiagReg(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool MonitorResetHistBitPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool InitiateResetPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool MessageUnitResetPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool CheckResetHistFaultBit(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool PrepareIocForStart(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ReprogramAdminQueues(Ovx3AdapterExtension* adapter);
void BuildIocInitRequest(Ovx3AdapterExtension* adapter);

// Bring-up (find_adapter.cpp, memory.cpp).
HW_FIND_ADAPTER HwFindAdapter;
bool ProcessIocFacts(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool AllocateFixedMemory(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config, uint16_t callerTag,
                         CallerContext* ctx);
bool AllocateRuntimeMemory(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
uint32_t ComputeDumpMemorySize(Ovx3AdapterExtension* adapter);
void CarveDumpMemory(Ovx3AdapterExtension* adapter);
void ResetDriverTables(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool BuildNumaCpuMap(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool PortEnableWait(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void SavePciIdentity(Ovx3AdapterExtension* adapter, const uint8_t* pciConfig, uint32_t bus, uint32_t slot);
void FreeAdapterMemory(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void FreeOperationalQueueMemory(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);

// Entry points (entry.cpp, wmi.cpp).
HW_ADAPTER_CONTROL HwAdapterControl;
HW_UNIT_CONTROL HwUnitControl;
extern const GUID Ovx3WmiEventGuid;
void InitWmiContext(Ovx3AdapterExtension* adapter);
void HandleWmiSrb(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                  CallerContext* ctx);
void FireWmiEvent(Ovx3AdapterExtension* adapter);  // when the event is enabled

// Configuration pages (config_pages.cpp). The caller sets ConfigReplyState = 1, ConfigPageNumber
// and ConfigAction (MfgPageState = 1 for manufacturing page 0).
bool ReadDriverPagePolled(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
// Posts the header request; its reply posts the page request and that one's reply ends the read
// (ConfigReplyState 6 or 7). False when the header request could not be posted.
bool ReadDriverPageAsync(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void ContinueDriverPageAsync(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx);
void ReadManufacturingPage0(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void PostConfigRequestWait(Ovx3AdapterExtension* adapter, const void* frame, uint32_t ticks, uint16_t callerTag,
                           CallerContext* ctx);

// Diagnostic buffers (diag_buffers.cpp) and their triggers (triggers.cpp).
bool PostDiagBuffer(Ovx3AdapterExtension* adapter, uint8_t type, uint64_t address, uint32_t length,
                    uint16_t callerTag, CallerContext* ctx);
// True once the IOC answered the post (the buffer's state tells how); false when it was not posted
// or not answered in time.
bool PostDiagBufferWait(Ovx3AdapterExtension* adapter, uint8_t type, uint64_t address, uint32_t length,
                        uint16_t callerTag, CallerContext* ctx);
bool UploadDiagBufferWait(Ovx3AdapterExtension* adapter, const void* frame, uint32_t ticks, uint16_t callerTag,
                          CallerContext* ctx);
bool ReleaseDiagBuffer(Ovx3AdapterExtension* adapter, uint8_t type, bool sendRequest, uint8_t releaseType,
                       uint64_t releaseValue, uint16_t callerTag, CallerContext* ctx);
void RouteDiagPostReply(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx);
void RouteDiagReleaseReply(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx);
void HandleDiagBufferStatusEvent(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                                 CallerContext* ctx);
DiagBuffer* DiagBufferOfType(Ovx3AdapterExtension* adapter, uint8_t type);  // types 1 and 2, else null
// Takes the trigger table from driver page 2 as read into the page buffer.
void TakeTriggerPage(Ovx3AdapterExtension* adapter, const uint8_t* page, uint32_t bytes);
void FireDiagTrigger(Ovx3AdapterExtension* adapter, uint8_t releaseType, uint64_t releaseValue, uint32_t bufferMask,
                     uint16_t callerTag, CallerContext* ctx);
void CheckReplyTrigger(Ovx3AdapterExtension* adapter, uint16_t iocStatus, uint32_t logInfo, uint16_t callerTag,
                       CallerContext* ctx);
void CheckEventTrigger(Ovx3AdapterExtension* adapter, uint8_t event, uint16_t callerTag, CallerContext* ctx);
void CheckScsiSenseTrigger(Ovx3AdapterExtension* adapter, uint8_t key, uint8_t asc, uint8_t ascq, uint16_t callerTag,
                           CallerContext* ctx);
void CheckGlobalTrigger(Ovx3AdapterExtension* adapter, uint32_t value, uint16_t callerTag, CallerContext* ctx);

// The "CIM" IOCTL's diagnostic-buffer and driver-page sub-commands (ioctl_adapter_info.cpp).
bool IoctlAdapterInfo(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                      CallerContext* ctx);

// The reset machine (reset.cpp).
void StartAdapterReset(Ovx3AdapterExtension* adapter, uint32_t resetType, uint16_t callerTag, CallerContext* ctx);
HW_TIMER_EX SoftResetTimerCallback;

// The shutdown machine (shutdown.cpp) and the adapter's timers (timers.cpp).
void AdapterShutdownFsm(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
HW_TIMER_EX ShutdownTimerCallback;
void CancelAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void FreeAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
void RequestWatchdog(Ovx3AdapterExtension* adapter);
void CancelWatchdog(Ovx3AdapterExtension* adapter);

// Task management and the bus reset (task_mgmt.cpp).
HW_RESET_BUS HwResetBus;
uint32_t QueueOsResetRequest(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                             CallerContext* ctx);
bool SendOsTaskManagement(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                          CallerContext* ctx);
bool StartNextQueuedReset(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx);
bool IssuePassThroughTimeoutReset(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                                  CallerContext* ctx);
void CompleteTaskMgmtReply(Ovx3AdapterExtension* adapter, uint16_t hostTag, UCHAR status, uint16_t callerTag,
                           CallerContext* ctx);

// IOCTLs (ioctl.cpp, ioctl_pass_through.cpp, firmware.cpp).
uint32_t IoctlStart(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                    CallerContext* ctx);
// Completes the pending IOCTL: return code into its header, then the request; frees the slot.
void CompleteIoctl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, UCHAR status, uint32_t returnCode,
                   uint16_t callerTag, CallerContext* ctx);
bool IoctlMessagePassThrough(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                             CallerContext* ctx);
// The reply of a pass-through (tag 0xADB0): kind 1 a success descriptor, 2 an address reply.
void CompletePassThrough(Ovx3AdapterExtension* adapter, int kind, const ReplyDescriptor* descriptor,
                         ReplyHeader* frame, uint16_t callerTag, CallerContext* ctx);
void HbaFwReloadFsm(Ovx3AdapterExtension* adapter, bool resume, ReplyHeader* reply, uint16_t callerTag,
                    CallerContext* ctx);

// Pieces of bring-up the reset machine repeats (find_adapter.cpp).
void PostIocFacts(Ovx3AdapterExtension* adapter);
void PostHeaderOnly(Ovx3AdapterExtension* adapter, uint16_t tag, uint8_t function);
bool FitLaidOut(Ovx3AdapterExtension* adapter, CallerContext* ctx);

// Small helpers.
inline bool IsTagged(const Ovx3AdapterExtension* adapter) {
  for (int i = 0; i < 8; ++i)
    if (adapter->Tag[i] != kAdapterTag[i]) return false;
  return true;
}
void StallTicks(uint32_t ticks);  // 100 ms ticks, as 100 × 1 ms stalls each

}  // namespace ovx3
