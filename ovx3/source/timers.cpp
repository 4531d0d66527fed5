// The adapter's StorPort timers, pausing and resuming StorPort's request flow for up to three
// reasons at once, and the watchdog.
#include "adapter.h"

namespace ovx3 {

namespace {

constexpr ULONG kAdapterPauseSeconds = 900;
constexpr ULONG kDevicePauseSeconds = 3600;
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
  bool first = !adapter->PauseReasons;
  if (first) {
    TracePoint(adapter, 290, &reasonBit, sizeof reasonBit, ctx);
  } else if (reasonBit == kPauseSoftReset) {
    adapter->PauseReasons &= ~(1u << kPausePrepareForReset);
    LogAdapterEvent(adapter, reasonBit, kEventWarning, "Change Pause reason from PrepareForReset to SoftReset",
                    callerTag, ctx);
    TracePoint(adapter, 292, &reasonBit, sizeof reasonBit, ctx);
  }
  adapter->PauseReasons |= bit;
  if (first) UpdatePauses(adapter, ctx);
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
      TracePoint(adapter, 293, &reasonBit, sizeof reasonBit, ctx);
      UpdatePauses(adapter, ctx);
    }
  }
  if (adapter->PendingRemovals > 0 && !adapter->AdapterKilled) DeviceRemovalFsm(adapter, callerTag, ctx);
}

// StorPort pauses at dispatch level or below: the interrupt path only asks, the DPC does it.
void UpdatePauses(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
    ApplyPauses(adapter, ctx);
  else if (adapter->PauseDpcReady)
    StorPortIssueDpc(adapter, &adapter->PauseDpcObject, nullptr, nullptr);
  // Before the DPC exists passive initialisation applies what was asked for.
}

void ApplyPauses(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  AcquireAdapterLocks(adapter, 0, ctx);
  bool want = adapter->PauseReasons != 0, have = adapter->AdapterPaused;
  ReleaseAdapterLocks(adapter, 0, ctx);
  if (want && !have && StorPortPause(adapter, kAdapterPauseSeconds)) adapter->AdapterPaused = 1;
  if (!want && have && StorPortResume(adapter)) adapter->AdapterPaused = 0;
  for (uint32_t i = 0; adapter->Devices && i < adapter->MaxDevices; ++i) {
    AcquireAdapterLocks(adapter, 0, ctx);
    DeviceEntry& d = adapter->Devices[i];
    bool wanted = d.DevHandle && (d.Flags & 7), paused = d.Flags & kDevicePortPaused;
    ReleaseAdapterLocks(adapter, 0, ctx);
    if (wanted == paused) continue;
    auto path = static_cast<UCHAR>(i / 128), target = static_cast<UCHAR>(i % 128);
    bool done = wanted ? StorPortPauseDevice(adapter, path, target, 0, kDevicePauseSeconds)
                       : StorPortResumeDevice(adapter, path, target, 0);
    if (!done) {
      TracePoint(adapter, wanted ? 667 : 668, &i, sizeof i, ctx);
      continue;
    }
    AcquireAdapterLocks(adapter, 0, ctx);
    d.Flags = static_cast<uint16_t>(wanted ? d.Flags | kDevicePortPaused : d.Flags & ~kDevicePortPaused);
    ReleaseAdapterLocks(adapter, 0, ctx);
    if (wanted)
      InterlockedIncrement(&adapter->PausedDevices);
    else
      InterlockedDecrement(&adapter->PausedDevices);
  }
}

void PauseDpc(PSTOR_DPC, PVOID deviceExtension, PVOID, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerReplyDpc, 0};
  ApplyPauses(adapter, &ctx);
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
