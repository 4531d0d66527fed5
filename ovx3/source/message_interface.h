// The Ovx 3.0 message interface as ovx3drv uses it: system-interface registers, function codes,
// internal host tags, and the packed wire records of the requests, replies and descriptors.
// Every multi-byte field is little-endian (the host's order).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovx3 {

// ---- system-interface registers (offsets into the register window) ----
constexpr uint32_t kRegIocInformation = 0x00;
// Upper half of a 64-bit register that is addressed as two 32-bit words.
constexpr uint32_t kRegIocInformationHigh = 0x04;
// Besides the control bits below, it holds the exponents of the operational queue entry sizes in
// bits 16 to 23.
constexpr uint32_t kRegIocConfig = 0x14;
constexpr uint32_t kRegIocStatus = 0x1C;
constexpr uint32_t kRegAdminQueueEntries = 0x24;
constexpr uint32_t kRegAdminRequestQueueAddressLow = 0x28;
constexpr uint32_t kRegAdminRequestQueueAddressHigh = 0x2C;
constexpr uint32_t kRegAdminReplyQueueAddressLow = 0x30;
constexpr uint32_t kRegAdminReplyQueueAddressHigh = 0x34;
constexpr uint32_t kRegCoalesceControl = 0x40;
constexpr uint32_t kRegAdminRequestQueuePI = 0x1000;
constexpr uint32_t kRegAdminReplyQueueCI = 0x1004;
// The index registers of a queue pair sit side by side, 8 bytes per id. Queue 3 has its request
// index at 0x1008 + 16 = 0x1018 and its reply index at 0x101C. Id 383 still ends below the
// write-sequence register at 0x1C04; the reply index of id 384 would fall on it.
constexpr uint32_t kRegOperationalRequestQueuePI = 0x1008;  // + 8 × (queue id − 1)
constexpr uint32_t kRegOperationalReplyQueueCI = 0x100C;    // + 8 × (queue id − 1)
constexpr uint32_t kRegWriteSequence = 0x1C04;
constexpr uint32_t kRegHostDiagnostic = 0x1C08;
constexpr uint32_t kRegFaultCode = 0x1C10;
constexpr uint32_t kRegFaultInfo0 = 0x1C14;
constexpr uint32_t kRegFaultInfo1 = 0x1C18;
constexpr uint32_t kRegFaultInfo2 = 0x1C1C;
constexpr uint32_t kRegReplyFreeHostIndex = 0x1C40;
constexpr uint32_t kRegSenseBufferFreeHostIndex = 0x1C44;
constexpr uint32_t kRegScratchpad0 = 0x1CF0;
constexpr uint32_t kRegScratchpad1 = 0x1CF4;
constexpr uint32_t kRegisterWindowSize = 0x2000;  // the registers the driver maps pointers for

// IocConfig, IocStatus, HostDiagnostic bits.
constexpr uint32_t kIocConfigEnable = 0x1;
constexpr uint32_t kIocConfigDiagSave = 0x10;
// Covers bits 13 and 14 together, so it is a field value and not a single flag.
constexpr uint32_t kIocConfigShutdownNormal = 0x6000;
// The status values are separate bits and can be set together, so each is tested with a mask and
// not by comparing the whole register.
constexpr uint32_t kIocStatusReady = 0x1;
constexpr uint32_t kIocStatusFault = 0x2;
constexpr uint32_t kIocStatusShutdownComplete = 0x8;
constexpr uint32_t kIocStatusResetHistory = 0x10;
constexpr uint32_t kHostDiagWriteEnable = 0x1;
constexpr uint32_t kHostDiagSaveInProgress = 0x80;
constexpr uint32_t kHostDiagSoftReset = 0x100;
// Contains the soft-reset bit 0x100 as well, so the two reset kinds differ only when the whole
// field is compared. KillAdapter asks for this one.
constexpr uint32_t kHostDiagFaultReset = 0x700;
constexpr uint16_t kFaultActivationReset = 0xF001;
constexpr uint16_t kFaultPowerCycle = 0xF003, kFaultPowerCycleOther = 0xF005;  // no reset helps: kill

// The size is stored as a power of two. With config 0x00470000 this returns 7, for 128-byte
// request entries, and the reply function below returns 4, for 16-byte entries.
inline uint32_t IocConfigRequestEntryLog2(uint32_t config) { return (config >> 16) & 0xF; }
inline uint32_t IocConfigReplyEntryLog2(uint32_t config) { return (config >> 20) & 0xF; }
// The timeout is the top byte, so it ranges from 0 to 255; 0x3C000000 gives 60.
inline uint32_t IocInformationReadyTimeout(uint32_t information) { return information >> 24; }

// The key that opens HostDiagnostic for writing, and the value that closes it after a reset.
constexpr uint32_t kHostDiagKey[7] = {0x0F, 0x04, 0x0B, 0x02, 0x07, 0x0D, 0x05};
constexpr uint32_t kHostDiagKeyClose = 0x00;

