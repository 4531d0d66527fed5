// Killing the adapter, and completing every request the driver still holds.
#include "adapter.h"

namespace ovx3 {

void KillAdapter(Ovx3AdapterExtension* adapter, uint32_t reason, uint16_t callerTag, CallerContext* ctx) {
  TracePoint(adapter, 555, &reason, sizeof reason, ctx);
  EtwLogMessage(adapter, &reason, sizeof reason, kEventError,
                "Kill Adapter (Driver) - Driver Killed Adcapter, Reason Code Logged", callerTag, ctx);
  if (adapter->AdapterKilled) return;  // dead already: nothing reaches the controller again
  adapter->ResetReason = reason;
  adapter->KillRequested = 1;
  if (adapter->ResetState != 0) {
    // The machine runs (perhaps below this call): it turns to the dead state itself.
    adapter->KillRedirected = 1;
    return;
  }
  adapter->ResetState = 1;
  adapter->ResetActive = 1;
  StartAdapterReset(adapter, kHostDiagFaultReset, callerTag, ctx);
}

void FlushOutstandingIo(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  UCHAR status = SRB_STATUS_COMMAND_TIMEOUT;
  if (adapter->KillRequested) status = adapter->Trace.Marker ? SRB_STATUS_NO_DEVICE : SRB_STATUS_NO_HBA;
  for (uint32_t p = 0; p < adapter->PoolsInUse; ++p) {
    HostTagSlot* slots = adapter->TagPools[p];
    for (uint32_t s = 0, traced = 0; slots && s < adapter->TagsPerPool; ++s) {
      auto* srb = static_cast<PSTORAGE_REQUEST_BLOCK>(InterlockedExchangePointer(&slots[s].Srb, nullptr));
      if (!srb) continue;
      RequestContext* context = ContextOf(srb);
      if (traced++ < 10) {
        uint32_t data[4] = {slots[s].HostTag, slots[s].Path, context->Target,
                            static_cast<uint32_t>(context->Lun) << 8 | context->Cdb0};
        TracePoint(adapter, 300, data, sizeof data, ctx);
      }
      ThrottleCompletion(adapter, srb, callerTag, ctx);
      CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), status);
    }
  }
  // The held task-management request: an OS reset request is completed; the driver's own (a
  // removal's marker, or a timed-out pass-through whose IOCTL is completed below) is only let go.
  void* held = InterlockedExchangePointer(&adapter->HeldTmRequest, nullptr);
  if (held && held != reinterpret_cast<void*>(kHeldByRemoval) && !adapter->TmIssuedByDriver &&
      held != adapter->PendingIoctlSrb)
    CompleteSrb(adapter, static_cast<PSCSI_REQUEST_BLOCK>(held), status);
  adapter->TmIssuedByDriver = 0;
  for (PSTORAGE_REQUEST_BLOCK& waiting : adapter->PendingResets) {
    if (waiting) CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(waiting), status);
    waiting = nullptr;
  }
  adapter->PendingResetWrite = adapter->PendingResetRead = 0;
  adapter->PendingRemovals = 0;
  PSTORAGE_REQUEST_BLOCK ioctl = adapter->PendingIoctlSrb;
  if (ioctl && !adapter->IoctlResetPending && !adapter->ActivationPending) {
    adapter->PendingIoctlSrb = nullptr;
    uint32_t code = adapter->PassThroughState == 3 ? 64021 : 64018;
    adapter->PassThroughState = 0;
    adapter->PassThroughResetActive = 0;
    adapter->FwFsmState = 0;  // a download ends with its request
    adapter->FwComponentSize = 0;
    adapter->FwHeaderIncomplete = 0;
    CompleteIoctl(adapter, ioctl, status, code, callerTag, ctx);
  }
}

}  // namespace ovx3
