// HwFindAdapter: one adapter from power-on to an IOC that has taken IOC INIT, events and PORT
// ENABLE, all by polling. Steps in the order they run:
//   MapRegisters → CheckSecurity → ReadIdentity → ApplyParameters → ConfigurePort →
//   AllocateFixedMemory → ReadProcessorGroups → attempts of the ready procedure:
//   ResetForStart → EnableAndWaitReady → facts → tables → free queues → port configuration →
//   IOC INIT → events → PORT ENABLE → diagnostic buffers → found.
// A failed attempt with the retry flag set repeats the ready procedure (three counted attempts).
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// kNotFound ends the search at once. kRetry repeats the attempt only if RetryFlag is also set;
// with the flag clear, HwFindAdapter treats it like kNotFound.
enum Outcome { kFound, kRetry, kNotFound };

// An IOC that was given the admin queue may still write into it: it is reset, and the reset
// waited for, before anything it was told about is freed.
void DisableIoc(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // IocEnabled is set only once WaitReady has written the enable bit, so a failure before that
  // leaves here without touching a register. This matters when MapRegisters or CheckSecurity
  // fails, because the register pointers are still null then.
  if (!adapter->IocEnabled) return;
  adapter->IocEnabled = 0;
  if (!(ReadRegister(adapter, adapter->IocConfig) & kIocConfigEnable)) return;  // reset since
  adapter->ResetReason = 5;
  MessageUnitResetPollMode(adapter, 0, ctx);
}

// Shared exit for failures in HwFindAdapter. The order is fixed: the IOC is stopped first, then
// the memory it could write to is freed, and the timer goes last. It copes with a half-built
// adapter, since the extension was zeroed before the first step.
ULONG NotFound(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  adapter->AdapterState = kAdapterDead;
  uint32_t code = adapter->InitFailureCode;
  DisableIoc(adapter, ctx);
  adapter->InitFailureCode = code;  // the cause, not the clean-up
  FreeAdapterMemory(adapter, 0, ctx);
  if (adapter->LogInfoTimer) {
    StorPortFreeTimer(adapter, adapter->LogInfoTimer);
    // The pointer is cleared so that a later pass through clean-up cannot free the same timer
    // again.
    adapter->LogInfoTimer = nullptr;
  }
  return SP_RETURN_NOT_FOUND;
}

// Copies the bytes instead of casting the pointer, so the offset in the configuration space buffer
// need not be aligned. The caller must make sure that four bytes are there.
uint32_t Dword(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t Word(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Takes the first usable memory range among the first two access ranges; empty ranges and I/O port
// ranges are passed over. RegisterBase and RegisterLength are set only on success, and
// PointRegisters and FindMsixTable build on them.
bool MapRegisters(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config, CallerContext* ctx) {
  PACCESS_RANGE range = nullptr;
  for (ULONG i = 0; i < config->NumberOfAccessRanges && i < 2; ++i) {
    PACCESS_RANGE r = &(*config->AccessRanges)[i];
    if (r->RangeLength != 0 && r->RangeInMemory) {
      range = r;
      break;
    }
  }
  // A window too small for the registers would send the driver's accesses elsewhere.
  if (!range || range->RangeLength < kRegScratchpad1 + 4) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Failed to get MemoryMap Access Range", 0, ctx);
    adapter->InitFailureCode = kInitNoMemoryRange;
    return false;
  }
  // The last argument, FALSE, asks for a mapping in memory space rather than I/O space, which fits
  // the RangeInMemory test above.
  auto* base = static_cast<uint8_t*>(StorPortGetDeviceBase(adapter, config->AdapterInterfaceType,
                                                           config->SystemIoBusNumber, range->RangeStart,
                                                           range->RangeLength, FALSE));
  if (!base) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Failed to get base address of System Register", 0, ctx);
    adapter->InitFailureCode = kInitRegistersNotMapped;
    return false;
  }
  adapter->RegisterBase = base;
  adapter->RegisterLength = range->RangeLength;
  return true;
}

// Only computes addresses and reads no register. It has to run after MapRegisters and before
// ApplyParameters, whose first line already reads through IocInformation.
void PointRegisters(Ovx3AdapterExtension* a) {
  auto reg = [a](uint32_t offset) { return reinterpret_cast<PULONG>(a->RegisterBase + offset); };
  a->IocInformation = reg(kRegIocInformation);
  a->IocInformationHigh = reg(kRegIocInformationHigh);
  a->IocConfig = reg(kRegIocConfig);
  a->IocStatus = reg(kRegIocStatus);
  a->AdminQueueEntries = reg(kRegAdminQueueEntries);
  a->AdminRequestQueueAddressLow = reg(kRegAdminRequestQueueAddressLow);
  a->AdminRequestQueueAddressHigh = reg(kRegAdminRequestQueueAddressHigh);
  a->AdminReplyQueueAddressLow = reg(kRegAdminReplyQueueAddressLow);
  a->AdminReplyQueueAddressHigh = reg(kRegAdminReplyQueueAddressHigh);
  a->CoalesceControl = reg(kRegCoalesceControl);
  // The two admin queue indexes are 16-bit registers, unlike the others here, so they must keep
  // the short pointer type for accesses of the right width.
  a->AdminRequestQueuePI = reinterpret_cast<PUSHORT>(a->RegisterBase + kRegAdminRequestQueuePI);
  a->AdminReplyQueueCI = reinterpret_cast<PUSHORT>(a->RegisterBase + kRegAdminReplyQueueCI);
  a->WriteSequence = reg(kRegWriteSequence);
  a->HostDiagnostic = reg(kRegHostDiagnostic);
  a->FaultCode = reg(kRegFaultCode);
  a->FaultInfo[0] = reg(kRegFaultInfo0);
  a->FaultInfo[1] = reg(kRegFaultInfo1);
  a->FaultInfo[2] = reg(kRegFaultInfo2);
  a->ReplyFreeHostIndex = reg(kRegReplyFreeHostIndex);
  a->SenseBufferFreeHostIndex = reg(kRegSenseBufferFreeHostIndex);
  a->Scratchpad0 = reg(kRegScratchpad0);
  a->Scratchpad1 = reg(kRegScratchpad1);
}