// ---- function codes ----
constexpr uint8_t kFunctionIocFacts = 0x01;
// Hands the controller the free-queue addresses and depths, so the runtime memory must be laid out
// before it is sent; diagnostic buffers are posted only after it is taken.
constexpr uint8_t kFunctionIocInit = 0x02;
constexpr uint8_t kFunctionPortEnable = 0x03;
constexpr uint8_t kFunctionEventNotification = 0x04;
constexpr uint8_t kFunctionEventAck = 0x05;
constexpr uint8_t kFunctionCiDownload = 0x06;
constexpr uint8_t kFunctionIoUnitControl = 0x08;
constexpr uint8_t kFunctionPersistentEventLog = 0x09;
constexpr uint8_t kFunctionConfig = 0x10;
constexpr uint8_t kFunctionScsiIo = 0x20;
constexpr uint8_t kFunctionScsiTaskMgmt = 0x21;
// Both create functions use the CreateQueueRequest layout, and the code decides what its
// VectorOrReplyId means.
constexpr uint8_t kFunctionCreateRequestQueue = 0x70;
constexpr uint8_t kFunctionCreateReplyQueue = 0x72;
constexpr uint8_t kFunctionDiagBufferPost = 0x81;
constexpr uint8_t kFunctionDiagBufferRelease = 0x82;
constexpr uint8_t kFunctionDiagBufferUpload = 0x83;

// ---- internal host tags (I/O tags run from 1 and never reach these) ----
constexpr uint16_t HostTagInit = 0xADA0;
// Each kind of internal request has a tag of its own, by which its reply can be told apart, so the
// values must stay distinct. They also bound the I/O tags, which must remain below 0xADA0, or
// 44448.
constexpr uint16_t HostTagPortEnable = 0xADA1;
constexpr uint16_t HostTagCreateQueue = 0xADA2;
constexpr uint16_t HostTagMfgPage = 0xADA3;
constexpr uint16_t HostTagDiagPost = 0xADA4;
constexpr uint16_t HostTagTraceUpload = 0xADA5;
constexpr uint16_t HostTagDiagRelease = 0xADA6;
constexpr uint16_t HostTagConfig = 0xADA7;
constexpr uint16_t HostTagFwDownload = 0xADA8;
constexpr uint16_t HostTagFwDownloadLast = 0xADA9;
constexpr uint16_t HostTagPassThrough = 0xADB0;
constexpr uint16_t HostTagOsTaskMgmt = 0xADB1;
constexpr uint16_t HostTagDeviceRemoval = 0xADB2;
constexpr uint16_t HostTagTimestamp = 0xADB3;
constexpr uint16_t HostTagEventAck = 0xADB4;
constexpr uint16_t HostTagPelSeqNum = 0xADB5;
constexpr uint16_t HostTagPelWait = 0xADB6;
constexpr uint16_t HostTagPelAbort = 0xADB7;
constexpr uint16_t HostTagPassThroughReset = 0xADB8;

// IOCStatus: bits 0-14 the status (0 success), bit 15 says LogInfo is valid.
constexpr uint16_t kIocStatusMask = 0x7FFF;
// This bit does not mean an error: 0x8000 is success with a valid LogInfo, while 0x8001 is status
// 1 with one.
constexpr uint16_t kIocStatusLogInfoValid = 0x8000;
// Has every status bit set, so IocStatusSuccess is false for it.
constexpr uint16_t kIocStatusInvalidDescriptor = 0x7FFF;  // what the admin poll reports for a bad type
// Masks out bit 15 first, because a plain comparison with zero would treat a success with LogInfo
// as a failure.
inline bool IocStatusSuccess(uint16_t status) { return (status & kIocStatusMask) == 0; }

// Sizes the admin request queue, at entries times 128, and the single frames carved in
// AllocateFixedMemory. ScsiIoRequest is held to the same size by an assert.
constexpr uint32_t kAdminFrameSize = 128;
// The sense pool is cut in steps of this size; DmaAreaSize counts it as part of its 264 bytes per
// buffer, so the two change together.
constexpr uint32_t kSenseBufferSize = 256;
constexpr uint32_t kFactsDataSize = 104;
constexpr uint32_t kDriverInfoSize = 120;

#pragma pack(push, 1)

// Common request header.
struct MsgHeader {
  // Identifies the request; the reply descriptor has a field of the same name to match the two.
  uint16_t HostTag;
  uint8_t Reserved2;
  uint8_t Function;
  uint8_t Reserved4[3];
  uint8_t MsgFlags;
  uint16_t ChangeCount;
};
// The layout is what the controller reads and writes, so the asserts here and below stop the build
// when a field moves.
static_assert(sizeof(MsgHeader) == 10);
static_assert(offsetof(MsgHeader, Function) == 3 && offsetof(MsgHeader, MsgFlags) == 7 &&
              offsetof(MsgHeader, ChangeCount) == 8);

// Common reply-frame header.
struct ReplyHeader {
  MsgHeader Header;
  // Follows the 10-byte header directly and takes the same status format as the descriptor, so the
  // mask above applies before it is compared.
  uint16_t IOCStatus;
  uint32_t LogInfo;
};
static_assert(sizeof(ReplyHeader) == 16);
static_assert(offsetof(ReplyHeader, IOCStatus) == 10 && offsetof(ReplyHeader, LogInfo) == 12);

// Scatter-gather element.
constexpr uint8_t kSgeFlagsSimple = 0x00;
constexpr uint8_t kSgeFlagsLastChain = 0x30;
// Combined with the element type: a simple element that ends its list has flags 0x00 | 0x08 =
// 0x08.
constexpr uint8_t kSgeFlagsEndOfList = 0x08;
struct Sge {
  // A physical address, since the controller reads it.
  uint64_t Address;
  uint32_t Length;
  uint8_t Reserved[3];
  uint8_t Flags;
};
static_assert(sizeof(Sge) == 16);
static_assert(offsetof(Sge, Length) == 8 && offsetof(Sge, Flags) == 15);

