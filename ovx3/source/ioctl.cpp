// The miniport IOCTLs: one runs at a time; the signature and control code choose the handler,
// and every refusal carries a return code in the SRB_IO_CONTROL header. The reset IOCTL is here.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Carries an IOCTL request from entry to completion. IoctlStart checks that a header fits, takes
// the adapter locks, turns the request away during a reset, stop or pause, and otherwise lets
// IoctlDispatch pick the handler. Requests that finish at once are completed here. Firmware, reset
// and pass-through requests are parked in PendingIoctlSrb until something later, such as the
// pass-through reply, ends them through CompleteIoctl. Completing paths clear IoctlBusy before
// handing the SRB back; parking leaves it alone.
constexpr uint32_t kCodeFirmware = 0x1B0780, kCodeTrace = 0x80727474, kCodeAdapterInfo = 0x8043494D,
                   kCodePassThrough = 0x806F7678, kCodeReset = 0x80727374;
constexpr uint32_t kReturnFirmwareSignature = 2, kReturnTraceSignature = 4, kReturnSignature = 64001,
                   kReturnUnknownReset = 64010, kReturnDead = 64025, kReturnStopped = 64028;

// Null means the 28-byte header does not fit, so a caller that gets a pointer may read every
// header field, but nothing behind the header.
SRB_IO_CONTROL* HeaderOf(PSTORAGE_REQUEST_BLOCK srb) {
  if (!srb->DataBuffer || srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) return nullptr;
  return static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
}

// The signature field is 8 bytes without a guaranteed terminator, hence memcmp. A length of 7
// leaves the eighth byte unchecked.
bool SignatureIs(const SRB_IO_CONTROL* header, const char* signature, size_t length) {
  return memcmp(header->Signature, signature, length) == 0;
}

void Refuse(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, UCHAR status, uint32_t code, uint32_t trace,
            CallerContext* ctx) {
  if (trace) TracePoint(a, trace, &code, sizeof code, ctx);
  // The return code must go in before the length is zeroed, because HeaderOf returns null for a
  // length of 0. Without a header, the code reaches the trace at most.
  if (SRB_IO_CONTROL* header = HeaderOf(srb)) header->ReturnCode = code;
  srb->DataTransferLength = 0;
  InterlockedExchange(&a->IoctlBusy, 0);
  CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), status);
}

void IoctlResetAdapter(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, CallerContext* ctx) {
  SRB_IO_CONTROL* header = HeaderOf(srb);
  if (a->AdapterKilled) {
    CompleteIoctl(a, srb, SRB_STATUS_ERROR, kReturnDead, 0, ctx);
    return;
  }
  uint32_t type = 0;
  // Both the real transfer length (at least 32 bytes) and the length the header claims must cover
  // the type word. Otherwise type stays 0 and ends in the unrecognized branch.
  if (srb->DataTransferLength >= sizeof(SRB_IO_CONTROL) + 4 && header->Length >= 4)
    memcpy(&type, static_cast<uint8_t*>(srb->DataBuffer) + sizeof(SRB_IO_CONTROL), sizeof type);
  uint32_t resetType;
  if (type == 1) {
    TracePoint(a, 0x20008, nullptr, 0, ctx);
    EtwLogMessage(a, nullptr, 0, kEventInformation, "TM Reset (IOCTL) - Soft Reset requested via IOCTL", 0, ctx);
    a->ResetReason = 15;
    resetType = kHostDiagSoftReset;
  } else if (type == 2) {
    TracePoint(a, 0x20009, nullptr, 0, ctx);
    EtwLogMessage(a, nullptr, 0, kEventInformation, "TM Reset (IOCTL) - Diag Fault Reset requested via IOCTL", 0, ctx);
    a->ResetReason = 16;
    resetType = kHostDiagFaultReset;
  } else {
    TracePoint(a, 0x2000A, &type, sizeof type, ctx);
    EtwLogMessage(a, &type, sizeof type, kEventInformation,
                  "TM Reset (IOCTL) - Unrecognized type of Reset requested via IOCTL", 0, ctx);
    // The SRB itself succeeds here; the caller learns of the unknown type from return code 64010.
    CompleteIoctl(a, srb, SRB_STATUS_SUCCESS, kReturnUnknownReset, 0, ctx);
    return;
  }
  header->ReturnCode = 0;
  // The request is parked and the flags are set before the reset starts. From here on ResetActive
  // makes IoctlStart answer new IOCTLs with 64028 and a busy status.
  a->IoctlResetPending = 1;
  a->ResetActive = 1;
  a->PendingIoctlSrb = srb;
  a->ResetState = 1;
  CancelWatchdog(a);
  StartAdapterReset(a, resetType, 0, ctx);
}

