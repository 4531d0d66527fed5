// The register-level reset primitives, polled: acknowledging reset history, opening the
// host-diagnostic register, the soft reset and the message-unit reset that start and restart use
// before any timer exists, the start check, re-programming the admin queues, and IOC INIT.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

// Brings the controller to a state from which it can be started, by reading and writing its
// registers and stalling between reads. PrepareIocForStart picks the path: nothing, a message-unit
// reset, or a soft reset, which is also the fallback when the unit reset fails. Both resets are
// confirmed through the reset-history bit, so an old one has to be acknowledged before a new reset
// is triggered. ResetReason has to be set before either reset, since it is written to Scratchpad0
// first. BuildIocInitRequest then fills the init frame but does not send it.
void AckResetHistory(Ovx3AdapterExtension* adapter) {
  uint32_t status = ReadRegister(adapter, adapter->IocStatus);
  if (status & kIocStatusResetHistory) {
    WriteRegister(adapter, adapter->IocStatus, status);
    adapter->ResetHistorySeen = 1;
  }
}

// Writes the key sequence up to six times, waiting 1000 microseconds after each, until the
// write-enable bit reads back. Success returns the register value, so that the caller can add the
// reset bit and keep the others; 0xFFFF means failure.
uint32_t UnlockHostDiagReg(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    for (uint32_t key : kHostDiagKey) WriteRegister(adapter, adapter->WriteSequence, key);
    StorPortStallExecution(1000);
    uint32_t value = ReadRegister(adapter, adapter->HostDiagnostic);
    if (value & kHostDiagWriteEnable) {
      // Clears the way for the poll that follows the soft reset, which would otherwise take an old
      // history bit for the new reset.
      AckResetHistory(adapter);
      return value;
    }
  }
  LogAdapterEvent(adapter, 0, kEventError, "Unlock HostDiagReg FAILED", callerTag, ctx);
  adapter->InitFailureCode = kInitUnlockFailed;
  return 0xFFFF;
}

// Reads at once and then after each of up to 1200 one-tick stalls. The history bit is tested
// before the fault bit, so true does not rule out a fault; SoftResetLoop checks for that itself.
// An activation-reset fault ends the wait early with false, while other faults keep polling.
bool MonitorResetHistBitPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  for (int read = 0; read < 1201; ++read) {
    if (read) StallTicks(1);
    uint32_t status = ReadRegister(adapter, adapter->IocStatus);
    if (status & kIocStatusResetHistory) return true;
    if ((status & kIocStatusFault) &&
        (ReadRegister(adapter, adapter->FaultCode) & 0xFFFF) == kFaultActivationReset) {
      LogAdapterEvent(adapter, kFaultActivationReset, kEventInformation,
                      "ovx3drv:MonitorResetHistBitPollMode FW Activation Fault detected detected\n", callerTag, ctx);
      return false;
    }
  }
  LogAdapterEvent(adapter, 0, kEventError, "ovx3drv:MonitorResetHistBitPollMode :Timed out", callerTag, ctx);
  return false;
}

// The soft-reset loop; ResetRetryCount counts its failed attempts.
static bool SoftResetLoop(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  // The count is not zeroed here, so attempts carry over between calls: from 0, the third failure
  // makes it 3 and ends the loop; from 2, one failure is enough. A reset counts as done only if
  // the history bit appears and fault, ready and enable are all clear.
  for (;;) {
    uint32_t unlocked = UnlockHostDiagReg(adapter, callerTag, ctx);
    if (unlocked == 0xFFFF) {
      // Already past the limit of 2, so unless the count is zeroed, a later call gets a single
      // attempt.
      adapter->ResetRetryCount = 4;
      return false;
    }
    WriteRegister(adapter, adapter->Scratchpad0, adapter->ResetReason);
    WriteRegister(adapter, adapter->HostDiagnostic, unlocked | kHostDiagSoftReset);
    if (MonitorResetHistBitPollMode(adapter, callerTag, ctx)) {
      uint32_t status = ReadRegister(adapter, adapter->IocStatus);
      uint32_t config = ReadRegister(adapter, adapter->IocConfig);
      if (!(status & kIocStatusFault) && !(status & kIocStatusReady) && !(config & kIocConfigEnable)) {
        // Closes the host-diagnostic register again, now that the reset has succeeded.
        WriteRegister(adapter, adapter->WriteSequence, kHostDiagKeyClose);
        AckResetHistory(adapter);
        return true;
      }
    } else {
      adapter->InitFailureCode = kInitNoResetHistoryAfterSoftReset;
    }
    if (++adapter->ResetRetryCount > 2) {
      LogAdapterEvent(adapter, adapter->ResetRetryCount, kEventError,
                      "ovx3drv:InitiateResetPollMode failed after all Retry", callerTag, ctx);
      return false;
    }
  }
}

bool InitiateResetPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  return SoftResetLoop(adapter, callerTag, ctx);
}

