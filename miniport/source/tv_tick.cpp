// The 30 ms tick of the global adapter and what it runs: the timer DPC with the controller
// timers and the core's timers, the NVMe retry lists, and the timers of the other adapters.
#include "miniport/miniport.h"
#include "hw/ahci.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "miniport_private.h"
#include "tv_private.h"

uint64_t TV_TimerNowMs64;

namespace {

constexpr ULONG kAdapterTimerSlowUs = 2000000;
constexpr ULONG kAdapterTimerFastUs = 100000;
constexpr ULONG kRemovalWatchUs = 1000000;

// The RAID core runs on the global adapter, a SATA controller's extension (its DPCs and the core's
// memory come with one). NVMe adapters that see none long after every adapter should have been
// found log why nothing is presented, once, instead of waiting in silence.
void NoteMissingSataController(TVDeviceExtension* x) {
  if (TV_GlobalDeviceExtension || TV_NoSataControllerLogged) return;
  LARGE_INTEGER now;
  StorPortQuerySystemTime(&now);
  if (!TV_NoGlobalAdapterSince) TV_NoGlobalAdapterSince = now.QuadPart ? now.QuadPart : 1;
  if (now.QuadPart - TV_NoGlobalAdapterSince < LONGLONG{TV_NO_SATA_CONTROLLER_WAIT_S} * 10'000'000) return;
  TV_NoSataControllerLogged = 1;
  TV_MP_PRINT("%s: no SATA controller was found to run the RAID core on: the NVMe drives are not presented\n",
              "TVNVMeHotRemovePause");
  StorPortLogError(x, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, TV_NO_SATA_CONTROLLER_LOG_ID);
}

bool TimerDue(const TVTimerNode* node) { return node->Expiry < TV_TimerNowMs64; }

// The period rule: each tick adds 30 ms; a controller's timer runs once its period has passed,
// without catching up on periods it missed.
bool PeriodElapsed(TV_HW_CommonCtrlInfo* c) {
  const uint32_t period = c->Type.TimerPeriod;
  c->TimerAccumulator += TV_TICK_US;
  if (period >= c->TimerAccumulator) return false;
  c->TimerAccumulator -= period;
  if (c->TimerAccumulator > period) c->TimerAccumulator = 0;
  return true;
}

bool ActiveWithTimer(const TV_HW_CommonCtrlInfo* c) {
  return c && c->State == TV_HW_STATE_ACTIVE && c->Type.Ops.Timer;
}

void FireCoreTimers(void) {
  while (TV_TimerList && TimerDue(TV_TimerList)) {
    TVTimerNode* node = TV_TimerList;
    TV_TimerList = node->Next;
    node->Next = nullptr;
    TV_IOC* ioc = node->Ioc;
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback(ioc);
  }
  // The 32-bit count is rebased before it wraps while timers wait (the NVMe command stamps read
  // it); the list itself runs on the count that never wraps.
  if (TV_TimerNowMs >= TV_TIMER_REBASE_AT && TV_TimerList) {
    TV_TimerRebaseFrom = TV_TimerNowMs;
    TV_TimerNowMs = 0;
  }
}

void MaskAndPoll(void) {
  TV_HW_CMN_DisableAllInterrupts();
  TV_HW_CMN_PollControllers(TV_HW_ALL_CONTROLLERS);
}

bool NVMeRecoveryHoldsRetries(const TVDeviceExtension* global) {
  return TV_NVMeRecoveryRunning && global->NVMe.ResetPending;
}

void ReissueRetryLists(void) {
  TV_HW_CMN_ReissueRetryListC();
  TV_HW_CMN_ReissueRetryListB();
  TV_TimedoutIoActivateCallback();
}

// The command time-out check of every active controller of a kind.
void CommandTimeouts(uint32_t kind) {
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c->State != TV_HW_STATE_ACTIVE || c->Kind != kind) continue;
    if (kind == TV_HW_KIND_SATA)
      TV_HW_AHCI_TimeoutCheck(c->pControllerPrivate);
    else
      TV_HW_CMN_NvmeQueueTimeoutScan(c->pControllerPrivate);
  }
}

}  // namespace

void TVTimerListInsert(TVTimerNode* node, TV_IOC* ioc, uint32_t delayMs) {
  node->Ioc = ioc;
  node->Expiry = TV_TimerNowMs64 + delayMs;
  // Before the first node due at the same time or later: among equal expiries the newest first.
  TVTimerNode** link = &TV_TimerList;
  while (*link && (*link)->Expiry < node->Expiry) link = &(*link)->Next;
  node->Next = *link;
  *link = node;
}