// Runs under the adapter locks and relies on IoctlStart having checked the header. Each path
// either completes the request or leaves it to a later event.
void IoctlDispatch(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, CallerContext* ctx) {
  SRB_IO_CONTROL* header = HeaderOf(srb);
  uint32_t code = header->ControlCode;
  if (code == kCodeFirmware) {
    if (!SignatureIs(header, "FIRMWARE", 8)) {
      Refuse(a, srb, SRB_STATUS_INVALID_REQUEST, kReturnFirmwareSignature, 533, ctx);
      return;
    }
    // Parked before the state machine runs, so that it can find the request; nothing is completed
    // on this path.
    a->PendingIoctlSrb = srb;
    a->IoctlTimeoutTicks = 180;
    HbaFwReloadFsm(a, false, nullptr, 0, ctx);
    return;
  }
  if (code == kCodeTrace) {
    // The trace code needs its own signature: "VELMORIX" with it is refused too.
    if (!SignatureIs(header, "RTTrace", 7)) {
      Refuse(a, srb, SRB_STATUS_SUCCESS, kReturnTraceSignature, 534, ctx);
      return;
    }
    bool ok = IoctlRtTrace(a, srb, 0, ctx);
    InterlockedExchange(&a->IoctlBusy, 0);
    CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
    return;
  }
  if (code != kCodeAdapterInfo && code != kCodePassThrough && code != kCodeReset) {
    // An unknown control code gets return code 0, so the SRB status alone reports the refusal.
    Refuse(a, srb, SRB_STATUS_INVALID_REQUEST, 0, 0, ctx);
    return;
  }
  if (!SignatureIs(header, "VELMORIX", 8)) {
    Refuse(a, srb, SRB_STATUS_INVALID_REQUEST, kReturnSignature, 0, ctx);
    return;
  }
  if (code == kCodeReset) {
    IoctlResetAdapter(a, srb, ctx);
    return;
  }
  uint32_t data[3] = {code, 0, 0};
  if (code == kCodeAdapterInfo) {
    if (IoctlAdapterInfo(a, srb, 0, ctx)) {
      // State 4 marks a diagnostic buffer re-post whose reply completes the SRB; completing it
      // here as well would finish it twice.
      if (a->PassThroughState != 4) {
        InterlockedExchange(&a->IoctlBusy, 0);
        CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_SUCCESS);
      }
      return;
    }
    data[1] = header->ReturnCode;
    data[2] = 1;
  } else {
    if (IoctlMessagePassThrough(a, srb, 0, ctx)) return;  // the reply completes it
    data[1] = header->ReturnCode;
    data[2] = 2;
  }
  // Traces control code, return code and handler (1 adapter information, 2 pass-through). A too
  // short information request gives {0x8043494D, 64002, 1}.
  TracePoint(a, 603, data, sizeof data, ctx);
  InterlockedExchange(&a->IoctlBusy, 0);
  CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_ERROR);
}

}  // namespace

// Returns 1 on both paths: the request has been taken, and its outcome travels in the SRB status
// and the header.
uint32_t IoctlStart(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag, CallerContext* ctx) {
  SRB_IO_CONTROL* header = HeaderOf(srb);
  if (!header) {
    Refuse(a, srb, SRB_STATUS_INVALID_REQUEST, 0, 0, ctx);
    return 1;
  }
  AcquireAdapterLocks(a, callerTag, ctx);
  // Clears whatever the caller left in the field, so an old value cannot pass for a result.
  header->ReturnCode = 0;
  if (a->ResetActive || a->StopRequested || a->AdapterPaused) {
    header->ReturnCode = kReturnStopped;
    InterlockedExchange(&a->IoctlBusy, 0);
    CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_BUSY);
  } else {
    IoctlDispatch(a, srb, ctx);
  }
  ReleaseAdapterLocks(a, callerTag, ctx);
  return 1;
}

void CompleteIoctl(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, UCHAR status, uint32_t returnCode, uint16_t,
                   CallerContext*) {
  if (SRB_IO_CONTROL* header = HeaderOf(srb)) header->ReturnCode = returnCode;
  // Unparks this SRB only; completing a different one leaves the parked request in place.
  if (a->PendingIoctlSrb == srb) a->PendingIoctlSrb = nullptr;
  InterlockedExchange(&a->IoctlBusy, 0);
  CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), status);
}

}  // namespace ovx3