// Reply descriptor.
constexpr uint16_t kDescriptorTypeAddress = 0;
// Type 1 needs neither of the union's forms: it reports plain success without a frame or a status.
constexpr uint16_t kDescriptorTypeSuccess = 1;
constexpr uint16_t kDescriptorTypeStatus = 3;
struct ReplyDescriptor {
  // The same 8 bytes have two meanings, and the type in Flags must be checked before either is
  // read. Only an address reply names a reply frame, by its physical address, and that frame has
  // to go back to the reply free queue after use.
  union {
    uint64_t ReplyFrameAddress;  // address reply
    struct {
      uint16_t IOCStatus;
      uint16_t Reserved2;
      uint32_t LogInfo;
    } Status;  // status reply
  };
  uint16_t RequestQueueCI;
  uint16_t RequestQueueId;
  uint16_t HostTag;
  // Flags 0x3001, for example, is a status descriptor with phase 1.
  uint16_t Flags;  // bit 0 phase, bits 12-15 type
};
static_assert(sizeof(ReplyDescriptor) == 16);
static_assert(offsetof(ReplyDescriptor, RequestQueueCI) == 8 && offsetof(ReplyDescriptor, RequestQueueId) == 10 &&
              offsetof(ReplyDescriptor, HostTag) == 12 && offsetof(ReplyDescriptor, Flags) == 14);
// The phase tells a new entry from one left by the previous pass through the ring, so it is
// checked before the rest of the descriptor is believed.
inline uint16_t DescriptorPhase(const ReplyDescriptor& d) { return d.Flags & 1; }
// The shift leaves just the upper four bits of the 16-bit value, so no mask is needed.
inline uint16_t DescriptorType(const ReplyDescriptor& d) { return d.Flags >> 12; }

// IOC FACTS request and data.
struct IocFactsRequest {
  MsgHeader Header;
  uint8_t Reserved10[6];
  // Points at the buffer that receives the 104 bytes of IocFactsData; the data does not come back
  // in the reply frame.
  Sge Data;
};
static_assert(offsetof(IocFactsRequest, Data) == 16 && sizeof(IocFactsRequest) == 32);

// The sizes in this block use different units, so each must be converted before it is stored in
// the adapter, whose own frame sizes are in bytes.
struct IocFactsData {
  uint8_t Reserved0[4];
  uint32_t InterfaceVersion;
  uint16_t FwVersionBuild;
  uint16_t FwVersionReserved;
  uint8_t FwVersion[4];
  uint8_t Reserved10[6];
  uint16_t MaxMsixVectors;
  uint16_t MaxOutstandingRequests;
  uint8_t Reserved1A[2];
  // A value of 32 means 128 bytes.
  uint16_t RequestFrameSize;  // 32-bit words
  uint16_t ReplyFrameSize;    // 32-bit words
  uint8_t Reserved20[2];
  uint16_t MaxPersistentId;
  uint8_t SgeModifierMask;
  uint8_t SgeModifierValue;
  uint8_t SgeModifierShift;
  uint8_t ProtocolFlags;
  uint8_t Reserved28[32];
  uint16_t MaxOperationalRequestQueues;
  uint16_t MaxOperationalReplyQueues;
  uint16_t ShutdownTimeout;
  uint8_t Reserved4E[2];
  // The buffer sizes have 32 bits, unlike the 16-bit KiB fields of driver page 1.
  uint32_t TraceDiagBufferSize;
  uint32_t FwDiagBufferSize;
  uint8_t Reserved58[7];
  uint8_t MaxDevicesPerThrottleGroup;
  // A value of 256 stands for 1 MiB, while the two limits below already count in MiB; they must be
  // brought to one unit before they are compared.
  uint16_t IoThrottleDataLength;  // 4 KiB units
  // Each group needs a 64-byte record in the throttle table, so this count feeds the size of the
  // virtual area.
  uint16_t MaxIoThrottleGroups;
  uint16_t IoThrottleLow;   // MiB
  uint16_t IoThrottleHigh;  // MiB
};
static_assert(sizeof(IocFactsData) == kFactsDataSize);
static_assert(offsetof(IocFactsData, InterfaceVersion) == 0x04 && offsetof(IocFactsData, FwVersionBuild) == 0x08 &&
              offsetof(IocFactsData, MaxMsixVectors) == 0x16 && offsetof(IocFactsData, MaxOutstandingRequests) == 0x18 &&
              offsetof(IocFactsData, RequestFrameSize) == 0x1C && offsetof(IocFactsData, ReplyFrameSize) == 0x1E &&
              offsetof(IocFactsData, MaxPersistentId) == 0x22 && offsetof(IocFactsData, SgeModifierMask) == 0x24 &&
              offsetof(IocFactsData, ProtocolFlags) == 0x27 &&
              offsetof(IocFactsData, MaxOperationalRequestQueues) == 0x48 &&
              offsetof(IocFactsData, MaxOperationalReplyQueues) == 0x4A &&
              offsetof(IocFactsData, ShutdownTimeout) == 0x4C && offsetof(IocFactsData, TraceDiagBufferSize) == 0x50 &&
              offsetof(IocFactsData, FwDiagBufferSize) == 0x54 &&
              offsetof(IocFactsData, MaxDevicesPerThrottleGroup) == 0x5F &&
              offsetof(IocFactsData, IoThrottleDataLength) == 0x60 && offsetof(IocFactsData, MaxIoThrottleGroups) == 0x62 &&
              offsetof(IocFactsData, IoThrottleLow) == 0x64 && offsetof(IocFactsData, IoThrottleHigh) == 0x66);
