// Entry points and routines whose full form comes with the parts of the driver built later. Each
// keeps its contract: it fails or does nothing observable, and never reports work it did not do.
#include "adapter.h"

namespace ovx3 {

static void CompleteRequest(Ovx3AdapterExtension* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status) {
  srb->SrbStatus = status;
  StorPortNotification(RequestComplete, adapter, srb);
}

static ULONG SrbFunctionOf(PSCSI_REQUEST_BLOCK srb) {
  return srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK
             ? reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbFunction
             : srb->Function;
}

BOOLEAN HwInitialize(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerHwInitialize, 1};
  InitializeInterrupts(adapter, 0, &ctx);
  adapter->BusRescanPending = 0;
  return TRUE;
}

// PLACEHOLDER: interrupt set-up (message information, performance options, vector placement,
// MSI-X masking) and the request for passive initialisation replace this; until then no vector
// is placed and passive initialisation is never asked for, so the adapter is found but never up.
ULONG InitializeInterrupts(Ovx3AdapterExtension*, uint16_t, CallerContext*) { return 1; }

BOOLEAN HwBuildIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  ULONG function = SrbFunctionOf(srb);
  if (!adapter->AdapterUp || adapter->AdapterKilled) {
    UCHAR status = adapter->Trace.Marker ? SRB_STATUS_NO_DEVICE : SRB_STATUS_NO_HBA;
    if (function == SRB_FUNCTION_IO_CONTROL) return TRUE;
    CompleteRequest(adapter, srb, status);
    return FALSE;
  }
  if (function == SRB_FUNCTION_WMI) {
    if (!adapter->CrashDump) return TRUE;
    CompleteRequest(adapter, srb, SRB_STATUS_BAD_FUNCTION);
    return FALSE;
  }
  // PLACEHOLDER: building SCSI I/O into request frames (and the resets, power and PnP requests
  // handed to HwStartIo) replaces this; until then every other request fails.
  CompleteRequest(adapter, srb, SRB_STATUS_ERROR);
  return FALSE;
}

BOOLEAN HwStartIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerStartIo, 0};
  if (srb->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    CompleteRequest(adapter, srb, SRB_STATUS_BAD_FUNCTION);
    return FALSE;
  }
  switch (SrbFunctionOf(srb)) {
    case SRB_FUNCTION_WMI:
      TracePoint(adapter, 1025, nullptr, 0, &ctx);
      HandleWmiSrb(adapter, reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb), 0, &ctx);
      return TRUE;
    case SRB_FUNCTION_IO_CONTROL:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
    case SRB_FUNCTION_POWER:
      // PLACEHOLDER: the IOCTL interface, task management and the power path replace this.
      CompleteRequest(adapter, srb, SRB_STATUS_ERROR);
      return TRUE;
    default:
      CompleteRequest(adapter, srb, SRB_STATUS_BAD_FUNCTION);
      return TRUE;
  }
}

// One processor at a time serves a vector: whoever claims its in-service flag walks it.
static BOOLEAN ServeVector(Ovx3AdapterExtension* adapter, volatile LONG* inService, uint16_t vector) {
  CallerContext ctx = {kCallerInterrupt, 0};
  if (InterlockedCompareExchange(inService, 1, 0) != 0) return TRUE;
  BOOLEAN handled = ProcessReplyQueue(adapter, 1, 0, vector, &ctx);
  InterlockedExchange(inService, 0);
  return handled;
}

BOOLEAN HwInterrupt(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  return ServeVector(adapter, &adapter->LineInService, 0);
}

BOOLEAN HwMSInterruptRoutine(PVOID deviceExtension, ULONG messageId) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  if (messageId >= kMaxVectors) return FALSE;
  // PLACEHOLDER: masking a loaded vector (more than 100 outstanding) and handing its walk to the
  // vector's DPC replaces serving it here in every case.
  return ServeVector(adapter, &adapter->Vectors[messageId].InService, static_cast<uint16_t>(messageId));
}

// PLACEHOLDER: the bus reset (draining and resetting the adapter) replaces this; it fails until then.
BOOLEAN HwResetBus(PVOID, ULONG) { return FALSE; }

// PLACEHOLDER: the configuration-page reads replace this; until then no page is read, so the
// diagnostic buffers stay off and the triggers invalid.
bool ReadDriverPagePolled(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  adapter->ConfigReplyState = 0;
  return false;
}

// PLACEHOLDER: the manufacturing-page read replaces this; the board tracer number stays
// "NOT AVAILABLE".
void ReadManufacturingPage0(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) { adapter->MfgPageState = 0; }

// PLACEHOLDER: diagnostic-buffer posting replaces this; nothing is posted.
bool PostDiagBufferWait(Ovx3AdapterExtension*, uint8_t, uint64_t, uint32_t, uint16_t, CallerContext*) {
  return false;
}

// PLACEHOLDER: the trigger table of driver page 2 replaces this; no trigger is valid before that
// page is read, and an invalid table fires nothing.
void CheckReplyTrigger(Ovx3AdapterExtension*, uint16_t, uint32_t, uint16_t, CallerContext*) {}

// PLACEHOLDER: the event handler (device table, topology, removals, acknowledgements) replaces
// this; until then it keeps the IOC change count and notes the reset-pending event.
void ProcessEvent(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t, CallerContext*) {
  adapter->IocChangeCount = event->IocChangeCount;
  if (event->Event == kEventResetPending) adapter->Event10Seen = 1;
}

// PLACEHOLDER: the adapter timers (reset, shutdown, I/O rate) replace this; their handles stay
// null, as after a failed initialisation.
void InitAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  adapter->ResetTimer = adapter->ShutdownTimer = adapter->IoRateTimer = nullptr;
  TracePoint(adapter, 635, nullptr, 0, ctx);
  TracePoint(adapter, 636, nullptr, 0, ctx);
  TracePoint(adapter, 637, nullptr, 0, ctx);
}

void KillAdapter(Ovx3AdapterExtension* adapter, uint32_t reason, uint16_t callerTag, CallerContext* ctx) {
  TracePoint(adapter, 555, &reason, sizeof reason, ctx);
  EtwLogMessage(adapter, &reason, sizeof reason, kEventError,
                "Kill Adapter (Driver) - Driver Killed Adcapter, Reason Code Logged", callerTag, ctx);
  adapter->ResetReason = reason;
  adapter->KillRequested = 1;
  adapter->ResetState = 1;
  adapter->ResetActive = 1;
  StartAdapterReset(adapter, kHostDiagFaultReset, callerTag, ctx);
}

// PLACEHOLDER: the reset machine (diagnostic save, soft reset, re-initialisation) replaces this;
// until then every reset ends with the adapter dead, and nothing more reaches the controller.
void StartAdapterReset(Ovx3AdapterExtension* adapter, uint32_t resetType, uint16_t, CallerContext*) {
  adapter->ResetType = resetType;
  adapter->LastResetReason = adapter->ResetReason;
  adapter->ResetState = 36;
  adapter->AdapterKilled = 1;
  adapter->ResetActive = 0;
  adapter->AdapterState = kAdapterDead;
}

// PLACEHOLDER: the shutdown machine (drain, quiesce, controller shutdown) replaces this; until then
// a stop ends where the machine does, with the adapter stopped, without the controller's steps.
void AdapterShutdownFsm(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  adapter->AdapterStarted = 0;
  adapter->StopRequested = 1;
  adapter->InterruptsQuiesced = 1;
  adapter->AdapterKilled = 1;
  adapter->ShutdownState = 7;
}

}  // namespace ovx3