// A member command that hangs while the STOP destages must still time out, so that it is retried
// or its member fails and the destage goes on, instead of leaving the data only in memory. With
// the tick off the STOP's wait runs, as the tick would, each controller's command time-out check
// once a second (a SATA controller's under the interrupt lock, an NVMe controller's outside it)
// and the NVMe retry lists, through which a controller reset reissues what it collected.
void TVCoreTimersWhileTickOff(uint32_t elapsedMs) {
  if (TV_TickEnabled) return;
  static uint32_t sinceSecondMs;
  TV_TimerNowMs += elapsedMs;
  TV_TimerNowMs64 += elapsedMs;
  uint32_t seconds = 0;
  for (sinceSecondMs += elapsedMs; sinceSecondMs >= 1000; sinceSecondMs -= 1000) seconds++;
  for (uint32_t n = 0; n < seconds; n++) CommandTimeouts(TV_HW_KIND_NVME);
  if (TV_GlobalDeviceExtension && !NVMeRecoveryHoldsRetries(TV_GlobalDeviceExtension)) ReissueRetryLists();
  TVAcquireInterruptLock();
  for (uint32_t n = 0; n < seconds; n++) CommandTimeouts(TV_HW_KIND_SATA);
  FireCoreTimers();
  TVReleaseInterruptLock();
}

void TVMiniportTimerTick(void) {
  if (TV_HW_CMN_PollPending) MaskAndPoll();
  // A re-plugged ready port sets the AHCI interrupt hold; the next controller timer step ends it,
  // whether or not the controller type has a timer operation.
  if (TV_HW_CMN_TimersPresent || TV_HW_AHCI_InterruptHold) {
    for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
      TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
      if (!c || c->State != TV_HW_STATE_ACTIVE || c->Kind == TV_HW_KIND_NVME || !PeriodElapsed(c)) continue;
      if (c->Type.Ops.Timer) c->Type.Ops.Timer(c->pControllerPrivate);
      TV_HW_AHCI_InterruptHold = 0;
    }
  }
  FireCoreTimers();
}

VOID TVTimerDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  // The port takes a resume at dispatch level only: it is retried before the interrupt lock.
  if (TV_AdapterResumeFailed) TVResumeAdapter(TV_AdapterResumeRetryKind);
  // A pause chain that found no core IOC is tried again every tick.
  if (TV_AdapterPauseRetry) TVStartAdapterPauseChain();
  TVStartParkedRequest();
  TVAcquireInterruptLock();
  if (TV_HW_CMN_PollPending) MaskAndPoll();
  if (TV_BusRescanRetry) TVBusRescan();
  if (TV_RescanRetry) TV_Rescan();
  TVMiniportTimerTick();
  TVReleaseInterruptLock();
  TV_HW_CMN_RunDeferredIos();
  TV_HW_CMN_RunPolledList();
  TV_RunOneCallbackNVMe();
  if (TV_DumpMode || !TV_HW_CMN_TimersPresent) return;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!ActiveWithTimer(c) || c->Kind != TV_HW_KIND_NVME || !PeriodElapsed(c)) continue;
    c->Type.Ops.Timer(c->pControllerPrivate);
  }
}

VOID TVGlobalTick(PVOID extension) {
  auto* global = static_cast<TVDeviceExtension*>(extension);
  if (!TV_TickEnabled) return;
  if (TV_DumpMode) {
    TVMiniportTimerTick();
  } else {
    StorPortIssueDpc(global, &global->Dpcs[TV_DPC_TIMER], nullptr, nullptr);
    if (!NVMeRecoveryHoldsRetries(global)) ReissueRetryLists();
  }
  StorPortRequestTimerCall(global, TVGlobalTick, TV_TICK_US);
  TV_TimerNowMs += TV_TICK_MS;
  TV_TimerNowMs64 += TV_TICK_MS;
}

uint32_t TVNonGlobalTimerInterval(void) { return TV_CoreStartRequested ? kAdapterTimerSlowUs : kAdapterTimerFastUs; }

VOID TVAdapterTimer(PVOID extension) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  if (x == TV_GlobalDeviceExtension) {
    TVGlobalTick(x);
    return;
  }
  TVCompleteParked(x, SRB_STATUS_SUCCESS);
  StorPortRequestTimerCall(x, TVAdapterTimer, TVNonGlobalTimerInterval());
}

VOID TVNVMeTimerCallback(PVOID extension) { NVMeRunning(&static_cast<TVDeviceExtension*>(extension)->NVMe); }

VOID TVNVMeHotRemovePause(PVOID extension) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  NVMeDeviceExtension* nvme = &x->NVMe;
  if (!nvme->DeviceRemoved) {
    const ULONG version =
        nvme->pRegisters ? StorPortReadRegisterUlong(x, reinterpret_cast<PULONG>(nvme->pRegisters + NVME_REG_VS))
                         : 0xFFFFFFFFu;
    if (version != 0xFFFFFFFFu) {
      NoteMissingSataController(x);
      if (nvme->StartState == NVME_START_READY) StorPortRequestTimerCall(x, TVNVMeHotRemovePause, kRemovalWatchUs);
      return;
    }
    nvme->DeviceRemoved = 1;
    TV_HW_CMN_DeviceRemovalPending = 1;
    TVPauseAdapter(0);
  } else if (TV_HW_CMN_DeviceRemovalPending) {
    TVPauseAdapter(0);
  }
  if (x->Controller.State != TV_HW_STATE_NVME_REMOVED) TV_NVME_RemoveDrive(x);
}
