// The adapter's StorPort timers, pausing and resuming StorPort's request flow for up to three
// reasons at once, and the watchdog.
#include "adapter.h"

namespace ovx3 {

namespace {

constexpr ULONG kAdapterPauseSeconds = 900;
constexpr ULONG kWatchdogPeriodUs = 1000000;

void InitTimer(Ovx3AdapterExtension* adapter, PVOID* handle, uint32_t trace, CallerContext* ctx) {
  if (*handle) return;
  ULONG status = StorPortInitializeTimer(adapter, handle);
  if (status == STOR_STATUS_SUCCESS) return;
  *handle = nullptr;
  TracePoint(adapter, trace, &status, sizeof status, ctx);
}

void RequestWatchdog(Ovx3AdapterExtension* adapter) {
  StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, kWatchdogPeriodUs);
}

}  // namespace

void InitAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  if (adapter->CrashDump) return;
  InitTimer(adapter, &adapter->ResetTimer, 635, ctx);
  InitTimer(adapter, &adapter->ShutdownTimer, 636, ctx);
  InitTimer(adapter, &adapter->IoRateTimer, 637, ctx);
}

void PauseAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx) {
  uint32_t bit = 1u << reasonBit;
  if (adapter->PauseReasons & bit) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller paused for same reason", callerTag, ctx);
    TracePoint(adapter, 291, &reasonBit, sizeof reasonBit, ctx);
    return;
  }
  if (!adapter->PauseReasons) {
    StorPortPause(adapter, kAdapterPauseSeconds);
    TracePoint(adapter, 290, &reasonBit, sizeof reasonBit, ctx);
    adapter->AdapterPaused = 1;
  } else if (reasonBit == kPauseSoftReset) {
    adapter->PauseReasons &= ~(1u << kPausePrepareForReset);
    LogAdapterEvent(adapter, reasonBit, kEventWarning, "Change Pause reason from PrepareForReset to SoftReset",
                    callerTag, ctx);
    TracePoint(adapter, 292, &reasonBit, sizeof reasonBit, ctx);
  }
  adapter->PauseReasons |= bit;
}

void ResumeAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx) {
  uint32_t bit = 1u << reasonBit;
  if (!adapter->PauseReasons) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller was not paused", callerTag, ctx);
    TracePoint(adapter, 294, &reasonBit, sizeof reasonBit, ctx);
  } else if (!(adapter->PauseReasons & bit)) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller not paused for current resume", callerTag, ctx);
    TracePoint(adapter, 295, &reasonBit, sizeof reasonBit, ctx);
  } else {
    adapter->PauseReasons &= ~bit;
    if (!adapter->PauseReasons) {
      StorPortResume(adapter);
      adapter->AdapterPaused = 0;
      TracePoint(adapter, 293, &reasonBit, sizeof reasonBit, ctx);
    }
  }
  if (adapter->PendingRemovals > 0 && !adapter->AdapterKilled) DeviceRemovalFsm(adapter, callerTag, ctx);
}

void WatchdogTimerCallback(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerWatchdog, 0};
  if (adapter->AdapterKilled) {
    adapter->AdapterState = kAdapterDead;
    return;
  }
  if (!adapter->AdapterUp) {
    RequestWatchdog(adapter);
    return;
  }
  ++adapter->WatchdogTicks;
  // PLACEHOLDER: the watchdog's checks (reset history and faults, time-outs of task management,
  // IOCTLs and the prepare-for-reset window, time stamps, event acknowledgements, removals and
  // queue depths) replace this; until then it reports bus changes only.
  if (adapter->BusRescanPending) {
    adapter->BusRescanPending = 0;
    StorPortReady(adapter);
    for (uint32_t bus = 0; bus < adapter->BusCount; ++bus)
      StorPortNotification(BusChangeDetected, adapter, static_cast<UCHAR>(bus));
  }
  (void)ctx;
  RequestWatchdog(adapter);
}

}  // namespace ovx3