constexpr uint8_t kProtocolScsiInitiator = 0x02;

// IOC INIT request.
constexpr uint8_t kInterfaceVersionUnit = 27;
constexpr uint8_t kInterfaceVersionMajor = 3;
constexpr uint8_t kWhoInitHostDriver = 3;
// Carries physical addresses only. The free queues, the sense buffers and the driver-information
// block must therefore exist before the request is built and stay in place while the controller
// runs.
struct IocInitRequest {
  MsgHeader Header;
  uint8_t Reserved10[2];
  uint8_t VersionDev;    // 12
  uint8_t VersionUnit;   // 13
  uint8_t VersionMinor;  // 14
  uint8_t VersionMajor;  // 15
  uint64_t TimeStamp;    // 16, milliseconds since 1970
  uint8_t Reserved24;
  uint8_t WhoInit;  // 25
  uint8_t Reserved26[2];
  // Counts entries and not bytes; in crash-dump mode the queue has 17.
  uint16_t ReplyFreeQueueDepth;  // 28
  uint8_t Reserved30[2];
  uint64_t ReplyFreeQueueAddress;  // 32
  uint8_t Reserved40[4];
  uint16_t SenseBufferFreeQueueDepth;  // 44
  // The size of one sense buffer in bytes, which has to match the step in which the pool is cut.
  uint16_t SenseBufferLength;          // 46
  uint64_t SenseBufferFreeQueueAddress;  // 48
  uint64_t DriverInformationAddress;     // 56
};
static_assert(sizeof(IocInitRequest) == 64);
static_assert(offsetof(IocInitRequest, VersionDev) == 12 && offsetof(IocInitRequest, VersionMajor) == 15 &&
              offsetof(IocInitRequest, TimeStamp) == 16 && offsetof(IocInitRequest, WhoInit) == 25 &&
              offsetof(IocInitRequest, ReplyFreeQueueDepth) == 28 &&
              offsetof(IocInitRequest, ReplyFreeQueueAddress) == 32 &&
              offsetof(IocInitRequest, SenseBufferFreeQueueDepth) == 44 &&
              offsetof(IocInitRequest, SenseBufferLength) == 46 &&
              offsetof(IocInitRequest, SenseBufferFreeQueueAddress) == 48 &&
              offsetof(IocInitRequest, DriverInformationAddress) == 56);

// The driver-information block IOC INIT points at.
struct DriverInformation {
  uint32_t Length;
  // The text fields have fixed widths and follow each other without gaps, so a copy must be
  // limited to the field; a longer string would run into the next one.
  char OsSignature[12];
  char OsName[16];
  char OsVersion[12];
  char DriverName[20];
  char DriverVersion[32];
  char DriverReleaseDate[20];
  uint32_t DriverCapabilities;
};
static_assert(sizeof(DriverInformation) == kDriverInfoSize);
static_assert(offsetof(DriverInformation, OsSignature) == 4 && offsetof(DriverInformation, OsName) == 16 &&
              offsetof(DriverInformation, OsVersion) == 32 && offsetof(DriverInformation, DriverName) == 44 &&
              offsetof(DriverInformation, DriverVersion) == 64 && offsetof(DriverInformation, DriverReleaseDate) == 96 &&
              offsetof(DriverInformation, DriverCapabilities) == 116);

// Event reply (address reply of function 0x04).
constexpr uint8_t kEventMsgFlagsAckWanted = 0x01;
struct EventReply {
  ReplyHeader Reply;
  // Gives the length of the data in words: 16 means 64 bytes, the size of a DevicePage0. Fields
  // beyond that length do not belong to the event.
  uint8_t EventDataLength;  // 32-bit words
  uint8_t Event;
  uint16_t IocChangeCount;
  uint32_t EventContext;
  // Only the first word of a variable-length block, so sizeof(EventReply) is not the length of the
  // message; that is 24 bytes plus 4 times EventDataLength.
  uint32_t EventData[1];
};
static_assert(offsetof(EventReply, EventDataLength) == 16 && offsetof(EventReply, Event) == 17 &&
              offsetof(EventReply, IocChangeCount) == 18 && offsetof(EventReply, EventContext) == 20 &&
              offsetof(EventReply, EventData) == 24);
constexpr uint8_t kEventResetPending = 10;

// CREATE REQUEST QUEUE and CREATE REPLY QUEUE.
constexpr uint8_t kCreateQueueFlagsReply = 1;
// Serves both queue kinds. The depth counts entries, and the size of an entry comes from the
// IocConfig exponents, so the memory behind BaseAddress must hold depth times that size.
struct CreateQueueRequest {
  MsgHeader Header;
  uint8_t Flags;  // 10
  uint8_t Reserved11;
  uint16_t Depth;           // 12
  // Ids start at 1, which is why the queue tables have an unused record 0 and the index registers
  // subtract 1.
  uint16_t QueueId;         // 14
  uint16_t VectorOrReplyId; // 16: MSI-X vector of a reply queue, reply queue of a request queue
  uint8_t Reserved18[6];
  // A single physical address without a list, so the queue memory must be contiguous.
  uint64_t BaseAddress;  // 24
};
static_assert(sizeof(CreateQueueRequest) == 32);
static_assert(offsetof(CreateQueueRequest, Flags) == 10 && offsetof(CreateQueueRequest, Depth) == 12 &&
              offsetof(CreateQueueRequest, QueueId) == 14 && offsetof(CreateQueueRequest, VectorOrReplyId) == 16 &&
              offsetof(CreateQueueRequest, BaseAddress) == 24);