// The security state of the serial-number capability decides whether the adapter may be driven.
bool CheckSecurity(Ovx3AdapterExtension* adapter, const uint8_t* cfg, ULONG bytes, CallerContext* ctx) {
  // PCI Express extended capabilities start at 0x100. The walk stops after 16 entries, so a chain
  // that loops cannot hang it, and offset + 8 <= bytes keeps both the header and the dword after
  // it inside what was read.
  uint32_t offset = 0x100;
  for (int entry = 0; entry < 16 && offset >= 0x100 && offset + 8 <= bytes; ++entry) {
    uint32_t header = Dword(cfg + offset);
    uint16_t id = static_cast<uint16_t>(header);
    if (id == 0 || id > 0xFF) break;
    if (id == 3) {
      uint32_t security = Dword(cfg + offset + 4);
      // Bit 1 is the debug mark and bits 2 and 3 hold the state. For example, 0x8 gives state 2
      // without debug and is accepted silently, while 0xA gives state 2 with debug and is refused
      // as Secure Debug.
      bool debug = security & 2;
      switch ((security >> 2) & 3) {
        case 0:
          LogAdapterEvent(adapter, security, kEventError, "ovx3drv:INIT Failed: Adapter is INVALID", 0, ctx);
          return false;
        case 1:
          // This break leaves the switch, not the loop, and so lands on the Secure Debug message
          // and the refusal below it.
          if (debug) break;
          LogAdapterEvent(adapter, security, kEventWarning, "Configurable Secure controller is detected", 0, ctx);
          return true;
        case 2:
          if (debug) break;
          return true;
        case 3:
          LogAdapterEvent(adapter, security, kEventError, "ovx3drv:INIT Failed: Adapter is Tampered", 0, ctx);
          return false;
      }
      LogAdapterEvent(adapter, security, kEventError, "ovx3drv:non secure controller (Secure Debug) is detected", 0,
                      ctx);
      return false;
    }
    // The top 12 bits of the header are the offset of the next capability: 0x15010001 is
    // capability 1 with the next one at 0x150. The last entry holds 0, which fails the offset >=
    // 0x100 test and ends the walk.
    offset = header >> 20;
  }
  return true;
}

// Follows the standard capability list from the pointer at 0x34 to the MSI-X capability, ID 0x11.
// It returns 0 for no usable table, and FinishBringUp then skips saving the vector controls. The
// guard of 48 equals the number of dword positions between 0x40 and 0xFF, so a circular list ends
// too.
uint32_t FindMsixTable(Ovx3AdapterExtension* adapter, const uint8_t* cfg) {
  uint32_t cap = cfg[0x34];
  for (int guard = 0; guard < 48 && cap >= 0x40 && cap + 8 <= 256; ++guard) {
    if (cfg[cap] == 0x11) {
      // The low three bits of this dword name the BAR and are not part of the offset, so they are
      // masked off.
      uint32_t offset = Dword(cfg + cap + 4) & ~7u;
      // The table of 128 vectors must lie in the register window.
      return uint64_t{offset} + kMaxVectors * 16 <= adapter->RegisterLength ? offset : 0;
    }
    cap = cfg[cap + 1];
  }
  return 0;
}

// Reads the configuration space, lets CheckSecurity decide, and only then sets up the register
// pointers and the identity fields. RegisterLength must already be known, because FindMsixTable
// checks the table against it.
bool ReadIdentity(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config, CallerContext* ctx) {
  uint8_t cfg[4096];
  memset(cfg, 0, sizeof cfg);
  ULONG bytes = StorPortGetBusData(adapter, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, cfg,
                                   sizeof cfg);
  adapter->PciBusNumber = config->SystemIoBusNumber;
  if (bytes > sizeof cfg) bytes = sizeof cfg;
  // Extended space counts as present only if its first header was read in full and carries an ID
  // of at most 0xFF. Absent space commonly reads as all ones, giving ID 0xFFFF, which fails this
  // test.
  bool extended = bytes >= 0x104 && Word(cfg + 0x100) <= 0xFF;
  if (bytes >= 0x104 && !extended) {
    // The buffer is cleared before the shorter read, so nothing from the unusable extended area
    // remains in it.
    memset(cfg, 0, sizeof cfg);
    bytes = StorPortGetBusData(adapter, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, cfg, 256);
    if (bytes > 256) bytes = 256;
  }
  memcpy(adapter->PciConfig, cfg, sizeof adapter->PciConfig);
  if (extended && !CheckSecurity(adapter, cfg, bytes, ctx)) return false;

  uint16_t device = Word(cfg + 2);
  uint8_t revision = cfg[8];
  // Device 0x00A5 gives 1 for PCI revision 0 and 2 for later ones; other device IDs give 3 and 4
  // in the same way.
  adapter->SiliconRevision = device == 0x00A5 ? (revision == 0 ? 1 : 2) : (revision == 0 ? 3 : 4);
  PointRegisters(adapter);
  adapter->MsixTableOffset = bytes >= 0x40 ? FindMsixTable(adapter, cfg) : 0;
  // StorPort returns 2 bytes or fewer when the bus or the device is not there, and such a buffer
  // holds no identity worth storing.
  if (bytes > 2) SavePciIdentity(adapter, cfg, config->SystemIoBusNumber, config->SlotNumber);
  return true;
}

// The order sets the precedence: built-in defaults first, then the argument string over them, then
// the crash dump trace size over both. A null argument string leaves the defaults in place.
void ApplyParameters(Ovx3AdapterExtension* adapter, const char* arguments) {
  // Timeouts are kept in ticks of 100 ms, as WaitReady spends them, so one unit of the register
  // field is worth 2 s. A field of 30 gives 600 ticks, or 60 s.
  adapter->ReadyTimeout = IocInformationReadyTimeout(ReadRegister(adapter, adapter->IocInformation)) * 20;
  adapter->RuntimeTraceSize = kRuntimeTraceDefault;
  adapter->RequestQueueDepth = 512;
  adapter->ReplyQueueDepth = 4096;
  adapter->AdminReplyTimeout = 100;
  adapter->MaxSgList = 256;
  if (arguments) ReadDriverParameters(adapter, arguments);
  if (adapter->DefaultTimeoutCapped)
    LogAdapterEvent(adapter, kDefaultTimeoutCeiling, kEventWarning, "ovx3drv: defaulttimeout above 300 s, 300 s used",
                    0, nullptr);
  if (adapter->CrashDump) adapter->RuntimeTraceSize = kRuntimeTraceDump;
}

