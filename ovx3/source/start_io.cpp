// HwStartIo: what HwBuildIo passes on (IOCTLs, device and LUN resets, WMI, power, PnP), under
// StorPort's start-I/O serialisation.
#include "adapter.h"

namespace ovx3 {

namespace {

// Dispatches the requests that need StorPort's start-I/O serialisation by their SRB function.
// IOCTLs run one at a time behind the IoctlBusy flag, resets are queued under the adapter locks,
// and a power-down to D3 starts the shutdown machine, which keeps the power request and completes
// it at its end. Functions not handled here are completed as bad.
constexpr ULONG kIoctlReturnBusy = 64026;
constexpr ULONG kIoctlReturnResetActive = 64027;

BOOLEAN AnswerIoctlBusy(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, ULONG returnCode) {
  // The return code is written only if the buffer holds a whole SRB_IO_CONTROL; a shorter one gets
  // just the SRB status. It must be written before the completion gives the request away.
  if (srb->DataBuffer && srb->DataTransferLength >= sizeof(SRB_IO_CONTROL))
    static_cast<PSRB_IO_CONTROL>(srb->DataBuffer)->ReturnCode = returnCode;
  CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_BUSY);
  return TRUE;
}

BOOLEAN StartPower(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, RequestContext* context,
                   CallerContext* ctx) {
  auto* power = static_cast<PSRBEX_DATA_POWER>(context->PowerBlock);
  if (!power) {
    CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_BAD_FUNCTION);
    return TRUE;
  }
  // Recorded even when the request is refused below for not being D3, because the end of the
  // shutdown machine reads this flag to decide whether to free the timers.
  if (power->PowerAction == StorPowerActionShutdown || power->PowerAction == StorPowerActionShutdownReset ||
      power->PowerAction == StorPowerActionShutdownOff)
    adapter->SystemPoweringDown = 1;
  if (power->DevicePowerState != StorPowerDeviceD3) {
    CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_BAD_FUNCTION);
    return TRUE;
  }
  uint32_t state = adapter->ShutdownState;
  TracePoint(adapter, 0x80000, &state, sizeof state, ctx);
  if (adapter->ShutdownState != 0) {
    // The controller is being (or has been) shut down already: nothing is left to do for this one.
    CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_SUCCESS);
    return FALSE;
  }
  // Both fields must be set before the call: the machine can run to its end inside it, and it
  // completes the held request only when ResetReason is 9. The request may therefore be gone on
  // return.
  adapter->ShutdownSrb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb);
  adapter->ResetReason = 9;
  adapter->ShutdownState = 0;
  AdapterShutdownFsm(adapter, 0, ctx);
  return TRUE;
}

}  // namespace

BOOLEAN HwStartIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK request) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerStartIo, 0};
  // Must precede the cast, since only extended requests have the layout read below.
  if (request->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    CompleteSrb(adapter, request, SRB_STATUS_BAD_FUNCTION);
    return FALSE;
  }
  auto* srb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(request);
  RequestContext* context = ContextOf(srb);
  context->Signature = kRequestSignature;
  switch (srb->SrbFunction) {
    case SRB_FUNCTION_IO_CONTROL:
      // Tested before IoctlBusy is claimed, so a refused IOCTL leaves the flag as it was.
      if (adapter->PassThroughResetActive) return AnswerIoctlBusy(adapter, srb, kIoctlReturnResetActive);
      // The exchange tests and claims in one step, so of two IOCTLs only one finds 0 and goes on.
      if (InterlockedCompareExchange(&adapter->IoctlBusy, 1, 0) != 0)
        return AnswerIoctlBusy(adapter, srb, kIoctlReturnBusy);
      return static_cast<BOOLEAN>(IoctlStart(adapter, srb, 0, &ctx));
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT: {
      // The held request and the reset ring are also changed by task-management replies, which run
      // under these locks.
      AcquireAdapterLocks(adapter, 0, &ctx);
      uint32_t result = QueueOsResetRequest(adapter, srb, 0, &ctx);
      ReleaseAdapterLocks(adapter, 0, &ctx);
      return static_cast<BOOLEAN>(result);
    }
    case SRB_FUNCTION_WMI:
      TracePoint(adapter, 1025, nullptr, 0, &ctx);
      HandleWmiSrb(adapter, srb, 0, &ctx);
      return TRUE;
    case SRB_FUNCTION_POWER:
      return StartPower(adapter, srb, context, &ctx);
    default:
      CompleteSrb(adapter, request, SRB_STATUS_BAD_FUNCTION);
      return TRUE;
  }
}

}  // namespace ovx3