// SCSI IO request (function 0x20), built in the request's context.
constexpr uint32_t kScsiIoFlagsTaskAttributeShift = 24;
constexpr uint32_t kScsiIoFlagsLongCdb = 0x20000000;
// Write and read are separate bits, 18 and 19, so a request without data sets neither.
constexpr uint32_t kScsiIoFlagsWrite = 0x00040000;
constexpr uint32_t kScsiIoFlagsRead = 0x00080000;
constexpr uint32_t kScsiIoFlagsThrottled = 0x10;
// Belongs in MsgFlags of the header, whereas the other throttle bit, 0x10, belongs in the 32-bit
// Flags field.
constexpr uint8_t kScsiIoMsgFlagsThrottled = 0x40;
constexpr uint32_t kScsiIoSglOffset = 64;
// Four 16-byte elements from byte 64 end exactly at 128, the frame size. A longer list has to go
// on outside the frame through a chain element.
constexpr uint32_t kScsiIoFrameSges = 4;
struct ScsiIoRequest {
  MsgHeader Header;
  uint16_t DevHandle;  // 10
  uint32_t Flags;      // 12
  uint8_t Reserved16[4];
  // Counts bytes for the whole transfer, over all elements of the list.
  uint32_t DataLength;  // 20
  uint8_t Lun[8];       // 24; byte 25 holds the LUN number
  uint8_t Cdb[32];      // 32
  Sge Sgl[kScsiIoFrameSges];  // 64
};
static_assert(sizeof(ScsiIoRequest) == kAdminFrameSize);
static_assert(offsetof(ScsiIoRequest, DevHandle) == 10 && offsetof(ScsiIoRequest, Flags) == 12 &&
              offsetof(ScsiIoRequest, DataLength) == 20 && offsetof(ScsiIoRequest, Lun) == 24 &&
              offsetof(ScsiIoRequest, Cdb) == 32 && offsetof(ScsiIoRequest, Sgl) == kScsiIoSglOffset);

// SCSI IO reply (address reply of function 0x20).
constexpr uint8_t kScsiStateSenseMask = 0x03;  // 0 delivered, 1 and 2 not delivered, 3 none
// Zero is the good case, so the state must be masked and compared, not tested as a flag. State
// 0x10, for example, means that sense data was delivered and the response data is valid.
constexpr uint8_t kScsiStateSenseDelivered = 0;
constexpr uint8_t kScsiStateResponseDataValid = 0x10;
struct ScsiIoReply {
  ReplyHeader Reply;
  uint8_t ScsiStatus;     // 16
  uint8_t ScsiState;      // 17
  uint16_t DevHandle;     // 18
  // The bytes really moved, which can be fewer than the DataLength of the request.
  uint32_t TransferCount;  // 20
  // Describes data only if the masked state says that sense was delivered; a copy must also
  // respect the 256-byte buffer and the room in the request.
  uint32_t SenseCount;     // 24
  uint32_t ResponseData;   // 28
  uint8_t Reserved32[16];
  // The physical address of one of the driver's own sense buffers. After the data has been copied,
  // the buffer must return to the sense free queue, or the controller runs short of them.
  uint64_t SenseBufferAddress;  // 48
};
static_assert(sizeof(ScsiIoReply) == 56);
static_assert(offsetof(ScsiIoReply, ScsiStatus) == 16 && offsetof(ScsiIoReply, ScsiState) == 17 &&
              offsetof(ScsiIoReply, DevHandle) == 18 && offsetof(ScsiIoReply, TransferCount) == 20 &&
              offsetof(ScsiIoReply, SenseCount) == 24 && offsetof(ScsiIoReply, ResponseData) == 28 &&
              offsetof(ScsiIoReply, SenseBufferAddress) == 48);

// SCSI TASK MGMT (function 0x21).
constexpr uint8_t kTaskTypeTargetReset = 3;
constexpr uint8_t kTaskTypeLunReset = 5;
// A target reset is addressed by DevHandle alone, while a LUN reset also needs the number in Lun.
struct TaskMgmtRequest {
  MsgHeader Header;
  uint16_t DevHandle;  // 10
  uint8_t Reserved12[2];
  uint8_t TaskType;  // 14
  uint8_t Reserved15[9];
  uint8_t Lun[8];  // 24: a LUN reset's number at byte 25
};
static_assert(sizeof(TaskMgmtRequest) == 32);
static_assert(offsetof(TaskMgmtRequest, DevHandle) == 10 && offsetof(TaskMgmtRequest, TaskType) == 14 &&
              offsetof(TaskMgmtRequest, Lun) == 24);