void ConfigurePort(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config) {
  // The field works both ways: the port driver reports 64-bit support in it, and the miniport
  // answers in the same field with the mode it wants. Without the support bit it is left alone.
  if (config->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED)
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ;
  // This count also drives the SRB extension size below, which expects at least 3 breaks. With 17
  // or 256 breaks one chain segment is enough, giving 4096 + 272 = 4368 bytes; 512 breaks need
  // two, giving 8464.
  uint32_t breaks = adapter->CrashDump ? 17 : adapter->MaxSgList;
  config->NumberOfPhysicalBreaks = breaks;
  config->MaximumTransferLength = 0x100000;
  config->ScatterGather = TRUE;
  // Driver context and frame, then one 4096-byte chain segment per 255 further elements.
  config->SrbExtensionSize = ((breaks - 3) / 255 + 1) * 4096 + 272;
}

// Processor groups: how many, and how many active processors in all.
void ReadProcessorGroups(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // These values stand if the query below fails: one group with a full set of map entries and one
  // processor.
  adapter->ActiveGroups = 1;
  adapter->MapEntries = kProcessorsPerGroup;
  adapter->ActiveProcessors = 1;
  ULONG length = adapter->RelationBuffer.Size;
  auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(adapter->RelationBuffer.Virtual);
  ULONG status = StorPortGetLogicalProcessorRelationship(adapter, nullptr, RelationGroup, info, &length);
  // 80 bytes is the smallest record with one group in it: 32 bytes up to the group array plus 48
  // for one PROCESSOR_GROUP_INFO. Anything shorter is treated like a failed query.
  if (status == STOR_STATUS_SUCCESS && length >= 80 && info->Size >= 80 && info->Size <= length &&
      info->Relationship == RelationGroup && info->Group.ActiveGroupCount > 0) {
    uint32_t groups = info->Group.ActiveGroupCount;
    // Never trusts the group count beyond the bytes of the record. A Size of 128 holds (128 - 32)
    // / 48 = 2 groups, even if ActiveGroupCount says more.
    uint32_t fit = (info->Size - 32) / sizeof(PROCESSOR_GROUP_INFO);
    if (groups > fit) groups = fit;
    // MapEntries is 16 bits wide, so the groups are limited until groups * kProcessorsPerGroup
    // fits into it.
    if (groups > 0xFFFF / kProcessorsPerGroup) groups = 0xFFFF / kProcessorsPerGroup;
    uint32_t processors = 0;
    for (uint32_t g = 0; g < groups; ++g) processors += info->Group.GroupInfo[g].ActiveProcessorCount;
    adapter->ActiveGroups = static_cast<uint16_t>(groups);
    adapter->MapEntries = static_cast<uint16_t>(groups * kProcessorsPerGroup);
    adapter->ActiveProcessors = processors ? processors : 1;
    return;
  }
  TracePoint(adapter, 622, &status, sizeof status, ctx);
  LogAdapterEvent(adapter, status, kEventError, "Get RelationGroup relationship failed", 0, ctx);
  LogAdapterEvent(adapter, status, kEventError, "INIT: OVX_LOG_GROUP_INFO_FAILED; Numa Disabled", 0, ctx);
  // A failed query does not fail the bring-up. With NumaDisabled set, ProcessIocFacts settles for
  // a single MSI-X vector.
  adapter->NumaDisabled = 1;
}

// ---- the ready procedure ----

bool WaitReady(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // The queue addresses have to be in the registers before the enable bit is written, because the
  // IOC may use them from that moment on.
  ProgramAdminQueues(adapter);
  // The register is read and written back so that its other fields, among them the queue entry
  // sizes that ProcessIocFacts reads later, are kept.
  WriteRegister(adapter, adapter->IocConfig, ReadRegister(adapter, adapter->IocConfig) | kIocConfigEnable);
  // Set before the wait, not after it, so that DisableIoc also resets an IOC that was enabled but
  // never became ready.
  adapter->IocEnabled = 1;
  uint32_t ticks = adapter->AdminReplyTimeout > adapter->ReadyTimeout ? adapter->AdminReplyTimeout
                                                                      : adapter->ReadyTimeout;
  // Polls once per millisecond, the first time without a stall. The longer of the two timeouts
  // applies: 600 ticks become 60,000 stalls of 1 ms. The 64-bit product keeps a large timeout from
  // wrapping.
  for (uint64_t stall = 0; stall <= uint64_t{ticks} * 100; ++stall) {
    if (stall) StorPortStallExecution(1000);
    uint32_t status = ReadRegister(adapter, adapter->IocStatus);
    if (status & kIocStatusReady) return true;
    // ResetForStart acknowledged the old reset history, so the bit showing up here points to a new
    // reset during the enable. The admin queue setup cannot be relied on then, and the attempt
    // starts over.
    if (status & kIocStatusResetHistory) {
      LogAdapterEvent(adapter, status, kEventError, "INIT Failed: IOC showed reset history instead of Ready", 0, ctx);
      adapter->InitFailureCode = kInitResetHistoryAtEnable;
      adapter->RetryFlag = 1;
      return false;
    }
    if (status & kIocStatusFault) {
      uint32_t fault = ReadRegister(adapter, adapter->FaultCode) & 0xFFFF;
      if (fault == kFaultActivationReset)
        LogAdapterEvent(adapter, fault, kEventInformation, "ovx3drv:EnableIOCPollForReady FW Activation Fault detected\n",
                        0, ctx);
      else
        LogAdapterEvent(adapter, fault, kEventError, "ovx3drv:EnableIOCPollForReady :Fault Detected\n", 0, ctx);
      adapter->RetryFlag = 1;
      InitiateResetPollMode(adapter, 0, ctx);
      return false;
    }
  }
  LogAdapterEvent(adapter, ticks, kEventError, "INIT Failed: IOC did not reach Ready", 0, ctx);
  adapter->InitFailureCode = kInitNotReady;
  adapter->RetryFlag = 1;
  return false;
}