bool MessageUnitResetPollMode(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  // A history bit left from an earlier reset would satisfy the poll below on its first read.
  AckResetHistory(adapter);
  WriteRegister(adapter, adapter->Scratchpad0, adapter->ResetReason);
  // Clearing the enable bit is what triggers the unit reset; the other configuration bits are
  // written back as read.
  WriteRegister(adapter, adapter->IocConfig, ReadRegister(adapter, adapter->IocConfig) & ~kIocConfigEnable);
  if (!MonitorResetHistBitPollMode(adapter, callerTag, ctx)) {
    adapter->InitFailureCode = kInitNoResetHistoryAfterUnitReset;
  } else if (ReadRegister(adapter, adapter->IocStatus) & kIocStatusReady) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Ready BIT not cleared after MUR", callerTag, ctx);
  } else {
    AckResetHistory(adapter);
    return true;
  }
  adapter->ResetReason = 11;  // the unit reset did not take: a soft reset instead
  return SoftResetLoop(adapter, callerTag, ctx);
}

// True means that the controller has reset or has faulted. It does not report whether the soft
// reset begun here worked. A history bit found set is left unacknowledged.
bool CheckResetHistFaultBit(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  uint32_t status = ReadRegister(adapter, adapter->IocStatus);
  if (status & kIocStatusResetHistory) return true;
  if (!(status & kIocStatusFault)) return false;
  uint32_t fault = ReadRegister(adapter, adapter->FaultCode) & 0xFFFF;
  if (fault == kFaultActivationReset)
    LogAdapterEvent(adapter, fault, kEventInformation, "ovx3drv:CheckResetHistFaultBit FW Activation Fault detected\n",
                    callerTag, ctx);
  else
    LogAdapterEvent(adapter, fault, kEventError, "ovx3drv:CheckResetHistFaultBit :Fault Detected\n", callerTag, ctx);
  uint32_t data[2] = {status, fault};
  TracePoint(adapter, 584, data, sizeof data, ctx);
  InitiateResetPollMode(adapter, callerTag, ctx);
  return true;
}

// A fault takes priority and leads to a soft reset. Without one, enabled and ready together get
// the gentler unit reset, neither set needs no reset, and one without the other is treated as
// inconsistent and gets a soft reset.
bool PrepareIocForStart(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  uint32_t config = ReadRegister(adapter, adapter->IocConfig);
  uint32_t status = ReadRegister(adapter, adapter->IocStatus);
  bool enabled = config & kIocConfigEnable, ready = status & kIocStatusReady;
  if (status & kIocStatusFault) {
    // Saved before the reset, both in the adapter and in Scratchpad1.
    adapter->SavedFaultCode = ReadRegister(adapter, adapter->FaultCode);
    adapter->ResetReason = 10;
    WriteRegister(adapter, adapter->Scratchpad1, adapter->SavedFaultCode);
    return InitiateResetPollMode(adapter, callerTag, ctx);
  }
  if (enabled && ready) {
    adapter->ResetReason = 5;
    return MessageUnitResetPollMode(adapter, callerTag, ctx);
  }
  if (!enabled && !ready) return true;
  adapter->ResetReason = 12;
  return InitiateResetPollMode(adapter, callerTag, ctx);
}

void ReprogramAdminQueues(Ovx3AdapterExtension* adapter) { ProgramAdminQueues(adapter); }

static const DriverInformation kDriverInformation = {
    kDriverInfoSize, "VELMORIX", "Windows", "W10/S2019", "ovx3drv.sys", "8.04.05.00", "2022.12.30", 0};

void BuildIocInitRequest(Ovx3AdapterExtension* adapter) {
  memcpy(adapter->DriverInfoBuffer.Virtual, &kDriverInformation, sizeof kDriverInformation);
  memset(adapter->BringUpFrame.Virtual, 0, kAdminFrameSize);
  auto* init = reinterpret_cast<IocInitRequest*>(adapter->BringUpFrame.Virtual);
  init->Header.HostTag = HostTagInit;
  init->Header.Function = kFunctionIocInit;
  init->VersionDev = 0;
  init->VersionUnit = kInterfaceVersionUnit;
  init->VersionMinor = 0;
  init->VersionMajor = kInterfaceVersionMajor;
  LARGE_INTEGER now;
  StorPortQuerySystemTime(&now);  // 100 ns units since 1601
  const int64_t kUnixEpoch = 116444736000000000LL;
  // Converts to milliseconds since 1970: one second past that epoch is 10,000,000 units, giving
  // 1000. An earlier clock gives 0 rather than a negative difference turned into a huge unsigned
  // value.
  init->TimeStamp = now.QuadPart > kUnixEpoch ? static_cast<uint64_t>(now.QuadPart - kUnixEpoch) / 10000 : 0;
  init->WhoInit = kWhoInitHostDriver;
  init->ReplyFreeQueueDepth = adapter->ReplyFreeEntries;
  // The controller is given physical addresses, so the queues and buffers have to be allocated
  // before this runs.
  init->ReplyFreeQueueAddress = adapter->ReplyFree.Physical;
  init->SenseBufferFreeQueueDepth = adapter->SenseFreeEntries;
  init->SenseBufferLength = kSenseBufferSize;
  init->SenseBufferFreeQueueAddress = adapter->SenseFree.Physical;
  init->DriverInformationAddress = adapter->DriverInfoBuffer.Physical;
}

}  // namespace ovx3
