// Adapter control: the control types the adapter takes, the stop of an adapter (the core stopped
// first, its write-back data on the disks, then the controller deleted), the restart that brings
// the controllers and the core back, the NVMe power-down, bus reset, and the bus rescan that
// presents the arrays again after a configuration change.
#include <cstring>

#include "miniport_private.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/periodic.h"
#include "tv_private.h"

uint32_t TV_StopCount;
uint32_t TV_CoreStopSent;

namespace {

constexpr ULONG kStepUs = 100;
constexpr uint64_t kWaitLimitUs = 120'000'000;  // no wait of the stop path outlasts this
constexpr ULONG kPnpRestartStallUs = 20000;
constexpr ULONG kHotRemoveWatchUs = 1000000;
constexpr uint32_t kControlTypes = 4;  // query, stop, restart, set-boot-config
constexpr uint32_t kControlEntries = 5;
constexpr uint32_t kRescanDelayMs = 100;

bool ShutdownPowerAction(void) {
  return TV_PowerAction >= StorPowerActionShutdown && TV_PowerAction <= StorPowerActionShutdownOff;
}

// Busy waits of the stop path: the controllers are serviced meanwhile, so what is in flight ends.
template <typename Done>
void WaitUntil(TVDeviceExtension* serviced, Done done) {
  for (uint64_t waited = 0; !done() && waited < kWaitLimitUs; waited += kStepUs) {
    if (serviced) TV_HW_CMN_ServiceInterrupts(&serviced->Controller);
    StorPortStallExecution(kStepUs);
  }
}

// The STOP goes to the core even while every top record is out: completions are serviced until
// one comes back. The core counts as stopped only once the STOP completed.
void StopCoreOnce(TVDeviceExtension* global) {
  if (!global || TV_CoreStopSent || TV_CoreStopped) return;
  WaitUntil(global, [] { return TVTopIocStackTop != 0; });
  TV_CoreStopSent = 1;
  if (TVSendInternalCommand(global, TV_INTERNAL_STOP)) {
    TV_CoreStopped = 1;
    return;
  }
  TV_CoreStopSent = 0;
  TV_MP_PRINT("TVMiniportAdapterControl: the core STOP did not complete\n");
}

bool MoreThanOneSata(void) { return TV_SataAdapterExpected > 1; }

void StopNonGlobal(TVDeviceExtension* x) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (TV_AdapterRestartPending) {
    StorPortStallExecution(kPnpRestartStallUs);
  } else if (global && TV_PowerAction != StorPowerActionNone && TV_PowerAction != StorPowerActionWarmEject) {
    TV_StopCount++;
    global->Ready = 0;
    TV_TickEnabled = 0;
    StopCoreOnce(global);
    if (MoreThanOneSata()) WaitUntil(global, [] { return !TV_StopCount || TV_CoreStopped; });
  }
  if (x->Kind == TV_KIND_NVME) {
    x->NVMe.Shutdown = 1;
    if (TV_AdapterFound) TV_AdapterFound--;
    if (TV_NVMeAdapterPresent) TV_NVMeAdapterPresent--;
    if (TV_NVMeAdapterFound) TV_NVMeAdapterFound--;
  } else {
    if (TV_AdapterFound) TV_AdapterFound--;
    TV_HW_CMN_DeleteController(&x->Controller);
  }
}

// Another SATA adapter whose controller is still there (it may yet send the STOP).
bool OtherSataActive(const TVDeviceExtension* x) {
  for (const TV_HW_CommonCtrlInfo* c : TV_AllControllerInfo)
    if (c && c != &x->Controller && c->Kind == TV_HW_KIND_SATA && c->State == TV_HW_STATE_ACTIVE) return true;
  return false;
}

void StopGlobal(TVDeviceExtension* x) {
  if (TV_AdapterRestartPending || !MoreThanOneSata() || !OtherSataActive(x)) {
    StopCoreOnce(x);
  } else {
    TV_StopCount++;
    WaitUntil(x, [] { return TV_CoreStopped || !TV_StopCount; });
    // The other adapter never sent it: the core's data must reach the disks all the same.
    StopCoreOnce(x);
  }
  if (!TV_AdapterRestartPending && TV_NVMeLargePool) {
    StorPortFreePool(x, TV_NVMeLargePool);
    TV_NVMeLargePool = nullptr;
    TV_NVMeLargePoolPresent = 0;
  }
  if (TV_SataAdapterExpected == 1) TV_DataMemSize = 0;  // the next discovery asks for memory again
  TV_TickEnabled = 0;
  TV_AdapterStopping = 1;
  TV_HW_CMN_DeleteController(&x->Controller);
  TV_GlobalDeviceExtension = nullptr;
  if (TV_AdapterRestartPending && MoreThanOneSata()) {
    TV_DataMemSize = 0;
    TV_AdapterFound = 0;
    TV_HW_CMN_ResetRegistry();
    TV_BusChangeReported = TV_InquiryBusChangeArmed = TV_InquiryBusChangeSent = 0;
  }
}