// Brings the IOC to the reset state it must start from: a fault or a half-started IOC is reset
// first; one that is neither enabled nor ready is taken as it is.
bool ResetForStart(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // The old history is acknowledged first, otherwise WaitReady would take it for a reset that
  // happened during the enable.
  AckResetHistory(adapter);
  uint32_t status = ReadRegister(adapter, adapter->IocStatus);
  bool enabled = ReadRegister(adapter, adapter->IocConfig) & kIocConfigEnable;
  bool ready = status & kIocStatusReady;
  bool reset = true;
  // The fault is tested before the enabled and ready bits and wins over both. Its code is read
  // before the reset is started, since the register need not keep it afterwards, and is also left
  // in Scratchpad1.
  if (status & kIocStatusFault) {
    adapter->SavedFaultCode = ReadRegister(adapter, adapter->FaultCode) & 0xFFFF;
    adapter->ResetReason = 10;
    WriteRegister(adapter, adapter->Scratchpad1, adapter->SavedFaultCode);
    reset = InitiateResetPollMode(adapter, 0, ctx);
  } else if (enabled && ready) {
    // Enabled and ready together mean a running IOC, which gets the message unit reset. If only
    // one of the two bits is set, the state is inconsistent and InitiateResetPollMode is used
    // instead.
    adapter->ResetReason = 5;
    reset = MessageUnitResetPollMode(adapter, 0, ctx);
  } else if (enabled || ready) {
    adapter->ResetReason = 12;
    reset = InitiateResetPollMode(adapter, 0, ctx);
  }
  if (!reset) adapter->RetryFlag = 1;
  return reset;
}

}  // namespace

// Only builds the request in BringUpFrame; the caller posts it. The data buffer is cleared first,
// so that facts the IOC does not write read as zero and not as those of an earlier attempt.
void PostIocFacts(Ovx3AdapterExtension* adapter) {
  memset(adapter->FactsBuffer.Virtual, 0, adapter->FactsBuffer.Size);
  memset(adapter->BringUpFrame.Virtual, 0, kAdminFrameSize);
  auto* facts = reinterpret_cast<IocFactsRequest*>(adapter->BringUpFrame.Virtual);
  facts->Header.HostTag = HostTagInit;
  facts->Header.Function = kFunctionIocFacts;
  facts->Data.Address = adapter->FactsBuffer.Physical;
  facts->Data.Length = kFactsDataSize;
  // A single element describes the whole data buffer, so it also carries the end-of-list flag.
  facts->Data.Flags = kSgeFlagsEndOfList;
}

// The page number and action reach ReadDriverPagePolled through adapter fields and not as
// arguments, so they must be set before the call.
static bool ReadDriverPage(Ovx3AdapterExtension* adapter, uint32_t page, CallerContext* ctx) {
  adapter->ConfigReplyState = 1;
  adapter->ConfigPageNumber = page;
  adapter->ConfigAction = 2;
  return ReadDriverPagePolled(adapter, 0, ctx);
}

// Builds a request that consists of nothing but its header; despite the name, posting is left to
// the caller. BringUpFrame is shared by the bring-up requests, so the one before must be finished
// before this overwrites it.
void PostHeaderOnly(Ovx3AdapterExtension* adapter, uint16_t tag, uint8_t function) {
  memset(adapter->BringUpFrame.Virtual, 0, kAdminFrameSize);
  auto* header = reinterpret_cast<MsgHeader*>(adapter->BringUpFrame.Virtual);
  header->HostTag = tag;
  header->Function = function;
}

// Later attempts reuse what the first laid out: their counts are cut to it.
bool FitLaidOut(Ovx3AdapterExtension* a, CallerContext* ctx) {
  // Lowers a value and never raises it, so an IOC that reports less than at the first start keeps
  // its smaller counts.
  auto cut = [](uint16_t& value, uint16_t most) {
    if (value > most) value = most;
  };
  // Counts can be cut, but a frame size cannot: the IOC would write larger frames than the spacing
  // laid out in memory allows. A smaller frame size still fits.
  if (a->ReplyFrameSize > a->LaidOut.ReplyFrameSize) {
    LogAdapterEvent(a, a->ReplyFrameSize, kEventError, "INIT Failed: IOC FACTS reply frame larger than at first start",
                    0, ctx);
    a->InitFailureCode = kInitBadFacts;
    a->RetryFlag = 1;
    return false;
  }
  if (!a->CrashDump) {
    cut(a->ReplyFrameCount, a->LaidOut.ReplyFrameCount);
    // The free queue has one entry more than there are frames, so it must be worked out again
    // after the count was cut. The sense buffer queue below follows the same rule.
    a->ReplyFreeEntries = static_cast<uint16_t>(a->ReplyFrameCount + 1);
  }
  cut(a->MaxHostRequests, a->LaidOut.MaxHostRequests);
  cut(a->SenseBufferCount, a->LaidOut.SenseBufferCount);
  a->SenseFreeEntries = static_cast<uint16_t>(a->SenseBufferCount + 1);
  cut(a->MaxDevices, a->LaidOut.MaxDevices);
  cut(a->MaxOpRequestQueues, a->LaidOut.MaxOpRequestQueues);
  cut(a->MaxOpReplyQueues, a->LaidOut.MaxOpReplyQueues);
  cut(a->MsixVectors, a->LaidOut.MsixVectors);
  cut(a->ThrottleGroups, a->LaidOut.ThrottleGroups);
  for (int i = 0; i < 2; ++i)
    if (a->Diag[i].Size > a->LaidOut.DiagSize[i]) a->Diag[i].Size = a->LaidOut.DiagSize[i];
  // Computed again because MaxDevices may have just been cut. Up to 128 devices give 1 bus, 129 to
  // 256 give 2, 257 gives 128 / 128 + 2 = 3, and the result stops at 255.
  a->BusCount = static_cast<uint16_t>(a->MaxDevices <= 128 ? 1 : ((a->MaxDevices - 129) / 128 + 2 > 255
                                                                       ? 255
                                                                       : (a->MaxDevices - 129) / 128 + 2));
  return true;
}