struct TaskMgmtReply {
  ReplyHeader Reply;
  uint8_t Reserved16[4];
  // Two different values mean success, so a test against zero alone would report some completed
  // functions as failed.
  uint8_t ResponseCode;  // 20: 0x00 and 0x08 are success
  uint8_t Reserved21[3];
};
static_assert(offsetof(TaskMgmtReply, ResponseCode) == 20);

// IO UNIT CONTROL (function 0x08).
constexpr uint8_t kIoUnitTimestamp = 0x04;
constexpr uint8_t kIoUnitRemoveDevice = 0x10;
constexpr uint8_t kIoUnitAckHiddenDevice = 0x12;
// One layout for three operations, each using only some fields: the timestamp operation fills
// TimeStamp, and the two device operations fill DevHandle. The unused fields are still part of the
// 56 bytes.
struct IoUnitControlRequest {
  MsgHeader Header;
  uint8_t Reserved10;
  uint8_t Operation;  // 11
  uint8_t Reserved12[4];
  uint64_t TimeStamp;  // 16
  uint8_t Reserved24[24];
  uint16_t DevHandle;  // 48
  uint8_t Reserved50[6];
};
static_assert(sizeof(IoUnitControlRequest) == 56);
static_assert(offsetof(IoUnitControlRequest, Operation) == 11 && offsetof(IoUnitControlRequest, TimeStamp) == 16 &&
              offsetof(IoUnitControlRequest, DevHandle) == 48);

// PERSISTENT EVENT LOG (function 0x09); only the leading bytes of each action are sent.
constexpr uint8_t kPelActionGetSequenceNumbers = 1;
constexpr uint8_t kPelActionWait = 5;
constexpr uint8_t kPelActionAbort = 6;
// The lengths end where the fields of an action end. Only the first reaches the scatter-gather
// element at bytes 32 to 47; a wait stops just before it, and an abort stops at 24, behind Class.
constexpr uint32_t kPelGetSequenceLength = 48, kPelWaitLength = 32, kPelAbortLength = 24;
constexpr uint32_t kPelSequenceBufferSize = 24;
struct PelRequest {
  MsgHeader Header;
  uint8_t Action;  // 10
  uint8_t Reserved11;
  uint32_t StartingSequence;  // 12
  // The action decides the meaning of these two bytes, so a frame that is used again for another
  // action must have them set anew.
  union {
    uint16_t LocaleMask;  // 16 (wait)
    // Holds the host tag of the request to cancel, such as the outstanding wait.
    uint16_t AbortTag;    // 16 (abort)
  };
  uint8_t Class;  // 18
  uint8_t Reserved19[13];
  Sge Data;  // 32 (get sequence numbers)
};
static_assert(sizeof(PelRequest) == kPelGetSequenceLength);
static_assert(offsetof(PelRequest, Action) == 10 && offsetof(PelRequest, StartingSequence) == 12 &&
              offsetof(PelRequest, LocaleMask) == 16 && offsetof(PelRequest, Class) == 18 &&
              offsetof(PelRequest, Data) == 32);
struct PelReply {
  ReplyHeader Reply;
  uint8_t Reserved16[4];
  // A status of the log itself, apart from the IOCStatus in the header; a reply can succeed in one
  // and fail in the other, so both need a look.
  uint16_t LogStatus;  // 20
  uint8_t Reserved22[2];
};
static_assert(offsetof(PelReply, LogStatus) == 20);

// Event data the event handler reads (offsets from the event data at frame offset 24).
constexpr uint8_t kEventLogEntryAdded = 1;
constexpr uint8_t kEventCable = 6;
constexpr uint8_t kEventDeviceAdded = 7;
constexpr uint8_t kEventDeviceChanged = 8;
constexpr uint8_t kEventPrepareForReset = 9;
constexpr uint8_t kEventDeviceDiscovery = 12;
constexpr uint8_t kEventDeviceStatusChange = 13;
constexpr uint8_t kEventShutdownTimeout = 14;
constexpr uint8_t kEventSasTopology = 22;
constexpr uint8_t kEventSmpFailure = 25;
constexpr uint8_t kEventPcieTopology = 32;
constexpr uint8_t kEventDiagBufferStatus = 80;

// A device's page 0, the data of events 7 and 8.
struct DevicePage0 {
  uint8_t Reserved0[8];
  // The handle that requests carry in their DevHandle field to address this device.
  uint16_t DevHandle;  // 8
  uint8_t Reserved10[14];
  uint16_t PersistentId;  // 24
  uint8_t Reserved26;
  uint8_t AccessStatus;  // 27
  uint16_t Flags;        // 28
  uint8_t Reserved30[4];
  uint16_t QueueDepth;  // 34
  uint8_t Reserved36[3];
  // Selects how the 24 bytes below are to be read, so it must be checked first.
  uint8_t Form;              // 39
  uint8_t FormSpecific[24];  // 40
};
static_assert(sizeof(DevicePage0) == 64);
static_assert(offsetof(DevicePage0, DevHandle) == 8 && offsetof(DevicePage0, PersistentId) == 24 &&
              offsetof(DevicePage0, AccessStatus) == 27 && offsetof(DevicePage0, Flags) == 28 &&
              offsetof(DevicePage0, QueueDepth) == 34 && offsetof(DevicePage0, Form) == 39 &&
              offsetof(DevicePage0, FormSpecific) == 40);
constexpr uint16_t kPage0FlagsHidden = 0x08;
constexpr uint16_t kPage0FlagsThrottle = 0x10;

