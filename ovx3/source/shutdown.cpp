// The shutdown machine: when StorPort stops the adapter or powers it down, the I/O drains, the
// IOC is disabled and then shut down with its devices, and the adapter is left stopped. Each wait
// is the IOC's shutdown time-out, in 100 ms ticks of the shutdown timer (stalls without one).
#include "adapter.h"

namespace ovx3 {

namespace {

void LoadWait(Ovx3AdapterExtension* a) { a->ShutdownWaitTicks = uint32_t{a->ShutdownTimeout} * 10; }

// One tick; true when the machine returns (its timer calls it again).
bool Wait(Ovx3AdapterExtension* a) {
  if (a->ShutdownWaitTicks) --a->ShutdownWaitTicks;
  if (a->ShutdownTimer) {
    StorPortRequestTimer(a, a->ShutdownTimer, ShutdownTimerCallback, nullptr, 100000, 0);
    return true;
  }
  StallTicks(1);
  return false;
}

// The end: nothing more is sent to the IOC. Requests still held are completed only now that the
// IOC has stopped, so none of them can be written into after its completion.
void Finish(Ovx3AdapterExtension* a, CallerContext* ctx) {
  InterlockedExchange(&a->StopRequested, 1);
  a->InterruptsQuiesced = 1;
  a->AdapterKilled = 1;
  a->ShutdownState = 7;
  AcquireAdapterLocks(a, 0, ctx);
  FlushOutstandingIo(a, 0, ctx);
  ReleaseAdapterLocks(a, 0, ctx);
  // Memory stays: a restart (resume from hibernation) runs on it; the timers are taken again then.
  if (a->SystemPoweringDown) FreeAdapterTimers(a, 0, ctx);
  if (a->ResetReason == 9 && a->ShutdownSrb) {
    PSCSI_REQUEST_BLOCK held = a->ShutdownSrb;
    a->ShutdownSrb = nullptr;
    CompleteSrb(a, held, SRB_STATUS_SUCCESS);
  }
}

}  // namespace

void AdapterShutdownFsm(Ovx3AdapterExtension* a, uint16_t, CallerContext* ctx) {
  for (;;) {
    switch (a->ShutdownState) {
      case 0:
        CancelAdapterTimers(a, 0, ctx);
        a->AdapterStarted = 0;
        LoadWait(a);
        a->ShutdownState = a->ResetState <= 3 ? 1 : 6;
        break;
      case 1:
        if (CountOutstandingIo(a, 0, ctx) == 0 || a->ShutdownWaitTicks == 0) {
          a->ShutdownState = 2;
          break;
        }
        if (Wait(a)) return;
        break;
      case 2:
        a->InterruptsQuiesced = 1;
        AckResetHistory(a);
        WriteRegister(a, a->Scratchpad0, a->ResetReason);
        WriteRegister(a, a->IocConfig, ReadRegister(a, a->IocConfig) & ~kIocConfigEnable);
        a->IocEnabled = 0;
        LoadWait(a);
        a->ShutdownState = 3;
        break;
      case 3:
        if ((ReadRegister(a, a->IocStatus) & kIocStatusResetHistory) || a->ShutdownWaitTicks == 0) {
          a->ShutdownState = 4;
          break;
        }
        if (Wait(a)) return;
        break;
      case 4:
        WriteRegister(a, a->IocConfig, ReadRegister(a, a->IocConfig) | kIocConfigShutdownNormal);
        LoadWait(a);
        a->ShutdownState = 5;
        break;
      case 5:
        if ((ReadRegister(a, a->IocStatus) & kIocStatusShutdownComplete) || a->ShutdownWaitTicks == 0) {
          a->ShutdownState = 6;
          break;
        }
        if (Wait(a)) return;
        break;
      case 6:
        Finish(a, ctx);
        return;
      default: {
        uint32_t state = a->ShutdownState;
        TracePoint(a, 569, &state, sizeof state, ctx);
        EtwLogMessage(a, &state, sizeof state, kEventError,
                      "Kill Adapter (Driver) - Invalid state detected in Shutdown state machine", 0, ctx);
        KillAdapter(a, kKillBadShutdownState, 0, ctx);
        return;
      }
    }
  }
}

void ShutdownTimerCallback(PVOID deviceExtension, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerTimer, 0};
  if (adapter->ShutdownState == 7) return;
  AdapterShutdownFsm(adapter, 0, &ctx);
}

}  // namespace ovx3