namespace {

// Must run after FitLaidOut or the first allocation, when MaxHostRequests and BusCount have their
// final values. A repeated attempt fills everything in again.
void FillPortConfiguration(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config) {
  uint32_t io = adapter->CrashDump ? 16 : adapter->MaxHostRequests;
  config->MaximumNumberOfLogicalUnits = 255;
  config->MaxNumberOfIO = io;
  config->MaxIOsPerLun = io;
  config->InitialLunQueueDepth = io;
  config->BusResetHoldTime = 0;
  // With 128 targets on each bus, BusCount supplies the rest of the address range: 300 devices
  // give 171 / 128 + 2 = 3 buses, enough for 384 targets.
  config->MaximumNumberOfTargets = 128;
  config->AdapterScansDown = FALSE;
  config->NumberOfBuses = static_cast<UCHAR>(adapter->BusCount);
  config->HwMSInterruptRoutine = HwMSInterruptRoutine;
  config->ResetTargetSupported = TRUE;
  // In full duplex mode StorPort may run the start I/O path alongside the interrupt routine, so
  // state shared by the two needs its own locking.
  config->SynchronizationModel = StorSynchronizeFullDuplex;
  config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
  if (!adapter->CrashDump) {
    InitWmiContext(adapter);
    adapter->BusSlot = config->SlotNumber;
  }
}

// Tries both buffers even if the first one fails, and decides afterwards through RetryFlag. The
// flag must therefore be clear on entry, which HwFindAdapter sees to before each repeat.
bool PostDiagnosticBuffers(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  const uint32_t traces[2] = {640, 641};
  for (unsigned which : {kDiagTrace, kDiagFirmware}) {
    DiagBuffer& d = adapter->Diag[which];
    if (!d.Size) continue;
    if (PostDiagBufferWait(adapter, static_cast<uint8_t>(which + 1), d.Physical, d.Size, 0, ctx)) continue;
    d.Size = 0;
    d.State = 1;
    TracePoint(adapter, traces[which], nullptr, 0, ctx);
    adapter->RetryFlag = 1;
  }
  if (adapter->RetryFlag) return false;
  // With both sizes at 0 there was no post to expose a faulted IOC, so the status register is
  // looked at directly.
  if (adapter->Diag[kDiagTrace].Size == 0 && adapter->Diag[kDiagFirmware].Size == 0 &&
      (ReadRegister(adapter, adapter->IocStatus) & kIocStatusFault)) {
    TracePoint(adapter, 642, nullptr, 0, ctx);
    adapter->RetryFlag = 1;
    return false;
  }
  return true;
}

void FinishBringUp(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  InitAdapterTimers(adapter, 0, ctx);
  // A spin lock made from an interlocked exchange: 0 is free, 1 is held. The ring, its indexes and
  // its count change together under it, and the InterlockedExchange below releases it.
  while (InterlockedCompareExchange(&adapter->EventAckSpin, 1, 0) != 0) {
  }
  memset(adapter->EventAcks, 0, sizeof adapter->EventAcks);
  adapter->EventAckWrite = adapter->EventAckRead = adapter->EventAckInFlight = 0;
  adapter->EventAckCount = 0;
  InterlockedExchange(&adapter->EventAckSpin, 0);
  adapter->KillRequested = 0;
  adapter->EventLogIndex = 0;
  if (!adapter->CrashDump) PostTraceDiagBuffer(adapter, 0, ctx);
  TracePoint(adapter, 1024, nullptr, 0, ctx);
  TracePoint(adapter, 302, nullptr, 0, ctx);
  TracePoint(adapter, 303, nullptr, 0, ctx);
  // Saves the vector control dword of each MSI-X entry. An entry is 16 bytes with the control at
  // byte 12, so vector 3 is read from table offset 3 * 16 + 12 = 60.
  if (adapter->MsixTableOffset)
    for (uint32_t v = 0; v < kMaxVectors; ++v)
      adapter->SavedVectorControl[v] = ReadRegister(
          adapter, reinterpret_cast<PULONG>(adapter->RegisterBase + adapter->MsixTableOffset + 16 * v + 12));
  // Set last, so the state does not say operational before the timers, the event ring and the
  // saved vector controls are in place.
  adapter->AdapterState = kAdapterOperational;
}

// One pass from reset to operational. Each step relies on the ones before it, so a failure leaves
// at once and the next attempt begins again with the reset. Memory is the exception: it is
// allocated once and kept across attempts.
Outcome RunAttempt(Ovx3AdapterExtension* adapter, PPORT_CONFIGURATION_INFORMATION config, CallerContext* ctx) {
  bool dump = adapter->CrashDump;
  if (!ResetForStart(adapter, ctx)) return kRetry;
  if (!WaitReady(adapter, ctx)) return kRetry;

  PostIocFacts(adapter);
  if (!AdminRequestPostAndPoll(adapter, adapter->BringUpFrame.Virtual, HostTagInit, adapter->AdminReplyTimeout, 0,
                               ctx))
    return kRetry;
  // Has to come before ProcessIocFacts, which derives the buffer sizes from MaxSize. A MaxSize of
  // 0 cannot exceed the IOC's own size, so the buffer size becomes 0.
  if (!dump && !ReadDriverPage(adapter, 1, ctx)) {
    // No page 1: the diagnostic buffers stay off.
    for (DiagBuffer& d : adapter->Diag) d.MaxSize = d.MinSize = d.Decrement = 0;
  }
  if (!ProcessIocFacts(adapter, 0, ctx)) {
    adapter->RetryFlag = 1;
    return kRetry;
  }
  // The protocol role comes from the IOC's facts and another reset is not expected to change it,
  // so this ends the search instead of asking for a retry.
  if (!adapter->ScsiInitiator) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Adapter is not a SCSI initiator", 0, ctx);
    adapter->InitFailureCode = kInitNotInitiator;
    return kNotFound;
  }

  // Only the first attempt allocates. Later ones must fit into that memory, and a failed
  // allocation is final.
  if (adapter->RuntimeAllocated) {
    if (!FitLaidOut(adapter, ctx)) return kRetry;
  } else if (!AllocateRuntimeMemory(adapter, 0, ctx)) {
    return kNotFound;
  }
  // Done in every attempt, since an earlier one may have left entries in the tables. The free
  // queues are refilled further down for the same reason.
  ResetDriverTables(adapter, 0, ctx);
  if (!dump) {
    adapter->DriverPage2Valid = ReadDriverPage(adapter, 2, ctx);
  } else {
    adapter->DriverPage2Valid = 0;
  }
  InitEventLogRing(adapter);
  InitLogInfoSuppression(adapter, 0, ctx);
  // A failed map costs only the NUMA support; the bring-up goes on.
  if (!dump && !BuildNumaCpuMap(adapter, 0, ctx)) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT:  Failed to get NUMA node information, disable NUMA", 0, ctx);
    adapter->NumaDisabled = 1;
  }
  RefillFreeQueues(adapter, 0, ctx);
  FillPortConfiguration(adapter, config);

  BuildIocInitRequest(adapter);
  if (!AdminRequestPostAndPoll(adapter, adapter->BringUpFrame.Virtual, HostTagInit, adapter->AdminReplyTimeout, 0,
                               ctx)) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: OVX_LOG_IOCINIT Failed", 0, ctx);
    adapter->InitFailureCode = kInitIocInitFailed;
    adapter->RetryFlag = 1;
    return kRetry;
  }

  adapter->WatchdogTicks = 0;
  adapter->PrepareForResetTicks = 180;
  adapter->PrepareForResetActive = 0;
  InitTraceBufferDefaultFilter(adapter, 0, ctx);
  ImportFirmwareTrace(adapter, 0, ctx);
  SetTraceEnable(&adapter->Trace, dump ? 0 : 1);
  adapter->MfgPageState = 1;
  // The result is not looked at, so a failed read of this page does not stop the attempt.
  ReadManufacturingPage0(adapter, 0, ctx);

  PostHeaderOnly(adapter, HostTagInit, kFunctionEventNotification);
  if (!AdminRequestPostAndPoll(adapter, adapter->BringUpFrame.Virtual, HostTagInit, adapter->AdminReplyTimeout, 0,
                               ctx)) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Failed to Enabled Events", 0, ctx);
    TracePoint(adapter, 638, nullptr, 0, ctx);
    adapter->InitFailureCode = kInitEventsNotPosted;
    adapter->RetryFlag = 1;
    return kRetry;
  }
  if (!PortEnableWait(adapter, 0, ctx)) {
    TracePoint(adapter, 639, nullptr, 0, ctx);
    adapter->RetryFlag = 1;
    return kRetry;
  }
  if (adapter->Event10Seen) {  // the IOC asked for a new start meanwhile
    adapter->RetryFlag = 1;
    return kRetry;
  }
  if (!PostDiagnosticBuffers(adapter, ctx)) return kRetry;
  FinishBringUp(adapter, ctx);
  return kFound;
}

}  // namespace