void Stop(TVDeviceExtension* x) {
  x->Ready = 0;
  if (ShutdownPowerAction()) {
    WaitUntil(x, [] { return TV_OutstandingIos == 0; });
    if (x->Kind == TV_KIND_NVME) WaitUntil(nullptr, [x] { return !TVNVMeAnyCommandOutstanding(x); });
  }
  if (x != TV_GlobalDeviceExtension)
    StopNonGlobal(x);
  else
    StopGlobal(x);
}

void Restart(TVDeviceExtension* x) {
  if (x->Kind == TV_KIND_NVME) {
    if (!TV_DumpMode) StorPortRequestTimerCall(x, TVNVMeHotRemovePause, kHotRemoveWatchUs);
    NvmeAdapterControlPowerUp(&x->NVMe);
  } else {
    if (TV_StopCount) TV_StopCount--;
    TVDeviceExtension* global = TVElectGlobalExtension();
    if (global && !TV_StopCount && !TVAdapterRestartPolling) {
      TVAdapterRestartPolling = 1;
      for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
        if (TV_AllControllerInfo[i]) TV_HW_CMN_RestartController(i);
      global->Ready = 1;
      TV_HW_CMN_EnableAllInterrupts(1, nullptr);
      TV_AdapterStopping = 0;
      if (TVSendInternalCommand(global, TV_INTERNAL_RESTART)) TV_CoreStopSent = 0;
      TV_TickEnabled = 1;
      TVGlobalTick(global);
      TVAdapterRestartPolling = 0;
    }
    if (x != global) StorPortRequestTimerCall(x, TVAdapterTimer, TVNonGlobalTimerInterval());
  }
  x->Ready = 1;
}

// The NVMe power-down: the controller's commands end with bus reset, its buffers go, then the
// controller record.
void PowerDownNVMe(TVDeviceExtension* x) {
  NvmeAdapterControlPowerDown(&x->NVMe);
  TV_HW_CMN_DeleteController(&x->Controller);
}

}  // namespace

SCSI_ADAPTER_CONTROL_STATUS TVMiniportAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                     PVOID Parameters) {
  auto* x = TVExtensionOf(extension);
  switch (ControlType) {
    case ScsiQuerySupportedControlTypes: {
      auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
      if (!list) return ScsiAdapterControlUnsuccessful;
      // Never more entries than the caller's list holds.
      const ULONG n = list->MaxControlType < kControlEntries ? list->MaxControlType : kControlEntries;
      for (ULONG i = 0; i < n; i++) list->SupportedTypeList[i] = i < kControlTypes ? TRUE : FALSE;
      return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
      Stop(x);
      return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
      Restart(x);
      return ScsiAdapterControlSuccess;
    case ScsiSetBootConfig:
      if (x->Kind == TV_KIND_NVME) PowerDownNVMe(x);
      return ScsiAdapterControlSuccess;
    default:
      return ScsiAdapterControlUnsuccessful;
  }
}

BOOLEAN TVMiniportResetBus(PVOID, ULONG) { return TRUE; }

uint32_t TVNVMeAnyCommandOutstanding(TVDeviceExtension* x) {
  if (!x || x->Kind != TV_KIND_NVME || !x->NVMe.pSubQueueInfo) return 0;
  NVMeDeviceExtension* nvme = &x->NVMe;
  for (uint32_t q = 0; q <= nvme->ActiveProcessors; q++) {
    const NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[q];
    if (!sq.pCmdEntries) continue;
    volatile LONG* flag = &nvme->SubQueueFlags[q % NVME_SPIN_FLAGS];
    TV_SpinFlagAcquire(flag);
    bool busy = false;
    for (uint32_t e = 0; e < sq.Entries && !busy; e++) busy = sq.pCmdEntries[e].Pending != 0;
    TV_SpinFlagRelease(flag);
    if (busy) return 1;
  }
  return 0;
}

// ---- Bus rescan ------------------------------------------------------------------------------------

namespace {

void RebuildAndReport(void) {
  TVInitLogicalArrays();
  if (TV_GlobalDeviceExtension) StorPortNotification(BusChangeDetected, TV_GlobalDeviceExtension, STOR_ALL_PATHS);
}

}  // namespace

void TVBusRescan(void) {
  if (TV_AdapterPaused) {
    RebuildAndReport();
    if (TV_RescanResumeWanted) {
      TVResumeAdapter(0);
      TV_RescanResumeWanted = 0;
    }
    return;
  }
  if (!TV_IocStack || TV_IocStackTop == 0) {
    TV_BusRescanRetry = 1;  // no IOC for the wait: the timer DPC tries again
    return;
  }
  TV_BusRescanRetry = 0;
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_InitIoc(ioc);
  ioc->Status = TV_STATUS_SUCCESS;
  TVPauseAdapter(0);
  ioc->Callback = TVBusRescanDone;
  TV_ScheduleDelay(ioc, kRescanDelayMs);
}

void TVBusRescanDone(TV_IOC* ioc) {
  RebuildAndReport();
  TVResumeAdapter(0);
  TV_FreeIoc(ioc);
}
