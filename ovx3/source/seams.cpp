// Routines whose full form comes with the parts of the driver built later. Each keeps its
// contract: it fails or does nothing observable, and never reports work it did not do.
#include "adapter.h"

namespace ovx3 {

// PLACEHOLDER: the bus reset (draining and resetting the adapter) replaces this; it fails until then.
BOOLEAN HwResetBus(PVOID, ULONG) { return FALSE; }

// PLACEHOLDER: the IOCTL interface replaces this; until then every IOCTL fails and frees the slot.
uint32_t IoctlStart(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t, CallerContext*) {
  InterlockedExchange(&adapter->IoctlBusy, 0);
  CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_ERROR);
  return 1;
}

// PLACEHOLDER: task management for OS device and LUN resets replaces this; until then they fail.
uint32_t QueueOsResetRequest(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t, CallerContext*) {
  CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_ERROR);
  return 1;
}

// PLACEHOLDER: the reset machine (diagnostic save, soft reset, re-initialisation) replaces this;
// until then every reset ends with the adapter dead, as the machine's dead state leaves it: the
// requests the driver holds are completed and nothing more reaches the controller.
void StartAdapterReset(Ovx3AdapterExtension* adapter, uint32_t resetType, uint16_t callerTag, CallerContext* ctx) {
  adapter->ResetType = resetType;
  adapter->LastResetReason = adapter->ResetReason;
  adapter->ResetState = 36;
  AcquireAdapterLocks(adapter, callerTag, ctx);
  FlushOutstandingIo(adapter, callerTag, ctx);
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  adapter->AdapterKilled = 1;
  adapter->ResetActive = 0;
  adapter->AdapterState = kAdapterDead;
  if (adapter->IoRateTimer) StorPortRequestTimer(adapter, adapter->IoRateTimer, IoRateTimerCallback, nullptr, 0, 0);
}

// PLACEHOLDER: the shutdown machine (drain, quiesce, controller shutdown) replaces this; until then
// a stop ends where the machine does, with the adapter stopped, without the controller's steps.
void AdapterShutdownFsm(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  adapter->AdapterStarted = 0;
  adapter->StopRequested = 1;
  adapter->InterruptsQuiesced = 1;
  adapter->AdapterKilled = 1;
  adapter->ShutdownState = 7;
  if (adapter->IoRateTimer) StorPortRequestTimer(adapter, adapter->IoRateTimer, IoRateTimerCallback, nullptr, 0, 0);
  if (adapter->ResetReason == 9 && adapter->ShutdownSrb) {
    PSCSI_REQUEST_BLOCK held = adapter->ShutdownSrb;
    adapter->ShutdownSrb = nullptr;
    CompleteSrb(adapter, held, SRB_STATUS_SUCCESS);
  }
}

}  // namespace ovx3