// The caller's buffer must reach at least to offset 0x30. ReadIdentity passes one that was zeroed,
// so fields beyond a short read are stored as 0.
void SavePciIdentity(Ovx3AdapterExtension* adapter, const uint8_t* cfg, uint32_t bus, uint32_t slot) {
  adapter->PciVendorId = Word(cfg + 0x00);
  adapter->PciDeviceId = Word(cfg + 0x02);
  adapter->PciRevision = cfg[0x08];
  adapter->PciSubsystemVendorId = Word(cfg + 0x2C);
  adapter->PciSubsystemId = Word(cfg + 0x2E);
  adapter->PciBusNumber = bus;
  adapter->PciSlot = slot;
}

// Turns the facts into queue counts and sizes, both at bring-up and while ResetActive is set.
// Unusable facts are refused before any field is stored, but the entry size check at the end comes
// after the fields are written, so a false return does not mean the adapter is unchanged.
bool ProcessIocFacts(Ovx3AdapterExtension* a, uint16_t callerTag, CallerContext* ctx) {
  const auto* f = reinterpret_cast<const IocFactsData*>(a->FactsBuffer.Virtual);
  // Facts the tables cannot be sized from fail the step, naming the field.
  const char* bad = nullptr;
  uint32_t value = 0;
  // The IOC gives frame sizes in 4-byte words, so 32 words are the 128-byte minimum. 0xFFFC is the
  // largest multiple of 4 that the 16-bit size fields can hold.
  uint32_t replyBytes = uint32_t{f->ReplyFrameSize} * 4, requestBytes = uint32_t{f->RequestFrameSize} * 4;
  // The limits on outstanding requests protect the sums below. At least 8 leaves one host request
  // after 7 are held back, and at most 65,509 keeps the count plus 26 reply free entries within 16
  // bits.
  if (replyBytes < 128 || replyBytes > 0xFFFC || (a->CrashDump && replyBytes > 2048))
    bad = "INIT Failed: IOC FACTS reply frame size unusable", value = replyBytes;
  else if (!a->CrashDump && (f->MaxOutstandingRequests < 8 || f->MaxOutstandingRequests > 0xFFFF - 26))
    bad = "INIT Failed: IOC FACTS maximum outstanding requests unusable", value = f->MaxOutstandingRequests;
  else if (!a->CrashDump && (requestBytes < 128 || requestBytes > 0xFFFC))
    bad = "INIT Failed: IOC FACTS request frame size unusable", value = requestBytes;
  if (bad) {
    LogAdapterEvent(a, value, kEventError, bad, callerTag, ctx);
    a->InitFailureCode = kInitBadFacts;
    return false;
  }

  uint32_t config = ReadRegister(a, a->IocConfig);
  a->ReplyFrameSize = static_cast<uint16_t>(replyBytes);
  memcpy(a->FirmwareVersion, &f->FwVersionBuild, 8);
  a->SgeModifierMask = f->SgeModifierMask;
  a->SgeModifierValue = f->SgeModifierValue;
  a->SgeModifierShift = f->SgeModifierShift;
  a->ShutdownTimeout = f->ShutdownTimeout ? f->ShutdownTimeout : 120;
  a->ScsiInitiator = (f->ProtocolFlags & kProtocolScsiInitiator) != 0;
  a->InterfaceVersion = f->InterfaceVersion;
  if (a->CrashDump) {
    a->Diag[kDiagTrace].Size = a->Diag[kDiagFirmware].Size = 0;
    // In a crash dump the reply frames share 2048 bytes. Frames of 256 bytes give 2048 / 256 - 1 =
    // 7 frames and 8 queue entries; for 128-byte frames the counts already set are kept.
    if (a->ReplyFrameSize != 128) {
      a->ReplyFrameCount = static_cast<uint16_t>(2048 / a->ReplyFrameSize - 1);
      a->ReplyFreeEntries = static_cast<uint16_t>(a->ReplyFrameCount + 1);
    }
  } else {
    uint16_t outstanding = f->MaxOutstandingRequests;
    // Seven requests are held back from the host. For 1000 outstanding requests this gives 993
    // host requests, 1025 reply frames with 1026 queue entries, and 993 / 3 = 331 sense buffers.
    a->MaxHostRequests = static_cast<uint16_t>(outstanding - 7);
    a->ReplyFrameCount = static_cast<uint16_t>(outstanding + 25);
    a->ReplyFreeEntries = static_cast<uint16_t>(a->ReplyFrameCount + 1);
    a->SenseBufferCount = static_cast<uint16_t>((outstanding - 7) / 3);
    a->SenseFreeEntries = static_cast<uint16_t>(a->SenseBufferCount + 1);
    a->RequestEntrySize = static_cast<uint16_t>(requestBytes);
    a->RequestEntryWords = f->RequestFrameSize;
    a->MaxDevices = f->MaxPersistentId;
    a->MaxOpRequestQueues = f->MaxOperationalRequestQueues;
    a->MaxOpReplyQueues = f->MaxOperationalReplyQueues;
    a->IocTraceBufferSize = f->TraceDiagBufferSize;
    a->IocFwBufferSize = f->FwDiagBufferSize;
    // One vector or none gives one; more than the driver handles are cut.
    uint16_t vectors = f->MaxMsixVectors > kMaxVectors ? kMaxVectors : f->MaxMsixVectors;
    if (vectors > 1) {
      a->MsixVectors = a->NumaDisabled ? 1 : vectors;
      a->PerRequestVector = !a->NumaDisabled;
    } else {
      a->MsixVectors = 1;
    }
    // While a reset is being handled, the sizes chosen at the start are kept, as the buffers
    // already exist.
    if (!a->ResetActive) {
      const uint32_t iocOwn[2] = {a->IocTraceBufferSize, a->IocFwBufferSize};
      for (int i = 0; i < 2; ++i) {
        DiagBuffer& d = a->Diag[i];
        // The driver's buffer is used only if its configured maximum is larger than the IOC's own
        // buffer. With equal sizes the result is 0, meaning none is posted.
        d.Size = d.MaxSize > iocOwn[i] ? d.MaxSize : 0;
        d.State = 1;
      }
    }

    // I/O throttling.
    if (a->ResetActive) {
      if (f->MaxDevicesPerThrottleGroup > a->DevicesPerGroup && f->MaxIoThrottleGroups > a->ThrottleGroups) {
        LogAdapterEvent(a, 0, kEventWarning, "Throttling feature disabled after reset due to Mismatch in TG data",
                        callerTag, ctx);
        a->IoThrottleThreshold = 0;
        a->ThrottleGroups = 0;
        a->DevicesPerGroup = 0;
      }
    } else if (f->IoThrottleDataLength == 0 || a->IoThrottleThreshold == 0xFFFF) {
      LogAdapterEvent(a, 0, kEventWarning, "Throttling feature disabled @ boot", callerTag, ctx);
      a->IoThrottleThreshold = 0;
      a->ThrottleGroups = 0;
      a->DevicesPerGroup = 0;
    } else {
      a->ThrottleGroups = f->MaxIoThrottleGroups;
      a->DevicesPerGroup = f->MaxDevicesPerThrottleGroup;
      // Lengths are converted to sectors, 8 per unit, so 64 units become 512. The cap is 0xFFFE
      // because 0xFFFF in IoThrottleThreshold is the value that turns throttling off. The
      // watermarks count 2048 sectors per unit.
      uint32_t sectors = uint32_t{f->IoThrottleDataLength} * 8;
      a->IoThrottleThreshold = static_cast<uint16_t>(sectors > 0xFFFE ? 0xFFFE : sectors);
      a->ThrottleHighWatermark = uint32_t{f->IoThrottleHigh} * 2048;
      a->ThrottleLowWatermark = uint32_t{f->IoThrottleLow} * 2048;
    }
  }
  a->BusCount = static_cast<uint16_t>(
      a->MaxDevices <= 128 ? 1 : ((a->MaxDevices - 129) / 128 + 2 > 255 ? 255 : (a->MaxDevices - 129) / 128 + 2));

  uint32_t requestEntry = 1u << IocConfigRequestEntryLog2(config);
  // A crash dump has no entry size from the facts and takes the one in the configuration register,
  // so the comparison below always passes for it.
  if (a->CrashDump) a->RequestEntrySize = static_cast<uint16_t>(requestEntry);
  // The register holds the size as a power of two: 7 stands for 128 bytes. If it differed from the
  // facts, driver and IOC would step through the request queues at different distances.
  if (requestEntry != a->RequestEntrySize) {
    LogAdapterEvent(a, requestEntry, kEventError,
                    "INIT Failed: Operational Request Queue Entry size mismatched in IOCFacts", callerTag, ctx);
    a->InitFailureCode = kInitEntrySizeMismatch;
    return false;
  }
  a->ReplyEntrySize = static_cast<uint16_t>(1u << IocConfigReplyEntryLog2(config));
  return true;
}