struct DeviceStatusChangeData {
  uint8_t Reserved0[2];
  uint8_t ReasonCode;  // 2
  uint8_t Reserved3[3];
  uint16_t DevHandle;  // 6
};
static_assert(sizeof(DeviceStatusChangeData) == 8 && offsetof(DeviceStatusChangeData, ReasonCode) == 2 &&
              offsetof(DeviceStatusChangeData, DevHandle) == 6);

// Topology change lists: the entry count at byte 8, then 4-byte SAS entries from 12 or 8-byte
// PCIe entries from 16.
constexpr uint32_t kTopologyCountOffset = 8;
// The status byte of SAS entry i is at 12 + 4 * i + 3, which is 23 for entry 2. The number of
// entries comes from the event itself, so a walk must also stay within the event's data length.
constexpr uint32_t kSasTopologyEntries = 12, kSasTopologyEntrySize = 4, kSasTopologyStatus = 3;
// PCIe entries are twice as long and begin later: the status of entry 2 is at 16 + 8 * 2 + 2 = 34.
constexpr uint32_t kPcieTopologyEntries = 16, kPcieTopologyEntrySize = 8, kPcieTopologyStatus = 2;

// CONFIG (function 0x10): a page header (action 0) or a page, into one SGE.
constexpr uint8_t kPageTypeManufacturing = 1;
constexpr uint8_t kPageTypeDriver = 3;
// A header read comes first, with page length 0. It supplies the version and length that the
// following page request has to state.
constexpr uint8_t kConfigActionHeader = 0;
constexpr uint8_t kConfigActionDefault = 1;
constexpr uint8_t kConfigActionCurrent = 2;
constexpr uint8_t kConfigActionPersistent = 4;
// The driver-page buffer carved in AllocateFixedMemory has this size, so a page of more than 2048
// words must not be requested into it.
constexpr uint32_t kConfigPageMaxBytes = 8192;
struct ConfigRequest {
  MsgHeader Header;
  uint8_t Reserved10[2];
  uint8_t PageVersion;  // 12
  uint8_t PageNumber;   // 13
  uint8_t PageType;     // 14
  uint8_t Action;       // 15
  uint32_t PageAddress;  // 16, always 0
  uint16_t PageLength;   // 20, 32-bit words; 0 for a header read
  uint8_t Reserved22[10];
  Sge Data;  // 32
};
static_assert(sizeof(ConfigRequest) == 48);
static_assert(offsetof(ConfigRequest, PageVersion) == 12 && offsetof(ConfigRequest, PageNumber) == 13 &&
              offsetof(ConfigRequest, PageType) == 14 && offsetof(ConfigRequest, Action) == 15 &&
              offsetof(ConfigRequest, PageAddress) == 16 && offsetof(ConfigRequest, PageLength) == 20 &&
              offsetof(ConfigRequest, Data) == 32);

// The 8-byte header every page begins with.
struct ConfigPageHeader {
  uint8_t Version;  // 0
  uint8_t Reserved1;
  uint8_t Number;  // 2
  uint8_t Reserved3;
  // Given in words, so a length of 8 means the 32 bytes of DriverPage1.
  uint16_t Length;  // 4, 32-bit words
  uint8_t Reserved6[2];
};
static_assert(sizeof(ConfigPageHeader) == 8);
static_assert(offsetof(ConfigPageHeader, Number) == 2 && offsetof(ConfigPageHeader, Length) == 4);

// Manufacturing page 0: the board tracer number.
constexpr uint32_t kMfgPage0TracerOffset = 112;
// The number ends at byte 112 + 32 = 144, well inside the 512 bytes set aside for manufacturing
// page data.
constexpr uint32_t kBoardTracerLength = 32;

// Driver page 1: the host diagnostic buffer sizes in KiB.
struct DriverPage1 {
  ConfigPageHeader Header;
  uint8_t Reserved8[8];
  // Maximum, minimum and decrement drive the shrinking in AllocateRuntimeMemory, which works in
  // bytes, so each is multiplied by 1024 first. In 16 bits the largest buffer is 65535 KiB, and
  // the product needs 32 bits.
  uint16_t TraceMaxKib;        // 0x10
  uint16_t TraceMinKib;        // 0x12
  uint16_t TraceDecrementKib;  // 0x14
  uint8_t Reserved16[2];
  uint16_t FwMaxKib;        // 0x18
  uint16_t FwMinKib;        // 0x1A
  uint16_t FwDecrementKib;  // 0x1C
  uint8_t Reserved1E[2];
};
static_assert(sizeof(DriverPage1) == 32);
static_assert(offsetof(DriverPage1, TraceMaxKib) == 0x10 && offsetof(DriverPage1, TraceMinKib) == 0x12 &&
              offsetof(DriverPage1, TraceDecrementKib) == 0x14 && offsetof(DriverPage1, FwMaxKib) == 0x18 &&
              offsetof(DriverPage1, FwMinKib) == 0x1A && offsetof(DriverPage1, FwDecrementKib) == 0x1C);

// Driver page 2: the diagnostic triggers.
constexpr uint32_t kGlobalReleasesBuffer1 = 63, kGlobalReleasesBuffer2 = 62, kGlobalReleaseAllAndReset = 61,
                   kGlobalNoRepostBuffer1 = 60, kGlobalNoRepostBuffer2 = 59;