// Assigns each processor its NUMA node. The records are walked twice, first to check them all and
// then to fill the map, so malformed data is refused before the old map is cleared.
bool BuildNumaCpuMap(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  auto* buffer = adapter->RelationBuffer.Virtual;
  ULONG length = adapter->RelationBuffer.Size;
  ULONG status = StorPortGetLogicalProcessorRelationship(
      adapter, nullptr, RelationNumaNodeEx, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer), &length);
  if (status != STOR_STATUS_SUCCESS) {
    TracePoint(adapter, 622, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventInformation, "Get RelationNumaNodeEx relationship failed", callerTag, ctx);
    // The failed call may have changed length, so it is set back to the full buffer size before
    // the older relationship type is tried.
    length = adapter->RelationBuffer.Size;
    status = StorPortGetLogicalProcessorRelationship(
        adapter, nullptr, RelationNumaNode, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer), &length);
  }
  bool ok = status == STOR_STATUS_SUCCESS && length >= 48 && length <= adapter->RelationBuffer.Size;
  // 48 bytes is the smallest node record: 32 up to the first group mask plus 16 for one
  // GROUP_AFFINITY. As every accepted Size is at least that, the second walk below always moves
  // forward and ends.
  for (ULONG at = 0; ok && at < length;) {
    auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer + at);
    if (at + 48 > length || r->Size < 48 || at + r->Size > length ||
        (r->Relationship != RelationNumaNode && r->Relationship != RelationNumaNodeEx))
      ok = false;
    at += ok ? r->Size : 0;
  }
  if (!ok) {
    TracePoint(adapter, 622, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventError, "Get RelationNumaNode relationship failed", callerTag, ctx);
    return false;
  }
  memset(adapter->ProcessorMap, 0, sizeof(ProcessorQueueMapEntry) * adapter->MapEntries);
  memset(adapter->QueueMapSaved, 0, sizeof(ProcessorQueueMapEntry) * adapter->MapEntries);
  // Entries without a processor keep these marks, so they are not mistaken for vector 0 or node 0
  // after the memset.
  for (uint32_t i = 0; i < adapter->MapEntries; ++i) {
    adapter->ProcessorMap[i].Vector = kNoVector;
    adapter->ProcessorMap[i].Node = kNoNode;
  }
  uint32_t found = 0, highest = 0;
  for (ULONG at = 0; at < length;) {
    auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer + at);
    // The older RelationNumaNode layout may leave GroupCount at 0 while still holding one mask, so
    // 0 is read as 1. The count is then limited to what the record has room for: a Size of 64
    // holds 2 masks.
    uint32_t masks = r->NumaNode.GroupCount ? r->NumaNode.GroupCount : 1;
    uint32_t fit = (r->Size - 32) / sizeof(GROUP_AFFINITY);
    if (masks > fit) masks = fit;
    for (uint32_t m = 0; m < masks; ++m) {
      const GROUP_AFFINITY& g = r->NumaNode.GroupMask[m];
      for (uint32_t b = 0; b < kProcessorsPerGroup; ++b) {
        if (!(g.Mask >> b & 1)) continue;
        uint32_t index = uint32_t{g.Group} * kProcessorsPerGroup + b;
        // A processor outside the map is skipped and not counted, which then shows up as a core
        // count mismatch below.
        if (index >= adapter->MapEntries) continue;
        adapter->ProcessorMap[index].Node = static_cast<uint16_t>(r->NumaNode.NodeNumber);
        if (index > highest) highest = index;
        ++found;
      }
    }
    at += r->Size;
  }
  adapter->HighestMapEntry = static_cast<uint16_t>(highest);
  // ActiveProcessors comes from ReadProcessorGroups. A processor missing from the nodes, or listed
  // in two of them, makes the counts differ. The map stays filled in, but the caller turns NUMA
  // off.
  if (found != adapter->ActiveProcessors) {
    uint32_t data[2] = {found, adapter->ActiveProcessors};
    TracePoint(adapter, 623, data, sizeof data, ctx);
    LogAdapterEvent(adapter, found, kEventInformation, "Core Count mismatch", callerTag, ctx);
    return false;
  }
  return true;
}

// Sends PORT ENABLE and waits for its completion, which arrives while PollAdminReplies runs. That
// polling clears PortEnablePending and leaves the result in PortEnableOk.
bool PortEnableWait(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  PostHeaderOnly(adapter, HostTagPortEnable, kFunctionPortEnable);
  // Both flags are set before the post, so a quick completion cannot be overwritten afterwards.
  adapter->PortEnablePending = 1;
  adapter->PortEnableOk = 0;
  if (!AdminQueueRequestPost(adapter, adapter->BringUpFrame.Virtual, callerTag, ctx)) {
    adapter->PortEnablePending = 0;
    return false;
  }
  for (uint32_t tick = 0;;) {
    PollAdminReplies(adapter, ctx);
    if (!adapter->PortEnablePending) break;
    StallTicks(1);
    ++tick;
    // One tick is 100 ms, so the IOC is checked for a reset or fault once a second, and the limit
    // of 3000 ticks below is 300 s. Without this check a dead IOC would hold the wait for the full
    // time.
    if (tick % 10 == 0 && CheckResetHistFaultBit(adapter, callerTag, ctx)) {
      adapter->RetryFlag = 1;
      adapter->PortEnablePending = 0;
      return false;
    }
    if (tick >= 3000) {
      LogAdapterEvent(adapter, tick, kEventError, "INIT Failed: Port Enabled failed due to timeout", callerTag, ctx);
      adapter->InitFailureCode = kInitPortEnableTimeout;
      adapter->PortEnablePending = 0;
      return false;
    }
  }
  if (!adapter->PortEnableOk) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Port Enable Failed", callerTag, ctx);
    adapter->InitFailureCode = kInitPortEnableFailed;
    return false;
  }
  // Events that follow the port enable come in before the adapter is handed over: 2 s of quiet.
  for (uint32_t quiet = 0; quiet < 20;) {
    StallTicks(1);
    // Any reply starts the count again, so the wait ends only after 20 empty polls in a row.
    quiet = PollAdminReplies(adapter, ctx) ? 0 : quiet + 1;
  }
  return true;
}

// StorPort entry point that runs the fixed steps once and then repeats RunAttempt until it
// succeeds or the retries are used up. Every failure leaves through NotFound, so nothing started
// or allocated here is left behind.
ULONG HwFindAdapter(PVOID deviceExtension, PVOID, PVOID, PCCHAR argumentString,
                    PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerFindAdapter, 1};
  if (again) *again = FALSE;
  // The clean-up and the attempts test IocEnabled, LogInfoTimer and RuntimeAllocated, so these
  // must start at zero. The first 8 bytes of the extension are left as they are.
  memset(reinterpret_cast<uint8_t*>(adapter) + 8, 0, sizeof *adapter - 8);
  memcpy(adapter->Tag, kAdapterTag, sizeof adapter->Tag);
  adapter->MfgPageState = 0;
  adapter->DiagUploadState = 0;
  strcpy(adapter->BoardTracer, "NOT AVAILABLE");

  if (!MapRegisters(adapter, config, &ctx)) return NotFound(adapter, &ctx);
  if (!ReadIdentity(adapter, config, &ctx)) return NotFound(adapter, &ctx);
  ApplyParameters(adapter, argumentString);
  ConfigurePort(adapter, config);
  if (!AllocateFixedMemory(adapter, config, 0, &ctx)) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Fail: Failed to get fixed memory", 0, &ctx);
    return NotFound(adapter, &ctx);
  }
  if (!adapter->CrashDump) ReadProcessorGroups(adapter, &ctx);

  for (;;) {
    Outcome outcome = RunAttempt(adapter, config, &ctx);
    if (outcome == kFound) return SP_RETURN_FOUND;
    if (outcome == kNotFound || !adapter->RetryFlag) return NotFound(adapter, &ctx);
    // Both flags belong to the attempt that just failed. Left set, Event10Seen would fail the next
    // one after its port enable, and RetryFlag would fail it in PostDiagnosticBuffers.
    adapter->RetryFlag = 0;
    adapter->Event10Seen = 0;
    // A reset the driver acknowledged itself earns one repeat that does not count, once per attempt.
    if (adapter->ResetHistorySeen && !adapter->UncountedRepeatTaken) {
      adapter->ResetHistorySeen = 0;
      adapter->UncountedRepeatTaken = 1;
      continue;
    }
    adapter->ResetHistorySeen = 0;
    if (!CheckResetHistFaultBit(adapter, 0, &ctx)) return NotFound(adapter, &ctx);
    // The third counted failure ends the search. As each counted attempt may be preceded by one
    // uncounted repeat, RunAttempt runs at most six times.
    if (++adapter->RetryCount >= 3) return NotFound(adapter, &ctx);
    adapter->UncountedRepeatTaken = 0;
  }
}

}  // namespace ovx3