struct DriverPage2 {
  ConfigPageHeader Header;
  // The constants above are bit numbers and not masks. Bit 63 needs a 64-bit shift, as in 1ull <<
  // 63; a 32-bit shift would be undefined.
  uint64_t GlobalMask;  // 8
  uint8_t Reserved16[12];
  // The 16-byte DiagTrigger records follow the 32-byte fixed part, so trigger 2 is at byte 64. An
  // 8192-byte page has room for 510 of them, and a larger count must be cut to what was read.
  uint32_t TriggerCount;  // 28
};
static_assert(sizeof(DriverPage2) == 32);
static_assert(offsetof(DriverPage2, GlobalMask) == 8 && offsetof(DriverPage2, TriggerCount) == 28);

constexpr uint8_t kTriggerEvent = 0, kTriggerSense = 1, kTriggerReply = 2;
// The bits run opposite to the buffer numbers: buffer 1 has 0x02 and buffer 2 has 0x01.
constexpr uint8_t kTriggerFlagBuffer1 = 0x02, kTriggerFlagBuffer2 = 0x01;
// A wildcard, so it has to be checked before the status is compared as a number.
constexpr uint16_t kTriggerAnyStatus = 0xFFFF;
constexpr uint8_t kTriggerAnySense = 0xFF;
// Kind decides which member of each union is valid: an event trigger uses Event, a sense trigger
// uses Sense, and a reply trigger uses IocStatus with LogInfo and its mask.
struct DiagTrigger {
  uint8_t Kind;   // 0
  uint8_t Flags;  // 1
  union {
    uint16_t IocStatus;  // reply
    struct {
      uint8_t Reserved2;
      uint8_t Code;  // 3
    } Event;
  };
  union {
    uint32_t LogInfo;  // reply
    struct {
      uint8_t Ascq;  // 4
      uint8_t Asc;   // 5
      uint8_t Key;   // 6
      uint8_t Reserved7;
    } Sense;
  };
  // Selects the bits of LogInfo that take part in the comparison; with mask 0xFFFF0000 the lower
  // half can differ and still match.
  uint32_t LogInfoMask;  // 8
  uint8_t Reserved12[4];
};
static_assert(sizeof(DiagTrigger) == 16);
static_assert(offsetof(DiagTrigger, Flags) == 1 && offsetof(DiagTrigger, IocStatus) == 2 &&
              offsetof(DiagTrigger, Event.Code) == 3 && offsetof(DiagTrigger, LogInfo) == 4 &&
              offsetof(DiagTrigger, Sense.Asc) == 5 && offsetof(DiagTrigger, Sense.Key) == 6 &&
              offsetof(DiagTrigger, LogInfoMask) == 8);

// DIAG BUFFER POST, RELEASE and UPLOAD (functions 0x81-0x83).
constexpr uint8_t kDiagBufferTrace = 1, kDiagBufferFirmware = 2, kDiagBufferDriverTrace = 16;
// Hands the memory to the controller, which may write to it from then on. It must not be freed or
// moved until the buffer has been released or the controller has been reset.
struct DiagBufferPostRequest {
  MsgHeader Header;
  uint8_t Reserved10[2];
  uint8_t BufferType;  // 12
  uint8_t Reserved13[3];
  uint64_t Address;  // 16
  uint32_t Length;   // 24
  uint8_t Reserved28[4];
};
static_assert(sizeof(DiagBufferPostRequest) == 32);
static_assert(offsetof(DiagBufferPostRequest, BufferType) == 12 && offsetof(DiagBufferPostRequest, Address) == 16 &&
              offsetof(DiagBufferPostRequest, Length) == 24);
// Ends the controller's use of a posted buffer but does not free the memory, which stays part of
// the DMA area.
struct DiagBufferReleaseRequest {
  MsgHeader Header;
  uint8_t Reserved10[2];
  uint8_t BufferType;  // 12
  uint8_t Release;     // 13: 1
  uint8_t Reserved14[2];
};
static_assert(sizeof(DiagBufferReleaseRequest) == 16);
static_assert(offsetof(DiagBufferReleaseRequest, BufferType) == 12 && offsetof(DiagBufferReleaseRequest, Release) == 13);
struct DiagBufferUploadRequest {
  MsgHeader Header;
  uint8_t Reserved10[2];
  // Two bytes wide here, while the post and release requests have a single byte at the same
  // offset.
  uint16_t BufferType;  // 12
  uint8_t Reserved14[18];
  // Describes the destination of the copy.
  Sge Data;  // 32
};
static_assert(sizeof(DiagBufferUploadRequest) == 48);
static_assert(offsetof(DiagBufferUploadRequest, BufferType) == 12 && offsetof(DiagBufferUploadRequest, Data) == 32);

// Event 80, the diagnostic-buffer status.
constexpr uint8_t kDiagStatusReleased = 1, kDiagStatusPaused = 2, kDiagStatusResumed = 3;
struct DiagBufferStatusData {
  uint8_t BufferType;  // 0
  // Holds one of the three status values above; only a release ends the controller's use of the
  // buffer, while a pause can be followed by a resume.
  uint8_t Reason;      // 1
  uint8_t Reserved2[2];
};
static_assert(sizeof(DiagBufferStatusData) == 4 && offsetof(DiagBufferStatusData, Reason) == 1);

// One 8-byte entry of a free queue.
typedef uint64_t FreeQueueEntry;

#pragma pack(pop)

}  // namespace ovx3
